#!/usr/bin/env python3
"""Modification-time checks on a mounted folder, for the mount tests.

  write FILE        write, fsync, fchmod and close FILE; its st_mtime must stay what a stat showed
                    after the write, through each step and a moment after the close (the kernel
                    delivers the release after close(2) returned); prints that time (ns)
  stat FILE         prints FILE's st_mtime (ns)
  edit FILE S/A/B/  an editor's save without an editor: reads FILE, notes its time, replaces A by
                    B, writes a swap file beside it (written, fsynced, fchmod-ed, closed, removed),
                    then refuses the write, as editors do, when the time moved since the read
"""
import os
import sys
import time


def mtime(path):
    return os.stat(path).st_mtime_ns


def write(path):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, b"hello\n")
    want = os.fstat(fd).st_mtime_ns
    seen = {}
    os.fsync(fd)
    seen["fsync"] = os.fstat(fd).st_mtime_ns
    os.fchmod(fd, 0o600)
    seen["fchmod"] = os.fstat(fd).st_mtime_ns
    os.close(fd)
    seen["close"] = mtime(path)
    time.sleep(1)
    seen["a moment after close"] = mtime(path)
    moved = {step: t for step, t in seen.items() if t != want}
    if moved:
        sys.exit(f"st_mtime after the write was {want}; it moved: {moved}")
    print(want)


def edit(path, command):
    _, old, new, _ = command.split("/")
    with open(path, "rb") as f:
        text = f.read()
    read_time = mtime(path)
    swap = os.path.join(os.path.dirname(path) or ".", "." + os.path.basename(path) + ".swp")
    fd = os.open(swap, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, b"swap")
    os.fsync(fd)
    os.fchown(fd, os.getuid(), os.getgid())
    os.close(fd)
    os.unlink(swap)
    if mtime(path) != read_time:
        sys.exit(f"{path} changed since reading it")
    fd = os.open(path, os.O_WRONLY | os.O_TRUNC)
    os.write(fd, text.replace(old.encode(), new.encode()))
    os.fsync(fd)
    os.fchmod(fd, 0o644)
    os.close(fd)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "write":
        write(sys.argv[2])
    elif cmd == "stat":
        print(mtime(sys.argv[2]))
    elif cmd == "edit":
        edit(sys.argv[2], sys.argv[3])
    else:
        sys.exit(f"unknown command {cmd}")
