#!/usr/bin/env bash
# Runs one fuzz target for a given time on its seed corpus (building what it needs) and fails on a finding.
#
#   bench/fuzz/run.sh --list                      names the targets
#   bench/fuzz/run.sh TARGET SECONDS [OPTIONS]    fuzzes TARGET; extra OPTIONS go to libFuzzer
#   bench/fuzz/run.sh --all SECONDS [OPTIONS]     every target in turn, SECONDS each
#   bench/fuzz/run.sh TARGET SECONDS --merge [OPTIONS]
#                                                 fuzzes TARGET, then keeps what the run found:
#                                                 minimises it with the kept corpus into
#                                                 tests/fuzz/corpus/TARGET, adds the run to
#                                                 tests/fuzz/runs.tsv and rewrites the table in
#                                                 docs/reliability.md
#   bench/fuzz/run.sh --merge-only TARGET SECONDS PROCESSES EXECUTIONS
#                                                 the same keeping for a run that ended without
#                                                 it (its figures from its final statistics)
#   bench/fuzz/run.sh --table                     prints that table from tests/fuzz/runs.tsv
#
# Settings: ORBIT_FUZZ_BUILD (build directory, default build-fuzz), ORBIT_FUZZ_OPEN=1 to let the
# run pass over the defects listed in tests/fuzz/open.txt whose mends have not landed yet (their
# property checks and sanitizer reports are then counted, not fatal), ORBIT_FUZZ_JOBS=N to run N
# processes of the target at once on its one corpus (their executions are added up).
# New inputs that raise coverage are kept in the build directory's corpus/TARGET; a finding is
# written to findings/TARGET/ there. Copy a finding into tests/fuzz/regress/TARGET (mended) or
# tests/fuzz/open/TARGET (not yet) so the test suite replays it for good.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${ORBIT_FUZZ_BUILD:-$root/build-fuzz}"
targets=(header_reader files_bbs txt_list acctmig_records userexport_records ansi_picture telnet dos_path swap_record bridge_frame
         header_fast lists_fast users_fast telnet_fast utf8_fast swap_fast bridge_fast)

usage() {
    echo "usage: $0 --list | TARGET SECONDS [libFuzzer options] | --all SECONDS [libFuzzer options]" >&2
    exit 2
}

[ $# -ge 1 ] || usage
if [ "$1" = "--list" ]; then
    printf '%s\n' "${targets[@]}"
    exit 0
fi
if [ "$1" = "--help" ]; then
    sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
fi

kept="$root/tests/fuzz/corpus"
ledger="$root/tests/fuzz/runs.tsv"
max_kept_bytes=$((5 * 1024 * 1024))  # all kept corpora together

# Per target: executions of the merged runs added up, runs, corpus inputs and bytes, last date.
table() {
    local ledger_or_none="$ledger"
    [ -f "$ledger" ] || ledger_or_none=/dev/null
    echo "| target | kind | executions (merged runs) | runs | corpus inputs | corpus bytes | last merged |"
    echo "|---|---|---:|---:|---:|---:|---|"
    local t kind files bytes
    for t in "${targets[@]}"; do
        kind="full path"
        case "$t" in *_fast) kind="fast" ;; esac
        files="$(find "$kept/$t" -type f ! -name '.*' 2>/dev/null | wc -l)"
        bytes="$(find "$kept/$t" -type f ! -name '.*' -printf '%s\n' 2>/dev/null | awk '{s += $1} END {print s + 0}')"
        awk -F'\t' -v t="$t" -v kind="$kind" -v files="$files" -v bytes="$bytes" '
            function group(n,   s, out) { s = sprintf("%d", n); out = ""; while (length(s) > 3) { out = "," substr(s, length(s) - 2) out; s = substr(s, 1, length(s) - 3) }; return s out }
            $2 == t { e += $5; r++; d = $1 }
            END { printf "| `%s` | %s | %s%s | %d | %d | %s | %s |\n", t, kind, group(e), (e >= 10000000 ? " ✓" : ""), r, files, group(bytes), (d == "" ? "-" : d) }
        ' "${ledger_or_none:-$ledger}"
    done
}

if [ "$1" = "--table" ]; then
    table
    exit 0
fi

build_targets() {
    if [ ! -f "$build/build.ninja" ]; then
        CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DORBIT_FUZZ=ON -DORBIT_WERROR=OFF \
            -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" \
            -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
    fi
    cmake --build "$build" --target "${@/#/fuzz_}" >/dev/null
}

# Maximum input length per target: enough for every structure its reader knows.
max_len() {
    case "$1" in
        header_reader) echo 8192 ;;
        files_bbs|txt_list) echo 4096 ;;
        acctmig_records|userexport_records) echo 2048 ;;
        ansi_picture) echo 8192 ;;
        telnet) echo 4096 ;;
        dos_path) echo 600 ;;
        swap_record) echo 12000 ;;
        bridge_frame) echo 4096 ;;
        header_fast) echo 2048 ;;
        lists_fast) echo 4096 ;;
        users_fast) echo 1024 ;;
        telnet_fast) echo 2048 ;;
        utf8_fast) echo 1025 ;;
        swap_fast) echo 2048 ;;
        bridge_fast) echo 1024 ;;
    esac
}

run_one() {
    local t="$1" seconds="$2"
    shift 2
    local corpus="$build/corpus/$t" findings="$build/findings/$t"
    mkdir -p "$corpus" "$findings"
    local supp="" tolerate=""
    if [ "${ORBIT_FUZZ_OPEN:-0}" = 1 ]; then
        tolerate="$(awk -v t="$t" '$1 == t && $2 == "property" {printf "%s%s", sep, $3; sep=","}' "$root/tests/fuzz/open.txt")"
        supp="$build/open-$t.supp"
        awk -v t="$t" '$1 == t && $2 == "sanitizer" {print $3}' "$root/tests/fuzz/open.txt" >"$supp"
    fi
    local jobs="${ORBIT_FUZZ_JOBS:-1}" log="$build/fuzz-$t.log" logs=() pids=() rc=0 j one
    for ((j = 1; j <= jobs; j++)); do
        one="$log"
        [ "$jobs" -gt 1 ] && one="$build/fuzz-$t.$j.log"
        logs+=("$one")
        # Each process takes up what the others add to the corpus dir (libFuzzer's -reload).
        ORBIT_FUZZ_TOLERATE="$tolerate" \
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${supp:+:suppressions=$supp}" \
        ASAN_OPTIONS="halt_on_error=1:detect_leaks=0" \
            "$build/fuzz/fuzz_$t" "$corpus" "$root/tests/fuzz/corpus/$t" \
            -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len="$(max_len "$t")" \
            -artifact_prefix="$findings/" -print_final_stats=1 "$@" >"$one" 2>&1 &
        pids+=("$!")
    done
    for j in "${pids[@]}"; do wait "$j" || rc=$?; done
    local execs size
    execs="$(grep -h 'stat::number_of_executed_units' "${logs[@]}" | awk '{s += $2} END {print s + 0}')"
    size="$(find "$corpus" -type f | wc -l)"
    if [ "$rc" -ne 0 ] || grep -q -e 'property broken' -e 'runtime error' -e 'ERROR: AddressSanitizer' "${logs[@]}"; then
        echo "$t: FINDING after $execs executions, see ${logs[*]} and $findings" >&2
        grep -h -m3 -e 'property broken' -e 'runtime error' -e 'ERROR: ' "${logs[@]}" >&2 || true
        return 1
    fi
    echo "$t: $execs executions in $seconds s ($jobs processes), corpus $size inputs, no finding"
    last_execs="$execs"
}

# Minimises the kept corpus and what the run found into tests/fuzz/corpus/TARGET. Named seeds
# (anything not named by its SHA-1, as libFuzzer names what it finds) stay as they are; of the
# rest only inputs that reach something no other input reaches are kept.
merge_one() {
    local t="$1" seconds="$2" jobs="${ORBIT_FUZZ_JOBS:-1}"
    local out old
    # One merge at a time: the limit is on all corpora together, and the ledger and the table
    # are shared.
    exec 9>"$build/merge.lock"
    flock 9
    out="$(mktemp -d "$build/merge-$t.XXXXXX")"
    old="$(mktemp -d "$build/old-$t.XXXXXX")"
    mkdir -p "$kept/$t"
    cp -p "$kept/$t"/. "$old"/ -r
    find "$kept/$t" -maxdepth 1 -type f ! -name '.*' -regextype posix-extended ! -regex '.*/[0-9a-f]{40}' \
        -exec cp -p {} "$out"/ \;
    ASAN_OPTIONS="halt_on_error=1:detect_leaks=0" "$build/fuzz/fuzz_$t" -merge=1 -max_len="$(max_len "$t")" \
        -timeout=20 -rss_limit_mb=2048 "$out" "$kept/$t" "$build/corpus/$t" >"$build/merge-$t.log" 2>&1 || {
        echo "$t: merge failed, see $build/merge-$t.log" >&2
        rm -rf "$out" "$old"
        return 1
    }
    find "$kept/$t" -maxdepth 1 -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -delete
    find "$out" -maxdepth 1 -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -exec cp -p {} "$kept/$t"/ \;
    local total
    total="$(find "$kept" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')"
    if [ "$total" -gt "$max_kept_bytes" ]; then
        # Over the limit: the kept corpus stays as it was and the run is not counted.
        find "$kept/$t" -maxdepth 1 -type f -delete
        cp -p "$old"/. "$kept/$t"/ -r
        rm -rf "$out" "$old"
        echo "$t: the corpora together would be $total bytes (at most $max_kept_bytes), not merged" >&2
        return 1
    fi
    rm -rf "$out" "$old"
    [ -f "$ledger" ] || printf '# date\ttarget\tseconds\tprocesses\texecutions\n' >"$ledger"
    printf '%s\t%s\t%s\t%s\t%s\n' "$(date -u +%Y-%m-%d)" "$t" "$seconds" "$jobs" "$last_execs" >>"$ledger"
    update_doc
    echo "$t: merged into tests/fuzz/corpus/$t ($(find "$kept/$t" -type f ! -name '.*' | wc -l) inputs)"
}

# The table in docs/reliability.md, between its two marker lines.
update_doc() {
    local doc="$root/docs/reliability.md" tmp rows
    grep -q '^<!-- fuzz-table -->$' "$doc" || return 0
    tmp="$(mktemp "$doc.XXXXXX")"
    rows="$(mktemp)"
    table >"$rows"
    awk -v rows="$rows" '
        /^<!-- fuzz-table -->$/ { print; while ((getline line < rows) > 0) print line; skip = 1; next }
        /^<!-- \/fuzz-table -->$/ { skip = 0 }
        !skip { print }
    ' "$doc" >"$tmp"
    rm -f "$rows"
    mv "$tmp" "$doc"
}

if [ "$1" = "--merge-only" ]; then
    [ $# -eq 5 ] || usage
    build_targets "$2"
    last_execs="$5"
    ORBIT_FUZZ_JOBS="$4" merge_one "$2" "$3"
    exit 0
fi

if [ "$1" = "--all" ]; then
    [ $# -ge 2 ] || usage
    seconds="$2"
    shift 2
    build_targets "${targets[@]}"
    failed=0
    for t in "${targets[@]}"; do run_one "$t" "$seconds" "$@" || failed=1; done
    exit "$failed"
fi

[ $# -ge 2 ] || usage
t="$1"
seconds="$2"
shift 2
merge=0
if [ "${1:-}" = "--merge" ]; then
    merge=1
    shift
fi
found=0
for k in "${targets[@]}"; do [ "$k" = "$t" ] && found=1; done
[ "$found" = 1 ] || { echo "unknown target: $t (bench/fuzz/run.sh --list names them all)" >&2; exit 2; }
build_targets "$t"
run_one "$t" "$seconds" "$@"
# A run with a finding keeps nothing: the finding goes to regress/ or open/ by hand first.
[ "$merge" = 1 ] && merge_one "$t" "$seconds"
exit 0
