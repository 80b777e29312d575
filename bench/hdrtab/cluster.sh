#!/usr/bin/env bash
# hdrtab on a shared mount (a cluster or network file system, as several stations mount it)
# against the same work on a local disk, and the system calls it makes per message there.
#   bench/hdrtab/cluster.sh MOUNT [BUILD_DIR] [MESSAGES] [ROUNDS] [OTHER_MOUNT]
# MOUNT is a directory on the shared mount (a scratch directory is made in it and removed again);
# MESSAGES defaults to 20,000, ROUNDS to 3. With OTHER_MOUNT (the same volume mounted a second
# time, as a second station would) the runs alternate between the two mounts, on one base, and
# the numbers they hand out are checked: every run must hand out the next ones, none twice.
# HDRTAB names another build of the program to measure (default: BUILD_DIR's). Runs pinned where
# the caller pins it (taskset), as every benchmark does.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 MOUNT [BUILD_DIR] [MESSAGES] [ROUNDS] [OTHER_MOUNT]" >&2; exit 2; }
mount=$(cd "$1" && pwd)
build=$(cd "${2:-build}" && pwd)
count=${3:-20000}
rounds=${4:-3}
other=${5:+$(cd "$5" && pwd)}
local_work=$(mktemp -d)
shared=$(mktemp -d "$mount/hdrtab-bench.XXXXXX")
name=${shared##*/}
trap 'rm -rf "$local_work" "$shared"' EXIT
hdrtab=${HDRTAB:-$build/bin/hdrtab}
export ORBIT_MOUNT_CHECKED=1 ORBIT_CLOCK="1996-04-01 12:30:05"

mkdir -p "$local_work/base"
"$build/bench/gen_msgbase" "$local_work/base" "$count"
mkdir -p "$local_work/l"
cp "$local_work/base/mails.msg" "$local_work/l/"
cp "$local_work/base/mails.msg" "$shared/"

now() { date +%s.%N; }
# Seconds of one run on a directory, from a fresh info.dat.
timed() {
  local dir=$1 t0 t1
  cp "$local_work/base/info.dat" "$dir/info.dat"
  rm -f "$dir/mails.idx"
  t0=$(now)
  "$hdrtab" "$dir" >/dev/null
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ls_=(); ss=()
for round in $(seq 1 "$rounds"); do
  l=$(timed "$local_work/l")
  s=$(timed "$shared")
  ls_+=("$l"); ss+=("$s")
  cmp -s "$local_work/l/mails.idx" "$shared/mails.idx" || { echo "the index on the mount differs from the local one" >&2; exit 1; }
  echo "round $round: local $l s, mount $s s, ratio $(awk -v a="$s" -v b="$l" 'BEGIN { printf "%.1f", a / b }')"
done
lm=$(median "${ls_[@]}"); sm=$(median "${ss[@]}")
echo "$count messages: local median $lm s, mount median $sm s ($(awk -v s="$sm" -v n="$count" 'BEGIN { printf "%.0f", s / n * 1e6 }') us per message), mount / local $(awk -v a="$sm" -v b="$lm" 'BEGIN { printf "%.1f", a / b }') x (aim: at most 10)"

# The calls per message on the mount, from a run under strace.
if command -v strace >/dev/null; then
  cp "$local_work/base/info.dat" "$shared/info.dat"
  strace -f -c -o "$local_work/strace.txt" "$hdrtab" "$shared" >/dev/null
  awk -v n="$count" '$NF ~ /^[a-z_0-9]+$/ && $NF != "total" && $4 ~ /^[0-9]+$/ { calls[$NF] = $4; total += $4 }
    END { printf "system calls per message on the mount: %.2f (", total / n
          sep = ""; for (c in calls) if (calls[c] / n >= 0.5) { printf "%s%s %.2f", sep, c, calls[c] / n; sep = ", " }
          print ")" }' "$local_work/strace.txt"
fi

# Two stations taking turns on one base: the numbers follow on from run to run.
if [ -n "$other" ]; then
  [ -d "$other/$name" ] || { echo "$other does not show $name: not the same volume" >&2; exit 1; }
  cp "$local_work/base/info.dat" "$shared/info.dat"
  for round in $(seq 1 "$rounds"); do
    for station in "$shared" "$other/$name"; do
      t0=$(now); "$hdrtab" "$station" >/dev/null; t1=$(now)
      echo "alternating: run on ${station%/*} $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }') s"
    done
  done
  # info.dat's counter (offset 94, 32 bits little-endian) after 2 x rounds runs from 1.
  counter=$(od -An -t d4 -j 94 -N 4 "$shared/info.dat" | tr -d ' ')
  want=$(( 1 + 2 * rounds * count ))
  first=$(od -An -t d4 -j 180 -N 4 "$shared/mails.idx" | tr -d ' ')
  if [ "$counter" = "$want" ] && [ "$first" = $(( want - count )) ]; then
    echo "alternating: counter $counter, last run's numbers from $first: none handed out twice"
  else
    echo "alternating: counter $counter (want $want), last run's first number $first (want $(( want - count )))" >&2
    exit 1
  fi
fi
