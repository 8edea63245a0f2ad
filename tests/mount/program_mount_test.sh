#!/usr/bin/env bash
# The qoz-fsp program through real mounts on qoz-emulator: an operation table from the shell on a
# flat bucket, a hierarchical bucket and a directory-service space, the data read back after a
# remount, large writes through sequential write streams, and the program's lifecycle (background
# start, unmount, failed starts, SIGTERM with a file open for writing, a foreground mount run as a
# background job of a terminal).
# Usage: program_mount_test.sh QOZ_FSP QOZ_EMULATOR
# Exit 77 (skipped) with the reason when /dev/fuse cannot be opened.
set -uo pipefail

fsp=${1:?usage: program_mount_test.sh QOZ_FSP QOZ_EMULATOR}
emulator=${2:?usage: program_mount_test.sh QOZ_FSP QOZ_EMULATOR}
. "$(dirname "$0")/mount_lib.sh"
start_emulator MNTAK MNTSK --enable-control
# Buckets are virtual hosts under localhost, which always names this machine.
qoz_opts="region=r1,endpoint=http://localhost:$qoz_port,access_key_id=MNTAK"
jov_opts="storage_type=jov,region=r1,endpoint=$jov_url,access_key_id=MNTAK"

# The operation table: name, then a command run in the mount's folder; it passes when it exits 0.
ops=(
  "create"              'echo hello > a.txt && [ "$(cat a.txt)" = hello ]'
  "stat size and type"  '[ "$(stat -c "%s %F" a.txt)" = "6 regular file" ]'
  "append"              'echo more >> a.txt && [ "$(cat a.txt)" = "$(printf "hello\nmore")" ]'
  "write in place"      'printf XY | dd of=a.txt bs=1 seek=1 conv=notrunc status=none && [ "$(head -c 4 a.txt)" = hXYl ]'
  "truncate shorter"    'truncate -s 3 a.txt && [ "$(cat a.txt)" = hXY ] && [ "$(stat -c %s a.txt)" = 3 ]'
  "truncate longer"     'truncate -s 5 a.txt && cmp -s a.txt <(printf "hXY\0\0")'
  "rename"              'mv a.txt b.txt && [ ! -e a.txt ] && [ "$(head -c 3 b.txt)" = hXY ]'
  "rename over a file"  'echo new > c.txt && mv c.txt b.txt && [ "$(cat b.txt)" = new ] && [ ! -e c.txt ]'
  "listing"             '[ "$(ls)" = b.txt ]'
  "mkdir and nested"    'mkdir d && echo x > d/f && [ "$(ls d)" = f ] && [ -d d ]'
  "rmdir non-empty"     '! rmdir d 2>/dev/null && [ -d d ]'
  "mkdir existing"      '! mkdir d 2>/dev/null'
  "missing file"        '! cat nosuch 2>/dev/null && [ ! -e nosuch ]'
  "unlink and rmdir"    'rm d/f && rmdir d && [ ! -e d ]'
  "unlink an open file" 'echo gone > u.txt && exec 3<u.txt && rm u.txt && [ ! -e u.txt ] && [ "$(cat <&3)" = gone ]'
  "chmod"               'chmod 600 b.txt && [ "$(stat -c %a b.txt)" = 600 ]'
  "chown"               'chown 1000:1000 b.txt && [ "$(stat -c %u:%g b.txt)" = 1000:1000 ]'
  "utime"               'touch -d "2020-01-02 03:04:05" b.txt && [ "$(stat -c %Y b.txt)" = "$(date -d "2020-01-02 03:04:05" +%s)" ]'
  "times out of range"  'python3 -c "import errno, os, sys
before = os.stat(\"b.txt\").st_mtime_ns
for t in (1846471407371, 2000000000000):
    try:
        os.utime(\"b.txt\", (t, t))
        sys.exit(\"%d accepted\" % t)
    except OSError as e:
        if e.errno != errno.EINVAL: sys.exit(\"%d: errno %d\" % (t, e.errno))
sys.exit(0 if os.stat(\"b.txt\").st_mtime_ns == before else \"the time moved\")"'
  "change while open"   'exec 3>o.txt && printf data >&3 && chmod 640 o.txt && touch -d "$stamp" o.txt && exec 3>&- &&
                         [ "$(stat -c "%a %Y" o.txt)" = "640 $(date -d "$stamp" +%s)" ] && [ "$(cat o.txt)" = data ]'
  "special mode bits"   'mkdir sd && chmod 1777 sd && [ "$(stat -c %a sd)" = 1777 ] && chmod 755 sd && [ "$(stat -c %a sd)" = 755 ] &&
                         python3 -c "import os; os.umask(0); os.mkdir(\"sd2\", 0o1777)" && [ "$(stat -c %a sd2)" = 1777 ] &&
                         rmdir sd sd2 && echo s > s.txt && chmod 4755 s.txt && [ "$(stat -c %a s.txt)" = 4755 ] &&
                         chmod 2750 s.txt && [ "$(stat -c %a s.txt)" = 2750 ] && chmod 4755 s.txt'
  "create with mode 0"  'python3 -c "import os; os.umask(0); os.close(os.open(\"z.txt\", os.O_CREAT | os.O_WRONLY, 0))" &&
                         [ "$(stat -c %a z.txt)" = 0 ] && rm z.txt'
  "fstat after unlink"  'python3 -c "import os; fd = os.open(\"n.txt\", os.O_CREAT | os.O_RDWR, 0o644); os.unlink(\"n.txt\")
assert os.fstat(fd).st_nlink == 0, os.fstat(fd).st_nlink"'
  "chown refused"       'python3 -c "import errno, os, sys
try: os.chown(\"b.txt\", 65534, -1)
except OSError as e: sys.exit(0 if e.errno == errno.EINVAL else \"errno %d\" % e.errno)
sys.exit(\"accepted\")"'
  "mtime of the last write"
                        'python3 "$mtime_check" write m.txt > "$work/mtime-$(basename "$PWD")"'
  "editor saves twice"  'printf "one\ntwo\n" > v.txt && edit() { if command -v vim >/dev/null; then
                           vim -es -u NONE -c "$1" -c wq v.txt </dev/null; else python3 "$mtime_check" edit v.txt "$1"; fi; } &&
                         edit "%s/one/1/" && edit "%s/two/2/" && [ "$(cat v.txt)" = "$(printf "1\n2")" ] && rm v.txt'
  "statfs"              'df . >/dev/null && [ "$(stat -f -c %S .)" = 4096 ]'
  "copy 20 MiB"         'cp "$big" big && cmp "$big" big'
  "overwrite"           'echo short > big && [ "$(cat big)" = short ] && rm big'
  "keep"                'mkdir keep && cp "$big" keep/data && echo note > keep/note'
  "time before 1970"    'echo old > keep/old && touch -d "$old_stamp" keep/old &&
                         [ "$(stat -c %Y keep/old)" = "$(date -d "$old_stamp" +%s)" ]'
  "symlink relative"    'ln -s keep/note rel && [ -L rel ] && [ "$(readlink rel)" = keep/note ]'
  "symlink absolute"    'ln -s "$big" abs && [ -L abs ] && [ "$(readlink abs)" = "$big" ]'
  "ls -l shows a link"  'ls -l rel | grep -q "^l.* rel -> keep/note$"'
  "read through a link" '[ "$(cat rel)" = note ] && cmp -s abs "$big"'
  "link to a folder"    'ln -s keep kl && [ -L kl ] && [ "$(cat kl/note)" = note ]'
  "symlink existing"    '! ln -s x rel 2>/dev/null && [ "$(readlink rel)" = keep/note ]'
  "unlink a link"       'ln -s keep/note gone && rm gone && [ ! -L gone ] && [ "$(cat keep/note)" = note ]'
  "rename a link"       'ln -s keep/note mv1 && mv mv1 mv2 && [ ! -L mv1 ] && [ "$(readlink mv2)" = keep/note ] && rm mv2'
)

big="$work/big"
head -c $((20 * 1024 * 1024)) /dev/urandom > "$big"
stamp="2021-03-04 05:06:07"
old_stamp="1960-01-02 03:04:05 UTC"
mtime_check="$(cd "$(dirname "$0")" && pwd)/mtime_check.py"
export big stamp old_stamp work mtime_check

backends=(
  "flat bucket|/qoz/flat|F:|$qoz_opts,secret_access_key=MNTSK"
  "hierarchical bucket|/qoz/tree|H:|$qoz_opts,secret_access_key=MNTSK"
  "directory-service space|/qoz/inst#sp|J:|$jov_opts,secret_access_key=MNTSK"
)

for b in "${backends[@]}"; do
  IFS='|' read -r label source drive opts <<< "$b"
  tag=${drive%:}
  echo "--- $label ($source on $drive)"
  if ! mount_bg "$source" "$drive" "$opts" "mount-$tag"; then
    fail "$label: the start failed"; cat "$work/mount-$tag.out"; continue
  fi
  dir=$(drive_dir "$drive")
  drive_base=$(basename "$dir")
  mountpoint -q "$dir" || { fail "$label: $dir is not a mount after the start"; continue; }
  for ((i = 0; i < ${#ops[@]}; i += 2)); do
    name=${ops[i]} cmd=${ops[i + 1]}
    if (cd "$dir" && timeout 60 bash -c "$cmd") > "$work/op.out" 2>&1; then
      echo "ok   $label: $name"
    else
      fail "$label: $name"; sed 's/^/     /' "$work/op.out"
    fi
  done
  unmount_drive "$drive" > "$work/unmount-$tag.out" 2>&1 || { fail "$label: unmount exited non-zero"; cat "$work/unmount-$tag.out"; }
  mountpoint -q "$dir" && fail "$label: $dir is still a mount after unmount"

  # Remount: names and bytes written in the first mount are what the service now holds.
  if mount_bg "$source" "$drive" "$opts" "remount-$tag"; then
    names='abs\nb.txt\nkeep\nkl\nm.txt\no.txt\nrel\ns.txt'
    if (cd "$dir" && [ "$(ls)" = "$(printf "$names")" ] && [ "$(cat b.txt)" = new ] &&
        cmp -s "$big" keep/data && [ "$(cat keep/note)" = note ]); then
      echo "ok   $label: remount reads back names and bytes"
    else
      fail "$label: remount does not read back what was written"; ls -la "$dir"
    fi
    if (cd "$dir" && [ -L rel ] && [ "$(readlink rel)" = keep/note ] && [ "$(cat rel)" = note ] &&
        [ "$(readlink abs)" = "$big" ] && [ "$(readlink kl)" = keep ] && [ "$(cat kl/note)" = note ]); then
      echo "ok   $label: remount keeps the links and their targets"
    else
      fail "$label: remount lost a link or its target"; ls -la "$dir"
    fi
    want="600 1000:1000 $(date -d "2020-01-02 03:04:05" +%s)"
    got=$(stat -c '%a %u:%g %Y' "$dir/b.txt" 2>&1)
    if [ "$got" = "$want" ]; then
      echo "ok   $label: remount keeps mode, owner and modification time"
    else
      fail "$label: remount gives mode, owner and time '$got', not '$want'"
    fi
    want=$(date -d "$old_stamp" +%s)
    got=$(stat -c %Y "$dir/keep/old" 2>&1)
    if [ "$got" = "$want" ]; then
      echo "ok   $label: remount keeps a time before 1970"
    else
      fail "$label: remount gives the time '$got' set before 1970, not '$want'"
    fi
    got=$(stat -c %a "$dir/s.txt" 2>&1)
    if [ "$got" = 4755 ]; then
      echo "ok   $label: remount keeps the set-user-id bit"
    else
      fail "$label: remount gives mode '$got' for the set-user-id file, not 4755"
    fi
    # Changed while the file was open for writing: saved with the data at its close.
    want="640 $(date -d "$stamp" +%s) data"
    got="$(stat -c '%a %Y' "$dir/o.txt" 2>&1) $(cat "$dir/o.txt" 2>&1)"
    if [ "$got" = "$want" ]; then
      echo "ok   $label: remount keeps what changed while the file was open"
    else
      fail "$label: remount gives '$got' for the file changed while open, not '$want'"
    fi
    # The time a stat showed after the last write, also after a remount.
    want=$(cat "$work/mtime-$drive_base" 2>&1)
    got=$(python3 "$mtime_check" stat "$dir/m.txt" 2>&1)
    if [ -n "$want" ] && [ "$got" = "$want" ]; then
      echo "ok   $label: remount keeps the modification time of the last write"
    else
      fail "$label: remount gives modification time '$got', not '$want'"
    fi
    unmount_drive "$drive" > /dev/null 2>&1 || fail "$label: second unmount exited non-zero"
  else
    fail "$label: remount failed"; cat "$work/remount-$tag.out"
  fi
done

echo "--- sequential write streams"
# Files opened write-only go through sequential write streams, which keep the request buffers of
# large writes as they are until their parts are uploaded: what comes back, in the same mount and
# after a remount, must be the bytes written, in requests of a part's fraction and of odd sizes.
seq_opts="$qoz_opts,secret_access_key=MNTSK,compatible_mode=false"
dirW=$(drive_dir W:)
if mount_bg /qoz/flat W: "$seq_opts" mount-seq; then
  if (cd "$dirW" && dd if="$big" of=seq-1m bs=1M conv=fsync status=none &&
      dd if="$big" of=seq-odd bs=100000 status=none && cmp "$big" seq-1m && cmp "$big" seq-odd); then
    echo "ok   sequential: large writes read back"
  else
    fail "sequential: large writes do not read back"
  fi
  unmount_drive W: > /dev/null 2>&1 || fail "sequential: unmount exited non-zero"
  if mount_bg /qoz/flat W: "$seq_opts" remount-seq; then
    if (cd "$dirW" && cmp "$big" seq-1m && cmp "$big" seq-odd); then
      echo "ok   sequential: remount reads back what was written"
    else
      fail "sequential: remount does not read back what was written"
    fi
    rm -f "$dirW/seq-1m" "$dirW/seq-odd"
    unmount_drive W: > /dev/null 2>&1 || fail "sequential: second unmount exited non-zero"
  else
    fail "sequential: remount failed"; cat "$work/remount-seq.out"
  fi
else
  fail "sequential: the start failed"; cat "$work/mount-seq.out"
fi

echo "--- lifecycle"
flat="/qoz/flat"
good="$qoz_opts,secret_access_key=MNTSK"
dirL=$(drive_dir L:)

# Wrong keys and a missing bucket: nothing is asked of the service before the mount, so the start
# succeeds, and the first listing answers the service's refusal as its error number (the mount's
# root answers it too, so whether the folder is a mount is read from the mount table, not a stat).
in_mount_table() { awk -v d="$1" '$5 == d { found = 1 } END { exit !found }' /proc/self/mountinfo; }
listing_errno() {
  python3 -c 'import errno, os, sys
try:
    os.listdir(sys.argv[1])
    print("listed")
except OSError as e:
    print(errno.errorcode.get(e.errno, e.errno))' "$1"
}
refusals=(
  "wrong keys|$flat|$qoz_opts,secret_access_key=wrong|badkeys|EACCES"
  "missing bucket|/qoz/nosuch|$good|nosuch|ENOENT"
)
for r in "${refusals[@]}"; do
  IFS='|' read -r label source opts log want <<< "$r"
  if mount_bg "$source" L: "$opts" "$log" && in_mount_table "$dirL"; then
    got=$(listing_errno "$dirL")
    [ "$got" = "$want" ] && echo "ok   $label: mounted, the listing fails with $want" ||
      fail "$label: the listing gives '$got', not $want"
    unmount_drive L: > /dev/null 2>&1 || fail "$label: unmount exited non-zero"
  else
    fail "$label: the start failed"; cat "$work/$log.out"
  fi
  in_mount_table "$dirL" && fail "$label: $dirL is still a mount after unmount"
done

# A bad option: refused before anything starts, with the option's message.
if timeout 60 "$fsp" "$flat" L: -o "$good,storage_type=s3" > "$work/badopt.out" 2>&1; then
  fail "a start with a bad option exited 0"
else
  grep -q "挂载选项的值无效" "$work/badopt.out" && echo "ok   bad option: exit 1 with the message" ||
    { fail "bad option: no message"; cat "$work/badopt.out"; }
fi
mountpoint -q "$dirL" && fail "a bad option left $dirL mounted"

# A busy drive: the second start is refused and the first mount keeps serving.
if mount_bg "$flat" L: "$good" first && mountpoint -q "$dirL"; then
  echo "ok   background start exits 0 once mounted"
  if mount_bg "$flat" L: "$good" second; then
    fail "a second start on a busy drive exited 0"
  else
    echo "ok   busy drive: the second start exits 1"
  fi
  mountpoint -q "$dirL" && [ -f "$dirL/b.txt" ] || fail "the first mount stopped serving after the refused start"

  # SIGTERM while a file is open for writing: the process unmounts cleanly and the bytes reach
  # the service.
  pid=$(grep -o '进程 [0-9]*' "$work/first.out" | grep -o '[0-9]*' | head -1)
  exec 8> "$dirL/term.txt"
  printf 'written before SIGTERM' >&8
  # The descriptor stays open until the process has ended: its close cannot be what commits.
  kill -TERM "$pid"
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  exec 8>&-
  if kill -0 "$pid" 2>/dev/null; then
    fail "the worker did not end within 30 s of SIGTERM"
  else
    mountpoint -q "$dirL" && fail "$dirL is still a mount after SIGTERM"
    if mount_bg "$flat" L: "$good" afterterm; then
      [ "$(cat "$dirL/term.txt" 2>/dev/null)" = 'written before SIGTERM' ] &&
        echo "ok   SIGTERM with a file open for writing: the data reached the service" ||
        fail "SIGTERM lost the open file's data"
      unmount_drive L: > "$work/unmount-L.out" 2>&1 && ! mountpoint -q "$dirL" &&
        echo "ok   unmount exits 0 and the folder is no longer a mount" ||
        { fail "unmount after SIGTERM remount"; cat "$work/unmount-L.out"; }
    else
      fail "remount after SIGTERM failed"; cat "$work/afterterm.out"
    fi
  fi
else
  fail "background start on L: failed"; cat "$work/first.out"
fi

# The launcher killed before it confirms the start: the worker it spawned stops on its own and
# leaves nothing mounted. The launcher prints its ready line before it confirms; its output goes
# into a pipe whose buffer the test has filled, so the launcher blocks on that line until it is
# killed, and the worker is mounted and waiting for a confirmation that never comes, however fast
# or slow the machine.
dirK=$(drive_dir K:)
orphan_fifo="$work/orphan.fifo"
mkfifo "$orphan_fifo"
exec 7<> "$orphan_fifo"
head -c 65536 /dev/zero >&7
"$fsp" "$flat" K: -o "$good,log_dir=$work/logs/orphan" > "$orphan_fifo" 2> "$work/orphan.err" &
launcher=$!
worker=""
for _ in $(seq 1500); do
  [ -z "$worker" ] && worker=$(pgrep -P "$launcher" 2>/dev/null | head -1)
  [ -n "$worker" ] && mountpoint -q "$dirK" 2>/dev/null && break
  kill -0 "$launcher" 2>/dev/null || break
  sleep 0.02
done
if [ -z "$worker" ] || ! mountpoint -q "$dirK" 2>/dev/null; then
  fail "launcher killed before confirmation: no mounted worker was seen"; cat "$work/orphan.err"
  [ -n "$worker" ] && workers+=("$worker")
  kill -KILL "$launcher" 2>/dev/null
  wait "$launcher" 2>/dev/null
else
  workers+=("$worker")
  kill -KILL "$launcher"
  wait "$launcher" 2>/dev/null
  for _ in $(seq 600); do kill -0 "$worker" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$worker" 2>/dev/null; then
    fail "launcher killed before confirmation: the worker still runs after 60 s"
  elif mountpoint -q "$dirK" 2>/dev/null || stat "$dirK" 2>&1 | grep -q 'not connected'; then
    fail "launcher killed before confirmation: $dirK is left mounted"
    fusermount3 -uz "$dirK" 2>/dev/null
  elif ! grep -rqs '后台启动未获' "$work/logs/orphan"; then
    fail "launcher killed before confirmation: the worker's log does not say it stopped for want of it"
  else
    echo "ok   launcher killed before confirmation: the worker stopped and nothing stays mounted"
  fi
fi
exec 7>&-

# A mount removed from outside (fusermount3 -u): the worker commits what it holds and ends, and
# the drive can be mounted again.
dirN=$(drive_dir N:)
if mount_bg "$flat" N: "$good" outside && mountpoint -q "$dirN"; then
  pid=$(grep -o '进程 [0-9]*' "$work/outside.out" | grep -o '[0-9]*' | head -1)
  echo "written before the unmount" > "$dirN/outside.txt"
  fusermount3 -u "$dirN" 2>/dev/null || umount "$dirN" 2>/dev/null
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    fail "unmounted from outside: the worker still runs after 30 s"
  elif mount_bg "$flat" N: "$good" outside-again &&
       [ "$(cat "$dirN/outside.txt" 2>/dev/null)" = 'written before the unmount' ]; then
    echo "ok   unmounted from outside: the worker ended and the drive mounts again with the data"
    unmount_drive N: > /dev/null 2>&1
  else
    fail "unmounted from outside: the drive did not mount again with the data"
  fi
else
  fail "background start on N: failed"; cat "$work/outside.out"
fi

# A foreground mount run as a background job of an interactive shell (`qoz-fsp … --foreground &`):
# a line typed for the shell leaves it serving, not stopped by the terminal; `unmount` ends it,
# and so does Enter once it is brought to the foreground (fg). The same when it was started in the
# foreground and put in the background once it was ready (Ctrl-Z, bg): it is then waiting for
# input when the line comes. Under `stty tostop` its messages still reach the terminal instead of
# stopping it.
dirT=$(drive_dir T:)
pty_job="$(cd "$(dirname "$0")" && pwd)/pty_job.py"
tty_check="echo served > '$dirT/tty.txt' && [ \"\$(cat '$dirT/tty.txt')\" = served ]"
tty_unmount="timeout 60 '$fsp' unmount --mount T: --timeout-seconds 30"
tty_rows=(
  "unmount||$tty_unmount"
  "fg and Enter||fg"
  "unmount, put in the background when ready|--foreground-first|$tty_unmount"
  "unmount, under stty tostop|--tostop|$tty_unmount"
)
for r in "${tty_rows[@]}"; do
  IFS='|' read -r label flags end <<< "$r"
  if timeout 600 python3 "$pty_job" $flags "已挂载 T:" "echo hi" "$tty_check" "$end" \
       "$fsp" "$flat" T: --foreground -o "$good,log_dir=$work/logs/tty" > "$work/tty.out" 2>&1; then
    echo "ok   background job of a terminal, ended by $label: it served after a line was typed and exited 0"
  else
    fail "background job of a terminal, ended by $label"; sed 's/^/     /' "$work/tty.out"
  fi
  # A job that was stopped and killed leaves its mount behind.
  in_mount_table "$dirT" && { fail "$label: $dirT is still a mount"; fusermount3 -uz "$dirT" 2>/dev/null; }
done

# Unmounting a drive that is not mounted is an error, not a silent success.
if unmount_drive M: > "$work/unmount-M.out" 2>&1; then fail "unmount of a drive never mounted exited 0"
else echo "ok   unmount of a drive never mounted exits non-zero"; fi

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s); logs were in $work/logs"
  for f in "$work"/logs/*/startup.log; do [ -s "$f" ] && { echo "== $f"; tail -5 "$f"; }; done
  exit 1
fi
echo "all passed"
