#!/usr/bin/env bash
# Two listimport runs into one empty area, side by side, against the same two one after the
# other: each source holds COUNT small files and a files.bbs listing them, with names of
# their own. Prints both wall and CPU times and the ratio side by side / one after the other,
# which should stay near 1 (the two runs take turns at the catalogue's lock either way).
#   bench/import/side_by_side.sh [BUILD_DIR] [COUNT] [ROUNDS]   (10000 files, 3 rounds)
# Pin it to one core, as the other benchmarks: taskset -c N bench/import/side_by_side.sh
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
count=${2:-10000}
rounds=${3:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Files of 512 bytes each, S1F00000.ZIP and on in the first source, S2F00000.ZIP in the second.
for s in 1 2; do
  mkdir "$work/src$s"
  head -c $((count * 512)) /dev/urandom | split -b 512 -d -a 5 --additional-suffix=.ZIP - "$work/src$s/S${s}F"
  seq -f '%05g' 0 $((count - 1)) | awk -v s="$s" '{ printf "S%sF%s.ZIP Datei %s aus Quelle %s\r\n", s, $1, $1, s }' > "$work/src$s/files.bbs"
done

now() { date +%s.%N; }
fresh_area() {
  rm -rf "$work/area"
  mkdir "$work/area"
  # A catalogue header of 107 bytes with no entries.
  head -c 107 /dev/zero > "$work/area/files.dat"
  sync
}
import() {  # import SOURCE_NUMBER: one run, its CPU times appended to $work/cpu
  printf '%s\n%s\n%s\n' "$work/src$1" "$work/area" Sysop |
    /usr/bin/time -f '%U %S' -a -o "$work/cpu" "$build/bin/listimport" > "$work/log$1"
}
check() {
  local entries=$(( ($(stat -c %s "$work/area/files.dat") - 107) / 345 ))
  if [ "$entries" -ne $((2 * count)) ]; then
    echo "$1: $entries of $((2 * count)) entries registered" >&2
    tail -3 "$work/log1" "$work/log2" >&2
    exit 1
  fi
}
cpu_sum() { awk '{ u += $1; s += $2 } END { printf "%.2f %.2f", u, s }' "$work/cpu"; }
one_after_other() {
  fresh_area; : > "$work/cpu"
  local t0; t0=$(now)
  import 1; import 2
  awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'
  check "one after the other"
}
side_by_side() {
  fresh_area; : > "$work/cpu"
  local t0; t0=$(now)
  import 1 & local p1=$!
  import 2 & local p2=$!
  wait "$p1"; wait "$p2"
  awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'
  check "side by side"
}
[ -x /usr/bin/time ] || { echo "needs GNU time at /usr/bin/time (Debian package time)" >&2; exit 1; }
ratios=""
for round in $(seq 1 "$rounds"); do
  # The two orders take turns at going first.
  if [ $((round % 2)) -eq 1 ]; then
    a=$(one_after_other); acpu=$(cpu_sum)
    b=$(side_by_side); bcpu=$(cpu_sum)
  else
    b=$(side_by_side); bcpu=$(cpu_sum)
    a=$(one_after_other); acpu=$(cpu_sum)
  fi
  read -r au as <<< "$acpu"; read -r bu bs <<< "$bcpu"
  awk -v r="$round" -v a="$a" -v b="$b" -v au="$au" -v as="$as" -v bu="$bu" -v bs="$bs" 'BEGIN {
    printf "round %d: one after the other %.3f s (user %.2f s, sys %.2f s), side by side %.3f s (user %.2f s, sys %.2f s), ratio %.2f\n",
      r, a, au, as, b, bu, bs, b / a }'
  ratios="$ratios $(awk -v a="$a" -v b="$b" 'BEGIN { print b / a }')"
done
median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "2 x $count files: side by side / one after the other (median wall of $rounds rounds): $(median "$ratios")"
