"""Bad input: files that are no database, odd but valid paths, a symbolic link and a read-only
folder. Each ends with the documented text or error and exit code and the file untouched, or
(for a valid database) with a sound compacted database in place."""

import os
import shutil
import stat
import subprocess
import time

import checks
import fbdb
import one_file
from sandbox import ORIGINAL_MODE, Case, file_digest, owner_ids

NAME = "input"
# Firebird 3 attaches a longer path (and writes its header) but then fails on the name: rows are
# not checked through the engine there, only that the file stayed the same file.
ENGINE_PATH_LIMIT = 255
NO_FILE = "Plik nie istnieje"
A_FOLDER = "To jest folder, a nie plik bazy danych"
TOO_LONG = "Ścieżka pliku jest za długa (ponad 255 bajtów)."
REFUSED = ((1, 2), None)  # a clear error or failure text, the file untouched
COLON = "zawiera znak \":\""
QUOTE = "zawiera cudzysłów (\"), którego program nie przyjmuje"
BACKUP_LOCKED = "zablokowana do kopii fizycznej"


def make_database(case, name):
    path = os.path.join(case.dbdir, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    case.place_database(path)
    return path


def make_bytes(content):
    def make(case, name):
        path = os.path.join(case.dbdir, name)
        with open(path, "wb") as f:
            f.write(content(case))
        return path
    return make


def truncated(case):
    with open(case.suite.template, "rb") as f:
        return f.read(case.suite.template_size // 3)


def make_folder(case, name):
    path = os.path.join(case.dbdir, name)
    os.makedirs(path)
    return path


def make_missing(case, name):
    return os.path.join(case.dbdir, name)


def make_link(case, name):
    target = make_database(case, "prawdziwa/baza.fdb")
    link = os.path.join(case.dbdir, name)
    os.symlink(target, link)
    return link


def make_read_only(case, name):
    path = make_database(case, "tylko-do-odczytu/" + name)
    folder = os.path.dirname(path)
    if os.geteuid() == 0:
        case.mount_read_only(folder)  # root ignores permission bits
    else:
        os.chmod(folder, stat.S_IRUSR | stat.S_IXUSR)
    return path


# (name, file name, maker, expected: "compacted", "compacted or refused" or (codes, text))
CASES = [
    ("not a database", "baza.fdb", make_bytes(lambda c: os.urandom(200_000)), REFUSED),
    ("truncated database", "baza.fdb", make_bytes(truncated), REFUSED),
    ("empty file", "baza.fdb", make_bytes(lambda c: b""), REFUSED),
    ("a folder", "baza.fdb", make_folder, ((2,), A_FOLDER)),
    ("missing path", "brak.fdb", make_missing, ((2,), NO_FILE)),
    ("path with spaces", "moja baza danych.fdb", make_database, "compacted"),
    ("path with a single quote", "baza'klienta.fdb", make_database, "compacted"),
    # A quote that is part of a real name stays, and such a name is refused.
    ("path with double quotes", 'baza"2".fdb', make_database, ((2,), QUOTE)),
    ("path with a square bracket", "baza[2].fdb", make_database, ((1,), "Invalid file name")),
    ("path with =", "baza=2.fdb", make_database, "compacted"),
    ("folder with \":\" (host:path to the engine)", "stare:dane/baza.fdb", make_database,
     ((2,), COLON)),
    ("non-ASCII letters", "zażółć gęślą jaźń.fdb", make_database, "compacted"),
    ("very long path (beyond the engine's limit)",
     "/".join(["katalog-%02d-%s" % (i, "x" * 60) for i in range(12)]) + "/baza.fdb", make_database,
     ((2,), TOO_LONG)),
    ("long path (within the engine's limit)", "k" * 150 + "/" + "b" * 40 + ".fdb", make_database,
     "compacted or refused"),
    ("very long file name", "b" * 240 + ".fdb", make_database, ((2,), TOO_LONG)),
    ("symbolic link to a database", "dowiazanie.fdb", make_link, "compacted or refused"),
    ("database in a read-only folder", "baza.fdb", make_read_only, REFUSED),
]


def run(suite, full, seed, say):
    return [one(suite, *case) for case in CASES] + [case(suite) for case in OWN_CASES] + [
        quote_beside_plain_name(suite), bak_with_copy(suite)] + permission_cases(suite) + [
        case(suite) for case in FIELD_CASES] + one_file.input_cases(suite, NAME)


def quote_beside_plain_name(suite):
    """'q"1.fdb' beside 'q1.fdb': removing the quote must never pick the other file."""
    verdict = checks.Verdict(NAME, "a quote in a real name beside the name without it")
    case = Case(suite, "quote beside plain name")
    try:
        quoted = make_database(case, 'q"1.fdb')
        case.db = make_database(case, "q1.fdb")
        before = snapshot(case.db), snapshot(quoted)
        outcome = case.run([quoted, "/A"], timeout=60)
        verdict.notes.append(outcome.describe())
        checks.failed_clearly(verdict, outcome, (2,), QUOTE)
        verdict.expect((snapshot(case.db), snapshot(quoted)) == before, "a file was changed")
        checks.database_holds_original(verdict, case, allow_replaced=False)
    finally:
        case.close()
    return verdict


def bak_with_copy(suite):
    """A database named "*.bak" with the safety copy: the copy would take the database's own name."""
    verdict = checks.Verdict(NAME, 'a database named "*.bak" with "/B"')
    case = Case(suite, "bak with copy", db_name="kopia.bak")
    try:
        case.place_database()
        outcome = case.run([case.db, "/A", "/B"], timeout=60)
        verdict.notes.append(outcome.describe())
        checks.failed_clearly(verdict, outcome, (2,), "Kopia pliku miałaby nazwę samego pliku bazy danych")
        checks.database_holds_original(verdict, case, allow_replaced=False)
        checks.nothing_left_behind(verdict, case)
    finally:
        case.close()
    return verdict


def snapshot(path):
    if os.path.islink(path):
        return ("link", os.readlink(path), file_digest(os.path.realpath(path)))
    if os.path.isdir(path):
        return ("folder", tuple(sorted(os.listdir(path))))
    if os.path.isfile(path):
        # Attaching, the engine itself writes its header and transaction pages: a refused file must
        # stay the same file of the same size, and a database must keep every row (checked apart).
        return ("file", os.stat(path).st_ino, os.path.getsize(path))
    return ("missing",)


def one(suite, name, file_name, make, expected):
    verdict = checks.Verdict(NAME, name)
    case = Case(suite, name)
    try:
        path = make(case, file_name)
        before = snapshot(path)
        real = os.path.realpath(path)
        outcome = case.run([path, "/A"], timeout=60)
        verdict.notes.append(outcome.describe())
        compacted = outcome.code == 0 and not outcome.hung
        if expected in ("compacted", "compacted or refused") and compacted:
            case.db = real  # the checks look at the file that was compacted
            checks.database_holds_original(verdict, case)
            verdict.expect(os.path.getsize(real) < suite.template_size, "the database did not get smaller")
            if before[0] == "link":
                verdict.expect(os.path.islink(path) and os.readlink(path) == before[1],
                               "the symbolic link was replaced")
            leftovers = sorted(os.listdir(case.tmpdir))
            verdict.expect(not leftovers, "left in the temporary folder: " + ", ".join(leftovers))
            return verdict
        if expected == "compacted":
            verdict.expect(False, "a valid database was not compacted: " + outcome.describe())
            return verdict
        codes, text = REFUSED if expected == "compacted or refused" else expected
        checks.failed_clearly(verdict, outcome, codes, text)
        verdict.expect(snapshot(path) == before, "the input was changed by a refused run")
        if make in (make_database, make_link, make_read_only) and os.path.isfile(real) \
                and len(real.encode()) <= ENGINE_PATH_LIMIT:
            case.db = real
            checks.database_holds_original(verdict, case)
    finally:
        case.close()
    return verdict


def nothing_in_temporary_folder(verdict, case):
    # Qt makes its runtime folder there when XDG_RUNTIME_DIR is unset.
    leftovers = [n for n in os.listdir(case.tmpdir) if not n.startswith("runtime-")]
    verdict.expect(not leftovers, "left in the temporary folder: " + ", ".join(sorted(leftovers)))


def compacted_in_place(verdict, case, outcome, baseline):
    """The run succeeded and the database holds what BASELINE says, smaller than before."""
    if not verdict.expect(outcome.code == 0 and not outcome.hung,
                          "a valid database was not compacted: " + outcome.describe()):
        return
    for problem in fbdb.fingerprint(case.db).differences(baseline) + checks.ownership_problems(case.db):
        verdict.expect(False, "replaced database: " + problem)
    nothing_in_temporary_folder(verdict, case)


def dialect_one(suite):
    """An old dialect-1 database compacts like any other."""
    verdict = checks.Verdict(NAME, "dialect-1 database")
    case = Case(suite, verdict.name)
    try:
        fbdb.create_fragmented(case.db, dialect=1)
        uid, gid = owner_ids()
        os.chown(case.db, uid, gid)
        os.chmod(case.db, ORIGINAL_MODE)
        baseline = fbdb.fingerprint(case.db)
        size = os.path.getsize(case.db)
        outcome = case.run([case.db, "/A"], timeout=60)
        verdict.notes.append(outcome.describe())
        compacted_in_place(verdict, case, outcome, baseline)
        verdict.expect(os.path.getsize(case.db) < size, "the database did not get smaller")
    finally:
        case.close()
    return verdict


def temporary_folder_with(character, expected):
    def case_of(suite):
        verdict = checks.Verdict(NAME, "temporary folder with %r" % character)
        case = Case(suite, verdict.name)
        try:
            case.tmpdir = os.path.join(case.root, "tmp%s1" % character)
            os.makedirs(case.tmpdir)
            case.place_database()
            outcome = case.run([case.db, "/A", "/B"], timeout=60)
            verdict.notes.append(outcome.describe())
            if expected == "compacted":
                compacted_in_place(verdict, case, outcome, suite.baseline)
            else:
                checks.failed_clearly(verdict, outcome, (2,), expected)
                verdict.expect(file_digest(case.db) == suite.template_digest,
                               "the database was changed by a refused run")
                verdict.expect(not os.path.exists(case.bak), "a refused run made a safety copy")
                nothing_in_temporary_folder(verdict, case)
        finally:
            case.close()
        return verdict
    return case_of


def backup_locked(suite):
    """A database under `nbackup -L` is refused: neither it nor its delta file is written, and no
    safety copy is made."""
    verdict = checks.Verdict(NAME, "database locked for a physical backup")
    case = Case(suite, verdict.name)
    try:
        case.place_database()
        locked = subprocess.run(["nbackup", "-U", "SYSDBA", "-L", case.db], capture_output=True,
                                text=True, timeout=60)
        delta = case.db + ".delta"
        if not verdict.expect(locked.returncode == 0 and os.path.isfile(delta),
                              "nbackup -L failed: " + locked.stdout + locked.stderr):
            return verdict
        before = (file_digest(case.db), file_digest(delta))
        outcome = case.run([case.db, "/A", "/B"], timeout=60)
        verdict.notes.append(outcome.describe())
        checks.failed_clearly(verdict, outcome, (2,), BACKUP_LOCKED)
        verdict.expect((file_digest(case.db), file_digest(delta)) == before,
                       "the database or its delta file was written")
        verdict.expect(not os.path.exists(case.bak), "a refused run made a safety copy")
        nothing_in_temporary_folder(verdict, case)
    finally:
        case.close()
    return verdict


OWN_CASES = [dialect_one, temporary_folder_with("=", "compacted"),
             temporary_folder_with(":", COLON), backup_locked]


# The database's owner, group, folder and ACL set up the way a server's files are, and the run
# started by another user: what the swap at the end could not do is refused before any work,
# within this many seconds of the start (the check reads nothing of the database).
REFUSAL_SECONDS = 1.0
NOT_STARTED = "Defragmentacja nie została rozpoczęta"


class SecondUser:
    """A user (with a group of the same name) made for these cases and removed afterwards, also
    when a case fails. Needs root."""

    def __init__(self):
        self.name = "tarsel-f%d" % os.getpid()
        self.account(["useradd", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin"],
                     check=True)
        info = subprocess.run(["id", "-u", self.name], check=True, capture_output=True, text=True)
        self.uid = int(info.stdout)
        self.gid = int(subprocess.run(["id", "-g", self.name], check=True, capture_output=True,
                                      text=True).stdout)

    def account(self, command, check=False):
        """Another process may hold the lock on /etc/passwd or /etc/group for a moment (exit codes
        1 and 10: can't update the file): asked again a few times."""
        for attempt in range(20):
            done = subprocess.run(command + [self.name], capture_output=True, text=True)
            if done.returncode not in (1, 10):
                break
            time.sleep(0.25)
        if check and done.returncode != 0:
            raise RuntimeError("%s failed: %s" % (command[0], done.stderr.strip()))

    def remove(self):
        self.account(["userdel"])
        if subprocess.run(["getent", "group", self.name], capture_output=True).returncode == 0:
            self.account(["groupdel"])

    def command(self, case):
        """The prefix that starts tarsel as this user, with a home in the case's folder."""
        return ["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.gid, "--init-groups",
                "env", "HOME=" + case.tmpdir]

    def let_in(self, case):
        """The user can reach the case's folders and write its temporary and lock folders."""
        for folder in (case.suite.root, case.root):
            os.chmod(folder, 0o711)
        for folder in (case.tmpdir, os.environ["FIREBIRD_LOCK"]):
            os.chown(folder, self.uid, self.gid)


def group_non_owner(case, user):
    """The database is another user's (as a server's files are the firebird user's); the run's
    user is in its group, which may write the file and the folder."""
    os.chown(case.dbdir, 0, user.gid)
    os.chmod(case.dbdir, 0o775)
    os.chown(case.db, owner_ids()[0], user.gid)
    os.chmod(case.db, 0o660)


def folder_not_writable(case, user):
    """The run's user owns the database but may not create or rename files in its folder."""
    os.chown(case.db, user.uid, user.gid)
    os.chmod(case.dbdir, 0o755)


def sticky_folder(case, user):
    """A world-writable sticky folder (as /tmp) holding another user's database, which the run's
    user may read and write."""
    os.chmod(case.dbdir, 0o1777)
    os.chown(case.db, owner_ids()[0], user.gid)
    os.chmod(case.db, 0o666)


def file_not_writable(case, user):
    """The run's user owns the database and its folder, but the file's mode lets nobody write it:
    the engine opens a database only for writing."""
    os.chown(case.dbdir, user.uid, user.gid)
    os.chmod(case.dbdir, 0o755)
    os.chown(case.db, user.uid, user.gid)
    os.chmod(case.db, 0o440)


# (name, how the database and its folder are set up, part of the expected refusal text, whether
# the swap's own check refuses before the engine is asked)
REFUSED_FOR_ANOTHER_USER = [
    ("a non-owner in the file's group", group_non_owner, "należy do użytkownika", True),
    ("a folder without write permission", folder_not_writable, "nie może tworzyć ani zmieniać nazw plików",
     True),
    ("a sticky folder with a file owned by another user", sticky_folder, "bit sticky", True),
    ("a database file with mode 0440", file_not_writable,
     "nie może otworzyć pliku bazy danych do zapisu (uprawnienia 0440", False),
]


def permission_cases(suite):
    verdicts = []
    if shutil.which("setfacl"):
        verdicts.append(acl_and_attribute(suite))
    else:
        verdicts.append(checks.profile_failed(NAME, "setfacl is missing (scripts/deps installs acl)",
                                              "a file with an ACL entry and a user attribute"))
    if os.geteuid() != 0 or not shutil.which("setpriv") or not shutil.which("useradd"):
        return verdicts  # giving files to other users takes root
    user = SecondUser()
    try:
        verdicts += [refused_for_another_user(suite, user, *c) for c in REFUSED_FOR_ANOTHER_USER]
        verdicts.append(temporary_folder_through_anothers_link(suite, user))
    finally:
        user.remove()
    return verdicts


def state_of(path):
    info = os.stat(path)
    return file_digest(path), info.st_ino, info.st_uid, info.st_gid, info.st_mode


def refused_for_another_user(suite, user, name, set_up, expected_text, by_the_swaps_check):
    verdict = checks.Verdict(NAME, name)
    case = Case(suite, name)
    try:
        case.place_database()
        set_up(case, user)
        user.let_in(case)
        before = state_of(case.db)
        outcome = case.run([case.db, "/A"], prefix=user.command(case), timeout=60)
        verdict.notes.append(outcome.describe())
        if checks.failed_clearly(verdict, outcome, (2,), expected_text):
            verdict.expect(NOT_STARTED in outcome.err or not by_the_swaps_check,
                           "the refusal does not say that nothing was started")
            verdict.expect(outcome.seconds < REFUSAL_SECONDS,
                           "the refusal took %.2f s (more than %.1f s)" % (outcome.seconds, REFUSAL_SECONDS))
        verdict.expect(state_of(case.db) == before, "the database was changed by a refused run")
        checks.nothing_left_behind(verdict, case)
    finally:
        case.close()
    return verdict


def temporary_folder_through_anothers_link(suite, user):
    """Another account makes a symbolic link in a sticky folder (as /tmp) that leads to root's own
    temporary folder, and root's TMPDIR names the link: that account could point it at a folder
    of its own after the check and read the backup stream, so the run is refused before anything
    is made, naming the link."""
    name = "TMPDIR through another account's link in a sticky folder"
    verdict = checks.Verdict(NAME, name)
    case = Case(suite, name)
    try:
        case.place_database()
        shared = os.path.join(case.root, "shared")
        os.makedirs(shared)
        os.chmod(shared, 0o1777)
        for folder in (case.suite.root, case.root):
            os.chmod(folder, 0o711)
        link = os.path.join(shared, "tmp")
        planted = subprocess.run(user.command(case) + ["ln", "-s", case.tmpdir, link], capture_output=True, text=True)
        if not verdict.expect(planted.returncode == 0 and os.lstat(link).st_uid == user.uid,
                              "the other account could not make its link: " + planted.stderr):
            return verdict
        before = state_of(case.db)
        outcome = case.run([case.db, "/A"], prefix=["env", "TMPDIR=" + link], timeout=60)
        verdict.notes.append(outcome.describe())
        checks.failed_clearly(verdict, outcome, (2,), "dowiązanie symboliczne " + link)
        verdict.expect(state_of(case.db) == before, "the database was changed by a refused run")
        checks.nothing_left_behind(verdict, case)
    finally:
        case.close()
    return verdict


def acl_and_attribute(suite):
    """An application's user has its own ACL entry on the database (the mode shows the ACL's mask
    as group bits) and the file carries a user attribute: the compacted file keeps both, the
    owner and the mode, and the owning group gains nothing."""
    name = "a file with an ACL entry and a user attribute"
    verdict = checks.Verdict(NAME, name)
    case = Case(suite, name)
    try:
        case.place_database()
        subprocess.run(["setfacl", "-m", "u:%d:rw" % 65534, case.db], check=True)
        os.setxattr(case.db, "user.tarsel.application", b"ksiegowosc")
        kept = ("system.posix_acl_access", "user.tarsel.application")
        before = [os.getxattr(case.db, a) for a in kept], os.stat(case.db)
        outcome = case.run([case.db, "/A"], timeout=60)
        verdict.notes.append(outcome.describe())
        if not verdict.expect(outcome.code == 0 and not outcome.hung, "not compacted: " + outcome.describe()):
            return verdict
        for problem in fbdb.fingerprint(case.db).differences(suite.baseline):
            verdict.expect(False, "compacted database: " + problem)
        verdict.expect(os.path.getsize(case.db) < suite.template_size, "the database did not get smaller")
        after = [os.getxattr(case.db, a) if a in os.listxattr(case.db) else None for a in kept], os.stat(case.db)
        for attribute, old, new in zip(kept, before[0], after[0]):
            verdict.expect(old == new, "%s not kept: %r, was %r" % (attribute, new, old))
        verdict.expect((after[1].st_uid, after[1].st_gid, after[1].st_mode) ==
                       (before[1].st_uid, before[1].st_gid, before[1].st_mode),
                       "owner, group or mode changed: %o, was %o" % (after[1].st_mode, before[1].st_mode))
        checks.nothing_left_behind(verdict, case)
    finally:
        case.close()
    return verdict


# Databases as production shops set them up. The run's own attachments must leave no trace in
# them, and what it can't keep it refuses before anything is written.

def isql_without_triggers(database, sql):
    """isql-fb with the database's triggers switched off (the owner and SYSDBA may)."""
    done = subprocess.run([fbdb.ISQL, "-q", "-b", "-nodbtriggers", "-user", "SYSDBA", "-password",
                           "masterkey", database], input=sql, capture_output=True, text=True,
                          timeout=60, errors="replace")
    return done.returncode, done.stdout + done.stderr


def audit_rows(database):
    code, out = isql_without_triggers(database, "set list on;\nselect count(*) as audit_rows from audit;\n")
    for line in out.splitlines():
        parts = line.split()
        if code == 0 and len(parts) == 2 and parts[0] == "AUDIT_ROWS":
            return int(parts[1])
    return None


TRIGGERS_AND_LINGER = """create table audit (id integer generated by default as identity, what varchar(20),
  who varchar(255));
commit;
set term ^;
create trigger audit_connect on connect as begin
  insert into audit (what, who) values ('connect', rdb$get_context('SYSTEM', 'CLIENT_PROCESS')); end^
create trigger audit_disconnect on disconnect as begin
  insert into audit (what, who) values ('disconnect', rdb$get_context('SYSTEM', 'CLIENT_PROCESS')); end^
create trigger audit_commit on transaction commit as begin
  insert into audit (what, who) values ('commit', rdb$get_context('SYSTEM', 'CLIENT_PROCESS')); end^
create exception only_our_programs 'only the shop''s own programs'^
create trigger admit_only_our_programs on connect position 10 as begin
  if (rdb$get_context('SYSTEM', 'CLIENT_PROCESS') not like '%isql%') then
    exception only_our_programs; end^
set term ;^
commit;
alter database set linger to 5;
commit;
"""


def triggers_and_linger(suite):
    """Audit triggers on connect, disconnect and commit, a trigger that admits only the shop's own
    programs, and LINGER: the run fires none of them, isn't kept out, and keeps them all."""
    verdict = checks.Verdict(NAME, "database triggers and LINGER")
    case = Case(suite, verdict.name)
    try:
        case.place_database()
        code, out = isql_without_triggers(case.db, TRIGGERS_AND_LINGER)
        if not verdict.expect(code == 0, "cannot add the triggers: " + out[:300]):
            return verdict
        audited = audit_rows(case.db)
        outcome = case.run([case.db, "/A"], timeout=60)
        verdict.notes.append(outcome.describe())
        # Read before the checks, whose isql-fb fires the triggers.
        after = audit_rows(case.db)
        verdict.expect(after == audited, "the run fired triggers: %s audit rows, were %s" % (after, audited))
        compacted_in_place(verdict, case, outcome, suite.baseline)
        code, out = isql_without_triggers(case.db, "set list on;\nselect rdb$linger as linger_seconds, "
                                          "(select count(*) from rdb$triggers where rdb$trigger_type >= 8192) "
                                          "as database_triggers from rdb$database;\n")
        verdict.expect("LINGER_SECONDS                  5" in out and "DATABASE_TRIGGERS               4" in out,
                       "LINGER or the database triggers were not kept: " + out[:300])
    finally:
        case.close()
    return verdict


def refused_before_writing(verdict, case, outcome, text, watched):
    """Exit code 2 and TEXT, every WATCHED file the same file of the same size, no safety copy,
    nothing in the temporary folder."""
    checks.failed_clearly(verdict, outcome, (2,), text)
    for path, before in watched.items():
        verdict.expect(snapshot(path) == before, "%s was changed by a refused run" % path)
    verdict.expect(not os.path.exists(case.bak), "a refused run made a safety copy")
    nothing_in_temporary_folder(verdict, case)


def made_with_isql(verdict, case, script):
    done = subprocess.run([fbdb.ISQL, "-q", "-b"], input=script, capture_output=True, text=True,
                          timeout=60, errors="replace")
    return verdict.expect(done.returncode == 0 and os.path.isfile(case.db),
                          "cannot make the database: " + done.stdout + done.stderr)


def layout_refused(label, extra, clause, text):
    """A database laid out in more than one file, or with a shadow: refused, naming the file."""
    def case_of(suite):
        verdict = checks.Verdict(NAME, label)
        case = Case(suite, label)
        try:
            other = os.path.join(case.dbdir, extra)
            script = clause.format(db=case.db, other=other)
            if not made_with_isql(verdict, case, script):
                return verdict
            watched = {path: snapshot(path) for path in (case.db, other)}
            outcome = case.run([case.db, "/A", "/B"], timeout=60)
            verdict.notes.append(outcome.describe())
            refused_before_writing(verdict, case, outcome, text, watched)
            verdict.expect(other in outcome.err, "the refusal does not name " + other)
        finally:
            case.close()
        return verdict
    return case_of


TWO_FILES = """create database '{db}' user 'SYSDBA' password 'masterkey' page_size 4096 length 200
  file '{other}' starting at page 300;
create table t (id integer);
commit;
"""
SHADOW = """create database '{db}' user 'SYSDBA' password 'masterkey';
create table t (id integer);
commit;
create shadow 1 '{other}';
commit;
"""


def owner_with_case(suite):
    """A database whose owner was created with a quoted name ("Jan"): the run keeps that owner."""
    verdict = checks.Verdict(NAME, "owner with a case-sensitive name")
    case = Case(suite, verdict.name)
    try:
        script = ("create database '%s' user \"Jan\" password 'masterkey';\n"
                  "create table t (id integer);\ninsert into t values (7);\ncommit;\n") % case.db
        if not made_with_isql(verdict, case, script):
            return verdict
        outcome = case.run([case.db, "/A"], timeout=60)
        verdict.notes.append(outcome.describe())
        verdict.expect(outcome.code == 0 and not outcome.hung, "not compacted: " + outcome.describe())
        code, out = fbdb.isql(case.db, "set list on;\nselect trim(mon$owner) as owner_name, "
                                       "(select sum(id) from t) as sum_of_rows from mon$database;\n")
        verdict.expect("OWNER_NAME                      Jan\n" in out and "SUM_OF_ROWS                     7" in out,
                       "the owner or the rows were not kept: " + out[:300])
        nothing_in_temporary_folder(verdict, case)
    finally:
        case.close()
    return verdict


def restore_refused(suite):
    """A unique index over a function changed after the rows went in can't be rebuilt: the run
    says which index and why, and leaves the original in place."""
    verdict = checks.Verdict(NAME, "a restore the engine refuses")
    case = Case(suite, verdict.name)
    try:
        script = """create database '%s' user 'SYSDBA' password 'masterkey';
set term ^;
create function key_of (x integer) returns integer as begin return x; end^
set term ;^
create table t (id integer);
create unique index t_key on t computed by (key_of(id));
insert into t values (1);
insert into t values (2);
commit;
set term ^;
alter function key_of (x integer) returns integer as begin return 0; end^
set term ;^
commit;
""" % case.db
        if not made_with_isql(verdict, case, script):
            return verdict
        watched = {case.db: snapshot(case.db)}
        outcome = case.run([case.db, "/A", "/B"], timeout=60)
        verdict.notes.append(outcome.describe())
        checks.failed_clearly(verdict, outcome, (2,), "T_KEY")
        verdict.expect("Problematic key value" in outcome.err, "the restore's reason is missing")
        verdict.expect(snapshot(case.db) == watched[case.db], "the database was replaced")
        nothing_in_temporary_folder(verdict, case)
    finally:
        case.close()
    return verdict


def account_without_triggers_right(suite):
    """An account that is neither the owner nor an administrator can't switch the triggers off:
    refused before anything is written."""
    verdict = checks.Verdict(NAME, "an account that may not skip the triggers")
    case = Case(suite, verdict.name)
    saved = os.environ.get("ISC_USER")
    try:
        case.place_database()
        watched = {case.db: snapshot(case.db)}
        os.environ["ISC_USER"] = "ANNA"
        outcome = case.run([case.db, "/A", "/B"], timeout=60)
        verdict.notes.append(outcome.describe())
        refused_before_writing(verdict, case, outcome, "Logowanie jako ANNA nie daje w tej bazie danych praw jej właściciela", watched)
    finally:
        if saved is None:
            os.environ.pop("ISC_USER", None)
        else:
            os.environ["ISC_USER"] = saved
        case.close()
    return verdict


# Attaches, inserts a row and prepares the transaction (the first phase of a two-phase commit),
# then ends the process: the transaction stays in limbo until gfix commits or rolls it back.
PREPARE_AND_VANISH = r'''
import ctypes, os, sys
fb = ctypes.CDLL("libfbclient.so.2")
status = (ctypes.c_long * 20)()
db, tr = ctypes.c_uint(0), ctypes.c_uint(0)
dpb = bytes([1, 28, 6]) + b"SYSDBA"
path = sys.argv[1].encode()
class Teb(ctypes.Structure):
    _fields_ = [("db", ctypes.POINTER(ctypes.c_uint)), ("length", ctypes.c_long), ("tpb", ctypes.c_char_p)]
teb = Teb(ctypes.pointer(db), 0, None)
steps = [lambda: fb.isc_attach_database(status, len(path), path, ctypes.byref(db), len(dpb), dpb),
         lambda: fb.isc_start_multiple(status, ctypes.byref(tr), 1, ctypes.byref(teb)),
         lambda: fb.isc_dsql_execute_immediate(status, ctypes.byref(db), ctypes.byref(tr), 0,
                                               b"insert into t values (1)", 3, None),
         lambda: fb.isc_prepare_transaction(status, ctypes.byref(tr))]
for step in steps:
    if step() != 0:
        os._exit(1)
os._exit(0)
'''


def transaction_in_limbo(suite):
    """A transaction prepared by a two-phase commit whose coordinator vanished: the backup can't
    read its record, and the run says how to end it."""
    verdict = checks.Verdict(NAME, "a transaction in limbo")
    case = Case(suite, verdict.name)
    try:
        script = "create database '%s' user 'SYSDBA' password 'masterkey';\n" \
                 "create table t (id integer);\ncommit;\n" % case.db
        if not made_with_isql(verdict, case, script):
            return verdict
        prepared = subprocess.run(["python3", "-c", PREPARE_AND_VANISH, case.db], timeout=60)
        if not verdict.expect(prepared.returncode == 0, "cannot leave a transaction in limbo"):
            return verdict
        watched = {case.db: snapshot(case.db)}
        outcome = case.run([case.db, "/A", "/B"], timeout=60)
        verdict.notes.append(outcome.describe())
        refused_before_writing(verdict, case, outcome,
                               "transakcja zawieszona w zatwierdzaniu dwufazowym (limbo)", watched)
        verdict.expect("gfix -list " + case.db in outcome.err, "the text does not name gfix -list")
    finally:
        case.close()
    return verdict


FIELD_CASES = [triggers_and_linger,
               layout_refused("database in two files", "baza.fd2", TWO_FILES, "składa się z kilku plików"),
               layout_refused("database with a shadow", "baza.shd", SHADOW, "cień (shadow)"),
               owner_with_case, restore_refused, account_without_triggers_right, transaction_in_limbo]
