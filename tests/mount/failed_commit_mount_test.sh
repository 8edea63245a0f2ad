#!/usr/bin/env bash
# A commit the service refuses, on a real mount of the qoz-fsp program over qoz-emulator: the close
# reports the failure, and `stat` and a new reader see the object the service still holds, a stat
# made right after the close included. The kernel's time-outs are a minute here, so the writer's
# size (which the writer's own fstat left in the kernel's cache) would otherwise stay there that
# long.
# Usage: failed_commit_mount_test.sh QOZ_FSP QOZ_EMULATOR
# Exit 77 (skipped) with the reason when /dev/fuse cannot be opened.
set -uo pipefail

fsp=${1:?usage: failed_commit_mount_test.sh QOZ_FSP QOZ_EMULATOR}
emulator=${2:?usage: failed_commit_mount_test.sh QOZ_FSP QOZ_EMULATOR}
. "$(dirname "$0")/mount_lib.sh"
start_emulator MNTAK MNTSK --enable-control
control="http://127.0.0.1:$qoz_port/__emulator/faults"
opts="region=r1,endpoint=http://localhost:$qoz_port,access_key_id=MNTAK,secret_access_key=MNTSK"
# The kernel's time-outs (set by the configuration file only): a minute for attributes, and for
# names too, so that a stat by name does not get fresh attributes with a new lookup either.
printf 'kernel_attr_ttl = 60\nkernel_entry_ttl = 60\n' > "$work/config.toml"

timeout 60 "$fsp" /qoz/flat F: -c "$work/config.toml" -o "$opts,log_dir=$work/logs/F" > "$work/mount-F.out" 2>&1
started=$?
pid=$(grep -o '进程 [0-9]*' "$work/mount-F.out" | grep -o '[0-9]*' | head -1)
[ -n "$pid" ] && workers+=("$pid")
if [ "$started" != 0 ]; then
  fail "the start failed"; cat "$work/mount-F.out"; exit 1
fi
dir=$(drive_dir F:)
old=$(printf 'o%.0s' $(seq 100))

# Each round: every put of the file is refused; the writer grows it to 200 bytes, closes it and
# looks at its size at once. The kernel queues the release of the last descriptor before close(2)
# returns, so that stat reaches the file system after the release, whose settling it waits for,
# however the two are scheduled there. A few rounds, as that scheduling varies from run to run.
for f in f1 f2 f3; do
  printf '%s' "$old" > "$dir/$f" || fail "$f: the first write failed"
  rule='{"bucket":"flat","operation":"PutObject","key_regex":"^'"$f"'$","status":412,"count":-1}'
  curl -fsS -X POST "$control" -d "$rule" > /dev/null || fail "fault control unreachable"
  python3 - "$dir/$f" <<'EOF'
import errno, os, sys
fd = os.open(sys.argv[1], os.O_WRONLY)
os.pwrite(fd, b"n" * 200, 0)
if os.fstat(fd).st_size != 200:
    sys.exit("the writer does not see its own size")
try:
    os.close(fd)
except OSError as e:
    # The service refused the put because the object changed (412): the close says the file's
    # version is stale.
    if e.errno != errno.ESTALE:
        sys.exit(f"the close failed with {e}")
    # Asked at once: the size the service still stores, never the writes' lost size.
    size = os.stat(sys.argv[1]).st_size
    sys.exit(0 if size == 100 else f"a stat right after the close shows {size} bytes, not the stored 100")
sys.exit("the close reported success for a refused commit")
EOF
  if [ $? = 0 ]; then
    echo "ok   $f: the close reports the refused commit and a stat right after it the stored size"
  else
    fail "$f: the close does not report the refused commit, or a stat right after it the stored size"
  fi
  curl -fsS -X DELETE "$control" > /dev/null

  # The release reaches the file system after close(2) has returned: its settling is awaited, well
  # inside the kernel's time-outs.
  size=""
  for _ in $(seq 100); do
    size=$(stat -c %s "$dir/$f")
    [ "$size" = 100 ] && break
    sleep 0.1
  done
  if [ "$size" = 100 ]; then
    echo "ok   $f: stat shows the stored size after the failed close"
  else
    fail "$f: stat shows $size bytes after the failed close, not the stored 100"
  fi
  if [ "$(cat "$dir/$f")" = "$old" ]; then
    echo "ok   $f: a new reader reads the stored object"
  else
    fail "$f: a new reader does not read the stored object"
  fi
done

unmount_drive F: > "$work/unmount-F.out" 2>&1 || true
[ "$failures" = 0 ] || exit 1
echo "all passed"
