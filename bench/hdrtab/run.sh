#!/usr/bin/env bash
# Messages per second of hdrtab on 100,000 generated messages, beside wc -l on the same file.
#   bench/hdrtab/run.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
count=100000
"$build/bench/gen_msgbase" "$work" "$count"
size=$(stat -c %s "$work/mails.msg")
now() { date +%s.%N; }
t0=$(now); wc -l "$work/mails.msg" >/dev/null; t1=$(now)
"$build/bin/hdrtab" "$work" >/dev/null; t2=$(now)
records=$(( $(stat -c %s "$work/mails.idx") / 185 ))
awk -v n="$records" -v c="$count" -v s="$size" -v t0="$t0" -v t1="$t1" -v t2="$t2" 'BEGIN {
  w = t1 - t0; h = t2 - t1
  printf "mails.msg: %d messages, %.1f MB\n", c, s / 1e6
  printf "wc -l:   %8.3f s  %10.0f messages/s equivalent\n", w, c / w
  printf "hdrtab:  %8.3f s  %10.0f messages/s  (%d records)\n", h, n / h, n
}'
