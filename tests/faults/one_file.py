"""One database, one file: cases in which a name stops leading to the file the run locked (a folder
renamed under a relative name, two names exchanged again and again, a symbolic link pointed back
and forth), a database with a second name, an administrator changing its settings meanwhile, a
user's folder that looks like a run's, and a damaged database with an older good safety copy.

In every case each database keeps its own rows and never the other's, the file that was not the
run's is never replaced, and the run either succeeded or ended with a clear text."""

import os
import random
import signal
import struct
import subprocess
import sys
import time

import checks
import fbdb
from sandbox import Case, file_digest

CHANGED_TEXT = "Plik bazy danych został zmieniony w trakcie defragmentacji."
HARD_LINK_TEXT = "dowiązania twarde"
OUR_ROW = fbdb.USER_ROW_BASE + 501
THEIR_ROW = fbdb.USER_ROW_BASE + 502

# Exchanges two names (RENAME_EXCHANGE), or points a symbolic link at one target after the other
# (a new link renamed over it), every 20 microseconds until killed.
MOVER = r"""
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
mode, a, b = sys.argv[1:4]
targets = sys.argv[4:6]
i = 0
while True:
    if mode == "exchange":
        libc.renameat2(-100, a.encode(), -100, b.encode(), 2)
    else:
        fresh = a + ".new"
        try:
            os.symlink(targets[i % 2], fresh)
            os.rename(fresh, a)
        except OSError:
            pass
    i += 1
    time.sleep(0.00002)
"""


def start_mover(*args):
    return subprocess.Popen([sys.executable, "-c", MOVER] + list(args), start_new_session=True)


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def two_databases(verdict, case, ours, theirs):
    """Places our database and another one, each with a row of its own committed."""
    case.place_database(ours)
    case.place_database(theirs)
    return verdict.expect(fbdb.commit_user_row(ours, OUR_ROW) and fbdb.commit_user_row(theirs, THEIR_ROW),
                          "could not prepare the two databases")


def judge_two(verdict, outcome, ours, theirs, their_inode):
    """OURS must hold our row and not theirs, THEIRS the other way round and still be the same file;
    both sound. The run succeeded or ended with a clear text."""
    verdict.notes.append(outcome.describe())
    verdict.expect(not outcome.hung, "the run hung")
    if outcome.code != 0:
        checks.failed_clearly(verdict, outcome, codes=(1, 2))
    for path, own, foreign, label in ((ours, OUR_ROW, THEIR_ROW, "our database"),
                                      (theirs, THEIR_ROW, OUR_ROW, "the other database")):
        found = fbdb.fingerprint(path)
        for problem in found.differences(verdict.baseline):
            verdict.expect(False, "%s: %s" % (label, problem))
        verdict.expect(own in found.user_rows, "%s lost its acknowledged row" % label)
        verdict.expect(foreign not in found.user_rows, "%s holds the rows of the other" % label)
    verdict.expect(os.stat(theirs).st_ino == their_inode, "the other database was replaced")


def took_the_name(case, proc, timeout=30):
    """Waits until the run has taken the database by its name (its own name of the file appears
    beside it) or has ended: a name moved before that leads the run to whatever file it then names,
    which is the user's word, not a change during the run."""
    deadline = time.monotonic() + timeout
    while proc.poll() is None and time.monotonic() < deadline:
        if any(entry.startswith(".tarsel-") and not entry.startswith(".tarsel-copy-")
               for entry in os.listdir(case.dbdir)):
            return
        time.sleep(0.001)


def loop_case(suite, group, name, index, plain_seconds, chance, set_up):
    """One run with something moving names from a random moment on. SET_UP(case) places the files
    and returns (args, cwd, start_moving, where_files_end): start_moving() starts the change and
    returns what to stop, where_files_end() names (ours, theirs) after the run."""
    verdict = checks.Verdict(group, "%s, run %d" % (name, index + 1))
    verdict.baseline = suite.baseline
    case = Case(suite, "%s %d" % (name, index))
    mover = None
    try:
        prepared = set_up(verdict, case)
        if prepared is None:
            return verdict
        args, cwd, start_moving, where_files_end = prepared
        their_inode = os.stat(where_files_end()[1]).st_ino
        proc = case.start(args, cwd=cwd)
        took_the_name(case, proc)
        time.sleep(chance.uniform(0.0, plain_seconds))
        mover = start_moving()
        outcome = case.finish(proc, timeout=120)
        if mover is not None:
            stop(mover)
            mover = None
        verdict.expect(outcome.code != 0 or outcome.err.strip() == "", "a success wrote an error text")
        if outcome.code == 2:
            verdict.expect(CHANGED_TEXT in outcome.err or outcome.err.strip() != "",
                           "no failure text: " + outcome.describe())
        ours, theirs = where_files_end()
        judge_two(verdict, outcome, ours, theirs, their_inode)
        verdict.outcome = outcome.code
    finally:
        if mover is not None:
            stop(mover)
        case.close()
    return verdict


def folder_renamed(verdict, case):
    """`cd dane; tarsel baza.fdb /A /B` while the folder is renamed and another database put under
    the old name."""
    other = os.path.join(case.root, "inna.fdb")
    if not two_databases(verdict, case, case.db, other):
        return None
    moved = case.dbdir + ".stare"
    state = {"moved": False}

    def start_moving():
        os.rename(case.dbdir, moved)
        os.makedirs(case.dbdir)
        os.rename(other, case.db)
        state["moved"] = True
        return None

    def where():
        if state["moved"]:
            return os.path.join(moved, os.path.basename(case.db)), case.db
        return case.db, other

    return ["baza.fdb", "/A", "/B"], case.dbdir, start_moving, where


def names_exchanged(verdict, case):
    """The database's name and another database's exchanged every 20 microseconds."""
    other = os.path.join(case.dbdir, "inna.fdb")
    if not two_databases(verdict, case, case.db, other):
        return None
    their_inode = os.stat(other).st_ino

    def where():
        # Ours is whichever name does not hold the other file (which is never replaced).
        if os.stat(case.db).st_ino == their_inode:
            return other, case.db
        return case.db, other

    return [case.db, "/A"], None, lambda: start_mover("exchange", case.db, other), where


def link_repointed(verdict, case):
    """A symbolic link pointed at the database and at another one by turns every 20 microseconds."""
    target = os.path.join(case.dbdir, "cel.fdb")
    other = os.path.join(case.dbdir, "inna.fdb")
    if not two_databases(verdict, case, target, other):
        return None
    link = case.db
    os.symlink(target, link)
    return [link, "/A"], None, lambda: start_mover("link", link, "", target, other), lambda: (target, other)


LOOPS = [("a folder renamed under a relative name", folder_renamed),
         ("two names exchanged again and again", names_exchanged),
         ("a symbolic link pointed back and forth", link_repointed)]


def name_loops(suite, group, plain_seconds, full, seed, say):
    """Cases 1 to 3, each a loop of runs with the change starting at a random moment."""
    chance = random.Random(seed)
    runs = 25 if full else 2
    verdicts = []
    for name, set_up in LOOPS:
        found = [loop_case(suite, group, name, i, plain_seconds * 1.1, chance, set_up) for i in range(runs)]
        ends = {}
        for v in found:
            key = getattr(v, "outcome", None)
            ends[key] = ends.get(key, 0) + 1
        say("%s: %s: %d runs, %s" % (group, name, runs, ", ".join(
            "exit %s: %d" % (k, n) for k, n in sorted(ends.items(), key=lambda kv: str(kv[0])))))
        verdicts += found
    return verdicts


def header_report(path):
    done = subprocess.run(["fbstat", "-h", path], capture_output=True, text=True, timeout=30, errors="replace")
    return done.stdout


GFIX_CHANGES = [("brought online", ["-online", "normal"], lambda h: "maintenance" not in h),
                ("another sweep interval", ["-housekeeping", "777"], lambda h: "Sweep interval:\t\t777" in h),
                ("asynchronous writes", ["-write", "async"], lambda h: "force write" not in h)]


def settings_changed(suite, group, plain_seconds, full, seed):
    """An administrator changes a setting of a database in single-user shutdown at a random moment
    of the run (gfix tries until the engine lets it in): the change must survive the run, and no
    row may be lost."""
    chance = random.Random(seed + 7)
    verdicts = []
    for name, options, kept in GFIX_CHANGES * (3 if full else 1):
        verdict = checks.Verdict(group, "settings changed during the run: " + name)
        case = Case(suite, "settings " + name)
        try:
            case.place_database()
            password = os.environ.get("ISC_PASSWORD", "masterkey")
            gfix = ["gfix", "-user", "SYSDBA", "-password", password]
            if not verdict.expect(subprocess.run(gfix + ["-shut", "single", "-force", "0", case.db],
                                                 capture_output=True).returncode == 0, "could not shut down"):
                continue
            proc = case.start([case.db, "/A"])
            time.sleep(chance.uniform(0.0, plain_seconds))
            changed = False
            while not changed and proc.poll() is None:
                changed = subprocess.run(gfix + options + [case.db], capture_output=True,
                                         timeout=30).returncode == 0
            outcome = case.finish(proc, timeout=120)
            if not changed:
                changed = subprocess.run(gfix + options + [case.db], capture_output=True,
                                         timeout=30).returncode == 0
            verdict.notes.append(outcome.describe())
            verdict.expect(not outcome.hung, "the run hung")
            if outcome.code != 0:
                # The changed text, or the open error when gfix held the database as the run took it.
                checks.failed_clearly(verdict, outcome)
            verdict.expect(changed, "gfix never got in")
            verdict.expect(kept(header_report(case.db)), "the administrator's change was undone")
            verdict.expect(fbdb.fingerprint(case.db).row_count == suite.baseline.row_count, "rows were lost")
        finally:
            case.close()
        verdicts.append(verdict)
    return verdicts


def hard_link(suite, group):
    """A database with a second name: refused before anything is written, naming the names."""
    verdict = checks.Verdict(group, "a database with a second name (hard link)")
    case = Case(suite, "hard link")
    try:
        case.place_database()
        alias = os.path.join(case.dbdir, "alias.fdb")
        os.link(case.db, alias)
        before = os.stat(case.db).st_ino, os.path.getsize(case.db)
        outcome = case.run([case.db, "/A", "/B"], timeout=60)
        verdict.notes.append(outcome.describe())
        checks.failed_clearly(verdict, outcome, (2,), HARD_LINK_TEXT)
        verdict.expect(outcome.seconds < 5, "the refusal took %.1f s" % outcome.seconds)
        verdict.expect((os.stat(case.db).st_ino, os.path.getsize(case.db)) == before, "the database was changed")
        verdict.expect(os.stat(alias).st_ino == before[0], "the second name lost the file")
        verdict.expect(sorted(os.listdir(case.dbdir)) == ["alias.fdb", "baza.fdb"],
                       "written beside the database: " + ", ".join(os.listdir(case.dbdir)))
    finally:
        case.close()
    return verdict


def users_folder_like_a_runs(suite, group):
    """The database, its safety copy and a note in the user's own "tarsel-abcdef" folder in the
    temporary folder: the run compacts the database and the folder keeps everything."""
    verdict = checks.Verdict(group, "a user's folder named like a run's, holding the database")
    case = Case(suite, "user's tarsel folder")
    try:
        own = os.path.join(case.tmpdir, "tarsel-abcdef")
        os.makedirs(own, mode=0o700)
        case.db = case.place_database(os.path.join(own, "baza.fdb"))
        with open(os.path.join(own, "baza.bak"), "w") as f:
            f.write("copy of last night\n")
        with open(os.path.join(own, "notes.txt"), "w") as f:
            f.write("mine\n")
        outcome = case.run([case.db, "/A"], timeout=90)
        verdict.notes.append(outcome.describe())
        verdict.expect(outcome.code == 0, "the run failed: " + outcome.describe())
        verdict.expect(os.path.isdir(own) and {"baza.fdb", "baza.bak", "notes.txt"} <= set(os.listdir(own)),
                       "the user's folder lost files: " + ", ".join(os.listdir(own) if os.path.isdir(own) else []))
        if os.path.isfile(case.db):
            for problem in fbdb.fingerprint(case.db).differences(suite.baseline):
                verdict.expect(False, problem)
    finally:
        case.close()
    return verdict


def damage(path, pages=20, page_size=8192):
    """Overwrites PAGES data pages in the second half of the file."""
    count = os.path.getsize(path) // page_size
    with open(path, "r+b") as f:
        for page in range(count // 2, count // 2 + pages):
            f.seek(page * page_size)
            f.write(b"\x5a" * page_size)


def damaged_with_copy(suite, group):
    """A database with damaged data pages and a good ".bak" beside it, run with "/B": the run fails
    and the good copy stays as it was, with no temporary copy left beside it."""
    verdict = checks.Verdict(group, 'a damaged database with "/B" and a good older copy')
    case = Case(suite, "damaged with copy")
    try:
        case.place_database()
        case.place_previous_bak()
        damage(case.db)
        outcome = case.run([case.db, "/A", "/B"], timeout=90)
        verdict.notes.append(outcome.describe())
        checks.failed_clearly(verdict, outcome, (1, 2))
        verdict.expect(file_digest(case.bak) == case.previous_bak_digest, "the good safety copy was replaced")
        checks.nothing_left_behind(verdict, case)
    finally:
        case.close()
    return verdict


def duplicate_key(path, key):
    """Makes the row whose primary key is KEY + 1 carry KEY as well, by the key's four bytes in its
    data page: Firebird 3 keeps no page checksums, so only the restore's rebuild of the key's
    index finds it."""
    first, second = struct.pack("<i", key), struct.pack("<i", key + 1)
    with open(path, "r+b") as f:
        data = f.read()
        at = data.find(second)
        if at < 0 or data.find(second, at + 1) >= 0 or data.count(first) != 1:
            raise RuntimeError("the keys' bytes are not each once in %s" % path)
        f.seek(at)
        f.write(first)


def duplicate_key_with_copy(suite, group):
    """Two rows with one primary key (a four-byte change) and a good ".bak", run with "/B": the
    backup reads it, the restore refuses it; the run says so plainly with the engine's reason
    (exit code 2), the good copy stays and nothing is left beside it."""
    verdict = checks.Verdict(group, 'a database with a duplicated primary key, "/B" and a good older copy')
    case = Case(suite, "duplicate key with copy")
    try:
        case.place_database()
        case.place_previous_bak()
        key = 2052799489  # bytes found nowhere else in the file
        code, out = fbdb.isql(case.db, "insert into t(id, name) values (%d, 'a');\n"
                                       "insert into t(id, name) values (%d, 'b');\ncommit;\n" % (key, key + 1))
        if not verdict.expect(code == 0, "cannot insert the rows: " + out):
            return verdict
        duplicate_key(case.db, key)
        inode = os.stat(case.db).st_ino
        outcome = case.run([case.db, "/A", "/B"], timeout=90)
        verdict.notes.append(outcome.describe())
        if checks.failed_clearly(verdict, outcome, (2,), "Błąd podczas rozpakowywania pliku."):
            verdict.expect("violation of PRIMARY or UNIQUE KEY constraint" in outcome.err,
                           "the engine's reason is not said: " + outcome.describe())
        verdict.expect(os.stat(case.db).st_ino == inode, "the database was replaced")
        verdict.expect(file_digest(case.bak) == case.previous_bak_digest, "the good safety copy was replaced")
        checks.nothing_left_behind(verdict, case)
    finally:
        case.close()
    return verdict


def input_cases(suite, group):
    return [hard_link(suite, group), users_folder_like_a_runs(suite, group), damaged_with_copy(suite, group),
            duplicate_key_with_copy(suite, group)]
