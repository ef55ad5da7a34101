"""Kills: SIGKILL at the k-th write, flush, rename, removal or folder creation of every phase, and
at random times. Whatever the moment, the database path holds the original or the complete
restored database, the earlier safety copy survives, and the next run succeeds and leaves nothing
of the killed one behind."""

import collections
import os
import random
import signal
import time

import checks
import profile
import trace
from sandbox import Case

NAME = "kills"


def run(suite, full, seed, say):
    found = profile.take(suite, copy_option=True)
    if found.problem:
        return [checks.profile_failed(NAME, found.problem)]
    points = trace.choose_points(found.events, 110 if full else 5)
    random_kills = 30 if full else 2
    say("kills: %d system-call points over %s, %d random times within %.1f s" % (
        len(points), ", ".join(found.phases_seen()), random_kills, found.plain_seconds))
    verdicts = []
    struck = collections.Counter()
    for point in points:
        verdicts.append(kill_at_point(suite, point, struck))
    # The database on a file system of its own: the restored file is copied beside it first.
    apart = profile.take(suite, copy_option=True, cross_device=True)
    if apart.problem:
        verdicts.append(checks.profile_failed(NAME, apart.problem,
                                              "profile, database on another file system"))
    else:
        for point in trace.choose_points(apart.events, 20 if full else 2, phases=["copy back", "swap"]):
            verdicts.append(kill_at_point(suite, point, struck, cross_device=True))
    chance = random.Random(seed)
    for _ in range(random_kills):
        verdicts.append(kill_at_time(suite, chance.uniform(0.0, found.plain_seconds * 1.1)))
    say("kills: struck in " + ", ".join("%s %d" % (p, struck[p]) for p in trace.PHASES + ["other"] if struck[p])
        + (", not reached %d" % struck[None] if struck[None] else ""))
    return verdicts


def _prepare(suite, name, cross_device=False):
    case = Case(suite, name)
    if cross_device:
        case.mount_tmpfs(case.dbdir, 4 * suite.template_size + (8 << 20))
    case.place_database()
    case.place_previous_bak()
    return case


def _after_kill(verdict, case):
    checks.database_holds_original(verdict, case)
    checks.previous_bak_kept(verdict, case)
    checks.clean_run_succeeds(verdict, case, copy_option=True)


def kill_at_point(suite, point, struck, cross_device=False):
    name = "SIGKILL at %s #%d (%s%s)" % (point.syscall, point.nth, point.phase,
                                         ", database on another file system" if cross_device else "")
    verdict = checks.Verdict(NAME, name)
    case = _prepare(suite, name, cross_device)
    try:
        log = os.path.join(case.root, "strace.log")
        outcome = case.run([case.db, "/A", "/B"],
                           prefix=trace.strace_command(log, trace.kill_at(point.syscall, point.nth)))
        verdict.expect(not outcome.hung, "the killed run hung")
        phase = trace.struck_phase(log, trace.Classifier(case.db, case.dbdir, case.tmpdir), point.syscall)
        struck[phase] += 1
        if phase is None:
            # the point was not reached this time: it was a complete run and must have succeeded
            verdict.notes.append("point not reached")
            verdict.expect(outcome.code == 0, "an unkilled run failed: " + outcome.describe())
        else:
            verdict.expect(outcome.code == -signal.SIGKILL, "the kill did not end the run: " + outcome.describe())
        _after_kill(verdict, case)
    finally:
        case.close()
    return verdict


def kill_at_time(suite, delay):
    name = "SIGKILL after %.3f s" % delay
    verdict = checks.Verdict(NAME, name)
    case = _prepare(suite, name)
    try:
        proc = case.start([case.db, "/A", "/B"])
        time.sleep(delay)
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        outcome = case.finish(proc)
        verdict.expect(outcome.code in (0, -signal.SIGKILL), "the run ended badly: " + outcome.describe())
        _after_kill(verdict, case)
    finally:
        case.close()
    return verdict
