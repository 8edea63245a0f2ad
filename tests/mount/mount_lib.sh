# Shared by the real-mount test scripts (sourced after $fsp and $emulator are set): a private work
# folder with its own drives and control sockets, qoz-emulator on free ports, background starts of
# the program, and a clean-up that leaves no mount, worker or emulator behind.
# QOZ_TEST_KEEP_WORK=1 keeps the work folder (mount logs, emulator log) for a look afterwards;
# QOZ_TEST_MOUNT_OPTS items are added to the -o list of every mount (e.g. attr_ttl=0 runs a table
# without the program's own attribute cache).

skip() { echo "SKIPPED: $*"; exit 77; }

( exec 9<>/dev/fuse ) 2>/dev/null || skip "/dev/fuse cannot be opened"
command -v fusermount3 >/dev/null || skip "fusermount3 is missing"
command -v mountpoint >/dev/null || skip "mountpoint is missing"

work=$(mktemp -d)
chmod 700 "$work"
# Drives, control sockets and logs of this run only: runs side by side never meet.
export QOZ_FSP_DRIVE_ROOT="$work/drives" XDG_RUNTIME_DIR="$work/run"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
emu_pid=""
workers=()

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# check LABEL COMMAND...: runs the command in a shell; passes when it exits 0.
check() {
  local label=$1
  shift
  if (timeout 60 bash -c "$*") > "$work/check.out" 2>&1; then
    echo "ok   $label"
  else
    fail "$label"; sed 's/^/     /' "$work/check.out"
  fi
}

# A worker that died leaves its mount behind, answering ENOTCONN: only a lazy unmount ends it.
release_drive() {
  local m=$1
  if mountpoint -q "$m" 2>/dev/null; then
    timeout 30 "$fsp" unmount --mount "$(basename "$m"):" --timeout-seconds 20 >/dev/null 2>&1 && return
  fi
  fusermount3 -u "$m" 2>/dev/null || fusermount3 -uz "$m" 2>/dev/null || true
}

# A recorded worker is killed only while its number still names a worker of this run. A worker
# that ended (after its unmount) leaves its number free, and on a busy machine the kernel hands
# it out again within seconds, perhaps to the mount worker of a run beside this one.
own_worker() {
  local p=$1 environment cmdline
  environment=$(tr '\0' '\n' 2>/dev/null < "/proc/$p/environ") || return 1
  grep -qxF "QOZ_FSP_DRIVE_ROOT=$QOZ_FSP_DRIVE_ROOT" <<< "$environment" || return 1
  cmdline=$(tr '\0' ' ' 2>/dev/null < "/proc/$p/cmdline") || return 1
  [[ " $cmdline " == *" --background-worker "* ]]
}
stop_workers() {
  local p
  for p in "${workers[@]}"; do
    own_worker "$p" && kill -KILL "$p" 2>/dev/null
  done
  return 0
}

cleanup() {
  for m in "$work"/drives/*; do
    [ -d "$m" ] && release_drive "$m"
  done
  stop_workers
  [ -n "$emu_pid" ] && kill "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null
  if [ -n "${QOZ_TEST_KEEP_WORK:-}" ]; then
    echo "work folder kept (logs, emulator log): $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# start_emulator ACCESS_KEY SECRET_KEY [OPTION...]: the qoz side (buckets flat and tree) and the
# directory-service side (instance inst, space sp) on free ports; sets qoz_port and jov_url.
start_emulator() {
  # The log exists before the loop below reads it (the emulator opens it only once it runs).
  : > "$work/emulator.log"
  "$emulator" --listen 127.0.0.1:0 --endpoint-host localhost --jov-listen 127.0.0.1:0 \
    --jov-instance inst --jov-space sp --access-key "$1" --secret-key "$2" --region r1 \
    --bucket flat --hns-bucket tree "${@:3}" > "$work/emulator.log" 2>&1 &
  emu_pid=$!
  qoz_port="" jov_url=""
  for _ in $(seq 100); do
    qoz_port=$(sed -n 's|^qoz-emulator listening on http://127.0.0.1:\([0-9]*\).*|\1|p' "$work/emulator.log")
    jov_url=$(sed -n 's|^qoz-emulator directory service listening on \(http://[0-9.:]*\).*|\1|p' "$work/emulator.log")
    [ -n "$qoz_port" ] && [ -n "$jov_url" ] && return 0
    sleep 0.1
  done
  cat "$work/emulator.log"
  echo "FAILED: the emulator did not start"
  exit 1
}

# mount_bg SOURCE DRIVE OPTIONS LOGNAME: a background start; its output in $work/LOGNAME.out.
mount_bg() {
  local out="$work/$4.out"
  timeout 60 "$fsp" "$1" "$2" -o "$3,log_dir=$work/logs/$4${QOZ_TEST_MOUNT_OPTS:+,$QOZ_TEST_MOUNT_OPTS}" > "$out" 2>&1
  local rc=$?
  local pid
  pid=$(grep -o '进程 [0-9]*' "$out" | grep -o '[0-9]*' | head -1)
  [ -n "$pid" ] && workers+=("$pid")
  return $rc
}
drive_dir() { echo "$QOZ_FSP_DRIVE_ROOT/${1%:}"; }
unmount_drive() { timeout 60 "$fsp" unmount --mount "$1" --timeout-seconds 30; }
