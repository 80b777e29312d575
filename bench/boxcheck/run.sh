#!/usr/bin/env bash
# Time of boxcheck on a box of 100,000 messages (indexed by hdrtab) and an area of 3,000 files,
# beside cat of the same data files in the same run.
#   bench/boxcheck/run.sh [BUILD_DIR] [ROUNDS]   (7 rounds by default)
# Each round runs cat and boxcheck in turns on a warm page cache; the medians are reported.
set -euo pipefail
build=${1:-build}
rounds=${2:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/box/msgbase" "$work/box/area"
"$build/bench/gen_msgbase" "$work/box/msgbase" 100000
ORBIT_CLOCK="1996-04-01 12:30:05" "$build/bin/hdrtab" "$work/box/msgbase" > /dev/null
# The area: a header of 107 bytes, then 3,000 entries of 345 bytes for files of 10 bytes each.
python3 - "$work/box/area" <<'PY'
import struct, sys, os
d = sys.argv[1]
n = 3000
head = struct.pack('<HH', n, 0) + bytes(103)
entries = b''
for k in range(n):
    name = ('F%d.BIN' % k).encode()
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, name.decode()), 'wb').write(b'0123456789')
    entries += bytes([len(name)]) + name.ljust(12, b'\0') + struct.pack('<i', 10) + bytes(345 - 17)
open(os.path.join(d, 'files.dat'), 'wb').write(head + entries)
PY
now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
: > "$work/cat" ; : > "$work/check"
for _ in $(seq "$rounds"); do
  t0=$(now); cat "$work/box/msgbase/"* "$work/box/area/files.dat" > /dev/null; t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}' >> "$work/cat"
  t0=$(now); "$build/bin/boxcheck" --quiet "$work/box" > "$work/out"; t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}' >> "$work/check"
  grep -q "alles heil" "$work/out" || { cat "$work/out"; exit 1; }
done
printf 'boxcheck %.3f s, cat of the data files %.3f s (median of %d rounds)\n' \
  "$(median < "$work/check")" "$(median < "$work/cat")" "$rounds"
