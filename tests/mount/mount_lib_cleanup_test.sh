#!/usr/bin/env bash
# The clean-up of mount_lib.sh kills the workers it recorded only while their numbers still name
# workers of this run. Stand-ins take the places a recorded number can reach by the time the
# clean-up runs: this run's worker (killed), another run's worker and another process of this
# run that took a freed number (both left running), and a number nobody holds.
# Usage: mount_lib_cleanup_test.sh
set -uo pipefail

fsp=/bin/false emulator=/bin/false
. "$(dirname "$0")/mount_lib.sh"

# A stand-in: a process that says it runs, then waits without children until it is killed or
# two minutes passed. Its arguments are its command line's.
mkfifo "$work/never" "$work/ready"
cat > "$work/stand-in" <<'SCRIPT'
exec 9<> "$QOZ_TEST_NEVER"
echo ready
read -r -t 120 -u 9 _
SCRIPT

started=""
start() {  # DRIVE_ROOT ARGUMENT...: sets $started once the stand-in runs its own script
  QOZ_FSP_DRIVE_ROOT=$1 QOZ_TEST_NEVER="$work/never" bash "$work/stand-in" "${@:2}" > "$work/ready" &
  started=$!
  read -r -t 10 _ < "$work/ready" || fail "stand-in $* did not start"
}
start "$QOZ_FSP_DRIVE_ROOT" /qoz/flat F: --background-worker; ours=$started
start /tmp/another-run/drives /qoz/flat F: --background-worker; others=$started
start "$QOZ_FSP_DRIVE_ROOT" --not-a-worker; helper=$started
# A number that no process holds: one of a stand-in that already ended.
start "$QOZ_FSP_DRIVE_ROOT" --background-worker; gone=$started
kill -KILL "$gone"; wait "$gone" 2>/dev/null

workers=("$ours" "$others" "$helper" "$gone")
# The clean-up as the end of a run calls it (in a subshell: it also removes the work folder).
( QOZ_TEST_KEEP_WORK="" cleanup > /dev/null )
workers=()

wait "$ours" 2>/dev/null
[ $? = 137 ] && echo "ok   this run's worker is killed" || fail "this run's worker was not killed"
for case in "others:another run's worker" "helper:another process of this run"; do
  var=${case%%:*}
  if kill -0 "${!var}" 2>/dev/null; then
    echo "ok   left running: ${case#*:}"
  else
    fail "killed: ${case#*:}"
  fi
  kill -KILL "${!var}" 2>/dev/null; wait "${!var}" 2>/dev/null
done

[ "$failures" = 0 ] || exit 1
echo "all clean-up cases passed"
