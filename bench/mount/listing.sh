#!/usr/bin/env bash
# `ls -l` of a folder of many objects through a qoz-fsp mount on one qoz-emulator, each time on a
# fresh mount (nothing of the folder known yet). The folder is seeded once through the S3 dialect
# (objects without metadata or content type, as other tools leave them). With a second binary (A/B
# comparison) the rounds alternate between the two builds, which take turns at going first.
# Prints the seconds of each round, the CPU seconds the mount process spent in it (user + system,
# steadier than the wall time on a loaded machine), and the service requests of the last round of
# each build.
#
# Usage: bench/mount/listing.sh [BUILD_DIR] [OTHER_QOZ_FSP]   (default: build)
#   LIST_OBJECTS=10000 ROUNDS=4 override the sizes; QOZ_FSP_SETTINGS adds configuration lines;
#   DRIVES="M N" the drive letters of the two mounts; PERF_DIR=folder records the mount process
#   with `perf record -g` (PERF_ARGS replaces "-g") during each build's `ls -l` of the last round
#   (qoz-fsp-INDEX.data there).
set -euo pipefail

build=${1:-build}
other=${2:-}
. "$(dirname "$0")/common.sh"
objects=${LIST_OBJECTS:-10000}
rounds=${ROUNDS:-4}
take_builds "$build" "$other"

make_work

ak=BENCHAK sk=BENCHSK
start_emulator 256 --enable-control
write_mount_config "$work/qoz-fsp.toml" "${QOZ_FSP_SETTINGS:-}"

if ! seq "$objects" | xargs -P 64 -I{} curl -sS --fail --max-time 60 --aws-sigv4 "aws:amz:r1:s3" --user "$ak:$sk" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" -T /dev/null "$s3/bench/listing/obj-{}" > /dev/null; then
  echo "FAILED: seeding the listing folder: some of the $objects puts failed (see above)" >&2
  exit 1
fi
held=$(s3count listing/) || { echo "FAILED: the service's listing of the seeded folder failed" >&2; exit 1; }
[ "$held" -eq "$objects" ] || { echo "FAILED: the service holds $held objects, not $objects" >&2; exit 1; }
echo "seeded $objects objects in bench/listing/"

read -r -a letters <<< "${DRIVES:-M N}"
requests() {  # the emulator's request log, as "METHOD count" lines
  curl -sS "http://127.0.0.1:$qport/__emulator/requests" | python3 -c '
import collections, json, sys
log = json.load(sys.stdin)
entries = log if isinstance(log, list) else log.get("requests", [])
print(" ".join(f"{m}={n}" for m, n in sorted(collections.Counter(e.get("method", "?") for e in entries).items())))'
}

# user + system clock ticks of process `$1` so far
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

declare -A times cpus seen
for r in $(seq "$rounds"); do
  order=("${!binaries[@]}")
  [ $((r % 2)) = 0 ] && [ "${#binaries[@]}" = 2 ] && order=(1 0)
  for i in "${order[@]}"; do
    dir=$(mount_binary "$i")
    curl -sS -X DELETE "http://127.0.0.1:$qport/__emulator/requests" > /dev/null
    perf_pid=""
    mount_pid=$(pgrep -n -f -- "-c $work/qoz-fsp.toml")
    cpu_before=$(cpu_ticks "$mount_pid")
    if [ -n "${PERF_DIR:-}" ] && [ "$r" = "$rounds" ]; then
      # shellcheck disable=SC2086
      perf record -q ${PERF_ARGS:--g} -p "$mount_pid" -o "$PERF_DIR/qoz-fsp-$i.data" > /dev/null 2>&1 &
      perf_pid=$!
      sleep 1  # perf attaches
    fi
    t=$(now)
    ls -l "$dir/listing" > "$work/ls.out" || echo "round $r binary $i: ls -l failed"
    s=$(elapsed "$t")
    cpu=$(( $(cpu_ticks "$mount_pid") - cpu_before ))
    if [ -n "$perf_pid" ]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
    n=$(grep -c '^-' "$work/ls.out" || true)
    [ "$n" -eq "$objects" ] || echo "round $r binary $i: ls -l showed $n files of $objects"
    seen[$i]=$(requests)
    unmount_binary "$i" "$dir"
    times[$i]="${times[$i]:-} $(printf '%.2f' "$s")"
    cpus[$i]="${cpus[$i]:-} $(echo "$cpu / $(getconf CLK_TCK)" | bc -l | xargs printf '%.2f')"
  done
done
rm -f "$work/ls.out"

for i in "${!binaries[@]}"; do
  printf '%s: ls -l seconds per round:%s; CPU seconds of the mount:%s; requests of the last: %s\n' \
    "${binaries[$i]}" "${times[$i]}" "${cpus[$i]}" "${seen[$i]}"
done
