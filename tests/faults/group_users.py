"""Other users: a process that holds the database open through isql-fb during the whole run,
another user who attaches and commits a row at each moment of the run (as it starts, before the
backup, during it, between backup and restore, during the restore, just before the swap), a user
who commits all through the run, and another file moved onto the database's path during the
backup. No commit that the engine acknowledged may be lost: the run either put in place a
database holding all of them or left the original, and said so; a file moved onto the path is
never overwritten.

The group runs three times, each with its own figure line: with the default embedded engine,
with the embedded engine in Classic mode (other processes attach while the jobs run) and with a
private loopback server doing the jobs (other users attach through it)."""

import os
import select
import subprocess
import threading
import time

import checks
import engines
import fbdb
import one_file
import pause
import profile
from sandbox import Case, file_digest, kill_session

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


def run(suite, full, seed, say, name=NAME, commit_timeout=15):
    verdicts = [held_open(suite, name), runs_in_a_row(suite, name)]
    found = profile.take(suite, copy_option=False)
    if found.problem:
        return verdicts + [checks.profile_failed(name, found.problem)]
    tally = {"acknowledged": 0, "lost": 0, "replaced": 0, "left": 0}
    rounds = 3 if full else 1
    row = fbdb.USER_ROW_BASE
    chosen = moments(found.events)
    for _ in range(rounds):
        for moment, event in chosen:
            row += 1
            verdicts.append(commit_during_run(suite, moment, event, row, tally, name, commit_timeout))
    during_backup = next((e for m, e in chosen if m == "during the backup"), None)
    if during_backup is not None:
        verdicts.append(moved_onto_path(suite, name, lambda case, args: pause_at(case, args, during_backup)))
    verdicts.append(committing_all_through(suite, name, tally, row + 1000))
    say_tally(say, name, tally)
    verdicts += one_file.name_loops(suite, name, found.plain_seconds, full, seed, say)
    verdicts += one_file.settings_changed(suite, name, found.plain_seconds, full, seed)
    return verdicts


def say_tally(say, name, tally):
    say("%s: %d commits acknowledged during runs, %d lost; %d runs replaced the database, %d left the "
        "original" % (name, tally["acknowledged"], tally["lost"], tally["replaced"], tally["left"]))


class OtherEngine:
    """The group again with another engine doing the jobs and serving the other users."""

    def __init__(self, engine_class, name):
        self.engine_class = engine_class
        self.NAME = name

    def run(self, suite, full, seed, say):
        engine = self.engine_class(suite.root)
        try:
            if engine.problem():
                return [checks.profile_failed(self.NAME, engine.problem(), name="engine")]
            with engines.Using(engine):
                if self.engine_class is engines.Server:
                    return run_through_server(suite, full, say, self.NAME)
                # Classic mode: the engine works inside tarsel, so the moments are its own calls
                # again. Another process may wait on a lock the stopped run holds: it gives up sooner.
                return run(suite, full, seed, say, self.NAME, commit_timeout=8)
        finally:
            engine.close()


CLASSIC = OtherEngine(engines.Classic, "users (Classic mode)")
SERVER = OtherEngine(engines.Server, "users (server)")


def run_through_server(suite, full, say, name):
    """The server does the jobs in its own process, so the run's own calls don't mark its phases:
    the moments are points in time spread over a fault-free run."""
    verdicts = [held_open(suite, name), runs_in_a_row(suite, name), killed_while_restoring_beside(suite, name)]
    case = Case(suite, "server profile")
    try:
        case.place_database()
        plain = case.run([case.db, "/A"])
    finally:
        case.close()
    if not verdicts[-1].expect(plain.code == 0, "a fault-free run through the server failed: " + plain.describe()):
        return verdicts
    tally = {"acknowledged": 0, "lost": 0, "replaced": 0, "left": 0}
    fractions = [0.0, 0.1, 0.25, 0.4, 0.55, 0.7, 0.85, 0.95] if full else [0.1, 0.4, 0.7]
    row = fbdb.USER_ROW_BASE
    for fraction in fractions * (2 if full else 1):
        row += 1
        verdicts.append(commit_at_time(suite, fraction, fraction * plain.seconds, row, tally, name))
    verdicts.append(moved_onto_path(suite, name, lambda case, args: after_time(case, args, 0.3 * plain.seconds)))
    verdicts.append(committing_all_through(suite, name, tally, row + 1000))
    say_tally(say, name, tally)
    return verdicts


def runs_in_a_row(suite, name, runs=3):
    """Nobody else about: each run, also on the database the run before restored, succeeds. The
    engine's own work in a fresh database must not look like another user's."""
    verdict = checks.Verdict(name, "%d runs in a row" % runs)
    case = Case(suite, "runs in a row")
    try:
        case.place_database()
        for i in range(runs):
            outcome = case.run([case.db, "/A"])
            if not verdict.expect(outcome.code == 0, "run %d failed: %s" % (i + 1, outcome.describe())):
                break
        for problem in fbdb.fingerprint(case.db).differences(suite.baseline):
            verdict.expect(False, problem)
        checks.nothing_left_behind(verdict, case)
    finally:
        case.close()
    return verdict


def run_folder_beside(case):
    """The restored file the server writes in a run's folder beside the database, or None."""
    for entry in os.listdir(case.dbdir):
        folder = os.path.join(case.dbdir, entry)
        if entry.startswith(".tarsel-run-") and os.path.isdir(folder):
            for name in os.listdir(folder):
                if name.endswith(".fb"):
                    return os.path.join(folder, name)
    return None


def held_by_a_process(paths):
    """Whether any process holds one of PATHS open (the server lets go of a killed run's files
    only once it has noticed that the run's connection is gone)."""
    wanted = {os.path.realpath(path) for path in paths}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                if os.readlink("/proc/%s/fd/%s" % (pid, fd)) in wanted:
                    return True
        except OSError:
            continue
    return False


def wait_for(condition, seconds):
    """Polls CONDITION until it holds (its value) or SECONDS have passed (None)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    return None


def killed_while_restoring_beside(suite, name):
    """The server, which may not see the run's /tmp, writes the run's files in a folder of the
    run's beside the database; the run is killed while the server restores there. The database
    stays the original, and the next run removes what the killed one left beside it."""
    verdict = checks.Verdict(name, "SIGKILL while the server restores beside the database")
    case = Case(suite, "killed restoring beside")
    try:
        case.place_database()
        inode = os.stat(case.db).st_ino
        proc = case.start([case.db, "/A"])
        restored = wait_for(lambda: proc.poll() is None and run_folder_beside(case), 60)
        if restored:
            kill_session(proc)
        outcome = case.finish(proc)
        verdict.notes.append(outcome.describe())
        if not verdict.expect(restored, "no restored file in a run's folder beside the database: "
                              + outcome.describe()):
            return verdict
        verdict.expect(wait_for(lambda: not held_by_a_process([case.db, restored]), 60),
                       "the server still holds the killed run's files")
        # The first look's attachment through the server moves the header's counters: the file
        # stays the same file, with every row.
        verdict.expect(os.stat(case.db).st_ino == inode, "the database was replaced")
        checks.database_holds_original(verdict, case)
        verdict.expect(os.path.exists(restored), "the killed run's folder was gone before the next run")
        checks.clean_run_succeeds(verdict, case, copy_option=False)
    finally:
        case.close()
    return verdict


def held_open(suite, name=NAME):
    verdict = checks.Verdict(name, "database held open by isql-fb")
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
        checks.failed_clearly(verdict, outcome, codes=(checks.BUSY,), text="otwarta w innym programie")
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


def commit_during_run(suite, moment, event, row, tally, name=NAME, commit_timeout=15):
    verdict = checks.Verdict(name, "a commit %s (%s #%d)" % (moment, event.syscall, event.nth))
    case = Case(suite, moment)
    try:
        case.place_database()
        log = os.path.join(case.root, "strace.log")
        proc, pid = pause.start_paused(case, [case.db, "/A"], event, log)
        acknowledged = False
        if pid is None:
            verdict.notes.append("moment not reached")
        else:
            acknowledged = fbdb.commit_user_row(case.db, row, timeout=commit_timeout)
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


def judge_commits(verdict, case, outcome, rows, tally):
    """After a run during which ROWS were acknowledged: every one of them is in the database,
    which holds every original row, and the run either succeeded or said why not."""
    verdict.notes.append(outcome.describe())
    verdict.expect(not outcome.hung, "the run hung")
    if outcome.code != 0:
        checks.failed_clearly(verdict, outcome)
    found = fbdb.fingerprint(case.db)
    for problem in found.differences(case.suite.baseline):
        verdict.expect(False, problem)
    for row in rows:
        tally["acknowledged"] += 1
        if not verdict.expect(row in found.user_rows, "an acknowledged commit (row %d) was lost (run: %s)"
                              % (row, outcome.describe())):
            tally["lost"] += 1
    tally["replaced" if outcome.code == 0 else "left"] += 1
    checks.nothing_left_behind(verdict, case, temporary_folder_too=outcome.code == 0)


def commit_at_time(suite, fraction, delay, row, tally, name):
    verdict = checks.Verdict(name, "a commit at %d %% of a run" % round(fraction * 100))
    case = Case(suite, "commit at %.2f" % fraction)
    try:
        case.place_database()
        proc = case.start([case.db, "/A"])
        time.sleep(delay)
        acknowledged = fbdb.commit_user_row(case.db, row, timeout=15)
        verdict.notes.append("commit acknowledged" if acknowledged else "commit refused")
        judge_commits(verdict, case, case.finish(proc, timeout=90), [row] if acknowledged else [], tally)
    finally:
        case.close()
    return verdict


def committing_all_through(suite, name, tally, first_row):
    """Another user commits one row after another from before the run starts until it has ended."""
    verdict = checks.Verdict(name, "a user committing all through the run")
    case = Case(suite, "committing all through")
    acknowledged = []
    stop = threading.Event()

    def keep_committing():
        row = first_row
        while not stop.is_set():
            if fbdb.commit_user_row(case.db, row, timeout=15):
                acknowledged.append(row)
            row += 1

    try:
        case.place_database()
        user = threading.Thread(target=keep_committing)
        user.start()
        proc = case.start([case.db, "/A"])
        outcome = case.finish(proc, timeout=90)
        stop.set()
        user.join()
        verdict.notes.append("%d commits acknowledged" % len(acknowledged))
        judge_commits(verdict, case, outcome, acknowledged, tally)
    finally:
        stop.set()
        case.close()
    return verdict


def pause_at(case, args, event):
    """Starts the run stopped right after EVENT's call; returns a function that lets it go on and
    waits for its outcome."""
    log = os.path.join(case.root, "strace.log")
    proc, pid = pause.start_paused(case, args, event, log)
    if pid is None:
        return None, lambda: case.finish(proc, timeout=90)
    return pid, lambda: (pause.resume(pid), pause.finish_resuming(case, proc, pid, 90, log))[1]


def after_time(case, args, delay):
    proc = case.start(args)
    time.sleep(delay)
    return proc.pid, lambda: case.finish(proc, timeout=90)


def moved_onto_path(suite, name, start):
    """During the backup another database (one more row in it) is moved onto the path: the run
    must not put its restored copy of the old one over it. The moment is a system call of the run
    or a point in time, and a move that comes before the run takes the database is compacted like
    any database: either way the path must end holding the other database's row, and a run that
    did not succeed must have left the moved file in place (an engine that attached it may have
    rewritten its header)."""
    verdict = checks.Verdict(name, "another file moved onto the path during the backup")
    case = Case(suite, "moved onto the path")
    try:
        case.place_database()
        # Placed as the database is: a server's account must be able to write it.
        other = case.place_database(os.path.join(case.dbdir, "nowa.fdb"))
        row = fbdb.USER_ROW_BASE + 99
        if not verdict.expect(fbdb.commit_user_row(other, row), "could not prepare the other database"):
            return verdict
        moved = os.stat(other).st_ino
        reached, finish = start(case, [case.db, "/A"])
        if reached is None:
            verdict.notes.append("moment not reached")
        os.rename(other, case.db)
        outcome = finish()
        verdict.notes.append(outcome.describe())
        verdict.expect(not outcome.hung, "the run hung")
        if outcome.code != 0:
            checks.failed_clearly(verdict, outcome, codes=(1, 2))
            verdict.expect(os.stat(case.db).st_ino == moved, "the file moved onto the path was replaced")
        found = fbdb.fingerprint(case.db)
        verdict.expect(row in found.user_rows, "the other database's row is gone: the path holds the old data")
    finally:
        case.close()
    return verdict
