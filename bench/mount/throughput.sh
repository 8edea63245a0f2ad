#!/usr/bin/env bash
# Large-file throughput through a real qoz-fsp mount on one qoz-emulator, against the references
# measured on the same emulator in the same run:
#   read:  a 1 GiB sequential read through the mount (fio, then dd) vs. curl GET of the same object;
#   write: a 1 GiB sequential write through the mount (fio, then dd; each until fsync returned and
#          the object is on the service) vs. the SDK's multipart upload of the same bytes
#          (qoz_mount_multipart_reference, parts of the mount's part size, IN_FLIGHT parts at once).
# Prints seconds, GiB/s and the ratios (above 1: faster than the reference).
#
# Usage: bench/mount/throughput.sh [BUILD_DIR]      (default: build)
#   SIZE_MIB=1024 BS=1M IN_FLIGHT=4 ROUNDS=1 override the size, the request size of fio and dd,
#   the reference's parts in flight and how many times each measurement is repeated; DRIVE=R the
#   drive letter (one mount per letter and user on the machine); EXTRA_CONFIG lines added to the
#   mount's configuration file (e.g. EXTRA_CONFIG='compatible_mode = false' for sequential
#   write streams instead of the default random read-write streams that stage in local files);
#   TOOLS="fio dd" the writers and readers to run (fio opens files read-write for writing, which
#   sequential write streams refuse: use TOOLS=dd with compatible_mode = false); MOUNT_OPTS the
#   mount's -o list added to the configuration (e.g. MOUNT_OPTS=attr_ttl=0). READ_ONLY=1
#   measures reads only: the payload is stored once with curl's PUT and every round reads it
#   (curl GET, then each tool through a fresh mount with the page cache dropped). MAX_PAGES=1024
#   raises the kernel's page limit of a FUSE request (/proc/sys/fs/fuse/max_pages_limit, a
#   machine-wide setting, 256 = 1 MiB by default) for the run and puts the old value back at the
#   end, so that the mount may ask for larger requests (it asks for reads of up to 4 MiB).
# fio's figures are the I/O time fio reports itself (for writes up to the end of its fsync): its
# own start-up and tear-down take ~0.3 s of wall time even on tmpfs (0.53 s wall for 0.20 s of I/O
# per GiB), which says nothing of the mount; the wall time is printed beside each round.
# Needs root (FUSE mount, dropping the page cache), fio, curl and bc.
set -euo pipefail

build=${1:-build}
. "$(dirname "$0")/common.sh"
emulator=$build/emulator/qoz-emulator
qozfsp=$build/app/qoz-fsp
reference=$build/bench/mount/qoz_mount_multipart_reference
size_mib=${SIZE_MIB:-1024}
bs=${BS:-1M}
in_flight=${IN_FLIGHT:-4}
tools=${TOOLS:-fio dd}
rounds=${ROUNDS:-1}
read_only=${READ_ONLY:-0}
for f in "$emulator" "$qozfsp" "$reference"; do
  [ -x "$f" ] || { echo "build $(basename "$f") first ($f)"; exit 1; }
done
for t in fio curl bc; do command -v $t > /dev/null || { echo "$t is not installed"; exit 1; }; done

# The program's own unmount ends its worker; a bare fusermount would leave the worker running.
stop_first() {
  [ -n "${drive:-}" ] && mountpoint -q "$work/drives/$drive" 2>/dev/null &&
    QOZ_FSP_DRIVE_ROOT="$work/drives" "$qozfsp" unmount --mount "$drive:" > /dev/null 2>&1
  return 0
}
make_work
[ -z "${MAX_PAGES:-}" ] || raise_page_limit "$MAX_PAGES"
page_limit=$(cat "$page_limit_file" 2>/dev/null || echo 256)

gibs() { echo "$size_mib / 1024 / $1" | bc -l; }
# The head of the result table: the curl reference and each tool's best read against it.
print_reads() {
  printf '%-34s %8s %8s %8s\n' case "s" "GiB/s" "ratio"
  printf '%-34s %8.2f %8.2f %8s\n' "curl GET (read reference)" "${best[curl,read]}" "$(gibs "${best[curl,read]}")" 1.00
  for tool in $tools; do
    printf '%-34s %8.2f %8.2f %8.2f\n' "$tool read" "${best[$tool,read]}" "$(gibs "${best[$tool,read]}")" \
      "$(echo "${best[curl,read]} / ${best[$tool,read]}" | bc -l)"
  done
}

export QOZ_BENCH_ACCESS_KEY=BENCHAK QOZ_BENCH_SECRET_KEY=BENCHSK
ak=$QOZ_BENCH_ACCESS_KEY sk=$QOZ_BENCH_SECRET_KEY
start_emulator $((size_mib * 3))
bytes=$((size_mib * 1024 * 1024))


head -c "$bytes" /dev/urandom > "$work/payload"
cat "$work/payload" > /dev/null  # in the page cache for every writer alike

drives="$work/drives"
drive=${DRIVE:-R}
dir="$drives/$drive"
mkdir -p "$drives"
write_mount_config "$work/qoz-fsp.toml" "${EXTRA_CONFIG:-}"
mount_fs() {
  QOZ_FSP_DRIVE_ROOT="$drives" "$qozfsp" /qoz/bench "$drive:" -c "$work/qoz-fsp.toml" ${MOUNT_OPTS:+-o "$MOUNT_OPTS"} >> "$work/qoz-fsp.log" 2>&1 \
    || { cat "$work/qoz-fsp.log"; exit 1; }
  for _ in $(seq 100); do mountpoint -q "$dir" && return 0; sleep 0.1; done
  echo "qoz-fsp did not mount"; cat "$work/qoz-fsp.log"; exit 1
}
unmount_fs() { QOZ_FSP_DRIVE_ROOT="$drives" "$qozfsp" unmount --mount "$drive:" > /dev/null 2>&1 || fusermount3 -uz "$dir"; }

fio_job() {  # name rw file -> runs fio on the mount
  fio --name="$1" --filename="$3" --rw="$2" --bs="$bs" --size="$bytes" --ioengine=psync --numjobs=1 \
    --fallocate=none --end_fsync=$([ "$2" = write ] && echo 1 || echo 0) --invalidate=1 \
    --output-format=terse > "$work/fio-$1.out"
}

# Seconds of I/O that fio's run `$1` (read or write) reported: runtime in ms, terse fields 9 and 50.
fio_seconds() {
  local field=$([ "$2" = write ] && echo 50 || echo 9)
  printf '%.3f' "$(echo "$(cut -d';' -f"$field" "$work/fio-$1.out") / 1000" | bc -l)"
}

declare -A best
# timed_read TOOL ROUND FILE: reads FILE through the mount with TOOL and keeps the time as the
# tool's read of that round (fio: the I/O time it reports).
timed_read() {
  local t took wall
  t=$(now)
  if [ "$1" = fio ]; then
    fio_job "read-$2" read "$3"; wall=$(elapsed "$t"); took=$(fio_seconds "read-$2" read)
    echo "  fio read: $took s of I/O ($wall s wall)"
  else
    dd if="$3" of=/dev/null bs="$bs" status=none; took=$(elapsed "$t")
    echo "  dd read: $took s"
  fi
  keep "$1,read" "$took"
}
keep() {  # case seconds: keeps the fastest round
  if [ -z "${best[$1]:-}" ] || [ "$(echo "$2 < ${best[$1]}" | bc -l)" = 1 ]; then best[$1]=$2; fi
}

mount_fs
if [ "$read_only" = 1 ]; then
  s3curl -T "$work/payload" "$s3/bench/read.bin" > /dev/null
  for r in $(seq "$rounds"); do
    echo "round $r"
    t=$(now); s3curl -o /dev/null "$s3/bench/read.bin"; keep curl,read "$(elapsed "$t")"
    echo "  curl read: $(elapsed "$t") s"
    for tool in $tools; do
      unmount_fs; drop_caches; mount_fs
      timed_read "$tool" "$r" "$dir/read.bin"
    done
  done
  cmp -s "$work/payload" "$dir/read.bin" || { echo "read.bin read back differs from what was stored"; exit 1; }
  unmount_fs
  echo
  echo "qoz-fsp reads through a mount, ${size_mib} MiB, requests of $bs, kernel page limit $page_limit, best of $rounds round(s)${EXTRA_CONFIG:+, with: $EXTRA_CONFIG}${MOUNT_OPTS:+, -o $MOUNT_OPTS}"
  print_reads
  echo "goal: read >= 0.90 x curl"
  exit 0
fi
for r in $(seq "$rounds"); do
  echo "round $r"
  # References: curl GET of an object holding the payload, the SDK's multipart upload of it.
  out=$("$reference" --port "$qport" --bucket bench --key "ref-$r.bin" --file "$work/payload" --in-flight "$in_flight")
  echo "  $out"
  keep reference,write "$(sed -n 's/.*in flight: \([0-9.]*\) s.*/\1/p' <<< "$out")"
  t=$(now); s3curl -o /dev/null "$s3/bench/ref-$r.bin"; keep curl,read "$(elapsed "$t")"
  s3curl -X DELETE "$s3/bench/ref-$r.bin" > /dev/null

  for tool in $tools; do
    f="$tool-$r.bin"
    # The payload back in the page cache (the previous read dropped it), so that dd reads no disk.
    cat "$work/payload" > /dev/null
    t=$(now)
    if [ $tool = fio ]; then
      fio_job "write-$r" write "$dir/$f"; stored "$f" "$bytes"; wall=$(elapsed "$t"); took=$(fio_seconds "write-$r" write)
      echo "  fio write: $took s of I/O ($wall s wall)"
    else
      dd if="$work/payload" of="$dir/$f" bs="$bs" conv=fsync status=none; stored "$f" "$bytes"; took=$(elapsed "$t")
      echo "  dd write: $took s"
    fi
    keep $tool,write "$took"
    unmount_fs; drop_caches; mount_fs
    timed_read "$tool" "$r" "$dir/$f"
    # dd wrote the payload; fio writes a pattern of its own, which the service must hand back alike.
    if [ $tool = dd ]; then cmp -s "$work/payload" "$dir/$f"
    else cmp -s <(s3curl "$s3/bench/$f") "$dir/$f"; fi || { echo "$f read back differs from what was stored"; exit 1; }
    rm -f "$dir/$f"
  done
done
unmount_fs

echo
echo "qoz-fsp through a mount, ${size_mib} MiB, requests of $bs, kernel page limit $page_limit, best of $rounds round(s)${EXTRA_CONFIG:+, with: $EXTRA_CONFIG}${MOUNT_OPTS:+, -o $MOUNT_OPTS}"
print_reads
printf '%-34s %8.2f %8.2f %8s\n' "SDK multipart, $in_flight in flight (write ref.)" "${best[reference,write]}" \
  "$(gibs "${best[reference,write]}")" 1.00
for tool in $tools; do
  printf '%-34s %8.2f %8.2f %8.2f\n' "$tool write (+ fsync, stored)" "${best[$tool,write]}" "$(gibs "${best[$tool,write]}")" \
    "$(echo "${best[reference,write]} / ${best[$tool,write]}" | bc -l)"
done
echo "goals: read >= 0.90 x curl, write >= 0.80 x the SDK's multipart upload"
