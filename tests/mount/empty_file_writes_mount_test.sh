#!/usr/bin/env bash
# The qoz-fsp program on real mounts of qoz-emulator: writes to empty files through the ordinary
# sequences of shells and programs, on a flat bucket, a hierarchical bucket and a directory-service
# space. Every writable open is a random-write open, and an empty file whose version the mount has
# not seen yet must still open: a file made and appended to, a file emptied and appended to, an
# empty file opened O_RDWR after a remount (known from a listing only), and an empty file another
# client made.
# Usage: empty_file_writes_mount_test.sh QOZ_FSP QOZ_EMULATOR
# Exit 77 (skipped) with the reason when /dev/fuse cannot be opened.
set -uo pipefail

fsp=${1:?usage: empty_file_writes_mount_test.sh QOZ_FSP QOZ_EMULATOR}
emulator=${2:?usage: empty_file_writes_mount_test.sh QOZ_FSP QOZ_EMULATOR}
. "$(dirname "$0")/mount_lib.sh"
start_emulator EFAK EFSK
qoz_opts="region=r1,endpoint=http://localhost:$qoz_port,access_key_id=EFAK,secret_access_key=EFSK"
jov_opts="storage_type=jov,region=r1,endpoint=$jov_url,access_key_id=EFAK,secret_access_key=EFSK"

backends=(
  "flat bucket|/qoz/flat|F:|G:|$qoz_opts"
  "hierarchical bucket|/qoz/tree|H:|K:|$qoz_opts"
  "directory-service space|/qoz/inst#sp|J:|L:|$jov_opts"
)

# Opens the file O_RDWR (no O_TRUNC, no O_APPEND) and writes at its start.
rdwr='import os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
os.write(fd, sys.argv[2].encode())
os.close(fd)'
export rdwr

for b in "${backends[@]}"; do
  IFS='|' read -r label source drive other opts <<< "$b"
  tag=${drive%:}
  if ! mount_bg "$source" "$drive" "$opts" "mount-$tag"; then
    fail "$label: the start failed"; cat "$work/mount-$tag.out"; continue
  fi
  if ! mount_bg "$source" "$other" "$opts" "mount-${other%:}"; then
    fail "$label: the second start failed"; cat "$work/mount-${other%:}.out"; continue
  fi
  root=$(drive_dir "$drive")
  peer=$(drive_dir "$other")
  export root peer
  check "$label: touch, then append" 'touch "$root/t" && echo x >> "$root/t" && [ "$(cat "$root/t")" = x ]'
  check "$label: a new file emptied, then append" ': > "$root/n" && echo y >> "$root/n" && [ "$(cat "$root/n")" = y ]'
  check "$label: a file emptied, then append" 'echo old > "$root/o" && : > "$root/o" && echo y >> "$root/o" &&
    [ "$(cat "$root/o")" = y ]'
  check "$label: an empty file another client made" 'touch "$peer/p" && sleep 1 && echo z >> "$root/p" &&
    [ "$(cat "$root/p")" = z ] && python3 -c "$rdwr" "$root/p" Z && [ "$(cat "$root/p")" = Z ]'
  (cd "$root" && mkdir -p d && touch d/e d/f) || fail "$label: the set-up of the remount failed"
  unmount_drive "$drive" > "$work/unmount-$tag.out" 2>&1 || { fail "$label: unmount exited non-zero"; cat "$work/unmount-$tag.out"; }
  if ! mount_bg "$source" "$drive" "$opts" "remount-$tag"; then
    fail "$label: the remount failed"; cat "$work/remount-$tag.out"; continue
  fi
  check "$label: an empty file known from a listing, opened O_RDWR" 'ls -l "$root/d" > /dev/null &&
    python3 -c "$rdwr" "$root/d/e" e && [ "$(cat "$root/d/e")" = e ]'
  check "$label: an empty file known from a listing, appended to" 'ls "$root/d" > /dev/null &&
    echo f >> "$root/d/f" && [ "$(cat "$root/d/f")" = f ]'
  check "$label: what the other client reads" '[ "$(cat "$peer/d/e")" = e ] && [ "$(cat "$peer/d/f")" = f ] &&
    [ "$(cat "$peer/t")" = x ] && [ "$(cat "$peer/o")" = y ]'
  for d in "$drive" "$other"; do
    unmount_drive "$d" > "$work/unmount.out" 2>&1 || { fail "$label: unmount of $d exited non-zero"; cat "$work/unmount.out"; }
  done
done

[ "$failures" = 0 ] || exit 1
echo "all passed"
