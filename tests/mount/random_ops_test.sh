#!/usr/bin/env bash
# Seeded random operations through real mounts of the qoz-fsp program on qoz-emulator: a flat
# bucket, a hierarchical bucket and a directory-service space, each first without faults and then
# with the emulator's faults (5xx answers, dropped connections, slow answers, object-read bodies
# cut short) armed now and then.
# After each run the drive is unmounted and the service is compared with the driver's model.
# Usage: random_ops_test.sh QOZ_FSP QOZ_EMULATOR RANDOM_OPS
# Settings (environment):
#   RANDOM_OPS_SEED        first seed (default 1; printed with every run)
#   RANDOM_OPS_SEEDS       seeds per back end and fault setting (default 1)
#   RANDOM_OPS_OPERATIONS  operations per run (default 600; six runs make 3600)
#   RANDOM_OPS_FAULT_RATE  chance of a fault before an operation in the fault runs (default 0.15)
#   RANDOM_OPS_BACKENDS    which back ends, by drive letter (default "F H J")
# Exit 77 (skipped) with the reason when /dev/fuse cannot be opened.
set -uo pipefail

fsp=${1:?usage: random_ops_test.sh QOZ_FSP QOZ_EMULATOR RANDOM_OPS}
emulator=${2:?usage: random_ops_test.sh QOZ_FSP QOZ_EMULATOR RANDOM_OPS}
driver=${3:?usage: random_ops_test.sh QOZ_FSP QOZ_EMULATOR RANDOM_OPS}
. "$(dirname "$0")/mount_lib.sh"

first_seed=${RANDOM_OPS_SEED:-1}
seeds=${RANDOM_OPS_SEEDS:-1}
operations=${RANDOM_OPS_OPERATIONS:-600}
fault_rate=${RANDOM_OPS_FAULT_RATE:-0.15}
wanted=${RANDOM_OPS_BACKENDS:-F H J}

start_emulator RNDAK RNDSK --enable-control
qoz_opts="region=r1,endpoint=http://localhost:$qoz_port,access_key_id=RNDAK,secret_access_key=RNDSK"
jov_opts="storage_type=jov,region=r1,endpoint=$jov_url,access_key_id=RNDAK,secret_access_key=RNDSK"

# label|source|drive|options|control endpoint of the service behind it|its object read
backends=(
  "flat bucket|/qoz/flat|F:|$qoz_opts|http://127.0.0.1:$qoz_port|GetObject"
  "hierarchical bucket|/qoz/tree|H:|$qoz_opts|http://127.0.0.1:$qoz_port|GetObject"
  "directory-service space|/qoz/inst#sp|J:|$jov_opts|$jov_url|GetFile"
)

run_one() {  # LABEL SOURCE DRIVE OPTIONS CONTROL READ_OPERATION SEED FAULTS(0|1)
  local label=$1 source=$2 drive=$3 opts=$4 control=$5 read_op=$6 seed=$7 faults=$8
  local tag="${drive%:}-$seed-$faults"
  local name="$label, seed $seed, $([ "$faults" = 1 ] && echo "faults on" || echo "no faults")"
  local dir="$QOZ_FSP_DRIVE_ROOT/${drive%:}"
  curl -fsS -X DELETE "$control/__emulator/faults" >/dev/null || { fail "$name: fault control unreachable"; return; }
  if ! mount_bg "$source" "$drive" "$opts" "mount-$tag"; then
    fail "$name: the start failed"; cat "$work/mount-$tag.out"; return
  fi
  local extra=()
  [ "$faults" = 1 ] && extra=(--fault-control "$control" --fault-rate "$fault_rate" --read-operation "$read_op")
  echo "--- $name: $operations operations (RANDOM_OPS_SEED=$seed reproduces it)"
  if ! timeout 600 "$driver" run --mount "$dir" --model-out "$work/model-$tag" --seed "$seed" \
      --operations "$operations" "${extra[@]}" 2>&1; then
    fail "$name: the mount and the model disagree (seed $seed)"
  fi
  curl -fsS -X DELETE "$control/__emulator/faults" >/dev/null
  if ! timeout 120 "$fsp" unmount --mount "$drive" --timeout-seconds 60 > "$work/unmount-$tag.out" 2>&1; then
    # Commits the faults made fail are counted by the mount and reported by its unmount; that
    # report is expected after a fault run, any other failure is not.
    # The unmount names the mount's exit code; the mount's log says why.
    if [ "$faults" = 1 ] && grep -q '后台进程退出码为 1' "$work/unmount-$tag.out" &&
        grep -qh '写入提交或资源收尾失败' "$work/logs/mount-$tag"/*.log 2>/dev/null; then
      echo "note: $name: the unmount reports the commits the faults made fail"
    else
      fail "$name: unmount exited non-zero"; cat "$work/unmount-$tag.out"
      grep -h ' ERROR ' "$work/logs/mount-$tag"/*.log 2>/dev/null | tail -5
    fi
  fi
  if mountpoint -q "$dir" 2>/dev/null || ! ls "$dir" >/dev/null 2>&1; then
    fail "$name: $dir is still a mount after unmount"
    release_drive "$dir"
    return
  fi
  [ -f "$work/model-$tag/manifest" ] || return
  printf '%s' "$opts" > "$work/opts-$tag" && chmod 600 "$work/opts-$tag"
  timeout 120 "$driver" verify --source "$source" --options-file "$work/opts-$tag" --model "$work/model-$tag" \
    --label "$name" 2>&1 || fail "$name: the service does not hold the model (seed $seed)"
  rm -rf "$work/model-$tag"
}

for b in "${backends[@]}"; do
  IFS='|' read -r label source drive opts control read_op <<< "$b"
  case " $wanted " in *" ${drive%:} "*) ;; *) continue ;; esac
  for ((k = 0; k < seeds; k++)); do
    seed=$((first_seed + k))
    run_one "$label" "$source" "$drive" "$opts" "$control" "$read_op" "$seed" 0
    run_one "$label" "$source" "$drive" "$opts" "$control" "$read_op" "$seed" 1
  done
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s); first seed $first_seed (RANDOM_OPS_SEED=$first_seed repeats the runs)"
  for f in "$work"/logs/*/startup.log; do [ -s "$f" ] && { echo "== $f"; tail -5 "$f"; }; done
  exit 1
fi
echo "all passed (first seed $first_seed)"
