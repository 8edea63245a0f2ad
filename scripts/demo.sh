#!/usr/bin/env bash
# One command to try qoz-fsp: builds what is missing, starts qoz-emulator with a bucket "demo",
# and mounts it in the foreground on drive Q: (a folder under the drive root, named below).
# Work with the files in that folder from another terminal; Ctrl-C, Enter or the end of this
# script's input unmounts cleanly (so is `build/app/qoz-fsp unmount --mount Q:` from another
# terminal) and stops the emulator. Keep it in a terminal of its own: started with `&` or with its
# input at an end, it unmounts at once.
#
#   scripts/demo.sh            # bucket "demo" on a flat (fns) bucket
#   DEMO_HNS=1 scripts/demo.sh # a hierarchical bucket instead
#   DEMO_DRIVE=R: DEMO_PORT=9100 DEMO_DATA=/tmp/demo-data scripts/demo.sh
#
# The terminal shows the mount's own messages; the request lines of every call to the service
# (a lookup of a new name answers 404 and is logged as a warning) go to the log files only.
# QOZ_LOG=info shows them on the terminal too.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QOZ_BUILD_DIR:-$root/build}"
drive="${DEMO_DRIVE:-Q:}"
port="${DEMO_PORT:-0}"

if [ ! -x "$build/app/qoz-fsp" ] || [ ! -x "$build/emulator/qoz-emulator" ]; then
  echo "demo: building qoz-fsp and qoz-emulator in $build (first time only)"
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
  cmake --build "$build" --target qoz-fsp qoz-emulator
fi

work=$(mktemp -d)
emu_pid=""
cleanup() {
  [ -n "$emu_pid" ] && kill "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Demo credentials for the local emulator only.
ak=demo-access-key
sk=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
bucket_flag=--bucket
[ -n "${DEMO_HNS:-}" ] && bucket_flag=--hns-bucket
data_flags=()
[ -n "${DEMO_DATA:-}" ] && data_flags=(--data-dir "$DEMO_DATA")
# Buckets are virtual hosts under "localhost" (demo.localhost), which always means this machine.
: > "$work/emulator.log"  # read below before the emulator may have opened it (set -e)
"$build/emulator/qoz-emulator" --listen "127.0.0.1:$port" --endpoint-host localhost \
  --access-key "$ak" --secret-key "$sk" --region demo "$bucket_flag" demo "${data_flags[@]}" > "$work/emulator.log" 2>&1 &
emu_pid=$!
url=""
for _ in $(seq 100); do
  url=$(sed -n 's|^qoz-emulator listening on http://127.0.0.1:\([0-9]*\).*|http://localhost:\1|p' "$work/emulator.log")
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { cat "$work/emulator.log"; echo "demo: the emulator did not start"; exit 1; }
echo "demo: qoz-emulator serves bucket \"demo\" at $url"

# The keys go in a private configuration file for this run, never on a command line.
umask 077
cat > "$work/demo.toml" <<EOF
region = "demo"
endpoint = "$url"
access_key_id = "$ak"
secret_access_key = "$sk"
EOF
# The folder a drive is, as the program maps it (README: "The qoz-fsp program").
if [[ "${QOZ_FSP_DRIVE_ROOT:-}" == /* ]]; then
  drive_root=$QOZ_FSP_DRIVE_ROOT
elif [ "$(id -u)" -eq 0 ]; then
  drive_root=/run/qoz-fsp/drives
elif [[ "${XDG_RUNTIME_DIR:-}" == /* ]]; then
  drive_root=$XDG_RUNTIME_DIR/qoz-fsp/drives
elif [[ "${HOME:-}" == /* ]]; then
  drive_root=$HOME/qoz-fsp/drives
else
  drive_root=/run/qoz-fsp/drives
fi
drive_root=${drive_root%/}
letter=${drive:0:1}
echo "demo: mounting on drive $drive, the folder $drive_root/${letter^^}; use it from another terminal."
echo "demo: Enter or Ctrl-C unmounts (pending writes are committed) and stops the emulator."
[ -t 0 ] || echo "demo: input is not a terminal: the end of input unmounts as Enter does."
export QOZ_LOG="${QOZ_LOG:-info,common=error,audit=warn}"
"$build/app/qoz-fsp" /qoz/demo "$drive" -f -c "$work/demo.toml"
