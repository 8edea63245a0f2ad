#!/usr/bin/env bash
# Deleting small files through a qoz-fsp mount on one qoz-emulator: each round creates
# SMALL_FILES files in a fresh folder, stats them (as peers.sh does, so the names are known) and
# times one `rm -f` of all of them. With a second binary (A/B comparison) the rounds alternate
# between the two builds, each on its own mount of the same emulator, and the builds take turns
# at going first in a round (the first one of a round tends to come out ahead).
#
# Usage: bench/mount/delete.sh [BUILD_DIR] [OTHER_QOZ_FSP]   (default: build)
#   SMALL_FILES=1000 ROUNDS=5 override the sizes; QOZ_FSP_SETTINGS adds configuration lines;
#   DRIVES="K L" the drive letters of the two mounts. The mounts' control channels live in the
#   scratch folder, apart from other benchmarks of this user.
#   PERF=1 records `perf record -g` of the first binary during its first rm into $PERF_OUT
#   (default ./delete.perf.data). SWITCHES=1 also counts, with `perf stat` on the mount process,
#   its context switches and CPU per create and per delete (far steadier than the rates on a
#   loaded machine: each wait of a request on the runtime is a hand-over between threads).
# The creates (`printf > f`) and the stats after them (`stat` of each file) are timed too:
# creates/s and stats/s per round are printed beside the deletes.
set -euo pipefail

build=${1:-build}
other=${2:-}
. "$(dirname "$0")/common.sh"
small=${SMALL_FILES:-1000}
rounds=${ROUNDS:-5}
take_builds "$build" "$other"

make_work

ak=BENCHAK sk=BENCHSK
start_emulator 256
write_mount_config "$work/qoz-fsp.toml" "${QOZ_FSP_SETTINGS:-}"


read -r -a letters <<< "${DRIVES:-K L}"
declare -a dirs
for i in "${!binaries[@]}"; do dirs[$i]=$(mount_binary "$i"); done

# Runs "$@" while `perf stat` counts the mount process `$1`'s context switches and CPU; prints
# "<seconds of "$@"> <switches per file> <CPU us per file>" for $small files.
counted() {
  local pid=$1 out="$work/perf-stat.txt"; shift
  perf stat -x, -e sched:sched_switch,task-clock -p "$pid" -o "$out" & local ps=$!
  sleep 0.3
  local t; t=$(now)
  "$@"
  local took; took=$(elapsed "$t")
  kill -INT "$ps"; wait "$ps" || true
  local sw cpu
  sw=$(grep sched_switch "$out" | cut -d, -f1); cpu=$(grep task-clock "$out" | cut -d, -f1)
  printf '%s %.1f %.0f' "$took" "$(echo "$sw / $small" | bc -l)" "$(echo "$cpu * 1000 / $small" | bc -l)"
}
create_files() { for f in $(seq "$small"); do printf 'file %s\n' "$f" > "$1/f$f"; done; }
delete_files() { rm -f "$1"/f*; }

declare -A rates creates stats counts
for r in $(seq "$rounds"); do
  # The builds take turns at going first in a round.
  order=("${!binaries[@]}")
  [ $((r % 2)) = 0 ] && [ "${#binaries[@]}" = 2 ] && order=(1 0)
  for i in "${order[@]}"; do
    d="${dirs[$i]}/del-$i-$r"
    mkdir "$d"
    pid=$(pgrep -n -f -- "/qoz/bench ${letters[$i]}:" || true)
    cc=""
    if [ "${SWITCHES:-0}" = 1 ]; then
      cc=$(counted "$pid" create_files "$d"); s=${cc%% *}; cc=${cc#* }
    else
      t=$(now); create_files "$d"; s=$(elapsed "$t")
    fi
    creates[$i]="${creates[$i]:-} $(printf '%.0f' "$(echo "$small / $s" | bc -l)")"
    t=$(now); for f in $(seq "$small"); do stat -c %s "$d/f$f" > /dev/null; done; s=$(elapsed "$t")
    stats[$i]="${stats[$i]:-} $(printf '%.0f' "$(echo "$small / $s" | bc -l)")"
    perf_pid=""
    if [ "${PERF:-0}" = 1 ] && [ "$i" = 0 ] && [ "$r" = 1 ]; then
      pid=$(pgrep -n -f -- "/qoz/bench ${letters[0]}:" || true)
      perf record -g -o "${PERF_OUT:-delete.perf.data}" -p "$pid" > /dev/null 2>&1 & perf_pid=$!
      sleep 1
    fi
    dc=""
    if [ "${SWITCHES:-0}" = 1 ] && [ -z "$perf_pid" ]; then
      dc=$(counted "$pid" delete_files "$d"); s=${dc%% *}; dc=${dc#* }
    else
      t=$(now); delete_files "$d"; s=$(elapsed "$t")
    fi
    [ -n "$cc" ] && counts[$i]="${counts[$i]:-} | round $r: create ${cc% *} switches, ${cc#* } us CPU; delete ${dc% *}, ${dc#* }"
    [ -n "$perf_pid" ] && { kill -INT "$perf_pid"; wait "$perf_pid" || true; }
    left=$(ls -A "$d" | wc -l)
    [ "$left" = 0 ] || echo "round $r binary $i: $left files left after rm"
    rmdir "$d"
    rates[$i]="${rates[$i]:-} $(printf '%.0f' "$(echo "$small / $s" | bc -l)")"
  done
done

for i in "${!binaries[@]}"; do
  printf '%s: deletes/s per round:%s\n' "${binaries[$i]}" "${rates[$i]}"
  printf '%s: creates/s per round:%s\n' "${binaries[$i]}" "${creates[$i]}"
  printf '%s: stats/s per round:%s\n' "${binaries[$i]}" "${stats[$i]}"
  if [ -n "${counts[$i]:-}" ]; then printf '%s: per file%s\n' "${binaries[$i]}" "${counts[$i]}"; fi
done
