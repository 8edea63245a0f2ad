#!/usr/bin/env bash
# Builds everything from this checkout and runs every test suite.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"

build="${QOZ_BUILD_DIR:-$root/build}"
# Half the cores, at least two (QOZ_JOBS overrides). On the 8-core VMs we build on, the jobs past
# half the cores buy little time and cost much CPU: a cold build takes 34 CPU-minutes in 8.6 min at
# -j 4 and 47 CPU-minutes in 6.1 min at -j 8 (the kernel's page faults and the shared caches get
# slower as jobs are added), and a test process's start and exit costs 0.07 s of CPU with four
# running and 0.14 s with eight.
cores="$(nproc)"
jobs="${QOZ_JOBS:-$(( cores / 2 > 2 ? cores / 2 : 2 ))}"
# ccache: hits across clones in other folders, and precompiled headers allowed.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
