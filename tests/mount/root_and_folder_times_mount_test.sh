#!/usr/bin/env bash
# The qoz-fsp program on real mounts of qoz-emulator: chmod and chown of the mount's root on a
# flat bucket, a hierarchical bucket, a directory-service space and a whole instance (no object
# stands for these roots: the change stays on the mount), and a folder's times after an entry in
# it is removed: they move to the time of the removal and stay there while the folder is looked
# up again, until the folder is listed again. A listing brings back the times the folder's own
# stored entry carries (a bucket's folder marker; a space lists no entry for the folder itself).
# An rmdir drops the folder's listing, and every open of a folder (each stat through this
# surface) lists it again when its listing is stale.
# Usage: root_and_folder_times_mount_test.sh QOZ_FSP QOZ_EMULATOR
# Exit 77 (skipped) with the reason when /dev/fuse cannot be opened.
set -uo pipefail

fsp=${1:?usage: root_and_folder_times_mount_test.sh QOZ_FSP QOZ_EMULATOR}
emulator=${2:?usage: root_and_folder_times_mount_test.sh QOZ_FSP QOZ_EMULATOR}
. "$(dirname "$0")/mount_lib.sh"
start_emulator RTAK RTSK
# Listings are kept for an hour: none goes stale by age during a check, however slow the run.
keep_listings="readdir_cache_ttl=3600"
qoz_opts="region=r1,endpoint=http://localhost:$qoz_port,access_key_id=RTAK,secret_access_key=RTSK,$keep_listings"
jov_opts="storage_type=jov,region=r1,endpoint=$jov_url,access_key_id=RTAK,secret_access_key=RTSK,$keep_listings"

# label|source|drive|options|a folder's times once it is listed again after an rmdir inside it
backends=(
  "flat bucket|/qoz/flat|F:|$qoz_opts|stored"
  "hierarchical bucket|/qoz/tree|H:|$qoz_opts|stored"
  "directory-service space|/qoz/inst#sp|J:|$jov_opts|removal"
  "directory-service instance|/qoz/inst|I:|$jov_opts|-"
)

for b in "${backends[@]}"; do
  IFS='|' read -r label source drive opts relisted <<< "$b"
  tag=${drive%:}
  if ! mount_bg "$source" "$drive" "$opts" "mount-$tag"; then
    fail "$label: the start failed"; cat "$work/mount-$tag.out"; continue
  fi
  root=$(drive_dir "$drive")
  export root
  mode=$(stat -c %a "$root")
  check "$label: chmod of the root to its own mode" 'chmod "$(stat -c %a "$root")" "$root"'
  check "$label: chmod of the root" 'chmod 700 "$root" && [ "$(stat -c %a "$root")" = 700 ]'
  check "$label: chown of the root" 'chown 1000:1000 "$root" && [ "$(stat -c %u:%g "$root")" = 1000:1000 ]'
  check "$label: the root keeps both" '[ "$(stat -c "%a %u:%g" "$root")" = "700 1000:1000" ]'
  check "$label: chmod and chown back" "chown 0:0 \"\$root\" && chmod $mode \"\$root\" &&
    [ \"\$(stat -c '%a %u:%g' \"\$root\")\" = '$mode 0:0' ]"
  if [ "$tag" != I ]; then
    # A folder's times after an entry in it goes: now, and they stay there. The folder's own
    # stored time lies a few seconds back.
    # On a slow run (a sanitizer build beside it) the stat may come so long after the set-up that
    # the folder's local times no longer hold against its stored ones and a listing brings those
    # back, as it should: the times must then be the removal's or the stored ones (from the
    # set-up); within ten seconds of the set-up only the removal's.
    made=$(date +%s)
    (cd "$root" && mkdir d d/sub && echo x > d/f) || fail "$label: the folder set-up failed"
    export made
    sleep 2
    check "$label: a folder's times after an unlink" 'before=$(date +%s); rm "$root/d/f" &&
      m=$(stat -c %Y "$root/d") && c=$(stat -c %Z "$root/d") && now=$(date +%s) &&
      for t in "$m" "$c"; do
        [ "$t" -ge "$before" ] || { [ $((now - made)) -ge 10 ] && [ "$t" -ge "$made" ] && [ "$t" -lt "$before" ]; } || exit 1
      done'
    sleep 2
    if [ "$relisted" = stored ]; then
      # The first stat opens the folder, which lists it again; the next one (past the host's
      # one-second attribute cache) shows what that listing brought.
      check "$label: a folder listed again after an rmdir shows its stored times" 'before=$(date +%s); rmdir "$root/d/sub" &&
        stat "$root/d" > /dev/null && sleep 2 && [ "$(stat -c %Y "$root/d")" -lt "$before" ]'
    else
      check "$label: a folder's times after an rmdir stay at the removal" 'before=$(date +%s); rmdir "$root/d/sub" &&
        for i in 1 2 3; do
          stat "$root" > /dev/null
          [ "$(stat -c %Y "$root/d")" -ge "$before" ] && [ "$(stat -c %Z "$root/d")" -ge "$before" ] || exit 1
          sleep 1
        done'
    fi
  fi
  unmount_drive "$drive" > "$work/unmount-$tag.out" 2>&1 || { fail "$label: unmount exited non-zero"; cat "$work/unmount-$tag.out"; }
done

[ "$failures" = 0 ] || exit 1
echo "all passed"
