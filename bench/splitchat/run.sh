#!/usr/bin/env bash
# The split chatter against its floor: key -> glyph on another line of four copies, and the CPU
# of copies at rest, beside chat_floor and cat on a pty in alternating sessions (the floors'
# chatlat), with the ratios to the floor at the median and p99.
#   bench/splitchat/run.sh BUILD_BIN_DIR [KEYS] [SESSIONS]
# ORBIT_FLOORS names the floors' directory (see bench/floors.sh). Where the floors are missing
# it says so and runs splitchat_bench alone, against cat. Pin it to quiet cores (taskset).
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
else
  "$bin/../bench/splitchat_bench" "$bin" "$keys"
fi
