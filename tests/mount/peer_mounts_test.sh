#!/usr/bin/env bash
# Mounts a bucket of qoz-emulator's S3 dialect with the peer clients (s3fs, rclone) and checks a
# small write, read back, listing and removal; the data must still be there after a remount.
# The side-by-side benchmark (bench/mount/peers.sh) relies on these mounts working.
# Usage: peer_mounts_test.sh QOZ_EMULATOR
# Exit 77 (skipped) with the reason when FUSE or both clients are missing.
set -euo pipefail

emulator=${1:?usage: peer_mounts_test.sh QOZ_EMULATOR}
skip() { echo "SKIPPED: $*"; exit 77; }

[ -r /dev/fuse ] && [ -w /dev/fuse ] || skip "/dev/fuse cannot be opened"
command -v fusermount3 >/dev/null || skip "fusermount3 is missing"
tools=()
command -v s3fs >/dev/null && tools+=(s3fs) || echo "s3fs is missing: not checked"
command -v rclone >/dev/null && tools+=(rclone) || echo "rclone is missing: not checked"
[ ${#tools[@]} -gt 0 ] || skip "neither s3fs nor rclone is installed"

work=$(mktemp -d)
emu_pid=""
cleanup() {
  for m in "$work"/mnt-*; do
    [ -d "$m" ] || continue
    if mountpoint -q "$m"; then fusermount3 -u "$m" 2>/dev/null || fusermount3 -uz "$m" 2>/dev/null || true; fi
  done
  [ -n "$emu_pid" ] && kill "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The log exists before the loop below reads it (the emulator opens it only once it runs).
: > "$work/emulator.log"
"$emulator" --listen 127.0.0.1:0 --s3-listen 127.0.0.1:0 --access-key PEERAK --secret-key PEERSK \
  --region r1 --bucket peers > "$work/emulator.log" 2>&1 &
emu_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's|^qoz-emulator S3 dialect listening on http://127.0.0.1:\([0-9]*\).*|\1|p' "$work/emulator.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/emulator.log"; echo "FAILED: the emulator did not start"; exit 1; }
endpoint="http://127.0.0.1:$port"

printf 'PEERAK:PEERSK\n' > "$work/s3fs.passwd"
chmod 600 "$work/s3fs.passwd"
cat > "$work/rclone.conf" <<EOF
[emu]
type = s3
provider = Other
access_key_id = PEERAK
secret_access_key = PEERSK
endpoint = $endpoint
region = r1
force_path_style = true
EOF

# Mounts with each client's usual options for a bucket it may write to.
mount_peer() {  # tool folder
  local tool=$1 dir=$2
  mkdir -p "$dir"
  case $tool in
    s3fs)
      s3fs peers "$dir" -o "passwd_file=$work/s3fs.passwd,url=$endpoint,use_path_request_style,endpoint=r1" \
        > "$work/s3fs.log" 2>&1 ;;
    rclone)
      # The environment's CA bundle variable makes this rclone refuse its own HTTP transport.
      env -u AWS_CA_BUNDLE rclone --config "$work/rclone.conf" mount emu:peers "$dir" --daemon \
        --vfs-cache-mode writes --vfs-write-back 1s --log-level INFO --log-file "$work/rclone.log" ;;
  esac
  for _ in $(seq 100); do mountpoint -q "$dir" && return 0; sleep 0.1; done
  echo "FAILED: $tool did not mount"; cat "$work/$tool.log" 2>/dev/null; return 1
}
unmount_peer() {  # folder
  for _ in $(seq 100); do
    fusermount3 -u "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  fusermount3 -uz "$1"
}

failures=0
head -c $((5 * 1024 * 1024 + 123)) /dev/urandom > "$work/payload"
for tool in "${tools[@]}"; do
  dir="$work/mnt-$tool"
  mount_peer "$tool" "$dir" || { failures=$((failures + 1)); continue; }
  ok=1
  mkdir -p "$dir/$tool-dir" || ok=0
  printf 'small %s\n' "$tool" > "$dir/$tool-dir/small.txt" || ok=0
  cp "$work/payload" "$dir/$tool-dir/big.bin" || ok=0
  sync
  cmp -s "$work/payload" "$dir/$tool-dir/big.bin" || { echo "$tool: read back differs"; ok=0; }
  [ "$(ls "$dir/$tool-dir" | sort | tr '\n' ' ')" = "big.bin small.txt " ] || { echo "$tool: listing differs"; ok=0; }
  # rclone uploads written files when they are closed, in the background: wait for the queue.
  [ "$tool" = rclone ] && for _ in $(seq 150); do
    grep -q 'big.bin: Copied' "$work/rclone.log" 2>/dev/null && grep -q 'small.txt: Copied' "$work/rclone.log" && break
    sleep 0.2
  done
  unmount_peer "$dir"
  mount_peer "$tool" "$dir" || { failures=$((failures + 1)); continue; }
  cmp -s "$work/payload" "$dir/$tool-dir/big.bin" || { echo "$tool: the object differs after a remount"; ok=0; }
  [ "$(cat "$dir/$tool-dir/small.txt" 2>/dev/null)" = "small $tool" ] || { echo "$tool: small file lost"; ok=0; }
  rm -f "$dir/$tool-dir/small.txt" || ok=0
  [ ! -e "$dir/$tool-dir/small.txt" ] || { echo "$tool: removed file still listed"; ok=0; }
  unmount_peer "$dir"
  if [ $ok = 1 ]; then echo "$tool: ok"; else failures=$((failures + 1)); cat "$work/$tool.log" 2>/dev/null | tail -20; fi
done

passed=$(( ${#tools[@]} - failures ))
echo "$passed passed, $failures failed"
[ $failures = 0 ]
