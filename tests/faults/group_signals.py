"""Signals: SIGINT and SIGTERM sent to the process (as a terminal or a service manager sends them)
at a point of each phase. The process must end promptly, with an exit code it documents, the
database intact and the earlier safety copy whole; the next run then succeeds and leaves nothing
behind."""

import collections
import os
import signal
import time

import checks
import pause
import profile
import trace
from sandbox import Case

NAME = "signals"
PROMPT_SECONDS = 10
SIGNALS = [signal.SIGINT, signal.SIGTERM]


def accepted_codes(signo):
    """Ended by the signal itself, the shell's 128+N for it, or a failure text (exit code 2)."""
    return (-signo, 128 + signo, 2)


def run(suite, full, seed, say):
    found = profile.take(suite, copy_option=True)
    if found.problem:
        return [checks.profile_failed(NAME, found.problem)]
    points = trace.choose_points(found.events, 20 if full else 7)
    if not full:
        # one point per phase in the short form
        points = list({p.phase: p for p in points}.values())
    verdicts = []
    struck = collections.Counter()
    for signo in SIGNALS:
        for point in points:
            verdicts.append(signal_at(suite, signo, point, struck))
    say("signals: sent after a call in " + ", ".join("%s %d" % (p, n) for p, n in struck.items() if p))
    verdicts += [before_the_signal_thread(suite, signo) for signo in SIGNALS]
    return verdicts


def before_the_signal_thread(suite, signo):
    """A stop signal in the program's first moments, before its signal thread runs (the run
    stopped at its first dup2, which points standard input at /dev/null at the start of main):
    the run ends as on any later stop signal, with 128 + the signal's number, not killed by it."""
    name = "%s before the signal thread starts" % signal.Signals(signo).name
    verdict = checks.Verdict(NAME, name)
    case = Case(suite, name)
    try:
        case.place_database()
        case.place_previous_bak()
        log = os.path.join(case.root, "strace.log")
        proc = case.start([case.db, "/A", "/B"], prefix=[
            "strace", "-f", "-qq", "-o", log, "-e", "trace=dup2", "-e", "inject=dup2:signal=STOP:when=1"])
        pid = None
        deadline = time.monotonic() + 60
        while pid is None and time.monotonic() < deadline and proc.poll() is None:
            if pause.stops_in(log) > 0:
                found = pause.tracee_of(proc.pid)
                if found and pause.state_of(found) in ("t", "T"):
                    pid = found
            time.sleep(0.01)
        if not verdict.expect(pid is not None, "the run never reached its first dup2"):
            case.finish(proc)
            return verdict
        os.kill(pid, signo)
        pause.resume(pid)
        outcome = pause.finish_resuming(case, proc, pid, PROMPT_SECONDS + 5, log)
        verdict.notes.append(outcome.describe())
        verdict.expect(not outcome.hung and outcome.code == 128 + signo,
                       "expected exit code %d: %s" % (128 + signo, outcome.describe()))
        checks.database_holds_original(verdict, case, allow_replaced=False)
        checks.previous_bak_kept(verdict, case, may_be_new_copy=False)
        checks.nothing_left_behind(verdict, case)
    finally:
        case.close()
    return verdict


def signal_at(suite, signo, point, struck):
    name = "%s at %s #%d (%s)" % (signal.Signals(signo).name, point.syscall, point.nth, point.phase)
    verdict = checks.Verdict(NAME, name)
    case = Case(suite, name)
    try:
        case.place_database()
        case.place_previous_bak()
        log = os.path.join(case.root, "strace.log")
        proc, pid = pause.start_paused(case, [case.db, "/A", "/B"], point, log)
        if pid is None:
            outcome = case.finish(proc)
            verdict.notes.append("point not reached")
            verdict.expect(outcome.code == 0, "an undisturbed run failed: " + outcome.describe())
        else:
            os.kill(pid, signo)
            sent = time.monotonic()
            pause.resume(pid)
            outcome = pause.finish_resuming(case, proc, pid, PROMPT_SECONDS + 5, log)
            took = time.monotonic() - sent
            struck[point.phase] += 1
            verdict.notes.append(outcome.describe())
            verdict.expect(not outcome.hung and took <= PROMPT_SECONDS,
                           "the process did not end within %d s of the signal" % PROMPT_SECONDS)
            if not outcome.hung:
                verdict.expect(outcome.code in accepted_codes(signo),
                               "exit code not one for a signal: " + outcome.describe())
        checks.database_holds_original(verdict, case)
        checks.previous_bak_kept(verdict, case)
        checks.clean_run_succeeds(verdict, case, copy_option=True)
    finally:
        case.close()
    return verdict
