#!/usr/bin/env bash
# A map of what the test suite reaches: builds the suite with GCC's coverage counters (the
# configure preset `coverage`, in build-coverage/), runs it, and writes one HTML page per
# directory of the code, with every line and branch, into build-coverage/coverage/. A map, not
# a gate: failing tests are reported, the map is written all the same.
#
#   bench/coverage/run.sh [CTEST OPTIONS]   e.g. -LE slow to leave out the slow tests
#   bench/coverage/run.sh --map-only        writes the map from the counters of the last run
#
# Installs gcovr (Debian package gcovr) where it is missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build-coverage"
out="$build/coverage"

if [ "${1:-}" = "--help" ]; then
    sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
fi
. "$root/scripts/lib.sh"
orbit_apt_install gcovr

cd "$root"
if [ "${1:-}" != "--map-only" ]; then
    cmake --preset coverage >/dev/null
    cmake --build --preset coverage
    find "$build" -name '*.gcda' -delete
    if ! ctest --preset coverage "$@"; then
        echo "Some tests failed; the map shows the run as it was." >&2
    fi
fi

# The code's directories: what the programs are made of, without the tests and benchmarks.
dirs=(formats kernel)
for d in platform/* units/*; do [ -d "$d" ] && dirs+=("$d"); done
for d in */; do
    d="${d%/}"
    [ -f "$d/main.cpp" ] && [ "$d" != kernel ] && dirs+=("$d")
done

rm -rf "$out"
mkdir -p "$out"
# One pass over the counters; each page is drawn from its result.
gcovr --root "$root" --object-directory "$build" --exclude-directories "$build/CMakeFiles" --filter "$root/(formats|kernel|platform|units|[a-z]+)/" \
      --exclude "$root/(tests|bench|build[^/]*)/" --exclude-unreachable-branches --exclude-throw-branches \
      --json "$out/all.json" -j 8 >/dev/null
for d in "${dirs[@]}"; do
    page="$out/${d//\//_}"
    mkdir -p "$page"
    gcovr --root "$root" --add-tracefile "$out/all.json" --filter "$root/$d/" \
          --html-details "$page/index.html" --html-title "Orbit: $d" >/dev/null
    gcovr --root "$root" --add-tracefile "$out/all.json" --filter "$root/$d/" \
          --json-summary "$page/summary.json" >/dev/null
done

python3 - "$out" "${dirs[@]}" <<'PY'
import html, json, os, sys
out, dirs = sys.argv[1], sys.argv[2:]
rows = []
for d in dirs:
    page = d.replace("/", "_")
    with open(os.path.join(out, page, "summary.json")) as f:
        s = json.load(f)
    rows.append((d, page, s["line_covered"], s["line_total"], s["branch_covered"], s["branch_total"]))
def pct(a, b):
    return "-" if b == 0 else f"{100.0 * a / b:.1f} %"
with open(os.path.join(out, "index.html"), "w") as f:
    f.write("<!DOCTYPE html><html><head><meta charset='utf-8'><title>Orbit: coverage by directory</title>"
            "<style>body{font-family:sans-serif}td,th{padding:2px 12px;text-align:right}"
            "td:first-child,th:first-child{text-align:left}</style></head><body>"
            "<h1>What the tests reach, by directory</h1><table><tr><th>directory</th><th>lines</th>"
            "<th>reached</th><th>branches</th><th>taken</th></tr>")
    for d, page, lc, lt, bc, bt in rows:
        f.write(f"<tr><td><a href='{page}/index.html'>{html.escape(d)}</a></td><td>{lt}</td><td>{pct(lc, lt)}</td>"
                f"<td>{bt}</td><td>{pct(bc, bt)}</td></tr>")
    f.write("</table></body></html>\n")
for d, page, lc, lt, bc, bt in rows:
    print(f"{d:24} lines {pct(lc, lt):>8} of {lt:6}   branches {pct(bc, bt):>8} of {bt:6}")
print(f"Karte: {os.path.join(out, 'index.html')}")
PY
