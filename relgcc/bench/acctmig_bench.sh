#!/bin/sh
# Times acctmig on a generated users.bak of old records beside cat of the same file.
# Usage: acctmig_bench.sh [records] [rounds]   (10000 records, about 280 MB, and 9 rounds by default)
set -eu
records=${1:-10000}
rounds=${2:-9}
acctmig='/work/wt/importers/relgcc/bin/acctmig'
generate='/work/wt/importers/relgcc/bench/acctmig_bench_gen'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/mail"
"$generate" "$work/mail/users.bak" "$records"
bytes=$(wc -c < "$work/mail/users.bak")

now() { date +%s%N; }
# One timed run in nanoseconds. Before it the disk catches up with what the last run wrote, and
# the output of the last run is removed, as a migration starts: the old users.dat saved as
# users.bak, and no users.dat yet. Removing a file is not part of what is timed.
timed() {
    rm -f "$work/mail/users.dat"
    sync
    t0=$(now)
    "$@"
    t1=$(now)
    echo $((t1 - t0))
}
run_cat() { cat "$work/mail/users.bak" > /dev/null; }
run_acctmig() { ORBIT_DRIVE_F="$work" "$acctmig" > /dev/null; }

# The source is read once first, so both start from the page cache. The two take turns at going
# first; each round gives one ratio and the median of the ratios is the figure.
run_cat
ratios=
cats=
migs=
round=1
while [ "$round" -le "$rounds" ]; do
    if [ $((round % 2)) -eq 1 ]; then
        c=$(timed run_cat)
        a=$(timed run_acctmig)
    else
        a=$(timed run_acctmig)
        c=$(timed run_cat)
    fi
    out=$(wc -c < "$work/mail/users.dat")
    expected=$((records * 7635))
    if [ "$out" -ne "$expected" ]; then
        echo "acctmig wrote $out bytes, expected $expected" >&2
        exit 1
    fi
    awk -v r="$round" -v c="$c" -v a="$a" 'BEGIN { printf "round %d: cat %.1f ms, acctmig %.1f ms, %.3f of cat\n", r, c / 1e6, a / 1e6, c / a }'
    ratios="$ratios $(awk -v c="$c" -v a="$a" 'BEGIN { print c / a }')"
    cats="$cats $c"
    migs="$migs $a"
    round=$((round + 1))
done
median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

awk -v b="$bytes" -v c="$(median "$cats")" -v a="$(median "$migs")" -v q="$(median "$ratios")" -v n="$records" -v r="$rounds" 'BEGIN {
    mb = b / 1e6
    printf "users.bak: %d old records, %.1f MB; medians of %d rounds:\n", n, mb, r
    printf "cat      %8.1f ms  %8.1f MB/s\n", c / 1e6, mb / (c / 1e9)
    printf "acctmig  %8.1f ms  %8.1f MB/s\n", a / 1e6, mb / (a / 1e9)
    printf "acctmig throughput: %.3f of cat (median of the per-round ratios)\n", q
}'
