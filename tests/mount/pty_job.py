#!/usr/bin/env python3
"""Runs a program as a background job of a terminal, as `PROGRAM &` in an interactive shell does.

A new pseudo-terminal gets a session of its own whose leader (the "shell") holds the terminal's
foreground; the program runs in a process group of its own with the terminal as its standard
input, output and error. Once the program has written READY, LINE and a line feed are typed into
the terminal (nobody in the foreground reads them, so they stay there for anyone who would), and
CHECK runs while the program stays in the background. Then END: a shell command (it must exit 0),
or "fg", which brings the program to the foreground as the shell's fg does (the typed line is taken
from the terminal first, as the shell would have read it) and presses Enter. The program must not
be stopped by the terminal at any point and must exit 0.

Usage: pty_job.py [--tostop] [--foreground-first] READY LINE CHECK END PROGRAM [ARG...]
--tostop sets the terminal's TOSTOP flag (`stty tostop`): output of a background job stops it
unless the job ignores SIGTTOU. --foreground-first starts the program in the foreground and puts
it in the background once it is ready, as Ctrl-Z and bg do (the program is then already waiting
for input when the line comes).
Prints one "ok"/"FAILED" line per step and the terminal's transcript on a failure; exits 0 when
every step passed. Every wait is bounded; the program is killed if it is still there at the end.
"""
import fcntl
import os
import select
import signal
import subprocess
import sys
import termios
import threading
import time

WAIT = 60 * int(os.environ.get("QOZ_TEST_TIMEOUT_SCALE", "1") or 1)


def shell(slave, argv, tostop, foreground_first, commands, reports):
    """The session leader: starts the job and reports on it; acts on "fg" and "bg" from the
    driver."""
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    if tostop:
        attrs = termios.tcgetattr(slave)
        attrs[3] |= termios.TOSTOP
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
    job = os.fork()
    if job == 0:
        os.setpgid(0, 0)
        for fd in (0, 1, 2):
            os.dup2(slave, fd)
        os.closerange(3, 1024)
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        try:
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    try:
        os.setpgid(job, job)
    except OSError:
        pass  # the job did it first
    # Taking the foreground back from the job, as a shell does, is a terminal change by a
    # background process: the shell ignores the stop it would bring.
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    if foreground_first:
        os.tcsetpgrp(slave, job)
    os.write(reports, b"pid %d\n" % job)
    stopped = False
    while True:
        ready, _, _ = select.select([commands], [], [], 0.05)
        if ready:
            command = os.read(commands, 16)
            if command == b"fg\n":
                termios.tcflush(slave, termios.TCIFLUSH)
                os.tcsetpgrp(slave, job)
                os.killpg(job, signal.SIGCONT)
                os.write(reports, b"fg\n")
            elif command == b"bg\n":
                os.tcsetpgrp(slave, os.getpgrp())
                os.write(reports, b"bg\n")
            elif not command:  # the driver is gone
                os.killpg(job, signal.SIGKILL)
                os._exit(1)
        pid, status = os.waitpid(job, os.WNOHANG | os.WUNTRACED)
        if pid == 0:
            continue
        if os.WIFSTOPPED(status):
            if not stopped:
                os.write(reports, b"stopped %d\n" % os.WSTOPSIG(status))
            stopped = True
            continue
        code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)
        os.write(reports, b"exit %d\n" % code)
        os._exit(0)


def main():
    args = sys.argv[1:]
    flags = set()
    while args and args[0] in ("--tostop", "--foreground-first"):
        flags.add(args.pop(0))
    if len(args) < 5:
        sys.exit(__doc__)
    ready_text, line, check, end = args[:4]
    argv = args[4:]
    master, slave = os.openpty()
    commands_r, commands_w = os.pipe()
    reports_r, reports_w = os.pipe()
    leader = os.fork()
    if leader == 0:
        os.close(master)
        os.close(commands_w)
        os.close(reports_r)
        try:
            shell(slave, argv, "--tostop" in flags, "--foreground-first" in flags, commands_r, reports_w)
        finally:
            os._exit(1)
    os.close(slave)
    os.close(commands_r)
    os.close(reports_w)

    # The terminal's output is read all along: a full terminal would block the program's writes.
    transcript = bytearray()
    lock = threading.Lock()

    def drain():
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:
                return
            if not data:
                return
            with lock:
                transcript.extend(data)

    threading.Thread(target=drain, daemon=True).start()

    reports = bytearray()

    def next_report(timeout):
        """The next line from the shell, or None when none came in time."""
        deadline = time.monotonic() + timeout
        while b"\n" not in reports:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([reports_r], [], [], left)[0]:
                return None
            data = os.read(reports_r, 256)
            if not data:
                return None
            reports.extend(data)
        text, _, rest = bytes(reports).partition(b"\n")
        reports[:] = rest
        return text.decode()

    failures = 0

    def result(ok, what):
        nonlocal failures
        print(("ok   " if ok else "FAILED: ") + what, flush=True)
        failures += 0 if ok else 1
        return ok

    def state(pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            return "gone"

    def wait_output(text, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with lock:
                if text.encode() in transcript:
                    return True
            time.sleep(0.05)
        return False

    def run_shell(command, what):
        # A command blocked on a stopped file system is ended with its whole group.
        p = subprocess.Popen(["bash", "-c", command], start_new_session=True)
        try:
            return result(p.wait(timeout=WAIT) == 0, what)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            return result(False, what + " (no answer within %d s)" % WAIT)

    first = next_report(WAIT) or ""
    job = int(first.split()[1]) if first.startswith("pid ") else 0
    outcome = None
    if result(job > 0, "the job started"):
        ready = result(wait_output(ready_text, WAIT), "the job is ready")
        if ready and "--foreground-first" in flags:
            os.write(commands_w, b"bg\n")
            ready = result(next_report(WAIT) == "bg", "the job is put in the background")
            time.sleep(0.5)  # the job waits for input again
        if ready:
            os.write(master, line.encode() + b"\n")
            # Whatever would stop the job happens when it reads the line, at once; the check
            # below then cannot pass.
            time.sleep(0.5)
            run_shell(check, "the job serves after a line was typed in the foreground")
            result(state(job) != "T", "the job is not stopped by the terminal (state %s)" % state(job))
            if end == "fg":
                os.write(commands_w, b"fg\n")
                if result(next_report(WAIT) == "fg", "the job is brought to the foreground"):
                    time.sleep(0.5)
                    os.write(master, b"\n")
            else:
                run_shell(end, "the job is ended from outside")
        report = next_report(WAIT)
        while report is not None and report.startswith("stopped"):
            result(False, "the job was stopped (signal %s)" % report.split()[1])
            os.killpg(job, signal.SIGCONT)
            report = next_report(WAIT)
        outcome = report
        result(outcome == "exit 0", "the job exits 0 (%s)" % (outcome or "still running"))
    if outcome is None and job > 0:
        try:
            os.killpg(job, signal.SIGKILL)
            os.killpg(job, signal.SIGCONT)
        except OSError:
            pass
    os.close(commands_w)
    os.waitpid(leader, 0)
    if failures:
        with lock:
            print("terminal transcript:\n" + transcript.decode(errors="replace"), flush=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
