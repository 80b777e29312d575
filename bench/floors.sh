# Sourced by the benchmarks: the floors, minimal C programs that do a tool's observable work
# with the fewest system calls its sharing protocol allows, and their interleaving timer.
#   ORBIT_FLOORS   the floors' directory (default: ../shared/perf beside the checkout)
# floors_build DIR NAME...  builds pairtime and the named floors into DIR; returns 1 (and says
#                           so) where the floors' directory or a compiler is missing, so the
#                           bench skips its ratio against the floor.
# floors_ratio OUTPUT A B   the median wall ratio A/B from pairtime's OUTPUT (letters A, B, ...).
floors_checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
floors_dir=${ORBIT_FLOORS:-$floors_checkout/../shared/perf}

floors_build() {
  local out=$1; shift
  if [ ! -f "$floors_dir/pairtime.c" ]; then
    echo "floors: no floors at $floors_dir (set ORBIT_FLOORS); the ratio against the floor is skipped"
    return 1
  fi
  if ! command -v gcc >/dev/null; then
    echo "floors: gcc is missing; the ratio against the floor is skipped"
    return 1
  fi
  mkdir -p "$out"
  local p
  for p in pairtime "$@"; do
    gcc -O2 -o "$out/$p" "$floors_dir/$p.c" || { echo "floors: $p.c does not build; ratio skipped"; return 1; }
  done
}

floors_ratio() {
  printf '%s\n' "$1" | awk -v p="ratio $2/$3 wall" 'index($0, p) == 1 { for (i = 1; i <= NF; i++) if ($i == "med") print $(i + 1) }'
}
