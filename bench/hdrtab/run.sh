#!/usr/bin/env bash
# hdrtab on 100,000 generated messages against the minimal program that does the same work with
# the same sharing protocol, then the cost of a wait for a held file.
#   bench/hdrtab/run.sh [BUILD_DIR] [ROUNDS]   (7 rounds by default)
# The two take turns at going first, each round on fresh copies of the same base; the ratio is
# the median of the rounds' ratios. Both must write the same mails.idx and info.dat, byte for byte.
set -euo pipefail
build=${1:-build}
rounds=${2:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
count=100000
mkdir -p "$work/base" "$work/a" "$work/b"
"$build/bench/gen_msgbase" "$work/base" "$count"
cp "$work/base/mails.msg" "$work/a/"
cp "$work/base/mails.msg" "$work/b/"
size=$(stat -c %s "$work/base/mails.msg")
export ORBIT_CLOCK="1996-04-01 12:30:05"

now() { date +%s.%N; }
# Seconds of one run of a command on a directory, on a fresh info.dat.
timed() {
  local dir=$1; shift
  cp "$work/base/info.dat" "$dir/info.dat"
  rm -f "$dir/mails.idx"
  local t0 t1
  t0=$(now)
  "$@" "$dir" > "$dir/out.txt"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
ratios=()
hs=()
ms=()
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    h=$(timed "$work/a" "$build/bin/hdrtab")
    m=$(timed "$work/b" "$build/bench/minimal_hdrtab")
  else
    m=$(timed "$work/b" "$build/bench/minimal_hdrtab")
    h=$(timed "$work/a" "$build/bin/hdrtab")
  fi
  for f in mails.idx info.dat out.txt; do
    if ! cmp -s "$work/a/$f" "$work/b/$f"; then
      echo "hdrtab and the minimal program wrote different $f" >&2
      exit 1
    fi
  done
  hs+=("$h"); ms+=("$m")
  ratios+=("$(awk -v h="$h" -v m="$m" 'BEGIN { printf "%.3f\n", h / m }')")
  echo "round $round: hdrtab $h s, minimal $m s, ratio ${ratios[-1]}"
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
records=$(( $(stat -c %s "$work/a/mails.idx") / 185 ))
echo "mails.msg: $count messages, $(awk -v s="$size" 'BEGIN { printf "%.1f", s / 1e6 }') MB, $records records, files identical"
echo "hdrtab median $(median "${hs[@]}") s, minimal median $(median "${ms[@]}") s"
echo "median ratio hdrtab / minimal: $(median "${ratios[@]}") (aim: at most 1.3)"

# A waiter: CPU used while blocked and the delay from the release to its open.
"$build/bench/wait_bench" "$work/base/info.dat"
