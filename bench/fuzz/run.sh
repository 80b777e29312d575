#!/usr/bin/env bash
# Runs one fuzz target for a given time on its seed corpus (building what it needs) and fails on a finding.
#
#   bench/fuzz/run.sh --list                      names the targets
#   bench/fuzz/run.sh TARGET SECONDS [OPTIONS]    fuzzes TARGET; extra OPTIONS go to libFuzzer
#   bench/fuzz/run.sh --all SECONDS [OPTIONS]     every target in turn, SECONDS each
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
targets=(header_reader files_bbs txt_list acctmig_records userexport_records ansi_picture telnet dos_path swap_record bridge_frame)

usage() {
    echo "Aufruf: $0 --list | TARGET SEKUNDEN [libFuzzer-Optionen] | --all SEKUNDEN [libFuzzer-Optionen]" >&2
    exit 2
}

[ $# -ge 1 ] || usage
if [ "$1" = "--list" ]; then
    printf '%s\n' "${targets[@]}"
    exit 0
fi
if [ "$1" = "--help" ]; then
    sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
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
        echo "$t: FUND nach $execs Ausführungen, siehe ${logs[*]} und $findings" >&2
        grep -h -m3 -e 'property broken' -e 'runtime error' -e 'ERROR: ' "${logs[@]}" >&2 || true
        return 1
    fi
    echo "$t: $execs Ausführungen in $seconds s ($jobs Prozesse), Korpus $size Eingaben, kein Fund"
}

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
found=0
for k in "${targets[@]}"; do [ "$k" = "$t" ] && found=1; done
[ "$found" = 1 ] || { echo "Unbekanntes Ziel: $t (bench/fuzz/run.sh --list nennt alle)" >&2; exit 2; }
build_targets "$t"
run_one "$t" "$seconds" "$@"
