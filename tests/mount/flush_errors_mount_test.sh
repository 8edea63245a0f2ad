#!/usr/bin/env bash
# Why a commit failed reaches the program that closes the file: on real mounts of the qoz-fsp
# program over qoz-emulator, a put the service refuses for permission (403) fails close(2) with
# EACCES, and so does a file grown beyond the directory-service space's quota.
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

# close_errno PATH SIZE: overwrites the existing file at PATH with SIZE bytes from its start and
# prints the errno of close(2) ("0" when it succeeded; a write that fails first prints
# "write:<errno>").
close_errno() {
  python3 - "$1" "$2" <<'EOF'
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY)
try:
    os.pwrite(fd, b"w" * int(sys.argv[2]), 0)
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
printf 'stored' > "$flat/denied" || fail "the first write of denied failed"
rule='{"bucket":"flat","operation":"PutObject","key_regex":"^denied$","status":403,"count":-1}'
curl -fsS -X POST "$control" -d "$rule" > /dev/null || fail "fault control unreachable"
got=$(close_errno "$flat/denied" 100)
curl -fsS -X DELETE "$control" > /dev/null
if [ "$got" = "$eacces" ]; then
  echo "ok   a refused permission fails the close with EACCES"
else
  fail "a refused permission: the close answered '$got', not EACCES ($eacces)"
fi

# The space's quota: a file within it is stored; growing it beyond the quota is refused at the
# close.
printf 'small' > "$space/quota" || fail "the first write of quota failed"
got=$(close_errno "$space/quota" 1000)
[ "$got" = 0 ] && echo "ok   a file within the quota is stored" || fail "a file within the quota: '$got'"
got=$(close_errno "$space/quota" 8192)
if [ "$got" = "$eacces" ]; then
  echo "ok   a file beyond the space's quota fails the close with EACCES"
else
  fail "a file beyond the space's quota: the close answered '$got', not EACCES ($eacces)"
fi

unmount_drive F: > "$work/unmount-F.out" 2>&1 || true
unmount_drive J: > "$work/unmount-J.out" 2>&1 || true
[ "$failures" = 0 ] || exit 1
echo "all passed"
