#!/usr/bin/env bash
# The split chatter against its floor: key -> glyph on another line of four copies, and the CPU
# of copies at rest, beside chat_floor and cat on a pty in alternating sessions (the floors'
# chatlat), with the ratios to the floor at the median and p99.
#   bench/splitchat/run.sh BUILD_BIN_DIR [KEYS] [SESSIONS]
# ORBIT_FLOORS names the floors' directory (see bench/floors.sh). Where the floors are missing
# it says so and runs splitchat_bench alone, against cat. Pin it to quiet cores (taskset).
# Where strace is installed it then counts the system calls per key of every copy (all its
# threads), splitchat beside chat_floor: a session of CALL_KEYS keys (default 500) less one of a
# single key, so that starting and ending do not count (CALLS=0 leaves this out).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../floors.sh
. "$here/../floors.sh"
bin=$(cd "${1:?usage: run.sh BUILD_BIN_DIR [KEYS] [SESSIONS]}" && pwd)
keys=${2:-1000}
sessions=${3:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if floors_build "$work/ref" chat_floor && gcc -O2 -o "$work/ref/chatlat" "$floors_dir/chatlat.c" -lutil; then
  out=$(timeout 1800 "$work/ref/chatlat" -k "$keys" -s "$sessions" -i 10 -c 4 "$bin" "$work/ref/chat_floor" "$work/chat")
  printf '%s\n' "$out"
  printf '%s\n' "$out" | awk '
    $2 == "median" && $3 == "of" && $4 == "session" {
      for (i = 1; i <= NF; i++) {
        if ($i == "pooled") { med[$1] = $(i + 2) }
        if ($i == "p99" && $(i - 1) == "ms") { p99[$1] = $(i + 1) }
      }
    }
    END {
      if (med["splitchat"] == "" || med["chat_floor"] == "") { print "ratio: the sessions gave no figures"; exit 1 }
      printf "ratio splitchat/chat_floor, pooled: median %.2f x, p99 %.2f x (aim <= 1.5 x)\n",
        med["splitchat"] / med["chat_floor"], p99["splitchat"] / p99["chat_floor"]
    }'
  if [ "${CALLS:-1}" != 0 ] && command -v strace >/dev/null; then
    call_keys=${CALL_KEYS:-500}
    traced=$work/traced
    mkdir -p "$traced/bin" "$traced/out"
    ln -s "$bin/splitsetup" "$traced/bin/splitsetup"
    # Each copy under strace, its counts named by its line (splitchat's first argument is the
    # port, the same number; chat_floor's second is the line).
    printf '#!/bin/sh\nexec strace -f -c -o "%s/$CALLS_RUN.splitchat.$1" "%s/splitchat" "$@"\n' \
      "$traced/out" "$bin" >"$traced/bin/splitchat"
    printf '#!/bin/sh\nexec strace -f -c -o "%s/$CALLS_RUN.floor.$2" "%s/chat_floor" "$@"\n' \
      "$traced/out" "$work/ref" >"$traced/floor"
    chmod +x "$traced/bin/splitchat" "$traced/floor"
    for run in 1 "$call_keys"; do
      CALLS_RUN=$run timeout 600 "$work/ref/chatlat" -k "$run" -s 1 -i 0 -c 4 "$traced/bin" "$traced/floor" \
        "$work/chat" >/dev/null
    done
    total_calls() { awk '$NF == "total" { print $4 }' "$1"; }
    for kind in splitchat floor; do
      line="calls per key per copy, $kind:"
      sum=0
      for l in 1 2 3 4; do
        a=$(total_calls "$traced/out/1.$kind.$l")
        b=$(total_calls "$traced/out/$call_keys.$kind.$l")
        per=$(awk -v a="$a" -v b="$b" -v k="$call_keys" 'BEGIN { printf "%.1f", (b - a) / (k - 1) }')
        line="$line line $l $per"
        sum=$(awk -v s="$sum" -v p="$per" 'BEGIN { print s + p }')
      done
      printf '%s; all four %s\n' "$line" "$sum"
    done
  fi
else
  "$bin/../bench/splitchat_bench" "$bin" "$keys"
fi
