#!/usr/bin/env bash
# Throughput of listimport on 200 files of 5 MB each, beside cp of the same files in the same run.
#   bench/import/run.sh [BUILD_DIR] [ROUNDS]   (7 rounds by default)
# Each round copies with cp and imports with listimport into fresh directories, in turns; the
# median of the rounds' ratios is reported. Both read from a warm page cache.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-7}
count=200
size_mb=5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
head -c $((size_mb * 1024 * 1024)) /dev/urandom > "$work/seed"
for i in $(seq -w 1 $count); do
  cp "$work/seed" "$work/src/FILE$i.ZIP"
  printf 'FILE%s.ZIP Benchmark file number %s\r\n' "$i" "$i" >> "$work/src/files.bbs"
done
rm "$work/seed"
cat "$work"/src/*.ZIP > /dev/null
bytes=$((count * size_mb * 1024 * 1024))

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }
# Each copy starts on a clean slate: the other one's copies are deleted and the disk synced
# first, and the two take turns at going first, so neither pays for the other's writeback.
time_cp() {
  rm -rf "$work/cp" "$work/area"
  mkdir "$work/cp"
  sync
  local t0 t1
  t0=$(now)
  cp "$work"/src/*.ZIP "$work/cp/"
  t1=$(now)
  seconds "$t0" "$t1"
}
time_import() {
  rm -rf "$work/cp" "$work/area"
  mkdir "$work/area"
  # A catalogue header of 107 bytes with no entries.
  head -c 107 /dev/zero > "$work/area/files.dat"
  sync
  local t0 t1
  t0=$(now)
  printf '%s\n%s\n%s\n' "$work/src" "$work/area" "Benchmark" | "$build/bin/listimport" > "$work/import.log"
  t1=$(now)
  local entries=$(( ($(stat -c %s "$work/area/files.dat") - 107) / 345 ))
  if [ "$entries" -ne "$count" ]; then
    echo "listimport registered $entries of $count files" >&2
    tail -5 "$work/import.log" >&2
    exit 1
  fi
  seconds "$t0" "$t1"
}
# The two take turns at going first; each round gives one ratio, and the median of the ratios
# is the figure, so neither the order nor one noisy round decides it.
ratios=""
cps=""
imports=""
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    c=$(time_cp)
    i=$(time_import)
  else
    i=$(time_import)
    c=$(time_cp)
  fi
  awk -v r="$round" -v c="$c" -v i="$i" -v n="$bytes" 'BEGIN {
    printf "round %d: cp %.3f s (%.0f MB/s), listimport %.3f s (%.0f MB/s), %.3f of cp\n", r, c, n / c / 1e6, i, n / i / 1e6, c / i }'
  ratios="$ratios $(awk -v c="$c" -v i="$i" 'BEGIN { print c / i }')"
  cps="$cps $c"
  imports="$imports $i"
done
median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
awk -v c="$(median "$cps")" -v i="$(median "$imports")" -v q="$(median "$ratios")" -v n="$bytes" -v k="$count" -v r="$rounds" 'BEGIN {
  printf "%d files, %.0f MB in all, medians of %d rounds:\n", k, n / 1e6, r
  printf "cp:         %7.3f s  %7.0f MB/s\n", c, n / c / 1e6
  printf "listimport: %7.3f s  %7.0f MB/s\n", i, n / i / 1e6
  printf "listimport throughput: %.3f of cp (median of the per-round ratios)\n", q
}'

# Against the floor (copy_floor: the same copies and catalogue entries with the fewest system
# calls the protocol allows), interleaved in one run: the large files above and 500 of 4 KiB.
source "$(dirname "$0")/../floors.sh"
if floors_build "$work/floors" copy_floor; then
  mkdir -p "$work/small"
  head -c 4096 /dev/urandom > "$work/seed4k"
  for i in $(seq -w 1 500); do
    cp "$work/seed4k" "$work/small/NEW$i.ZIP"
    printf 'NEW%s.ZIP Datei Nummer %s\r\n' "$i" "$i" >> "$work/small/files.bbs"
  done
  for set in src small; do
    printf '%s\n%s\n%s\n' "$work/$set" "$work/area_$set" Benchmark > "$work/answers_$set"
    cat > "$work/prep_$set.sh" <<PREP
rm -rf "$work/cp" "$work/area_$set" "$work/cf_$set"
mkdir "$work/area_$set" "$work/cf_$set"
head -c 107 /dev/zero > "$work/area_$set/files.dat"
head -c 107 /dev/zero > "$work/cf_$set/files.dat"
sync
PREP
    chmod +x "$work/prep_$set.sh"
    out=$("$work/floors/pairtime" -n "$rounds" -w 1 -p "$work/prep_$set.sh" -l "listimport $set,copy_floor $set" -- \
      "$build/bin/listimport < $work/answers_$set > /dev/null" "$work/floors/copy_floor $work/$set $work/cf_$set")
    printf '%s\n' "$out" | grep -E '^\[|wall'
    "$work/prep_$set.sh"
    "$build/bin/listimport" < "$work/answers_$set" > /dev/null
    "$work/floors/copy_floor" "$work/$set" "$work/cf_$set"
    [ "$(stat -c %s "$work/area_$set/files.dat")" = "$(stat -c %s "$work/cf_$set/files.dat")" ] || { echo "listimport and copy_floor registered different counts ($set)" >&2; exit 1; }
    case $set in src) what="200 x 5 MB"; aim=1.02 ;; *) what="500 x 4 KiB"; aim=1.3 ;; esac
    echo "listimport / copy_floor, $what (median wall): $(floors_ratio "$out" A B) x (aim: at most $aim)"
  done
  # Where the time goes on the small files: the system calls per file of each.
  if command -v strace >/dev/null; then
    per_file() { awk '$NF == "total" { printf "%.1f", $(NF - 2) / 500 }' "$1"; }
    "$work/prep_small.sh"
    strace -c -f -o "$work/strace_li.txt" "$build/bin/listimport" < "$work/answers_small" > /dev/null
    strace -c -f -o "$work/strace_cf.txt" "$work/floors/copy_floor" "$work/small" "$work/cf_small"
    echo "system calls per file, 500 x 4 KiB: listimport $(per_file "$work/strace_li.txt"), copy_floor $(per_file "$work/strace_cf.txt")"
  fi
fi
