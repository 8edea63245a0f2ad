#!/usr/bin/env bash
# Side by side on one qoz-emulator (qoz and S3 dialects over the same store): curl GET and PUT of
# 1 GiB as the reference, then for each mount client (qoz-fsp, s3fs, rclone) a 1 GiB sequential
# write and read, 1,000 small files created, stat-ed and deleted, and `ls -l` of a folder of
# 10,000 objects. Prints a table of seconds and of ratios to curl (speed relative to curl: above
# 1 is faster than curl).
#
# Usage: bench/mount/peers.sh [BUILD_DIR]     (default: build)
#   SIZE_MIB=1024 SMALL_FILES=1000 LIST_OBJECTS=10000 override the sizes; QOZ_FSP_SETTINGS adds
#   lines to qoz-fsp's configuration file (e.g. "qoz_directory_cache_negative_ttl_ms = 5000").
# A client that is not installed or does not mount is reported as such and skipped.
#
# Peers run with their usual options for a writable mount: s3fs with path-style requests;
# rclone with --vfs-cache-mode writes (the mode its documentation asks for when applications
# write files) and its default 5 s write-back replaced by 0 s so that uploads start at close.
# Page caches are dropped before each read where the machine allows it (root).
set -euo pipefail

build=${1:-build}
. "$(dirname "$0")/common.sh"
emulator=$build/emulator/qoz-emulator
qozfsp=$build/app/qoz-fsp
size_mib=${SIZE_MIB:-1024}
small=${SMALL_FILES:-1000}
objects=${LIST_OBJECTS:-10000}
[ -x "$emulator" ] || { echo "build qoz-emulator first ($emulator)"; exit 1; }

make_work

ak=BENCHAK sk=BENCHSK
start_emulator 3072

head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/payload"

declare -A result
t=$(now); s3curl -T "$work/payload" "$s3/bench/ref.bin" > /dev/null; result[curl,write]=$(elapsed "$t")
t=$(now); s3curl -o /dev/null "$s3/bench/ref.bin"; result[curl,read]=$(elapsed "$t")
s3curl -X DELETE "$s3/bench/ref.bin" > /dev/null

# The listing folder is seeded once through the S3 side (small objects, 64 at a time, by one curl
# process: a process per object took minutes on a loaded machine). A put that failed would make
# every client's listing look short: the seeding is checked against what the service then holds,
# and the run stops when they differ.
seq "$objects" | sed "s|.*|upload-file = \"/dev/null\"\nurl = \"$s3/bench/listing/obj-&\"|" > "$work/seed.curl"
if ! curl -sS --no-progress-meter --fail --max-time 600 --parallel --parallel-max 64 --aws-sigv4 "aws:amz:r1:s3" --user "$ak:$sk" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" -K "$work/seed.curl" > /dev/null; then
  echo "FAILED: seeding the listing folder: some of the $objects puts failed (see above)" >&2
  exit 1
fi
held=$(s3count listing/) || { echo "FAILED: the service's listing of the seeded folder failed" >&2; exit 1; }
if [ "$held" -ne "$objects" ]; then
  echo "FAILED: the service holds $held objects in the listing folder, not the $objects seeded" >&2
  exit 1
fi
echo "seeded $objects objects in bench/listing/ (the service holds $held)"

printf '%s:%s\n' $ak $sk > "$work/s3fs.passwd"
chmod 600 "$work/s3fs.passwd"
cat > "$work/rclone.conf" <<EOF
[emu]
type = s3
provider = Other
access_key_id = $ak
secret_access_key = $sk
endpoint = $s3
region = r1
force_path_style = true
EOF

mount_client() {  # client -> prints the mounted folder
  local c=$1 dir="$work/mnt-$1"
  mkdir -p "$dir"
  case $c in
    s3fs)
      command -v s3fs > /dev/null || return 1
      s3fs bench "$dir" -o "passwd_file=$work/s3fs.passwd,url=$s3,use_path_request_style,endpoint=r1" ;;
    rclone)
      command -v rclone > /dev/null || return 1
      env -u AWS_CA_BUNDLE rclone --config "$work/rclone.conf" mount emu:bench "$dir" --daemon \
        --vfs-cache-mode writes --vfs-write-back 0s --log-file "$work/rclone.log" ;;
    qoz-fsp)
      [ -x "$qozfsp" ] || return 1
      dir="$work/drives/Q"
      mkdir -p "$work/drives"
      write_mount_config "$work/qoz-fsp.toml" "${QOZ_FSP_SETTINGS:-}"
      QOZ_FSP_DRIVE_ROOT="$work/drives" "$qozfsp" /qoz/bench Q: -c "$work/qoz-fsp.toml" \
        > "$work/qoz-fsp.log" 2>&1 || return 1 ;;
  esac
  for _ in $(seq 100); do mountpoint -q "$dir" && { echo "$dir"; return 0; }; sleep 0.1; done
  return 1
}
unmount_client() {  # client folder
  case $1 in
    qoz-fsp) QOZ_FSP_DRIVE_ROOT="$work/drives" "$qozfsp" unmount --mount Q: > /dev/null 2>&1 || fusermount3 -uz "$2" ;;
    *) for _ in $(seq 100); do fusermount3 -u "$2" 2>/dev/null && return 0; sleep 0.2; done; fusermount3 -uz "$2" ;;
  esac
}

clients=(qoz-fsp s3fs rclone)
listing_failed=()
for c in "${clients[@]}"; do
  if ! dir=$(mount_client "$c"); then
    echo "$c: not installed or did not mount — skipped"
    result[$c,skip]=1
    continue
  fi
  echo "$c: mounted at $dir"
  t=$(now); dd if="$work/payload" of="$dir/seq-$c.bin" bs=4M conv=fsync status=none; result[$c,write]=$(elapsed "$t")
  # rclone uploads after close: the write counts until the object is on the service.
  if [ "$c" = rclone ]; then
    until s3curl -I "$s3/bench/seq-$c.bin" > /dev/null 2>&1; do sleep 0.05; done
    result[$c,write]=$(elapsed "$t")
  fi
  unmount_client "$c" "$dir"; drop_caches; dir=$(mount_client "$c")
  t=$(now); dd if="$dir/seq-$c.bin" of=/dev/null bs=4M status=none; result[$c,read]=$(elapsed "$t")
  mkdir -p "$dir/small-$c"
  t=$(now)
  for i in $(seq "$small"); do printf 'file %s\n' "$i" > "$dir/small-$c/f$i"; done
  result[$c,create]=$(elapsed "$t")
  t=$(now); for i in $(seq "$small"); do stat -c %s "$dir/small-$c/f$i" > /dev/null; done; result[$c,stat]=$(elapsed "$t")
  t=$(now); rm -f "$dir/small-$c"/f*; result[$c,delete]=$(elapsed "$t")
  unmount_client "$c" "$dir"; dir=$(mount_client "$c")
  t=$(now)
  if ! ls -l "$dir/listing" > "$work/ls-$c.out"; then
    echo "FAILED: $c: ls -l of the listing folder failed (see above)" >&2
    listing_failed+=("$c")
  fi
  result[$c,list]=$(elapsed "$t")
  # Files only: "total" and any folder lines are not entries of the seeded set.
  n=$(grep -c '^-' "$work/ls-$c.out" || true)
  rm -f "$work/ls-$c.out"
  if [ "$n" -ne "$objects" ]; then
    echo "FAILED: $c: ls -l of the listing folder showed $n files of the $objects the service holds" >&2
    listing_failed+=("$c")
  fi
  rm -f "$dir/seq-$c.bin"
  unmount_client "$c" "$dir"
done

echo
printf '%-8s %10s %10s %12s %10s %10s %10s %10s\n' client "write s" "read s" "create/s" "stat/s" "delete/s" "ls -l s" "w,r ×curl"
printf '%-8s %10.2f %10.2f %12s %10s %10s %10s %10s\n' curl "${result[curl,write]}" "${result[curl,read]}" - - - - "1.00,1.00"
for c in "${clients[@]}"; do
  [ -n "${result[$c,skip]:-}" ] && { printf '%-8s %s\n' "$c" "(skipped)"; continue; }
  printf '%-8s %10.2f %10.2f %12.0f %10.0f %10.0f %10.2f %5.2f,%4.2f\n' "$c" "${result[$c,write]}" "${result[$c,read]}" \
    "$(echo "$small / ${result[$c,create]}" | bc -l)" "$(echo "$small / ${result[$c,stat]}" | bc -l)" \
    "$(echo "$small / ${result[$c,delete]}" | bc -l)" "${result[$c,list]}" \
    "$(echo "${result[curl,write]} / ${result[$c,write]}" | bc -l)" "$(echo "${result[curl,read]} / ${result[$c,read]}" | bc -l)"
done
# qoz-fsp against the fastest peer of each small-file step (above 1: qoz-fsp is faster).
best_peer() {  # step -> "seconds client" of the fastest peer that ran
  for c in s3fs rclone; do
    [ -z "${result[$c,skip]:-}" ] && echo "${result[$c,$1]} $c"
  done | sort -g | head -1
}
if [ -z "${result[qoz-fsp,skip]:-}" ]; then
  line="qoz-fsp x fastest peer:"
  for step in create stat delete list; do
    read -r peer_s peer < <(best_peer "$step") || continue
    line+=" $step $(printf '%.2f' "$(echo "$peer_s / ${result[qoz-fsp,$step]}" | bc -l)") ($peer)"
  done
  echo "$line (goal >= 1.00 each)"
fi
if [ ${#listing_failed[@]} -gt 0 ]; then
  echo "FAILED: a listing missed or repeated entries: ${listing_failed[*]}" >&2
  exit 1
fi
