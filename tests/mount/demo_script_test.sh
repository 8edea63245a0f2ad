#!/usr/bin/env bash
# scripts/demo.sh as a newcomer runs it: it mounts the emulator's bucket on Q:, a file written
# there reads back, and the end of its input unmounts cleanly and ends the script with 0.
# Usage: demo_script_test.sh SOURCE_DIR BUILD_DIR
# Exit 77 (skipped) with the reason when /dev/fuse cannot be opened.
set -uo pipefail

root=${1:?usage: demo_script_test.sh SOURCE_DIR BUILD_DIR}
build=${2:?usage: demo_script_test.sh SOURCE_DIR BUILD_DIR}
skip() { echo "SKIPPED: $*"; exit 77; }
( exec 9<>/dev/fuse ) 2>/dev/null || skip "/dev/fuse cannot be opened"
command -v fusermount3 >/dev/null || skip "fusermount3 is missing"

work=$(mktemp -d)
chmod 700 "$work"
export QOZ_FSP_DRIVE_ROOT="$work/drives" XDG_RUNTIME_DIR="$work/run" QOZ_BUILD_DIR="$build"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
dir="$QOZ_FSP_DRIVE_ROOT/Q"
demo_pid=""
cleanup() {
  if mountpoint -q "$dir" 2>/dev/null; then fusermount3 -u "$dir" 2>/dev/null || fusermount3 -uz "$dir" 2>/dev/null; fi
  # The script's own exit handler stops its emulator.
  [ -n "$demo_pid" ] && kill "$demo_pid" 2>/dev/null && wait "$demo_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/in"
bash "$root/scripts/demo.sh" < "$work/in" > "$work/demo.log" 2>&1 &
demo_pid=$!
exec 7> "$work/in"
for _ in $(seq 300); do
  grep -q '已挂载 Q:' "$work/demo.log" && break
  kill -0 "$demo_pid" 2>/dev/null || break
  sleep 0.1
done
if ! mountpoint -q "$dir"; then cat "$work/demo.log"; echo "FAILED: the demo did not mount $dir"; exit 1; fi

echo "hello from the demo" > "$dir/greeting.txt" &&
  [ "$(cat "$dir/greeting.txt")" = "hello from the demo" ] ||
  { cat "$work/demo.log"; echo "FAILED: a file written on the demo's drive does not read back"; exit 1; }

exec 7>&-  # end of input: a normal unmount
rc=0
for _ in $(seq 300); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$demo_pid" 2>/dev/null; then echo "FAILED: the demo did not end after its input closed"; exit 1; fi
wait "$demo_pid" || rc=$?
demo_pid=""
[ "$rc" -eq 0 ] || { cat "$work/demo.log"; echo "FAILED: the demo exited $rc"; exit 1; }
mountpoint -q "$dir" && { echo "FAILED: $dir is still a mount after the demo ended"; exit 1; }
echo "demo mounted, served a file and unmounted cleanly"
