#!/usr/bin/env bash
# The qoz-fsp program on real mounts of qoz-emulator (a flat bucket, a hierarchical bucket and a
# directory-service space): a file's and a folder's inode numbers stay the same when the kernel
# forgets their nodes (echo 2 > /proc/sys/vm/drop_caches drops every unused one), and GNU tar
# keeps a symbolic link "../README" of the tree it extracts while the caches are dropped again and
# again: tar makes an empty placeholder for such a link and makes the link at the end only if the
# placeholder still has the device and inode number it had when made.
# Usage: inode_numbers_mount_test.sh QOZ_FSP QOZ_EMULATOR
# Exit 77 (skipped) with the reason when /dev/fuse cannot be opened, when not run as root (only root
# may drop the caches) or when tar is missing.
set -uo pipefail

fsp=${1:?usage: inode_numbers_mount_test.sh QOZ_FSP QOZ_EMULATOR}
emulator=${2:?usage: inode_numbers_mount_test.sh QOZ_FSP QOZ_EMULATOR}
[ "$(id -u)" = 0 ] || { echo "SKIPPED: only root may drop the kernel's caches"; exit 77; }
[ -w /proc/sys/vm/drop_caches ] || { echo "SKIPPED: /proc/sys/vm/drop_caches cannot be written"; exit 77; }
command -v tar > /dev/null || { echo "SKIPPED: tar is missing"; exit 77; }
. "$(dirname "$0")/mount_lib.sh"
start_emulator INAK INSK
qoz_opts="region=r1,endpoint=http://localhost:$qoz_port,access_key_id=INAK,secret_access_key=INSK"
jov_opts="storage_type=jov,region=r1,endpoint=$jov_url,access_key_id=INAK,secret_access_key=INSK"

# The tree: its README, a link to it from a folder below ("../README"), stored first so that the
# placeholder waits through the rest of the extract, and 300 files after it.
tree="$work/tree"
mkdir -p "$tree/src/doc" "$tree/src/lib"
echo readme > "$tree/src/README"
ln -s ../README "$tree/src/doc/README"
for i in $(seq 300); do echo "$i" > "$tree/src/lib/f$i.c"; done
tar -cf "$work/tree.tar" -C "$tree" src/doc src/lib src/README || { echo "FAILED: the archive"; exit 1; }

# label|source|drive|options
backends=(
  "flat bucket|/qoz/flat|F:|$qoz_opts"
  "hierarchical bucket|/qoz/tree|H:|$qoz_opts"
  "directory-service space|/qoz/inst#sp|J:|$jov_opts"
)

for b in "${backends[@]}"; do
  IFS='|' read -r label source drive opts <<< "$b"
  tag=${drive%:}
  if ! mount_bg "$source" "$drive" "$opts" "mount-$tag"; then
    fail "$label: the start failed"; cat "$work/mount-$tag.out"; continue
  fi
  root=$(drive_dir "$drive")
  export root
  check "$label: a file and a folder keep their inode numbers when the kernel forgets them" '
    mkdir "$root/d" && echo x > "$root/d/f" &&
    before=$(stat -c %i "$root/d" "$root/d/f") && echo "before: $before" &&
    echo 2 > /proc/sys/vm/drop_caches &&
    after=$(stat -c %i "$root/d" "$root/d/f") && echo "after:  $after" &&
    [ "$before" = "$after" ]'
  check "$label: tar keeps a link \"../README\" while the caches are dropped during the extract" '
    mkdir "$root/x" || exit 1
    # Bounded on its own: the dropping ends even when this check is cut short.
    timeout 50 bash -c "while :; do echo 2 > /proc/sys/vm/drop_caches; sleep 0.05; done" & dropper=$!
    tar -xf "'"$work"'/tree.tar" -C "$root/x"; rc=$?
    kill "$dropper"; wait "$dropper" 2> /dev/null
    [ "$rc" = 0 ] || { echo "tar exited $rc"; exit 1; }
    ls -l "$root/x/src/doc"
    [ -L "$root/x/src/doc/README" ] && [ "$(readlink "$root/x/src/doc/README")" = ../README ] &&
      [ "$(cat "$root/x/src/doc/README")" = readme ] &&
      [ "$(ls "$root/x/src/lib" | wc -l)" = 300 ]'
  unmount_drive "$drive" > "$work/unmount-$tag.out" 2>&1 || { fail "$label: unmount exited non-zero"; cat "$work/unmount-$tag.out"; }
done

[ "$failures" = 0 ] || exit 1
