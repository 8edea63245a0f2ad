#!/usr/bin/env bash
# Builds the tree with ThreadSanitizer and with AddressSanitizer + UndefinedBehaviorSanitizer, each
# in its own build folder, runs every suite in each, and prints the sanitizer reports whose stacks
# point into our code. Heavy (several times the normal build and test time): run it before landing
# concurrency work; CI does not.
#
#   scripts/sanitize.sh [tsan|asan]...      both when none is named
#
# Each test program's time limit is five times the normal one. QOZ_JOBS sets the build and ctest
# parallelism (default: half the cores); extra ctest arguments go in QOZ_CTEST_ARGS (e.g. "-R
# ListPager"). Reports land in <build>/sanitizer-logs/; the exit status is non-zero when a test
# failed or a report points into our code.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${QOZ_JOBS:-$(( ($(nproc) + 1) / 2 ))}"
supp="$root/scripts/sanitize"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"

modes=("$@")
[ ${#modes[@]} -gt 0 ] || modes=(tsan asan)

# Prints every report of the logs in $1 with a frame in one of our folders; returns 1 if any.
our_reports() {
  local found=0 f
  shopt -s nullglob
  for f in "$1"/*; do
    awk -v file="$f" '
      /^WARNING: ThreadSanitizer:|^==[0-9]+==ERROR: |: runtime error: / { inside = 1; text = ""; ours = 0 }
      inside {
        text = text $0 "\n"
        if ($0 ~ /(^|[ \/(])(base|http|sdk|nativeclient|core|platform|app|emulator|tests)\/[^ :]+\.(cpp|hpp|h):[0-9]+/ && $0 !~ / \/usr\//) ours = 1
      }
      inside && /^SUMMARY: / {
        if (ours) { printf "---- %s\n%s", file, text; hits++ }
        inside = 0
      }
      END { exit hits > 0 }' "$f" || found=1
  done
  return $found
}

status=0
for mode in "${modes[@]}"; do
  case "$mode" in
    tsan) flags="-fsanitize=thread -Wno-tsan" ;;
    asan) flags="-fsanitize=address,undefined -fno-omit-frame-pointer" ;;
    *) echo "unknown mode $mode (tsan or asan)" >&2; exit 2 ;;
  esac
  build="$root/build-$mode"
  logs="$build/sanitizer-logs"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOZ_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DQOZ_TEST_TIMEOUT_SCALE=5 \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
  cmake --build "$build" -j "$jobs"
  rm -rf "$logs" && mkdir -p "$logs"
  # Each process writes its reports to its own file in $logs (the test output stays readable).
  export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 suppressions=$supp/tsan.supp log_path=$logs/report"
  export ASAN_OPTIONS="detect_leaks=1 log_path=$logs/report"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp"
  export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 log_path=$logs/report"
  echo "== $mode: ctest in $build"
  # shellcheck disable=SC2086
  (cd "$build" && ctest -j "$jobs" --timeout 900 --output-on-failure ${QOZ_CTEST_ARGS:-}) || status=1
  unset TSAN_OPTIONS ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
  echo "== $mode: reports that point into our code"
  if our_reports "$logs"; then echo "(none)"; else status=1; fi
done
exit $status
