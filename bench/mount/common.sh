# Sourced by the mount benchmarks (throughput.sh, peers.sh): one qoz-emulator with the bucket
# "bench" on free loopback ports, its qoz and S3 dialects over one store, and the timing helpers
# both scripts share.
#
# The caller sets `emulator` (the binary) and `ak`/`sk` (the keys) and calls make_work first.

# The scratch folder `work`, removed on exit with everything mounted below it (folders mnt-* and
# drives*/*) and the emulator. A script with more to stop first defines stop_first().
make_work() {
  work=$(mktemp -d)
  emu_pid=""
  trap cleanup_work EXIT
}
cleanup_work() {
  if declare -F stop_first > /dev/null; then stop_first; fi
  restore_page_limit
  for m in "$work"/mnt-* "$work"/drives*/*; do
    [ -d "$m" ] || continue
    if mountpoint -q "$m"; then fusermount3 -u "$m" 2>/dev/null || fusermount3 -uz "$m" 2>/dev/null || true; fi
  done
  [ -n "$emu_pid" ] && kill "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null
  rm -rf "$work"
}

# Starts the emulator with room for `$1` MiB of objects in memory (further arguments go to the
# emulator); sets emu_pid, qport (qoz dialect), s3port and s3 (the S3 dialect's base URL).
start_emulator() {
  : > "$work/emulator.log"  # read below before the emulator may have opened it (set -e)
  "$emulator" --listen 127.0.0.1:0 --s3-listen 127.0.0.1:0 --endpoint-host localhost --access-key "$ak" \
    --secret-key "$sk" --region r1 --bucket bench --memory-reserve-mib "$1" "${@:2}" > "$work/emulator.log" 2>&1 &
  emu_pid=$!
  s3port="" qport=""
  for _ in $(seq 300); do
    s3port=$(sed -n 's|^qoz-emulator S3 dialect listening on http://127.0.0.1:\([0-9]*\).*|\1|p' "$work/emulator.log")
    qport=$(sed -n 's|^qoz-emulator listening on http://127.0.0.1:\([0-9]*\).*|\1|p' "$work/emulator.log")
    [ -n "$s3port" ] && [ -n "$qport" ] && break
    sleep 0.1
  done
  [ -n "$s3port" ] && [ -n "$qport" ] || { cat "$work/emulator.log"; echo "qoz-emulator did not start"; exit 1; }
  s3="http://127.0.0.1:$s3port"
}

# qoz-fsp's configuration for the emulator in file `$1` (mode 0600: it holds the keys), with the
# lines of `$2` added. Buckets are virtual hosts under "localhost".
write_mount_config() {
  (umask 077
   printf 'region = "r1"\nendpoint = "http://localhost:%s"\naccess_key_id = "%s"\nsecret_access_key = "%s"\n' \
     "$qport" "$ak" "$sk" > "$1"
   [ -z "${2:-}" ] || printf '%s\n' "$2" >> "$1")
}

# The kernel's page limit of one FUSE request (machine-wide; 256 pages = 1 MiB unless raised):
# raise_page_limit PAGES sets it for this run (root only), and cleanup_work puts the old value
# back, also when the script fails. Only mounts made while it is raised get larger requests.
page_limit_file=/proc/sys/fs/fuse/max_pages_limit
old_page_limit=""
raise_page_limit() {
  [ -w "$page_limit_file" ] || { echo "$page_limit_file cannot be written (needs root and a kernel with the setting)"; exit 1; }
  old_page_limit=$(cat "$page_limit_file")
  echo "$1" > "$page_limit_file"
}
restore_page_limit() {
  [ -n "$old_page_limit" ] || return 0
  echo "$old_page_limit" > "$page_limit_file" && old_page_limit=""
}

now() { date +%s.%N; }
# CPU seconds (user + system, all threads) that process `$1` has used so far; 0 once it is gone.
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# The qoz-fsp worker process that serves the mount made with configuration file `$1` (its command
# line names the file); prints nothing when there is none.
mount_process() {
  local p
  for p in /proc/[0-9]*; do
    local exe; exe=$(readlink "$p/exe" 2>/dev/null) || continue; [ "${exe##*/}" = qoz-fsp ] || continue
    local args; args=$(tr '\0' '\n' < "$p/cmdline" 2>/dev/null) || continue
    if grep -qxF -- "$1" <<< "$args" && grep -qxF -- --background-worker <<< "$args"; then echo "${p#/proc/}"; return 0; fi
  done
}
elapsed() { echo "$(now) - $1" | bc -l; }
drop_caches() { sync; [ -w /proc/sys/vm/drop_caches ] && echo 3 > /proc/sys/vm/drop_caches || true; }
s3curl() { curl -sS --fail --aws-sigv4 "aws:amz:r1:s3" --user "$ak:$sk" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"; }
# The number of objects the service holds under prefix `$1` of the bucket "bench", page by page
# (each page after the last key of the one before; the keys need no escaping but their "/", which
# the signature wants escaped).
s3count() {
  local after="" page total=0 keys
  while :; do
    page=$(s3curl "$s3/bench?list-type=2&prefix=${1//\//%2F}${after:+&start-after=${after//\//%2F}}") || return 1
    keys=$(grep -o '<Key>[^<]*</Key>' <<< "$page" | sed 's|<[^>]*>||g')
    [ -n "$keys" ] || break
    total=$((total + $(wc -l <<< "$keys")))
    grep -q '<IsTruncated>true</IsTruncated>' <<< "$page" || break
    after=$(tail -1 <<< "$keys")
  done
  echo "$total"
}

# Waits (at most 60 s) until object `$1` of the bucket "bench" holds `$2` bytes.
stored() {
  local len
  for _ in $(seq 1200); do
    len=$(s3curl -I "$s3/bench/$1" 2>/dev/null | tr -d '\r' | sed -n 's/^[Cc]ontent-[Ll]ength: //p')
    [ "${len:-}" = "$2" ] && return 0
    sleep 0.05
  done
  echo "$1 did not reach the service with $2 bytes" >&2; return 1
}

# A/B comparisons of two builds. take_builds BUILD_DIR [OTHER_QOZ_FSP]: sets emulator and binaries
# (the build's qoz-fsp, then the other binary when given); stops when one is missing.
take_builds() {
  emulator=$1/emulator/qoz-emulator
  [ -x "$emulator" ] || { echo "build qoz-emulator first ($emulator)"; exit 1; }
  binaries=("$1/app/qoz-fsp")
  [ -n "${2:-}" ] && binaries+=("$2")
  for b in "${binaries[@]}"; do [ -x "$b" ] || { echo "no qoz-fsp at $b"; exit 1; }; done
}
# mount_binary INDEX: mounts /qoz/bench with binaries[INDEX] on drive letters[INDEX], with its own
# drive root and control channels in the scratch folder; prints the mounted folder.
mount_binary() {
  local i=$1 root="$work/drives$1" letter=${letters[$1]}
  mkdir -p "$root" "$work/run"; chmod 700 "$work/run"
  XDG_RUNTIME_DIR="$work/run" QOZ_FSP_DRIVE_ROOT="$root" "${binaries[$i]}" /qoz/bench "$letter:" -c "$work/qoz-fsp.toml" > "$work/qoz-fsp-$i.log" 2>&1
  for _ in $(seq 100); do mountpoint -q "$root/$letter" && { echo "$root/$letter"; return 0; }; sleep 0.1; done
  cat "$work/qoz-fsp-$i.log" >&2
  return 1
}
# unmount_binary INDEX FOLDER: the program's own unmount, a lazy unmount when that fails.
unmount_binary() {
  XDG_RUNTIME_DIR="$work/run" QOZ_FSP_DRIVE_ROOT="$work/drives$1" "${binaries[$1]}" unmount --mount "${letters[$1]}:" \
    > /dev/null 2>&1 || fusermount3 -uz "$2"
}
