#!/usr/bin/env bash
# Several stations on one mailbox: a one-node GlusterFS volume mounted twice through FUSE, as
# two PCs would mount it, and the suite's checks across the two mounts. Each check runs first on
# a disk of this machine (both "stations" in one directory), then across the mounts; a table
# gives each result with both times and their ratio. Everything set up is torn down on every
# exit.
#   bench/stations/run.sh [--defaults] [--only CHECK,...] [BUILD_DIR]
# Without a flag the volume and the mounts get the settings the README names as coherent;
# --defaults leaves GlusterFS's defaults, to show what goes wrong without them. --only runs
# the checks named (sharing, killed, waiter, counter, importers, hdrtab, users, chat, chat-locks) and no
# others.
# Needs root, /dev/fuse and Debian's glusterfs-server and glusterfs-client. A glusterd that runs
# already is used (other users' volumes are left alone); otherwise the harness starts one and
# ends it when no other run of the harness uses it any more. Exit 0 when every check held, 1
# when one failed, 2 on a wrong argument, 77 when something it needs is missing (said on
# standard error). Takes about two minutes.
set -euo pipefail

usage() { echo "usage: bench/stations/run.sh [--defaults] [--only CHECK,...] [BUILD_DIR]"; }
all_checks=sharing,killed,waiter,counter,importers,hdrtab,users,chat,chat-locks
defaults=0
only=$all_checks
build_arg=
while [ $# -gt 0 ]; do
  case $1 in
    --defaults) defaults=1 ;;
    --only)
      [ $# -gt 1 ] || { usage >&2; exit 2; }
      only=$2; shift
      for c in ${only//,/ }; do
        [[ ",$all_checks," == *",$c,"* ]] || { echo "stations: no check named $c" >&2; usage >&2; exit 2; }
      done ;;
    --help) usage; exit 0 ;;
    -*) usage >&2; exit 2 ;;
    *) [ -z "$build_arg" ] || { usage >&2; exit 2; }; build_arg=$1 ;;
  esac
  shift
done
build=$(cd "${build_arg:-build}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)

missing() { echo "stations: $*; nothing was set up" >&2; exit 77; }
[ "$(id -u)" = 0 ] || missing "needs root (glusterd and FUSE mounts)"
[ -c /dev/fuse ] || missing "needs /dev/fuse"
for tool in glusterd gluster glusterfs flock mountpoint; do
  command -v "$tool" >/dev/null || missing "needs $tool (apt-get install glusterfs-server glusterfs-client)"
done
for p in bin/hdrtab bin/listimport bin/textimport bin/acctmig bin/splitsetup bench/station_probe \
         bench/gen_msgbase bench/acctmig_bench_gen tests/swap_peer; do
  [ -x "$build/$p" ] || missing "needs $build/$p (build first)"
done

host=$(hostname)
# The harness sets the mounts up itself: the tools need not point to the documentation.
export ORBIT_MOUNT_CHECKED=1
work=$(mktemp -d "${TMPDIR:-/tmp}/orbit-stations.XXXXXX")
# A name of this run's own: other runs of the harness, and other users of the glusterd, may
# have volumes of their own beside it.
volume=orbit-stations-$$-$RANDOM
volume_made=0
glusterd_pid=   # set only when this run started the glusterd
mounted=()
client_pids=()
children=()

# Two locks keep the runs of the harness on this machine apart. A run holds the users lock
# shared for as long as it uses the glusterd; the start lock is held exclusively by a run that
# looks for a glusterd and starts one, so that two runs never start two, and by the run that
# started it while it makes sure that no other run uses it before it ends it. Both are taken in
# that order. Daemons are started without the locks' descriptors, or they would hold them.
exec {start_fd}>>/tmp/orbit-stations.start.lock
exec {users_fd}>>/tmp/orbit-stations.users.lock

gl() {  # gl ARGS...: the gluster command, again while another transaction holds the volumes
  local out try
  for try in $(seq 1 60); do
    if out=$(gluster --mode=script "$@" 2>&1); then printf '%s\n' "$out"; return 0; fi
    case $out in
      *"nother transaction"*|*"ocking failed"*|*"try again"*) sleep 0.5 ;;
      *) printf '%s\n' "$out" >&2; return 1 ;;
    esac
  done
  printf '%s\n' "$out" >&2
  return 1
}

end_own_glusterd() {
  # Waits until the other runs of the harness have done with it, and keeps it for volumes of
  # others that are still there.
  flock -u "$users_fd"
  local end=$(( $(date +%s) + 600 ))
  for (( ; ; )); do
    flock -x "$start_fd"
    flock -x -n "$users_fd" && break
    flock -u "$start_fd"
    # Until the others are done; then again from the start lock, as a new run may have come.
    local left=$(( end - $(date +%s) ))
    if [ "$left" -le 0 ] || ! flock -x -w "$left" "$users_fd"; then
      echo "stations: other runs still use the glusterd (PID $glusterd_pid) this run started; left running" >&2
      return
    fi
    flock -u "$users_fd"
  done
  local others
  others=$(gluster --mode=script volume list 2>/dev/null | grep -vx "No volumes present in cluster" | grep -vx "$volume" || true)
  if [ -n "$others" ]; then
    echo "stations: the glusterd this run started (PID $glusterd_pid) serves volumes of others ($(echo $others)); left running" >&2
  else
    kill "$glusterd_pid" 2>/dev/null
    wait "$glusterd_pid" 2>/dev/null
  fi
  flock -u "$users_fd"
  flock -u "$start_fd"
}

teardown() {
  set +e
  local p m i
  # Only a child not yet waited for: a PID once waited for may be another program's by now.
  for p in "${children[@]}"; do
    [ "$(awk '/^PPid:/ { print $2 }' "/proc/$p/status" 2>/dev/null)" = $$ ] && kill "$p" 2>/dev/null
  done
  for p in "${children[@]}"; do wait "$p" 2>/dev/null; done
  unmount_stations
  if [ "$volume_made" = 1 ]; then
    gl volume stop "$volume" force >/dev/null
    gl volume delete "$volume" >/dev/null
  fi
  [ -n "$glusterd_pid" ] && end_own_glusterd
  flock -u "$users_fd"
  flock -u "$start_fd"
  # Only once nothing is mounted below it; never through a mount that is left.
  if ! grep -q " $work/" /proc/mounts; then
    rm -rf --one-file-system "$work"
  else
    echo "stations: a mount below $work is left; $work kept" >&2
  fi
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds, or give up
  local end=$(( $(date +%s) + $1 )); shift
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.1
  done
}
counter_of() { od -An -tu4 -j94 -N4 "$1" | tr -d ' '; }
files_of() { od -An -tu2 -j0 -N2 "$1" | tr -d ' '; }
# alive PID: whether a child runs still. One whose main thread has ended is still running while
# another of its threads is (it waits in a lock, say).
alive() {
  local state threads
  state=$(awk '/^State:/ { print $2 }' "/proc/$1/status" 2>/dev/null) || return 1
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$state" ] && { [ "$state" != Z ] || [ "${threads:-0}" -gt 1 ]; }
}
# abort_mounts: ends both stations' clients, which frees a program stuck in a request that the
# volume never answers; the mounts are of no use afterwards.
abort_mounts() {
  local p
  for p in "${client_pids[@]}"; do kill "$p" 2>/dev/null; done
  mounts_aborted=1
}
# await PID...: waits for the children, their exit codes in `codes`. Children that have not
# ended after $check_limit seconds are killed (hung=1); where a kill cannot end them, because
# they wait for the volume, the mounts are aborted.
check_limit=300
mounts_aborted=0
await() {
  local p end=$(( $(date +%s) + check_limit )) rc
  codes=(); hung=0; waited=$check_limit
  for p in "$@"; do
    while alive "$p" && [ "$(date +%s)" -lt "$end" ]; do sleep 0.1; done
    alive "$p" && hung=1
  done
  if [ "$hung" = 1 ]; then
    for p in "$@"; do alive "$p" && kill -9 "$p"; done
    local tries left
    for tries in $(seq 1 100); do
      left=0
      for p in "$@"; do alive "$p" && left=1; done
      [ "$left" = 0 ] && break
      sleep 0.1
    done
    [ "$left" = 0 ] || abort_mounts
  fi
  for p in "$@"; do rc=0; wait "$p" || rc=$?; codes+=("$rc"); done
}
logs() { mktemp -d "$work/logs.XXXXXX"; }  # a directory for one check's logs, off the mounts

# mount_stations OPTIONS...: both stations mounted with the same client options.
mount_stations() {
  local m
  for m in "$work/a" "$work/b"; do
    glusterfs "$@" --pid-file="$m.pid" --log-file="$m.log" --volfile-server="$host" \
      --volfile-id="/$volume" "$m" {users_fd}>&- {start_fd}>&-
    mounted+=("$m")
    wait_for 30 mountpoint -q "$m" || { echo "stations: $m did not mount (see $m.log)" >&2; exit 1; }
    client_pids+=("$(cat "$m.pid")")
  done
}
unmount_stations() {
  local m p
  for m in "${mounted[@]}"; do
    # An aborted client has taken its mount with it.
    grep -q " $m fuse" /proc/mounts || continue
    umount "$m" 2>/dev/null || umount -l "$m"
  done
  # The clients end on their own once unmounted; one that does not is ended by its PID.
  for p in "${client_pids[@]}"; do
    wait_for 20 bash -c "! kill -0 $p" || kill "$p" 2>/dev/null
  done
  mounted=()
  client_pids=()
}

# The glusterd: the one that runs, or one of this run's own.
flock -x "$start_fd"
flock -s "$users_fd"
if pid=$(pgrep -x glusterd | head -1); then
  echo "== glusterd PID $pid runs already: used as it is"
else
  glusterd -N --log-file="$work/glusterd.log" </dev/null >"$work/glusterd.out" 2>&1 {users_fd}>&- {start_fd}>&- &
  glusterd_pid=$!
  echo "== glusterd started (PID $glusterd_pid); ended again at the end"
fi
wait_for 30 gluster --mode=script volume list || missing "glusterd does not answer (see $work/glusterd.log)"
flock -u "$start_fd"

mkdir -p "$work/brick" "$work/a" "$work/b" "$work/local" "$work/gen"
gl volume create "$volume" "$host:$work/brick" force >/dev/null
volume_made=1
if [ "$defaults" = 0 ]; then
  gl volume set "$volume" performance.quick-read off >/dev/null
  gl volume set "$volume" performance.stat-prefetch off >/dev/null
fi
gl volume start "$volume" >/dev/null

# --- The work of the checks; each runs in two directories, A and B, one per station. ---------

messages=500
chat_messages=3000
"$build/bench/gen_msgbase" "$work/gen" "$messages" >/dev/null
for s in 1 2 3; do
  mkdir -p "$work/gen/src$s"
  for i in $(seq -w 1 20); do
    head -c 4096 /dev/urandom >"$work/gen/src$s/S${s}F$i.ZIP"
    printf 'S%sF%s.ZIP Datei %s von Station %s\r\n' "$s" "$i" "$i" "$s" >>"$work/gen/src$s/files.bbs"
    printf 'S%sF%s.ZIP\r\nDatei %s von Station %s, als Liste\r\n' "$s" "$i" "$i" "$s" >>"$work/gen/src$s/liste.txt"
  done
done
"$build/bench/acctmig_bench_gen" "$work/gen/users.bak" 2000 >/dev/null
for s in 1 2 3 4; do
  awk -v s="$s" -v n="$chat_messages" \
    'BEGIN { for (i = 0; i < n; i++) printf "%d:%d%s", s, i, (i % 7 == 0 ? "\r" : " "); printf "#" }' \
    >"$work/gen/stream$s"
done

# Each check sets `detail` (what it saw) and `took` (seconds of the work itself), and returns 0
# when the result is as it must be.
detail=
took=

check_sharing() {
  local A=$1 B=$2 out t0
  mkdir -p "$A"; echo data >"$A/shared.dat"
  t0=$(now)
  if out=$("$build/bench/station_probe" pairs "$src/tests/fixtures/dos/dos_sharing.csv" "$A/shared.dat" "$B/shared.dat"); then
    took=$(since "$t0"); detail=$(tail -1 <<<"$out" | sed 's/.*: //'); return 0
  fi
  took=$(since "$t0")
  detail="$(tail -1 <<<"$out" | sed 's/.*: //'); wrong: $(grep 'wrong:' <<<"$out" | sed 's/.*wrong: //' | paste -sd ';')"
  return 1
}

check_killed() {
  local A=$1 B=$2 out t0 rc=0
  mkdir -p "$A"; echo data >"$A/shared.dat"
  t0=$(now)
  out=$("$build/bench/station_probe" killed "$A/shared.dat" "$B/shared.dat") || rc=1
  took=$(since "$t0"); detail=${out#killed holder: }
  return $rc
}

# A waiting open on B killed while it sleeps in its wait for A's holder, then the same for a
# wait for the update lock: once the holder goes, the volume still answers an open from each
# station. Run apart, so that a stalled mount cannot
# stop the harness itself.
check_waiter() {
  local A=$1 B=$2 t0 p log
  mkdir -p "$A"; echo data >"$A/shared.dat"; echo data >"$A/shared.dat.other"; log=$(logs)
  t0=$(now)
  "$build/bench/station_probe" waiter "$A/shared.dat" "$B/shared.dat" >"$log/out" 2>&1 & p=$!; children+=($p)
  check_limit=60 await "$p"
  took=$(since "$t0")
  detail=$(sed 's/^killed waiter //' "$log/out" | sed '$!s/$/ |/' | paste -sd ' ')
  [ "$hung" = 0 ] || detail="$detail; probe HUNG, ended after ${waited} s"
  [ "${codes[0]}" = 0 ] && [ "$hung" = 0 ]
}

check_counter() {
  local A=$1 B=$2 t0 n p1 p2
  mkdir -p "$A"; head -c 139 /dev/zero >"$A/info.dat"
  t0=$(now)
  "$build/bench/station_probe" bump "$A" 500 & p1=$!; children+=($p1)
  "$build/bench/station_probe" bump "$B" 500 & p2=$!; children+=($p2)
  await "$p1" "$p2"
  took=$(since "$t0")
  n=$(counter_of "$A/info.dat")
  detail="counter $n of 1000"
  [ "$n" = 1000 ]
}

# Two listimport runs on station A and a textimport run on station B, at once into one area.
check_importers() {
  local A=$1 B=$2 t0 i1 i2 i3 entries size names log
  mkdir -p "$A"; head -c 107 /dev/zero >"$A/files.dat"; log=$(logs)
  t0=$(now)
  printf '%s\n%s\n%s\n' "$work/gen/src1" "$A" Stationen | "$build/bin/listimport" >"$log/1" 2>&1 & i1=$!
  printf '%s\n%s\n%s\n' "$work/gen/src2" "$A" Stationen | "$build/bin/listimport" >"$log/2" 2>&1 & i2=$!
  printf '%s\n%s\n%s\n%s\n' "$work/gen/src3" liste.txt "$B" Stationen | "$build/bin/textimport" >"$log/3" 2>&1 & i3=$!
  children+=($i1 $i2 $i3)
  await "$i1" "$i2" "$i3"
  took=$(since "$t0")
  entries=$(files_of "$A/files.dat"); size=$(stat -c %s "$B/files.dat")
  names=$(find "$B" -name '*.ZIP' | wc -l)
  detail="$entries entries, $size bytes, $names files of 60"
  [ "$entries" = 60 ] && [ "$size" = $((107 + 60 * 345)) ] && [ "$names" = 60 ]
}

# hdrtab on alternating stations: each run's numbers follow the last run's.
check_hdrtab() {
  local A=$1 B=$2 t0 run side first n ok=0 times=()
  mkdir -p "$A"; cp "$work/gen/mails.msg" "$A/"; head -c 139 /dev/zero >"$A/info.dat"
  t0=$(now)
  for run in 1 2 3 4; do
    side=$A; [ $((run % 2)) = 0 ] && side=$B
    local t1; t1=$(now)
    "$build/bin/hdrtab" "$side" >/dev/null || ok=1
    times+=("$(since "$t1")")
    first=$(od -An -tu4 -j180 -N4 "$side/mails.idx" | tr -d ' ')
    [ "$first" = $(( (run - 1) * messages )) ] || ok=1
  done
  took=$(since "$t0")
  n=$(counter_of "$A/info.dat")
  [ "$n" = $((4 * messages)) ] || ok=1
  detail="counter $n of $((4 * messages)); 4 runs of $messages messages: ${times[*]} s"
  return $ok
}

# Two writers of users.dat side by side: one is turned away or they follow one another; users.dat
# is whole either way.
check_users() {
  local A=$1 B=$2 t0 w1 w2 c1=0 c2=0 size refused log
  mkdir -p "$A/mail"; cp "$work/gen/users.bak" "$A/mail/"; log=$(logs)
  t0=$(now)
  ORBIT_DRIVE_F="$A" "$build/bin/acctmig" >"$log/1" 2>&1 & w1=$!
  ORBIT_DRIVE_F="$B" "$build/bin/acctmig" >"$log/2" 2>&1 & w2=$!
  children+=($w1 $w2)
  await "$w1" "$w2"
  c1=${codes[0]} c2=${codes[1]}
  took=$(since "$t0")
  size=$(stat -c %s "$A/mail/users.dat" 2>/dev/null || echo 0)
  refused=$(cat "$log/1" "$log/2" | grep -c "Ein anderer Lauf" || true)
  detail="exits $c1 and $c2, $refused turned away, users.dat $size bytes of $((2000 * 7635))"
  [ "$size" = $((2000 * 7635)) ] && { [ $c1 = 0 ] || [ $c2 = 0 ]; } && { [ "$refused" = 1 ] || [ $c1$c2 = 00 ]; }
}

# Four chat copies on one swap file, lines 1 and 2 on station A, 3 and 4 on B, each sending
# $chat_messages numbered texts to all four lines at once: every stream arrives whole and in order,
# and every copy ends. `chat` runs copies without presence locks (as older copies are), so that
# only the swap file's records go between the stations; `chat-locks` runs them as the chat does,
# each holding its line's lock and waiting on the others'.
check_chat() { chat_of_four "$1" "$2" 1; }
check_chat-locks() { chat_of_four "$1" "$2" ""; }
chat_of_four() {
  local A=$1 B=$2 t0 line side out pids=() w r exact=0 bad=()
  mkdir -p "$A"; "$build/bin/splitsetup" "$A/" >/dev/null
  out=$(logs)
  t0=$(now)
  for line in 1 2 3 4; do
    side=$A; [ "$line" -gt 2 ] && side=$B
    env -u SWAP_PEER_UNMARKED ${3:+SWAP_PEER_UNMARKED=1} "$build/tests/swap_peer" "$side/ch_swap.krl" "$line" 1234 "$chat_messages" 300 0 "$out" \
      >"$out/peer$line.log" 2>&1 &
    pids+=($!); children+=($!)
  done
  check_limit=60 await "${pids[@]}"
  took=$(since "$t0")
  for r in 1 2 3 4; do
    for w in 1 2 3 4; do
      if cmp -s "$work/gen/stream$w" "$out/from$w.to$r"; then
        exact=$((exact + 1))
      else
        bad+=("$w>$r:$(stat -c %s "$out/from$w.to$r" 2>/dev/null || echo 0)")
      fi
    done
  done
  detail="$exact of 16 streams exact ($(stat -c %s "$work/gen/stream1") bytes each), exits ${codes[*]}"
  [ ${#bad[@]} = 0 ] || detail="$detail; short or wrong (from>to:bytes): ${bad[*]}"
  [ "$hung" = 0 ] || detail="$detail; copies HUNG, ended after ${waited} s"
  [ "$exact" = 16 ] && [ "${codes[*]}" = "0 0 0 0" ] && [ "$hung" = 0 ]
}

# --- The run ----------------------------------------------------------------------------------

if [ "$defaults" = 1 ]; then
  echo "== volume defaults, mounts without options"
  mount_stations
else
  echo "== coherent: volume performance.quick-read off, performance.stat-prefetch off;" \
       "mounts --direct-io-mode=enable --attribute-timeout=0"
  mount_stations --direct-io-mode=enable --attribute-timeout=0
fi
echo "   volume $volume on $host, stations $work/a and $work/b"

failed=0
rows=()
notes=()
run_check() {  # run_check NAME FUNCTION: locally, then across the stations
  local name=$1 fn=$2 dir=${2#check_} local_ok=OK result=OK local_time ratio
  [[ ",$only," == *",$dir,"* ]] || return 0
  if [ "$mounts_aborted" = 1 ]; then
    rows+=("$(printf '%-30s %-8s' "$name" "NOT RUN")"); notes+=("$name: not run, the mounts were aborted"); failed=1
    return 0
  fi
  printf '   %s ...\n' "$name"
  "$fn" "$work/local/$dir" "$work/local/$dir" || { local_ok=FAILED; failed=1; }
  local_time=$took
  [ "$local_ok" = OK ] || notes+=("$name, locally: $detail")
  mkdir -p "$work/a/$dir"
  "$fn" "$work/a/$dir" "$work/b/$dir" || { result=FAILED; failed=1; }
  ratio=$(awk -v l="$local_time" -v m="$took" 'BEGIN { if (l > 0) printf "%.1f", m / l; else print "-" }')
  [ "$local_ok" = OK ] || result="$result (local FAILED)"
  rows+=("$(printf '%-30s %-8s %9s %9s %7s' "$name" "$result" "$local_time" "$took" "$ratio")")
  notes+=("$name: $detail")
  rm -rf "${work:?}/a/$dir"
}

run_check "sharing table" check_sharing
run_check "killed holder" check_killed
run_check "killed waiter" check_waiter
run_check "locked counter, 2 x 500" check_counter
run_check "three importers, one area" check_importers
run_check "hdrtab, alternating stations" check_hdrtab
run_check "two writers of users.dat" check_users
run_check "four-way chat, 2 per station" check_chat
run_check "the same, with presence locks" check_chat-locks

echo
printf '%-30s %-8s %9s %9s %7s\n' check result "local s" "mount s" ratio
printf '%s\n' "${rows[@]}"
echo
printf '  %s\n' "${notes[@]}"
[ "$defaults" = 0 ] || [ "$failed" = 0 ] ||
  echo "(with the defaults some checks fail: that is what the coherent settings are for)"
exit $failed
