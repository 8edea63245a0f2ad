#!/usr/bin/env bash
# Large-file throughput of a qoz-fsp mount against the ceiling of the FUSE path itself: the same
# sequential write and read through qoz_null_fs (one file that reads as zeros and stores nothing,
# sized like the mount: see bench/mount/null_fs.cpp), interleaved round by round with the runs
# through qoz-fsp on one qoz-emulator, so that both see the same machine load:
#   write: 1 GiB with `dd` (bs=1M, conv=fsync) and `fio` (psync, end_fsync), through the mount until
#          fsync returned and the object of that size is on the service;
#   read:  the same size after a remount with the page cache dropped, with `dd` and `fio`, beside
#          curl's GET of the object (S3 side, to /dev/null).
# Each page limit of PAGE_LIMITS is set in turn (/proc/sys/fs/fuse/max_pages_limit, machine-wide;
# the old value is put back at the end) and both file systems are mounted anew under it.
# Prints every round's times and ratios (mount against the null file system for writes; against
# the slower of the null file system and curl for reads; above 1: the mount is faster), then the
# medians of the rounds' ratios. Beside each round: the CPU seconds the file system used (the null
# file system's process; qoz-fsp's and the emulator's together), the steadier measure on a loaded
# machine.
#
# Usage: bench/mount/ceiling.sh [BUILD_DIR]            (default: build)
#   SIZE_MIB=1024 ROUNDS=3 PAGE_LIMITS="256 1024" TOOLS="dd fio" override the size, the rounds per
#   page limit, the page limits and the tools; EXTRA_CONFIG lines for the mount's configuration;
#   DRIVE=C the mount's drive letter; NULL_THREADS=4 the null file system's request threads.
# Needs root, fio, curl and bc.
set -euo pipefail

build=${1:-build}
. "$(dirname "$0")/common.sh"
emulator=$build/emulator/qoz-emulator
qozfsp=$build/app/qoz-fsp
nullfs=$build/bench/mount/qoz_null_fs
size_mib=${SIZE_MIB:-1024}
rounds=${ROUNDS:-3}
page_limits=${PAGE_LIMITS:-256 1024}
tools=${TOOLS:-dd fio}
for f in "$emulator" "$qozfsp" "$nullfs"; do [ -x "$f" ] || { echo "build $(basename "$f") first ($f)"; exit 1; }; done
for t in fio curl bc; do command -v $t > /dev/null || { echo "$t is not installed"; exit 1; }; done
[ -w "$page_limit_file" ] || { echo "$page_limit_file cannot be written (needs root)"; exit 1; }

drive=${DRIVE:-C}
null_pid=""
stop_first() {
  [ -n "${drive:-}" ] && mountpoint -q "$work/drives/$drive" 2>/dev/null &&
    QOZ_FSP_DRIVE_ROOT="$work/drives" "$qozfsp" unmount --mount "$drive:" > /dev/null 2>&1
  stop_null
  return 0
}
make_work
old_page_limit=$(cat "$page_limit_file")  # put back by cleanup_work

export QOZ_BENCH_ACCESS_KEY=BENCHAK QOZ_BENCH_SECRET_KEY=BENCHSK
ak=$QOZ_BENCH_ACCESS_KEY sk=$QOZ_BENCH_SECRET_KEY
start_emulator $((size_mib * 3))
bytes=$((size_mib * 1024 * 1024))
head -c "$bytes" /dev/urandom > "$work/payload"

drives="$work/drives"
dir="$drives/$drive"
nulldir="$work/mnt-null"
mkdir -p "$drives" "$nulldir"
write_mount_config "$work/qoz-fsp.toml" "${EXTRA_CONFIG:-}"

mount_fs() {
  QOZ_FSP_DRIVE_ROOT="$drives" "$qozfsp" /qoz/bench "$drive:" -c "$work/qoz-fsp.toml" >> "$work/qoz-fsp.log" 2>&1 \
    || { cat "$work/qoz-fsp.log"; exit 1; }
  for _ in $(seq 100); do mountpoint -q "$dir" && { qoz_pid=$(mount_process "$work/qoz-fsp.toml"); return 0; }; sleep 0.1; done
  echo "qoz-fsp did not mount"; cat "$work/qoz-fsp.log"; exit 1
}
unmount_fs() { QOZ_FSP_DRIVE_ROOT="$drives" "$qozfsp" unmount --mount "$drive:" > /dev/null 2>&1 || fusermount3 -uz "$dir"; }
mount_null() {
  "$nullfs" "$nulldir" --size "$bytes" --threads "${NULL_THREADS:-4}" >> "$work/null.log" 2>&1 &
  null_pid=$!
  for _ in $(seq 100); do mountpoint -q "$nulldir" && return 0; sleep 0.1; done
  echo "qoz_null_fs did not mount"; cat "$work/null.log"; exit 1
}
stop_null() {
  [ -n "$null_pid" ] || return 0
  mountpoint -q "$nulldir" && { fusermount3 -u "$nulldir" 2>/dev/null || fusermount3 -uz "$nulldir"; }
  wait "$null_pid" 2>/dev/null || true
  null_pid=""
}
remount_both() { unmount_fs; stop_null; drop_caches; mount_fs; mount_null; }

# Seconds of I/O that fio's run reported: runtime in ms, terse fields 9 (read) and 50 (write).
fio_run() {  # rw file -> seconds
  local out=$work/fio.out field
  fio --name=ceiling --filename="$2" --rw="$1" --bs=1M --size="$bytes" --ioengine=psync --numjobs=1 \
    --fallocate=none --end_fsync=$([ "$1" = write ] && echo 1 || echo 0) --invalidate=1 \
    --output-format=terse > "$out"
  field=$([ "$1" = write ] && echo 50 || echo 9)
  printf '%.3f' "$(echo "$(cut -d';' -f"$field" "$out") / 1000" | bc -l)"
}
# The CPU seconds the file system behind TARGET has used so far: the null file system's process,
# or qoz-fsp's and the emulator's together.
fs_cpu() {
  if [ "$1" = null ]; then cpu_seconds "$null_pid"
  else echo "$(cpu_seconds "${qoz_pid:-0}")+$(cpu_seconds "$emu_pid")"; fi
}
# "seconds" for the null file system, "qoz-fsp+emulator" for qoz-fsp: CPU seconds between two fs_cpu.
cpu_delta() {
  local IFS=+
  read -r -a a <<< "$1"; read -r -a b <<< "$2"
  if [ ${#a[@]} = 1 ]; then printf '%.2f' "$(echo "${b[0]} - ${a[0]}" | bc -l)"
  else printf '%.2f+%.2f' "$(echo "${b[0]} - ${a[0]}" | bc -l)" "$(echo "${b[1]} - ${a[1]}" | bc -l)"; fi
}
# write TOOL TARGET(null|qoz) -> "seconds cpu": seconds until the writer returned (and, for qoz,
# the object is stored), CPU seconds of the file system meanwhile
write_through() {
  local t f c
  if [ "$2" = null ]; then f="$nulldir/zero"; else f="$dir/$1.bin"; fi
  cat "$work/payload" > /dev/null  # the source in the page cache for both alike
  c=$(fs_cpu "$2")
  t=$(now)
  if [ "$1" = fio ]; then
    took=$(fio_run write "$f")
  else
    dd if="$work/payload" of="$f" bs=1M conv=fsync status=none; took=$(elapsed "$t")
  fi
  if [ "$2" = qoz ]; then
    stored "$1.bin" "$bytes"
    [ "$1" = fio ] || took=$(elapsed "$t")
  fi
  echo "$took $(cpu_delta "$c" "$(fs_cpu "$2")")"
}
read_through() {  # TOOL TARGET -> "seconds cpu"
  local t f c took
  if [ "$2" = null ]; then f="$nulldir/zero"; else f="$dir/$1.bin"; fi
  c=$(fs_cpu "$2")
  if [ "$1" = fio ]; then took=$(fio_run read "$f")
  else t=$(now); dd if="$f" of=/dev/null bs=1M status=none; took=$(elapsed "$t"); fi
  echo "$took $(cpu_delta "$c" "$(fs_cpu "$2")")"
}
ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }
max() { if [ "$(echo "$1 > $2" | bc -l)" = 1 ]; then echo "$1"; else echo "$2"; fi; }
median() { tr ' ' '\n' <<< "$*" | sed '/^$/d' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

declare -A ratios
summary=()
for limit in $page_limits; do
  echo "$limit" > "$page_limit_file"
  mount_fs; mount_null
  echo "== kernel page limit $limit: $(grep -o 'max_pages.*' "$work/null.log" | tail -1)"
  for r in $(seq "$rounds"); do
    load=$(cut -d' ' -f1 /proc/loadavg)
    # Alternate which one goes first, so that neither always runs into the other's tail.
    if [ $((r % 2)) = 1 ]; then order="null qoz"; else order="qoz null"; fi
    for tool in $tools; do
      declare -A w=() wc=() rd=() rc=()
      for target in $order; do out=$(write_through "$tool" "$target"); read -r w[$target] wc[$target] <<< "$out"; done
      remount_both
      for target in $order; do out=$(read_through "$tool" "$target"); read -r rd[$target] rc[$target] <<< "$out"; done
      t=$(now); s3curl -o /dev/null "$s3/bench/$tool.bin"; curl_s=$(elapsed "$t")
      if [ "$tool" = dd ]; then
        cmp -s "$work/payload" "$dir/$tool.bin" || { echo "$tool.bin read back differs from what was written"; exit 1; }
      fi
      rm -f "$dir/$tool.bin"
      wr=$(ratio "${w[null]}" "${w[qoz]}")
      ref=$(max "${rd[null]}" "$curl_s")
      rr=$(ratio "$ref" "${rd[qoz]}")
      ratios[$limit,$tool,write]+=" $wr"
      ratios[$limit,$tool,read]+=" $rr"
      printf '  round %s %-3s (load %s): write null %.2f s, qoz-fsp %.2f s: %s x | read null %.2f s, curl %.2f s, qoz-fsp %.2f s: %s x\n' \
        "$r" "$tool" "$load" "${w[null]}" "${w[qoz]}" "$wr" "${rd[null]}" "$curl_s" "${rd[qoz]}" "$rr"
      printf '      CPU s: write null %s, qoz-fsp+emulator %s | read null %s, qoz-fsp+emulator %s\n' \
        "${wc[null]}" "${wc[qoz]}" "${rc[null]}" "${rc[qoz]}"
    done
  done
  unmount_fs; stop_null
  for tool in $tools; do
    summary+=("$(printf '%-6s %-4s write %s x (rounds:%s)   read %s x (rounds:%s)' "$limit" "$tool" \
      "$(median ${ratios[$limit,$tool,write]})" "${ratios[$limit,$tool,write]}" \
      "$(median ${ratios[$limit,$tool,read]})" "${ratios[$limit,$tool,read]}")")
  done
done

echo
echo "qoz-fsp against the null file system, ${size_mib} MiB, 1 MiB requests from the tools, medians of $rounds round(s)${EXTRA_CONFIG:+, with: $EXTRA_CONFIG}"
echo "pages  tool ratios (above 1: qoz-fsp faster; read against the slower of null fs and curl)"
printf '%s\n' "${summary[@]}"
echo "goals: write >= 0.90 x the null file system, read >= 0.90 x the slower of the null file system and curl"
