#!/bin/sh
# Times acctmig on a generated users.bak of old records beside cat of the same file.
# Usage: acctmig_bench.sh [records]   (10000 by default, about 280 MB)
set -eu
records=${1:-10000}
acctmig='/work/wt/dos/rel/bin/acctmig'
generate='/work/wt/dos/rel/bench/acctmig_bench_gen'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/mail"
"$generate" "$work/mail/users.bak" "$records"
bytes=$(wc -c < "$work/mail/users.bak")

now() { date +%s%N; }
# The best of three runs, in nanoseconds. The source is read once first, so both start from the
# page cache; before each run the disk catches up with what the last one wrote, and the output
# of the last run is removed, as a migration starts: the old users.dat saved as users.bak, and
# no users.dat yet. Removing a file is not part of what is timed.
best() {
    best_ns=
    for run in 1 2 3; do
        rm -f "$work/mail/users.dat"
        sync
        t0=$(now)
        "$@"
        t1=$(now)
        ns=$((t1 - t0))
        if [ -z "$best_ns" ] || [ "$ns" -lt "$best_ns" ]; then best_ns=$ns; fi
    done
    echo "$best_ns"
}
run_cat() { cat "$work/mail/users.bak" > /dev/null; }
run_acctmig() { ORBIT_DRIVE_F="$work" "$acctmig" > /dev/null; }

run_cat
cat_ns=$(best run_cat)
acctmig_ns=$(best run_acctmig)

out=$(wc -c < "$work/mail/users.dat")
expected=$((records * 7635))
if [ "$out" -ne "$expected" ]; then
    echo "acctmig wrote $out bytes, expected $expected" >&2
    exit 1
fi

awk -v b="$bytes" -v c="$cat_ns" -v a="$acctmig_ns" -v n="$records" 'BEGIN {
    mb = b / 1e6
    printf "users.bak: %d old records, %.1f MB\n", n, mb
    printf "cat      %8.1f ms  %8.1f MB/s\n", c / 1e6, mb / (c / 1e9)
    printf "acctmig  %8.1f ms  %8.1f MB/s  (%.2f of cat)\n", a / 1e6, mb / (a / 1e9), c / a
}'
