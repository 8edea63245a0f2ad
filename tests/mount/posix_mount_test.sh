#!/usr/bin/env bash
# What programs of this machine expect of a file system, on real mounts of the qoz-fsp program
# over qoz-emulator: file locks held between programs (SQLite's transactions, read back after a
# remount; flock and fcntl locks that exclude each other), an open with O_CREAT but without
# O_EXCL of a name another client created meanwhile (it opens that file; with O_EXCL it fails
# with EEXIST), and a write by another user that clears the set-user-id bit.
# Usage: posix_mount_test.sh QOZ_FSP QOZ_EMULATOR
# Exit 77 (skipped) with the reason when /dev/fuse cannot be opened.
set -uo pipefail

fsp=${1:?usage: posix_mount_test.sh QOZ_FSP QOZ_EMULATOR}
emulator=${2:?usage: posix_mount_test.sh QOZ_FSP QOZ_EMULATOR}
. "$(dirname "$0")/mount_lib.sh"
start_emulator PSXAK PSXSK
qoz_opts="region=r1,endpoint=http://localhost:$qoz_port,access_key_id=PSXAK,secret_access_key=PSXSK"
jov_opts="storage_type=jov,region=r1,endpoint=$jov_url,access_key_id=PSXAK,secret_access_key=PSXSK"

check() {  # name command...
  local name=$1
  shift
  if "$@" > "$work/check.out" 2>&1; then
    echo "ok   $name"
  else
    fail "$name"
    sed 's/^/     /' "$work/check.out"
  fi
}

# SQLite: 20 transactions of one row each, with rollback journals (the default) and each
# transaction committed alone; `read` counts the rows.
sqlite_run() {  # mode path
  python3 - "$1" "$2" <<'EOF'
import sqlite3, sys
mode, path = sys.argv[1], sys.argv[2]
db = sqlite3.connect(path, isolation_level=None, timeout=10)
if mode == "write":
    db.execute("CREATE TABLE t (n INTEGER PRIMARY KEY, v TEXT)")
    for i in range(20):
        db.execute("BEGIN IMMEDIATE")
        db.execute("INSERT INTO t VALUES (?, ?)", (i, f"row {i}"))
        db.execute("COMMIT")
rows = db.execute("SELECT count(*), sum(n) FROM t").fetchone()
assert rows == (20, 190), rows
assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
db.close()
EOF
}

# A lock taken by one program excludes another program of this machine and is free after
# the holder ends: flock, then fcntl's byte-range lock.
locks_exclude() {  # path
  python3 - "$1" <<'EOF'
import fcntl, os, subprocess, sys
path = sys.argv[1]
other = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
try:
    if sys.argv[2] == "flock":
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    else:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 10, 0)
except BlockingIOError:
    print("held")
else:
    print("free")
"""
fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
for kind in ("flock", "fcntl"):
    if kind == "flock":
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    else:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 10, 0)
    seen = subprocess.run([sys.executable, "-c", other, path, kind], capture_output=True, text=True).stdout.strip()
    assert seen == "held", f"{kind}: another program saw the lock as {seen!r}"
    if kind == "flock":
        fcntl.flock(fd, fcntl.LOCK_UN)
    else:
        fcntl.lockf(fd, fcntl.LOCK_UN, 10, 0)
    seen = subprocess.run([sys.executable, "-c", other, path, kind], capture_output=True, text=True).stdout.strip()
    assert seen == "free", f"{kind}: after the unlock another program saw {seen!r}"
os.close(fd)
EOF
}

# Two mounts of one bucket or space: the second mount has seen the name absent (and the kernel
# keeps that answer, as when two programs race to create one name), the first then creates it.
# An open of the name through the second mount with O_CREAT (without O_EXCL) opens the stored
# file, truncating it with O_TRUNC; with O_EXCL it fails with EEXIST. The second mount reserves
# each new name on the service at its create (fresh_create_mode=strict), where the name is found
# taken; a deferred create meets the stored file only at its first commit.
create_meets_peer_file() {  # first second
  python3 - "$1" "$2" <<'EOF'
import errno, os, sys
first, second = sys.argv[1], sys.argv[2]
for name, flags, want in [
    ("trunc", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, b"second"),
    ("keep", os.O_RDWR | os.O_CREAT, b"secondirst"),
    ("excl", os.O_WRONLY | os.O_CREAT | os.O_EXCL, None),
]:
    assert not os.path.exists(os.path.join(second, name)), name
    with open(os.path.join(first, name), "wb") as f:
        f.write(b"from first")
    try:
        fd = os.open(os.path.join(second, name), flags, 0o644)
    except OSError as e:
        assert want is None and e.errno == errno.EEXIST, (name, e)
        continue
    assert want is not None, f"{name}: O_EXCL opened a taken name"
    os.write(fd, b"second")
    os.close(fd)
    with open(os.path.join(second, name), "rb") as f:
        got = f.read()
    assert got == want, (name, got)
EOF
}

# A file made set-user-id (or set-group-id with group execution) by root and written by another
# user loses the bit; set-group-id without group execution stays (as on the kernel's own file
# systems). Written write-only and read-write.
write_clears_setuid() {  # folder
  local dir=$1 rc=0 c name flags mode want got
  local cases=(
    "wo-suid  O_WRONLY 4777 777"
    "rw-suid  O_RDWR   4777 777"
    "wo-both  O_WRONLY 6777 777"
    "wo-sgid  O_WRONLY 2767 2767"
  )
  for c in "${cases[@]}"; do
    read -r name flags mode want <<< "$c"
    printf 'root\n' > "$dir/$name" && chmod "$mode" "$dir/$name" || { echo "$name: set-up failed"; rc=1; continue; }
    setpriv --reuid 1001 --regid 1001 --clear-groups "$python" -c '
import os, sys
fd = os.open(sys.argv[1], getattr(os, sys.argv[2]))
os.write(fd, b"user")
os.close(fd)' "$dir/$name" "$flags" || { echo "$name: the write by uid 1001 failed"; rc=1; continue; }
    got=$(stat -c %a "$dir/$name")
    [ "$got" = "$want" ] || { echo "$name: mode $got after the write, not $want"; rc=1; }
  done
  return $rc
}

# The mount folders are reached by another user in the set-user-id check, who runs the
# system's python (a per-user installation may be out of its reach).
chmod 711 "$work"
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)

backends=(
  "flat bucket|/qoz/flat|F:|G:|$qoz_opts"
  "hierarchical bucket|/qoz/tree|H:||$qoz_opts"
  "directory-service space|/qoz/inst#sp|J:|K:|$jov_opts"
)
for b in "${backends[@]}"; do
  IFS='|' read -r label source drive peer opts <<< "$b"
  tag=${drive%:}
  echo "--- $label ($source on $drive${peer:+ and $peer})"
  mount_bg "$source" "$drive" "$opts" "mount-$tag" || { fail "$label: the start failed"; cat "$work/mount-$tag.out"; continue; }
  dir=$(drive_dir "$drive")
  chmod 711 "$(dirname "$dir")"
  check "$label: SQLite, 20 transactions" sqlite_run write "$dir/db.sqlite"
  check "$label: flock and fcntl locks exclude another program" locks_exclude "$dir/lockfile"
  if [ -n "$peer" ]; then
    if mount_bg "$source" "$peer" "$opts,negative_ttl=60,fresh_create_mode=strict" "mount-${peer%:}"; then
      check "$label: an open with O_CREAT of a name another mount created" \
        create_meets_peer_file "$dir" "$(drive_dir "$peer")"
      unmount_drive "$peer" > "$work/unmount-${peer%:}.out" 2>&1 || fail "$label: unmount of $peer exited non-zero"
    else
      fail "$label: the start of $peer failed"; cat "$work/mount-${peer%:}.out"
    fi
  fi
  [ "$tag" = F ] && check "$label: a write by another user clears set-user-id" write_clears_setuid "$dir"
  unmount_drive "$drive" > "$work/unmount-$tag.out" 2>&1 || fail "$label: unmount exited non-zero"
  if mount_bg "$source" "$drive" "$opts" "remount-$tag"; then
    check "$label: SQLite reads its rows back after a remount" sqlite_run read "$dir/db.sqlite"
    unmount_drive "$drive" > "$work/unmount2-$tag.out" 2>&1 || fail "$label: unmount after the remount exited non-zero"
  else
    fail "$label: the remount failed"; cat "$work/remount-$tag.out"
  fi
done

[ "$failures" = 0 ] || exit 1
echo "all passed"
