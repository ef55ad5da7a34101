"""Stopping a run at an exact system call (strace injects SIGSTOP there), so that something can
happen at that moment (a signal, another user's commit) before the run goes on."""

import os
import signal
import subprocess
import time

import trace


def tracee_of(strace_pid):
    """The process strace started (its only child)."""
    try:
        with open("/proc/%d/task/%d/children" % (strace_pid, strace_pid)) as f:
            children = f.read().split()
        return int(children[0]) if children else None
    except OSError:
        return None


def state_of(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("State:"):
                    return line.split()[1]
    except OSError:
        return None
    return None


def stops_in(log):
    """How many times the injected SIGSTOP has stopped the run so far (strace logs each at once).
    A tracee shows the state 't' at every traced call, so the state alone does not tell."""
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            return f.read().count("--- stopped by SIGSTOP ---")
    except FileNotFoundError:
        return 0


def start_paused(case, args, point, log):
    """Starts the run under strace, stopped right after POINT's call. Returns (process, tracee
    pid or None when the run ended without reaching the point)."""
    proc = case.start(args, prefix=trace.strace_command(log, trace.stop_at(point.syscall, point.nth)))
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        if stops_in(log) > 0:
            pid = tracee_of(proc.pid)
            if pid and state_of(pid) in ("t", "T"):
                return proc, pid
        time.sleep(0.01)
    return proc, None


def resume(pid):
    try:
        os.kill(pid, signal.SIGCONT)
    except ProcessLookupError:
        pass


def finish_resuming(case, proc, pid, timeout, log):
    """Waits for the run to end. strace counts each thread apart, so a thread started later may
    reach the same count and stop the run again: such later stops are resumed at once."""
    deadline = time.monotonic() + timeout
    resumed = 1
    while proc.poll() is None and time.monotonic() < deadline:
        stops = stops_in(log)
        if stops > resumed:
            resumed = stops
            resume(pid)
        time.sleep(0.02)
    return case.finish(proc, timeout=max(0.1, deadline - time.monotonic()))
