#!/usr/bin/env bash
# The importers on a given mount (a cluster or network file system, say) against a local disk:
# listimport and textimport each import the same files into a fresh area on both, in turns, and
# the medians and their ratio are printed, with the system calls per file where strace is
# installed. Each call on such a mount is a round trip, so the calls are what the time follows.
#   bench/import/mount.sh MOUNT_POINT [BUILD_DIR] [ROUNDS] [FILES]
# MOUNT_POINT is any directory on the file system to measure; a scratch directory is made in it
# and removed again. Defaults: build, 3 rounds, 200 files of 4 KiB and 4 of 5 MB. For a
# one-node GlusterFS volume mounted as the stations mount it, see bench/stations/run.sh.
set -euo pipefail
mount=${1:?usage: mount.sh MOUNT_POINT [BUILD_DIR] [ROUNDS] [FILES]}
build=$(cd "${2:-build}" && pwd)
rounds=${3:-3}
count=${4:-200}
for p in listimport textimport; do
  [ -x "$build/bin/$p" ] || { echo "mount.sh: needs $build/bin/$p (build first)" >&2; exit 77; }
done
remote=$(mktemp -d "$mount/orbit-import.XXXXXX")
local=$(mktemp -d)
trap 'rm -rf "$remote" "$local"' EXIT
# The mount's tools need not point to the documentation here.
export ORBIT_MOUNT_CHECKED=1 NO_COLOR=1

# The source: small files that show the per-file cost, a few large ones that show the data's.
make_source() {
  local d=$1/src
  mkdir -p "$d"
  head -c 4096 /dev/urandom >"$1/seed4k"
  head -c $((5 * 1024 * 1024)) /dev/urandom >"$1/seed5m"
  : >"$d/files.bbs"
  : >"$d/list.txt"
  local i
  for i in $(seq -w 1 "$count"); do
    cp "$1/seed4k" "$d/NEW$i.ZIP"
    printf 'NEW%s.ZIP Datei Nummer %s\r\n' "$i" "$i" >>"$d/files.bbs"
    printf 'NEW%s.ZIP\r\nDatei Nummer %s\r\n' "$i" "$i" >>"$d/list.txt"
  done
  for i in 1 2 3 4; do
    cp "$1/seed5m" "$d/BIG$i.ZIP"
    printf 'BIG%s.ZIP Große Datei %s\r\n' "$i" "$i" >>"$d/files.bbs"
    printf 'BIG%s.ZIP\r\nGroße Datei %s\r\n' "$i" "$i" >>"$d/list.txt"
  done
  rm "$1/seed4k" "$1/seed5m"
}
make_source "$remote"
make_source "$local"
files=$((count + 4))

fresh_area() {
  rm -rf "$1/area"
  mkdir "$1/area"
  head -c 107 /dev/zero >"$1/area/files.dat"
}
answers() {  # answers PROGRAM BASE
  case $1 in
  listimport) printf '%s\n%s\nBenchmark\n' "$2/src" "$2/area" ;;
  textimport) printf '%s\nlist.txt\n%s\nBenchmark\n' "$2/src" "$2/area" ;;
  esac
}
now() { date +%s.%N; }
run_once() {  # run_once PROGRAM BASE: seconds of one import into a fresh area
  fresh_area "$2"
  sync
  local t0 t1
  t0=$(now)
  answers "$1" "$2" | "$build/bin/$1" >"$2/import.log"
  t1=$(now)
  local got=$(( ($(stat -c %s "$2/area/files.dat") - 107) / 345 ))
  [ "$got" -eq "$files" ] || { echo "$1 on $2 registered $got of $files files" >&2; tail -3 "$2/import.log" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
calls_per_file() {  # calls_per_file PROGRAM BASE
  command -v strace >/dev/null || { echo "-"; return; }
  fresh_area "$2"
  answers "$1" "$2" | strace -c -f -o "$2/strace.txt" "$build/bin/$1" >/dev/null
  awk -v n="$files" '$NF == "total" { printf "%.1f", $(NF - 2) / n }' "$2/strace.txt"
}

echo "$files files ($count of 4 KiB, 4 of 5 MB) into a fresh area, $rounds rounds, medians:"
for program in listimport textimport; do
  on_mount=() on_local=()
  for round in $(seq 1 "$rounds"); do
    # The two take turns at going first, so neither pays for the other's writeback.
    if [ $((round % 2)) -eq 1 ]; then
      on_mount+=("$(run_once "$program" "$remote")")
      on_local+=("$(run_once "$program" "$local")")
    else
      on_local+=("$(run_once "$program" "$local")")
      on_mount+=("$(run_once "$program" "$remote")")
    fi
  done
  m=$(median "${on_mount[@]}")
  l=$(median "${on_local[@]}")
  cm=$(calls_per_file "$program" "$remote")
  cl=$(calls_per_file "$program" "$local")
  awk -v p="$program" -v m="$m" -v l="$l" -v cm="$cm" -v cl="$cl" 'BEGIN {
    printf "%-10s  mount %8.3f s   local %7.3f s   mount/local %6.1f x   calls/file: mount %s, local %s\n", p, m, l, m / l, cm, cl }'
done
