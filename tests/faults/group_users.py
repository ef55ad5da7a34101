"""Other users: a process that holds the database open through isql-fb during the whole run, and
another user who attaches and commits a row at each moment of the run (as it starts, before the
backup, during it, between backup and restore, during the restore, just before the swap). No
commit that the engine acknowledged may be lost: the run either put in place a database holding
all of them or left the original, and said so."""

import os
import select
import subprocess
import time

import checks
import fbdb
import pause
import profile
from sandbox import Case

NAME = "users"
CHANGED_TEXT = "Plik bazy danych został zmieniony w trakcie defragmentacji."


def moments(events):
    """(moment, event after which the run is stopped) for the five moments of a run."""
    first_reach = {}
    for e in events:
        first_reach.setdefault((e.syscall, e.nth), e)
    # strace counts each thread apart: only a call that is the first to reach its count can be stopped at
    events = [e for e in events if first_reach[(e.syscall, e.nth)] is e]

    def first(test):
        return next((e for e in events if test(e)), None)

    def middle(test):
        found = [e for e in events if test(e)]
        return found[len(found) // 2] if found else None

    def last(test):
        found = [e for e in events if test(e)]
        return found[-1] if found else None

    chosen = [
        ("as the run starts", first(lambda e: e.phase == "setup")),
        ("before the backup", last(lambda e: e.phase == "setup")),
        ("during the backup", middle(lambda e: e.phase == "backup" and e.syscall == "pwrite64")),
        ("between backup and restore", first(lambda e: e.phase == "restore")),
        ("during the restore", middle(lambda e: e.phase == "restore" and e.syscall == "pwrite64")),
        ("just before the swap", last(lambda e: e.phase == "restore" and e.syscall in ("fsync", "fdatasync"))),
    ]
    return [(name, e) for name, e in chosen if e is not None]


def run(suite, full, seed, say):
    verdicts = [held_open(suite)]
    found = profile.take(suite, copy_option=False)
    if found.problem:
        return verdicts + [checks.profile_failed(NAME, found.problem)]
    tally = {"acknowledged": 0, "lost": 0, "replaced": 0, "left": 0}
    rounds = 3 if full else 1
    row = fbdb.USER_ROW_BASE
    for _ in range(rounds):
        for moment, event in moments(found.events):
            row += 1
            verdicts.append(commit_during_run(suite, moment, event, row, tally))
    say("users: %(acknowledged)d commits acknowledged during runs, %(lost)d lost; "
        "%(replaced)d runs replaced the database, %(left)d left the original" % tally)
    return verdicts


def held_open(suite):
    verdict = checks.Verdict(NAME, "database held open by isql-fb")
    case = Case(suite, "held open")
    case.place_database()
    holder = subprocess.Popen([fbdb.ISQL, "-q", "-user", "SYSDBA", case.db], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        row = fbdb.USER_ROW_BASE
        holder.stdin.write(b"insert into t(id, name) values (%d, 'trzyma');\ncommit;\nselect 'READY' from rdb$database;\n" % row)
        holder.stdin.flush()
        if not verdict.expect(read_until(holder.stdout, b"READY", 30), "isql-fb did not attach"):
            return verdict
        inode = os.stat(case.db).st_ino
        outcome = case.run([case.db, "/A"], timeout=60)
        checks.failed_clearly(verdict, outcome)
        verdict.expect(os.stat(case.db).st_ino == inode, "the database was replaced while open elsewhere")
        holder.stdin.close()
        holder.wait(timeout=30)
        found = fbdb.fingerprint(case.db)
        for problem in found.differences(suite.baseline):
            verdict.expect(False, problem)
        verdict.expect(row in found.user_rows, "the holder's committed row is lost")
        checks.nothing_left_behind(verdict, case)
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
        case.close()
    return verdict


def read_until(stream, marker, seconds):
    seen = b""
    deadline = time.monotonic() + seconds
    while marker not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], 0.2)
        if ready:
            chunk = os.read(stream.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
    return marker in seen


def commit_during_run(suite, moment, event, row, tally):
    verdict = checks.Verdict(NAME, "a commit %s (%s #%d)" % (moment, event.syscall, event.nth))
    case = Case(suite, moment)
    try:
        case.place_database()
        log = os.path.join(case.root, "strace.log")
        proc, pid = pause.start_paused(case, [case.db, "/A"], event, log)
        acknowledged = False
        if pid is None:
            verdict.notes.append("moment not reached")
        else:
            acknowledged = fbdb.commit_user_row(case.db, row, timeout=15)
            verdict.notes.append("commit acknowledged" if acknowledged else "commit refused")
            pause.resume(pid)
        outcome = pause.finish_resuming(case, proc, pid, 90, log) if pid else case.finish(proc, timeout=90)
        verdict.notes.append(outcome.describe())
        verdict.expect(not outcome.hung, "the run hung")
        if outcome.code != 0:
            checks.failed_clearly(verdict, outcome)
        found = fbdb.fingerprint(case.db)
        for problem in found.differences(suite.baseline):
            verdict.expect(False, problem)
        if acknowledged:
            tally["acknowledged"] += 1
            if not verdict.expect(row in found.user_rows, "an acknowledged commit was lost (run: %s)" % outcome.describe()):
                tally["lost"] += 1
        tally["replaced" if outcome.code == 0 else "left"] += 1
        if outcome.code == 0:
            checks.nothing_left_behind(verdict, case)
        else:
            checks.nothing_left_behind(verdict, case, temporary_folder_too=False)
    finally:
        case.close()
    return verdict
