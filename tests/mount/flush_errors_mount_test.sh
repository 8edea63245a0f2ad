#!/usr/bin/env bash
# Why a commit failed reaches the program that closes the file: on real mounts of the qoz-fsp
# program over qoz-emulator, a put the service refuses for permission (403) fails close(2) with
# EACCES, for a new file written in order and for an existing file rewritten in place, and a file
# that would overfill the directory-service space's quota fails its close the same way.
# Usage: flush_errors_mount_test.sh QOZ_FSP QOZ_EMULATOR
# Exit 77 (skipped) with the reason when /dev/fuse cannot be opened.
set -uo pipefail

fsp=${1:?usage: flush_errors_mount_test.sh QOZ_FSP QOZ_EMULATOR}
emulator=${2:?usage: flush_errors_mount_test.sh QOZ_FSP QOZ_EMULATOR}
. "$(dirname "$0")/mount_lib.sh"
# The space holds 4 KiB.
start_emulator FLEAK FLESK --enable-control --jov-quota 4096
control="http://127.0.0.1:$qoz_port/__emulator/faults"
qoz_opts="region=r1,endpoint=http://localhost:$qoz_port,access_key_id=FLEAK,secret_access_key=FLESK"
jov_opts="storage_type=jov,region=r1,endpoint=$jov_url,access_key_id=FLEAK,secret_access_key=FLESK"

mount_bg /qoz/flat F: "$qoz_opts" mount-F || { fail "the start of F: failed"; cat "$work/mount-F.out"; exit 1; }
mount_bg "/qoz/inst#sp" J: "$jov_opts" mount-J || { fail "the start of J: failed"; cat "$work/mount-J.out"; exit 1; }
flat=$(drive_dir F:)
space=$(drive_dir J:)

# close_errno PATH MODE SIZE: writes SIZE bytes (MODE "new": a new file written in order;
# "rewrite": bytes of an existing file overwritten in place) and prints the errno of close(2)
# ("0" when it succeeded; a write that fails first prints "write:<errno>").
close_errno() {
  python3 - "$1" "$2" "$3" <<'EOF'
import os, sys
path, mode, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
if mode == "new":
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
else:
    fd = os.open(path, os.O_RDWR)
try:
    os.pwrite(fd, b"w" * size, 0)
except OSError as e:
    print(f"write:{e.errno}")
    os.close(fd)
    sys.exit(0)
try:
    os.close(fd)
    print(0)
except OSError as e:
    print(e.errno)
EOF
}
eacces=$(python3 -c 'import errno; print(errno.EACCES)')

# Permission refused by the service at the commit.
printf 'stored' > "$flat/rewrite" || fail "the first write of rewrite failed"
for case in "denied-new new" "rewrite rewrite"; do
  set -- $case
  rule='{"bucket":"flat","operation":"PutObject","key_regex":"^'"$1"'$","status":403,"count":-1}'
  curl -fsS -X POST "$control" -d "$rule" > /dev/null || fail "fault control unreachable"
  got=$(close_errno "$flat/$1" "$2" 100)
  curl -fsS -X DELETE "$control" > /dev/null
  if [ "$got" = "$eacces" ]; then
    echo "ok   $1: a refused permission fails the close with EACCES"
  else
    fail "$1: the close answered '$got', not EACCES ($eacces)"
  fi
done

# The space's quota: a file within it is stored, one beyond it is refused at its close.
got=$(close_errno "$space/small" new 1000)
[ "$got" = 0 ] && echo "ok   a file within the quota is stored" || fail "a file within the quota: '$got'"
got=$(close_errno "$space/large" new 8192)
if [ "$got" = "$eacces" ]; then
  echo "ok   a file beyond the space's quota fails the close with EACCES"
else
  fail "a file beyond the space's quota: the close answered '$got', not EACCES ($eacces)"
fi

unmount_drive F: > "$work/unmount-F.out" 2>&1 || true
unmount_drive J: > "$work/unmount-J.out" 2>&1 || true
[ "$failures" = 0 ] || exit 1
echo "all passed"
