#!/usr/bin/env bash
# The long form of the fault tests: many SIGKILLs and disk-full points for every writing program.
#
#   bench/faults/run.sh [KILLS [DISK_FULL_POINTS [PROGRAM...]]]     defaults: 1000 200, all programs
#
# Builds the default preset first. Prints one line per program (kills, disk-full points, seed,
# broken promises) and fails when any promise broke. splitchat gets KILLS kill -9 of random
# copies during a four-way chat, each copy started again (no disk-full points).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [ "${1:-}" = "--help" ]; then
    sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
fi
kills="${1:-1000}"
points="${2:-200}"
shift $(( $# > 2 ? 2 : $# ))
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(hdrtab listimport textimport acctmig userexport splitsetup boxcheck splitchat)
cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
failed=0
for p in "${programs[@]}"; do
    if [ "$p" = splitchat ]; then
        build/tests/chat_faults --peer build/tests/chat_fault_peer --kills "$kills" || failed=1
        continue
    fi
    build/tests/orbit_faults --bin build/bin --program "$p" --kills "$kills" --disk-full "$points" || failed=1
done
exit "$failed"
