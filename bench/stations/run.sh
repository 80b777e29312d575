#!/usr/bin/env bash
# Several stations on one mailbox: a one-node GlusterFS volume mounted twice through FUSE, as
# two PCs would mount it, and the suite's checks across the two mounts, once for each set of
# settings (the volume's defaults, then the settings the README names as coherent). Reports
# each result and the times against the same work on a local disk, then tears everything down.
#   bench/stations/run.sh [BUILD_DIR]
# Needs root, /dev/fuse and Debian's glusterfs-server and glusterfs-client. Exit 0 when every
# check held with the coherent settings, 1 when one failed, 77 when something it needs is
# missing (said on standard error). Takes two to three minutes.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)

missing() { echo "stations: $*; nothing was set up" >&2; exit 77; }
[ "$(id -u)" = 0 ] || missing "needs root (glusterd and FUSE mounts)"
[ -c /dev/fuse ] || missing "needs /dev/fuse"
for tool in glusterd gluster glusterfs; do
  command -v "$tool" >/dev/null || missing "needs $tool (apt-get install glusterfs-server glusterfs-client)"
done
for p in bin/hdrtab bin/listimport bin/acctmig bench/station_probe bench/gen_msgbase bench/acctmig_bench_gen; do
  [ -x "$build/$p" ] || missing "needs $build/$p (build first)"
done
ps -C glusterd -o stat= | grep -qv Z && missing "a glusterd runs already; this harness starts and ends its own"

host=$(hostname)
# The harness sets the mounts up itself: the tools need not point to the documentation.
export ORBIT_MOUNT_CHECKED=1
work=$(mktemp -d /tmp/orbit-stations.XXXXXX)
volume=orbit$$
glusterd_pid=
mounted=()

teardown() {
  set +e
  for m in "${mounted[@]}"; do umount "$m" 2>/dev/null || umount -l "$m"; done
  if [ -n "$glusterd_pid" ]; then
    gluster --mode=script volume stop "$volume" force >/dev/null 2>&1
    gluster --mode=script volume delete "$volume" >/dev/null 2>&1
    kill "$glusterd_pid" 2>/dev/null
    wait "$glusterd_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap teardown EXIT INT TERM

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds, or give up
  local end=$(( $(date +%s) + $1 )); shift
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.1
  done
}
counter_of() { od -An -tu4 -j94 -N4 "$1" | tr -d ' '; }
files_of() { od -An -tu2 -j0 -N2 "$1" | tr -d ' '; }

mkdir -p "$work/brick" "$work/a" "$work/b" "$work/local"
glusterd -N --log-file="$work/glusterd.log" >"$work/glusterd.out" 2>&1 &
glusterd_pid=$!
wait_for 20 gluster --mode=script volume list || missing "glusterd did not answer"
gluster --mode=script volume create "$volume" "$host:$work/brick" force >/dev/null 2>&1
gluster --mode=script volume start "$volume" >/dev/null

# mount_stations OPTIONS...: both stations mounted with the same client options.
mount_stations() {
  local m
  for m in "$work/a" "$work/b"; do
    glusterfs "$@" --volfile-server="$host" --volfile-id="/$volume" "$m"
    mounted+=("$m")
    wait_for 20 mountpoint -q "$m" || { echo "stations: $m did not mount" >&2; exit 1; }
  done
}
unmount_stations() {
  local m
  for m in "${mounted[@]}"; do umount "$m"; done
  mounted=()
}

failed=0
result() {  # result NAME OK|FAILED DETAILS
  printf '  %-34s %-6s %s\n' "$1" "$2" "$3"
  [ "$2" = OK ] || failed=1
}

# The same work on a disk of this machine, for the times.
messages=500
"$build/bench/gen_msgbase" "$work/local" "$messages" >/dev/null
t0=$(now); "$build/bin/hdrtab" "$work/local" >/dev/null; local_hdrtab=$(since "$t0")
mkdir -p "$work/files"
for s in 1 2 3; do
  mkdir -p "$work/files/src$s"
  for i in $(seq -w 1 20); do
    head -c 4096 /dev/urandom >"$work/files/src$s/S${s}F$i.ZIP"
    printf 'S%sF%s.ZIP Datei %s von Station %s\r\n' "$s" "$i" "$i" "$s" >>"$work/files/src$s/files.bbs"
  done
done
"$build/bench/acctmig_bench_gen" "$work/files/users.bak" 2000 >/dev/null
import_on() {  # import_on AREA_HOST_DIR SRC_NUMBER
  printf '%s\n%s\n%s\n' "$work/files/src$2" "$1" Stationen | "$build/bin/listimport" >"$1.$2.log" 2>&1
}
mkdir -p "$work/local/area"; head -c 107 /dev/zero >"$work/local/area/files.dat"
t0=$(now); import_on "$work/local/area" 1; local_import=$(since "$t0")

checks() {
  local A=$work/a/$1 B=$work/b/$1
  mkdir -p "$A"
  # The sharing table, first opener on one station and second on the other; a killed holder.
  echo data >"$A/shared.dat"
  local out
  if out=$("$build/bench/station_probe" pairs "$src/tests/fixtures/dos/dos_sharing.csv" "$A/shared.dat" "$B/shared.dat"); then
    result "sharing table" OK "$(tail -1 <<<"$out" | sed 's/.*: //')"
  else
    result "sharing table" FAILED "$(tail -1 <<<"$out" | sed 's/.*: //'); $(grep -c wrong <<<"$out") wrong"
  fi
  if out=$("$build/bench/station_probe" killed "$A/shared.dat" "$B/shared.dat"); then
    result "killed holder" OK "${out#killed holder: }"
  else
    result "killed holder" FAILED "${out#killed holder: }"
  fi
  # A locked read-modify-write of info.dat's counter, 500 times from each station at once.
  mkdir -p "$A/count"; head -c 139 /dev/zero >"$A/count/info.dat"
  "$build/bench/station_probe" bump "$A/count" 500 & local p1=$!
  "$build/bench/station_probe" bump "$B/count" 500 & local p2=$!
  wait "$p1" "$p2" || true
  local n; n=$(counter_of "$A/count/info.dat")
  [ "$n" = 1000 ] && result "locked counter, 2 x 500" OK "1000" || result "locked counter, 2 x 500" FAILED "$n of 1000"
  # Three importers at once into one area, two on one station and one on the other.
  mkdir -p "$A/area"; head -c 107 /dev/zero >"$A/area/files.dat"
  t0=$(now)
  import_on "$A/area" 1 & local i1=$!
  import_on "$A/area" 2 & local i2=$!
  import_on "$B/area" 3 & local i3=$!
  wait "$i1" "$i2" "$i3" || true
  local import_time; import_time=$(since "$t0")
  local entries size names
  entries=$(files_of "$A/area/files.dat"); size=$(stat -c %s "$B/area/files.dat")
  names=$(find "$B/area" -name '*.ZIP' | wc -l)
  if [ "$entries" = 60 ] && [ "$size" = $((107 + 60 * 345)) ] && [ "$names" = 60 ]; then
    result "three importers, one area" OK "60 files and entries, ${import_time} s (one importer locally ${local_import} s)"
  else
    result "three importers, one area" FAILED "$entries entries, $size bytes, $names files of 60"
  fi
  # hdrtab on alternating stations: each run's numbers follow the last run's.
  mkdir -p "$A/mail"; cp "$work/local/mails.msg" "$A/mail/"; head -c 139 /dev/zero >"$A/mail/info.dat"
  local run ok=1 first times=()
  for run in 1 2 3 4; do
    local side=$A; [ $((run % 2)) = 0 ] && side=$B
    t0=$(now)
    "$build/bin/hdrtab" "$side/mail" >/dev/null || ok=0
    times+=("$(since "$t0")")
    first=$(od -An -tu4 -j180 -N4 "$side/mail/mails.idx" | tr -d ' ')
    [ "$first" = $(( (run - 1) * messages )) ] || ok=0
  done
  n=$(counter_of "$A/mail/info.dat")
  [ "$n" = $((4 * messages)) ] || ok=0
  if [ $ok = 1 ]; then
    result "hdrtab, alternating stations" OK "counter $n, ${times[*]} s per run of $messages (locally ${local_hdrtab} s)"
  else
    result "hdrtab, alternating stations" FAILED "counter $n of $((4 * messages)), first numbers off"
  fi
  # Two writers of users.dat side by side: one is turned away or they follow one another;
  # users.dat is whole either way.
  mkdir -p "$A/users/mail"; cp "$work/files/users.bak" "$A/users/mail/"
  ORBIT_DRIVE_F="$A/users" "$build/bin/acctmig" >"$work/acct1.log" 2>&1 & local w1=$!
  ORBIT_DRIVE_F="$B/users" "$build/bin/acctmig" >"$work/acct2.log" 2>&1 & local w2=$!
  local c1=0 c2=0
  wait "$w1" || c1=$?
  wait "$w2" || c2=$?
  size=$(stat -c %s "$A/users/mail/users.dat" 2>/dev/null || echo 0)
  local refused; refused=$(cat "$work/acct1.log" "$work/acct2.log" | grep -c "Ein anderer Lauf" || true)
  if [ "$size" = $((2000 * 7635)) ] && { [ $c1 = 0 ] || [ $c2 = 0 ]; } && { [ "$refused" = 1 ] || [ $c1$c2 = 00 ]; }; then
    result "two writers of users.dat" OK "exits $c1 and $c2, $refused turned away, users.dat whole"
  else
    result "two writers of users.dat" FAILED "exits $c1 and $c2, $refused turned away, $size bytes"
  fi
  rm -rf "$A"
}

echo "== volume defaults, mounts without options"
mount_stations
checks defaults
unmount_stations
defaults_failed=$failed

echo "== coherent: volume performance.quick-read off, performance.stat-prefetch off;" \
     "mounts --direct-io-mode=enable --attribute-timeout=0"
gluster --mode=script volume set "$volume" performance.quick-read off >/dev/null
gluster --mode=script volume set "$volume" performance.stat-prefetch off >/dev/null
failed=0
mount_stations --direct-io-mode=enable --attribute-timeout=0
checks coherent
unmount_stations
echo "(the four-way chat across the stations is the chat's own check)"
[ "$defaults_failed" = 1 ] && echo "(with the defaults some checks fail: that is what the coherent settings are for)"
exit $failed
