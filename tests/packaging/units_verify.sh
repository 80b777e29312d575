#!/usr/bin/env bash
# systemd-analyze verify accepts every unit of the package, as installed (the programs from BINDIR).
set -euo pipefail
units=$1 bindir=$(cd "$2" && pwd)
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed (Debian package systemd)" >&2
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for unit in "$units"/*.service "$units"/*.socket; do
  sed "s|@ORBIT_BINDIR@|$bindir|g" "$unit" > "$work/$(basename "$unit")"
done
# A unit with a fault must be caught, or the check below proves nothing.
printf '[Service]\nExecStart=%s/no-such-program\nBogus=1\n' "$bindir" > "$work/broken.service"
if out=$(cd "$work" && systemd-analyze verify --man=no ./broken.service 2>&1) && [ -z "$out" ]; then
  echo "systemd-analyze verify passes a broken unit: the check cannot work" >&2
  exit 1
fi
rm "$work/broken.service"
fail=0
# Templates are checked as the instances a sysop enables.
for name in orbit-kernel@srv-box.service orbit-nodebridge@nordbox.service \
            orbit-splitchat@2.socket orbit-splitchat@.service; do
  if ! out=$(cd "$work" && systemd-analyze verify --man=no "./$name" 2>&1) || [ -n "$out" ]; then
    echo "== $name" >&2
    echo "$out" >&2
    fail=1
  fi
done
[ "$fail" -eq 0 ] && echo "every unit verifies"
exit "$fail"
