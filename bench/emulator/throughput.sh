#!/usr/bin/env bash
# Loopback throughput of qoz-emulator: PUT and GET of one large object with the curl tool, with the
# objects in a data folder and in memory. Prints GB/s (10^9 bytes per second).
#
#   bench/emulator/throughput.sh [path/to/qoz-emulator] [size-in-MiB]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
binary="${1:-}"
if [ -z "$binary" ]; then
  for candidate in "$here"/../../build*/emulator/qoz-emulator; do
    if [ -x "$candidate" ]; then binary="$candidate"; break; fi
  done
fi
if [ -z "$binary" ] || [ ! -x "$binary" ]; then
  echo "throughput.sh: qoz-emulator not found; pass its path as the first argument" >&2
  exit 1
fi
size_mib="${2:-1024}"
work="$(mktemp -d "${TMPDIR:-/tmp}/qoz-emulator-bench.XXXXXX")"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

payload="$work/payload.bin"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$payload"
bytes=$(stat -c %s "$payload")

run() {  # $1: label, then emulator arguments
  local label="$1"; shift
  "$binary" --listen 127.0.0.1:0 --bucket bench "$@" > "$work/out.txt" 2>&1 &
  pid=$!
  local port=""
  for _ in $(seq 100); do
    port=$(grep -o '127\.0\.0\.1:[0-9]*' "$work/out.txt" | head -1 | cut -d: -f2 || true)
    [ -n "$port" ] && break
    sleep 0.05
  done
  if [ -z "$port" ]; then cat "$work/out.txt" >&2; exit 1; fi
  local url="http://127.0.0.1:$port/bench/big.bin"
  local cold put get
  # The first upload after start pays for memory the machine has never handed out (on virtual
  # machines far slower than the server itself); it is reported apart. Deleting it returns that
  # memory, and the measured upload runs on memory in use before, as a long-running server does.
  cold=$(curl -sS -o /dev/null -H 'Expect:' -T "$payload" -w '%{time_total}' "$url.cold")
  curl -sS -o /dev/null -X DELETE "$url.cold"
  put=$(curl -sS -o /dev/null -H 'Expect:' -T "$payload" -w '%{time_total}' "$url")
  get=$(curl -sS -o /dev/null -w '%{time_total}' "$url")
  # A second GET comes from a warm page cache in both modes.
  local get2
  get2=$(curl -sS -o /dev/null -w '%{time_total}' "$url")
  awk -v b="$bytes" -v c="$cold" -v p="$put" -v g="$get" -v g2="$get2" -v l="$label" 'BEGIN {
    printf "%-12s PUT %5.2f GB/s   GET %5.2f GB/s   GET again %5.2f GB/s   (first PUT after start %5.2f GB/s; %d MiB)\n",
      l, b / p / 1e9, b / g / 1e9, b / g2 / 1e9, b / c / 1e9, b / 1048576 }'
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
}

run "data folder" --data-dir "$work/data"
run "memory"
