#!/usr/bin/env bash
# Small files in one folder through a qoz-fsp mount on one qoz-emulator, as the folder grows: for
# each count N a fresh folder gets N files created one by one (`printf > f`), stat-ed one by one
# (`stat` of each, as peers.sh does) and deleted by one `rm -f` of all of them. Prints a table of
# creates, stats and deletes per second for each N, and the rate at the largest N against the
# rate at the smallest (1.00: the rate does not fall as the folder grows).
#
# With a second binary (A/B comparison) each N runs on both builds, each on its own mount of the
# same emulator; the builds take turns at going first (the first one of a pair tends to come out
# ahead), and the table gets the second build's rates and the ratio of the first to the second.
#
# Usage: bench/mount/small_files.sh [BUILD_DIR] [OTHER_QOZ_FSP]   (default: build)
#   COUNTS="300 1000 3000 10000" the folder sizes; ROUNDS=1 runs of each size per build (the table
#   shows the median); QOZ_FSP_SETTINGS adds configuration lines; DRIVES="K L" the drive letters
#   of the two mounts.
set -euo pipefail

build=${1:-build}
other=${2:-}
. "$(dirname "$0")/common.sh"
read -r -a counts <<< "${COUNTS:-300 1000 3000 10000}"
rounds=${ROUNDS:-1}
take_builds "$build" "$other"

make_work

ak=BENCHAK sk=BENCHSK
start_emulator 512
write_mount_config "$work/qoz-fsp.toml" "${QOZ_FSP_SETTINGS:-}"

read -r -a letters <<< "${DRIVES:-K L}"
declare -a dirs
for i in "${!binaries[@]}"; do dirs[$i]=$(mount_binary "$i"); done

rate() { printf '%.0f' "$(echo "$1 / $2" | bc -l)"; }
median() { tr ' ' '\n' <<< "$1" | sed '/^$/d' | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

declare -A creates stats deletes
turn=0
for r in $(seq "$rounds"); do
  for n in "${counts[@]}"; do
    order=("${!binaries[@]}")
    [ $((turn % 2)) = 1 ] && [ "${#binaries[@]}" = 2 ] && order=(1 0)
    turn=$((turn + 1))
    for i in "${order[@]}"; do
      d="${dirs[$i]}/sf-$i-$r-$n"
      mkdir "$d"
      t=$(now); for f in $(seq "$n"); do printf 'file %s\n' "$f" > "$d/f$f"; done; s=$(elapsed "$t")
      creates[$i,$n]="${creates[$i,$n]:-} $(rate "$n" "$s")"
      t=$(now); for f in $(seq "$n"); do stat -c %s "$d/f$f" > /dev/null; done; s=$(elapsed "$t")
      stats[$i,$n]="${stats[$i,$n]:-} $(rate "$n" "$s")"
      t=$(now); rm -f "$d"/f*; s=$(elapsed "$t")
      deletes[$i,$n]="${deletes[$i,$n]:-} $(rate "$n" "$s")"
      left=$(ls -A "$d" | wc -l)
      [ "$left" = 0 ] || echo "N=$n round $r binary $i: $left files left after rm"
      rmdir "$d"
      echo "N=$n round $r ${binaries[$i]}: creates/s ${creates[$i,$n]##* }, stats/s ${stats[$i,$n]##* }, deletes/s ${deletes[$i,$n]##* }"
    done
  done
done

for i in "${!binaries[@]}"; do unmount_binary "$i" "${dirs[$i]}"; done

echo
echo "files per second in one folder of N files ($(date -u +%F), load: $(cut -d' ' -f1-3 /proc/loadavg))"
for i in "${!binaries[@]}"; do echo "  [$i] ${binaries[$i]}"; done
header="| N |"
rule="|---|"
for i in "${!binaries[@]}"; do header+=" create/s [$i] | stat/s [$i] | delete/s [$i] |"; rule+="---|---|---|"; done
[ "${#binaries[@]}" = 2 ] && { header+=" create [0]/[1] | delete [0]/[1] |"; rule+="---|---|"; }
echo "$header"
echo "$rule"
for n in "${counts[@]}"; do
  row="| $n |"
  for i in "${!binaries[@]}"; do
    row+=" $(median "${creates[$i,$n]}") | $(median "${stats[$i,$n]}") | $(median "${deletes[$i,$n]}") |"
  done
  if [ "${#binaries[@]}" = 2 ]; then
    row+=" $(printf '%.2f' "$(echo "$(median "${creates[0,$n]}") / $(median "${creates[1,$n]}")" | bc -l)") |"
    row+=" $(printf '%.2f' "$(echo "$(median "${deletes[0,$n]}") / $(median "${deletes[1,$n]}")" | bc -l)") |"
  fi
  echo "$row"
done
first=${counts[0]} last=${counts[-1]}
for i in "${!binaries[@]}"; do
  printf '[%s] N=%s against N=%s: creates %.2f, stats %.2f, deletes %.2f\n' "$i" "$last" "$first" \
    "$(echo "$(median "${creates[$i,$last]}") / $(median "${creates[$i,$first]}")" | bc -l)" \
    "$(echo "$(median "${stats[$i,$last]}") / $(median "${stats[$i,$first]}")" | bc -l)" \
    "$(echo "$(median "${deletes[$i,$last]}") / $(median "${deletes[$i,$first]}")" | bc -l)"
done
