#!/usr/bin/env bash
# Peak resident memory of a qoz-fsp mount while WRITERS files are written at once: each writer a
# `dd` of SIZE_MIB MiB (bs=1M, conv=fsync) to a file of its own, all started together, on one
# qoz-emulator. The mount's buffer budget is set in its configuration (max_io_buffer_size =
# BUDGET_MIB); the goal is a peak (VmHWM of the mount's process) within the budget + 64 MiB.
# Prints the time of the whole batch, the peak and the goal, then checks every object's size.
#
# Usage: bench/mount/writers.sh [BUILD_DIR]            (default: build)
#   WRITERS=16 SIZE_MIB=256 BUDGET_MIB=256 override the counts and sizes; EXTRA_CONFIG lines for
#   the mount's configuration (e.g. EXTRA_CONFIG='compatible_mode = false'); DRIVE=W the drive.
# Needs root (FUSE mount), curl and bc.
set -euo pipefail

build=${1:-build}
. "$(dirname "$0")/common.sh"
emulator=$build/emulator/qoz-emulator
qozfsp=$build/app/qoz-fsp
writers=${WRITERS:-16}
size_mib=${SIZE_MIB:-256}
budget_mib=${BUDGET_MIB:-256}
for f in "$emulator" "$qozfsp"; do [ -x "$f" ] || { echo "build $(basename "$f") first ($f)"; exit 1; }; done
for t in curl bc; do command -v $t > /dev/null || { echo "$t is not installed"; exit 1; }; done

drive=${DRIVE:-W}
stop_first() {
  [ -n "${drive:-}" ] && mountpoint -q "$work/drives/$drive" 2>/dev/null &&
    QOZ_FSP_DRIVE_ROOT="$work/drives" "$qozfsp" unmount --mount "$drive:" > /dev/null 2>&1
  return 0
}
make_work
export QOZ_BENCH_ACCESS_KEY=BENCHAK QOZ_BENCH_SECRET_KEY=BENCHSK
ak=$QOZ_BENCH_ACCESS_KEY sk=$QOZ_BENCH_SECRET_KEY
start_emulator $(( size_mib * writers + 512 < 4096 ? size_mib * writers + 512 : 4096 ))  # the emulator reserves at most 4 GiB up front
bytes=$((size_mib * 1024 * 1024))
head -c "$bytes" /dev/urandom > "$work/payload"

drives="$work/drives"
dir="$drives/$drive"
mkdir -p "$drives"
write_mount_config "$work/qoz-fsp.toml" "$(printf 'max_io_buffer_size = %s\n%s' "$budget_mib" "${EXTRA_CONFIG:-}")"
QOZ_FSP_DRIVE_ROOT="$drives" "$qozfsp" /qoz/bench "$drive:" -c "$work/qoz-fsp.toml" >> "$work/qoz-fsp.log" 2>&1 \
  || { cat "$work/qoz-fsp.log"; exit 1; }
for _ in $(seq 100); do mountpoint -q "$dir" && break; sleep 0.1; done
mountpoint -q "$dir" || { echo "qoz-fsp did not mount"; cat "$work/qoz-fsp.log"; exit 1; }

mount_pid=$(mount_process "$work/qoz-fsp.toml")
[ -n "$mount_pid" ] || { echo "the mount's process was not found"; exit 1; }
kib() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$mount_pid/status"; }
start_rss=$(kib VmRSS)

cat "$work/payload" > /dev/null
t=$(now)
pids=()
for i in $(seq "$writers"); do
  dd if="$work/payload" of="$dir/w$i.bin" bs=1M conv=fsync status=none &
  pids+=($!)
done
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=$((failed + 1)); done
took=$(elapsed "$t")
peak=$(kib VmHWM)
[ "$failed" = 0 ] || { echo "$failed writer(s) failed"; exit 1; }
for i in $(seq "$writers"); do
  len=$(s3curl -I "$s3/bench/w$i.bin" | tr -d '\r' | sed -n 's/^[Cc]ontent-[Ll]ength: //p')
  [ "$len" = "$bytes" ] || { echo "w$i.bin holds ${len:-nothing}, not $bytes bytes"; exit 1; }
done

limit=$(((budget_mib + 64) * 1024))
printf '%s writers x %s MiB%s: %.2f s (%.2f GiB/s); mount RSS at start %s MiB, peak %s MiB; budget %s + 64 MiB = %s MiB: %s\n' \
  "$writers" "$size_mib" "${EXTRA_CONFIG:+ ($EXTRA_CONFIG)}" "$took" "$(echo "$writers * $size_mib / 1024 / $took" | bc -l)" \
  "$((start_rss / 1024))" "$((peak / 1024))" "$budget_mib" "$((limit / 1024))" "$([ "$peak" -le "$limit" ] && echo met || echo 'not met')"
