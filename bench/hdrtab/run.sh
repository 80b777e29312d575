#!/usr/bin/env bash
# hdrtab on 100,000 generated messages against the minimal program that does the same work with
# the same sharing protocol, then the cost of a wait for a held file.
#   bench/hdrtab/run.sh [BUILD_DIR] [ROUNDS] [pipe|terminal|both]   (7 rounds, both by default)
# The two take turns at going first, each round on fresh copies of the same base; the ratio is
# the median of the rounds' ratios. Both must write the same mails.idx and info.dat, byte for byte.
# "pipe" has their output go to a file; "terminal" runs each on a pseudo-terminal of its own
# (80x25, read by a small terminal that throws the picture away), as a sysop starts them.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-7}
modes=${3:-both}
case "$modes" in
  pipe|terminal) ;;
  both) modes="pipe terminal" ;;
  *) echo "usage: $0 [BUILD_DIR] [ROUNDS] [pipe|terminal|both]" >&2; exit 2 ;;
esac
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
# Seconds of one run of a command on a directory, on a fresh info.dat; $mode says where its
# output goes.
timed() {
  local dir=$1; shift
  cp "$work/base/info.dat" "$dir/info.dat"
  rm -f "$dir/mails.idx"
  local t0 t1
  t0=$(now)
  if [ "$mode" = terminal ]; then
    "$build/bench/on_terminal" "$@" "$dir"
  else
    "$@" "$dir" > "$dir/out.txt"
  fi
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
summary=()
for mode in $modes; do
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
    # On a terminal the screens differ (positions and colours); the files may not.
    files="mails.idx info.dat"
    [ "$mode" = pipe ] && files="$files out.txt"
    for f in $files; do
      if ! cmp -s "$work/a/$f" "$work/b/$f"; then
        echo "hdrtab and the minimal program wrote different $f ($mode)" >&2
        exit 1
      fi
    done
    hs+=("$h"); ms+=("$m")
    ratios+=("$(awk -v h="$h" -v m="$m" 'BEGIN { printf "%.3f\n", h / m }')")
    echo "$mode round $round: hdrtab $h s, minimal $m s, ratio ${ratios[-1]}"
  done
  summary+=("$(printf '%-10s hdrtab median %s s, minimal median %s s, median ratio %s' "$mode:" "$(median "${hs[@]}")" "$(median "${ms[@]}")" "$(median "${ratios[@]}")")")
done
records=$(( $(stat -c %s "$work/a/mails.idx") / 185 ))
echo "mails.msg: $count messages, $(awk -v s="$size" 'BEGIN { printf "%.1f", s / 1e6 }') MB, $records records, files identical"
printf '%s\n' "${summary[@]}"
echo "(aim: a median ratio hdrtab / minimal of at most 1.3)"

# Against the floor (the fewest system calls the protocol allows), interleaved in one run, with
# the directory given absolute and relative; the output must be the floor's byte for byte.
source "$(dirname "$0")/../floors.sh"
if floors_build "$work/floors" hdrtab_floor; then
  for d in fA fR fF; do cp -r "$work/base" "$work/$d"; done
  ( cd "$work/fA" && "$build/bin/hdrtab" "$work/fA" > out.txt )
  ( cd "$work/fF" && "$work/floors/hdrtab_floor" "$work/fF" > out.txt )
  for f in mails.idx info.dat out.txt; do
    cmp -s "$work/fA/$f" "$work/fF/$f" || { echo "hdrtab and hdrtab_floor wrote different $f" >&2; exit 1; }
  done
  bin=$build/bin
  out=$(cd "$work" && "$work/floors/pairtime" -n "$rounds" -w 1 -l "hdrtab absolute,hdrtab relative,floor" -- \
    "$bin/hdrtab $work/fA" "$bin/hdrtab fR" "$work/floors/hdrtab_floor $work/fF")
  printf '%s\n' "$out" | grep -E '^\[|wall'
  echo "hdrtab / hdrtab_floor (median wall): absolute $(floors_ratio "$out" A C) x, relative $(floors_ratio "$out" B C) x (aim: at most 1.1)"
fi

# A waiter: CPU used while blocked and the delay from the release to its open.
"$build/bench/wait_bench" "$work/base/info.dat"
