"""The safety net around the user's files: the safety copy gets the database's owner, group, mode
and ACL, a ".bak" link is written through, one that another account planted and a ".bak" folder
are refused with their reasons, the clean-up leaves every file no run made whatever its name, a
name changed during the swap (with or without the file system's exchange of two names) is never
replaced, a database that can't go back under its name is named where it lies, a file system that
can only rename blindly is refused before any work, and an engine that hangs ends the run within
the engine's time limit.

The moments inside a call (the swap's rename, the engine's first write) are reached with strace:
the call is held at its entry for a few seconds (delay injection), and the case acts while the
run's thread is seen waiting in exactly that call (/proc/PID/task/TID/syscall)."""

import os
import platform
import shutil
import stat
import subprocess
import time

import checks
import fbdb
import pause
import trace
from sandbox import Case, file_digest

NAME = "safety net"
CHANGED_TEXT = "Plik bazy danych został zmieniony w trakcie defragmentacji."
COPY_FAILED = "Błąd podczas tworzenia kopii"
HUNG_TEXT = "Silnik Firebird nie odpowiedział w ciągu"

# x86-64 system call numbers, as /proc/PID/syscall shows them.
SYSCALLS = {"pwrite64": 18, "rename": 82, "link": 86, "renameat2": 316}
RENAME_EXCHANGE = 2
# How long a held call waits: the case acts within it.
HOLD_SECONDS = 4


def run(suite, full, seed, say):
    verdicts = [copy_takes_the_databases_owner(suite)]
    verdicts += [bak_case(suite, *c) for c in BAK_CASES]
    verdicts += bak_links_of_another_account(suite)
    verdicts.append(clean_up_leaves_what_no_run_made(suite))
    if platform.machine() != "x86_64":
        return verdicts + [checks.profile_failed(NAME, "the held calls are x86-64 system call numbers",
                                                 "held system calls")]
    verdicts += [swap_case(suite, *c) for c in SWAP_CASES]
    verdicts.append(killed_while_set_aside(suite))
    verdicts.append(free_name_taken_while_set_aside(suite))
    verdicts += plain_rename_only(suite)
    verdicts.append(hung_engine(suite))
    verdicts += own_name_exchanged_by_another_account(suite, 10 if full else 2)
    return verdicts


def task_calls(pid):
    """(thread, fields of /proc/.../syscall) for every thread of PID that waits in a call."""
    found = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return found
    for tid in tasks:
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, tid)) as f:
                fields = f.read().split()
        except OSError:
            continue
        if fields and fields[0].isdigit():
            found.append((int(tid), fields))
    return found


def start_held(case, args, injects, held, log):
    """Starts the run under strace with INJECTS; returns (process, whether a thread was seen held in
    the call HELD(fields) accepts within a minute)."""
    prefix = trace.strace_command(log, injects[0])
    for extra in injects[1:]:
        prefix += ["-e", "inject=" + extra]
    proc = case.start(args, prefix=prefix)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        tracee = pause.tracee_of(proc.pid)
        if tracee and any(held(fields) for _, fields in task_calls(tracee)):
            return proc, True
        time.sleep(0.005)
    return proc, False


def is_call(name, flags=None, flags_at=None):
    def test(fields):
        if int(fields[0]) != SYSCALLS[name]:
            return False
        return flags is None or int(fields[1 + flags_at], 16) == flags
    return test


def entries(folder):
    return sorted(os.listdir(folder))


def only_database_and_copy(verdict, case, others=()):
    extra = sorted(set(os.listdir(case.dbdir)) - {os.path.basename(case.db), os.path.basename(case.bak)} -
                   set(others))
    verdict.expect(not extra, "left beside the database: " + ", ".join(extra))
    left = entries(case.tmpdir)
    verdict.expect(not left, "left in the temporary folder: " + ", ".join(left))


# --- the safety copy ---------------------------------------------------------------------------

def acl_of(path):
    try:
        return os.getxattr(path, "system.posix_acl_access")
    except OSError:
        return None


def copy_takes_the_databases_owner(suite):
    """Run as root on a database of another account with an ACL entry of its own, in a folder whose
    default ACL would give a third account read access to new files: the ".bak" gets the database's
    owner, group, mode and ACL, nothing of the folder's default."""
    name = "the safety copy gets the database's owner, group, mode and ACL"
    verdict = checks.Verdict(NAME, name)
    if os.geteuid() != 0 or not shutil.which("setfacl"):
        verdict.notes.append("needs root and setfacl")
        return verdict
    case = Case(suite, name)
    try:
        case.place_database()
        subprocess.run(["setfacl", "-m", "u:1:r", case.db], check=True)
        subprocess.run(["setfacl", "-d", "-m", "u:2:rw", case.dbdir], check=True)
        info = os.stat(case.db)
        acl = acl_of(case.db)
        outcome = case.run([case.db, "/A", "/B"], timeout=90)
        verdict.notes.append(outcome.describe())
        if not verdict.expect(outcome.code == 0 and not outcome.hung, "not compacted: " + outcome.describe()):
            return verdict
        copy = os.stat(case.bak)
        verdict.expect((copy.st_uid, copy.st_gid) == (info.st_uid, info.st_gid),
                       "the copy belongs to %d:%d, the database to %d:%d" % (
                           copy.st_uid, copy.st_gid, info.st_uid, info.st_gid))
        verdict.expect(stat.S_IMODE(copy.st_mode) == stat.S_IMODE(info.st_mode),
                       "the copy's mode is %o, the database's %o" % (stat.S_IMODE(copy.st_mode),
                                                                      stat.S_IMODE(info.st_mode)))
        verdict.expect(acl_of(case.bak) == acl, "the copy's ACL is not the database's")
        verdict.expect(checks.whole_copy(case, case.bak, suite.template_size), "the copy is not whole")
        only_database_and_copy(verdict, case)
    finally:
        case.close()
    return verdict


def bak_link_to_another_disk(case):
    backups = os.path.join(case.root, "kopie")
    os.makedirs(backups)
    os.symlink("../kopie/baza.bak", case.bak)
    return backups


def bak_folder(case):
    os.makedirs(case.bak)
    return None


def bak_case(suite, name, set_up, compacted):
    """A ".bak" that is no plain file: a link is written through (the link stays, the copy lands
    where it leads), a folder is refused with the reason and the database untouched."""
    verdict = checks.Verdict(NAME, name)
    case = Case(suite, name)
    try:
        case.place_database()
        backups = set_up(case)
        outcome = case.run([case.db, "/A", "/B"], timeout=90)
        verdict.notes.append(outcome.describe())
        if compacted:
            if verdict.expect(outcome.code == 0 and not outcome.hung, "not compacted: " + outcome.describe()):
                verdict.expect(os.path.islink(case.bak) and os.readlink(case.bak) == "../kopie/baza.bak",
                               "the \".bak\" link was replaced")
                target = os.path.join(backups, "baza.bak")
                verdict.expect(os.path.isfile(target) and checks.whole_copy(case, target, suite.template_size),
                               "no whole copy where the link leads")
                verdict.expect(entries(backups) == ["baza.bak"], "left beside the copy: %s" % entries(backups))
        else:
            if checks.failed_clearly(verdict, outcome, (2,), COPY_FAILED):
                verdict.expect(case.bak + ":" in outcome.err or case.bak + " " in outcome.err,
                               "the refusal does not name the \".bak\": " + outcome.describe())
            verdict.expect(os.path.isdir(case.bak) and not os.listdir(case.bak), "the \".bak\" folder changed")
            checks.database_holds_original(verdict, case, allow_replaced=False)
        only_database_and_copy(verdict, case)
    finally:
        case.close()
    return verdict


BAK_CASES = [
    ("a \".bak\" that is a link to a backup disk", bak_link_to_another_disk, True),
    ("a \".bak\" that is a folder", bak_folder, False),
]


def root_only_file(case):
    """A file of root's in a folder only root may enter."""
    folder = os.path.join(case.root, "tylko-root")
    os.mkdir(folder, 0o700)
    path = os.path.join(folder, "wazne.conf")
    plant_file(path, b"root's settings\n", (0, 0), 0o600)
    return path


def another_database(case):
    """Another database beside the case's, the database owner's like it."""
    return case.place_database(os.path.join(case.dbdir, "inna.fdb"))


# What another account's ".bak" link leads to: the run must replace none of them.
PLANTED_LINK_TARGETS = [
    ("a root-only file", root_only_file),
    ("another database in the folder", another_database),
]


def bak_links_of_another_account(suite):
    """Another account that may create names in the database's folder (group-writable, setgid, as
    a data folder shared with a group is) plants "baza.bak" as a link to a file it could never
    write itself; root runs with the safety copy. The run is refused before it writes anything,
    with the copy's failure text naming the link and the account that made it; the file the link
    leads to and the database stay as they were, and so does the link."""
    name = "a \".bak\" link planted by another account"
    if os.geteuid() != 0 or not shutil.which("setpriv") or not shutil.which("useradd"):
        verdict = checks.Verdict(NAME, name)
        verdict.notes.append("needs root, setpriv and useradd")
        return [verdict]
    import group_input  # the second account's set-up
    user = group_input.SecondUser()
    verdicts = []
    try:
        for what, make_target in PLANTED_LINK_TARGETS:
            verdict = checks.Verdict(NAME, "%s to %s" % (name, what))
            case = Case(suite, "planted bak link")
            try:
                case.place_database()
                target = make_target(case)
                for folder in (suite.root, case.root):
                    os.chmod(folder, 0o711)
                os.chown(case.dbdir, 0, user.gid)
                os.chmod(case.dbdir, 0o2775)
                planted = subprocess.run(user.command(case) + ["ln", "-s", target, case.bak],
                                         capture_output=True, text=True)
                if not verdict.expect(planted.returncode == 0 and os.lstat(case.bak).st_uid == user.uid,
                                      "the other account could not plant the link: " + planted.stderr):
                    verdicts.append(verdict)
                    continue
                before = {path: (file_digest(path), os.stat(path)) for path in (target, case.db)}
                outcome = case.run([case.db, "/A", "/B"], timeout=90)
                verdict.notes.append(outcome.describe())
                if checks.failed_clearly(verdict, outcome, (2,), COPY_FAILED):
                    for named in (case.bak, target, user.name):
                        verdict.expect(named in outcome.err,
                                       "the refusal does not name %s: %s" % (named, outcome.describe()))
                for path, (digest, info) in before.items():
                    now = os.stat(path)
                    verdict.expect(file_digest(path) == digest and now.st_ino == info.st_ino and
                                   (now.st_uid, now.st_gid, now.st_mode) == (info.st_uid, info.st_gid, info.st_mode),
                                   "changed by the refused run: " + path)
                verdict.expect(os.path.islink(case.bak) and os.readlink(case.bak) == target,
                               "the planted link was changed")
                only_database_and_copy(verdict, case, [os.path.basename(target)])
            finally:
                case.close()
            verdicts.append(verdict)
    finally:
        user.remove()
    return verdicts


# --- the clean-up ------------------------------------------------------------------------------

def plant_file(path, content, owner=None, mode=0o600):
    with open(path, "wb") as f:
        f.write(content)
    os.chmod(path, mode)
    if owner is not None:
        os.chown(path, *owner)


def clean_up_leaves_what_no_run_made(suite):
    """Files with the run's names that no run made, all beside the database in a sticky shared
    folder: a user's own copies under the run's name patterns, another account's file and marked
    copy folder, and a user's engine-name folder whose mark is a second name of a user's file. The
    run compacts the database and every one of them stays as it was."""
    name = "the clean-up leaves what no run made"
    verdict = checks.Verdict(NAME, name)
    case = Case(suite, name)
    try:
        case.place_database()
        template = open(suite.template, "rb").read()
        other = (1, 1) if os.geteuid() == 0 else None  # daemon's, where root can give files away
        planted = {
            "baza.fdb.tarsel-backup": (template, None),
            "baza.bak.tarsel-weekly": (b"last week's copy\n", None),
            "baza.fdb.tarsel-a1b2c3": (template, other),
        }
        for entry, (content, owner) in planted.items():
            plant_file(os.path.join(case.dbdir, entry), content, owner)
        their_copy = os.path.join(case.dbdir, ".tarsel-copy-a1b2c3")
        their_files = []
        if other:
            # Marked and unlocked as an ended run's copy folder, but another account's.
            os.mkdir(their_copy, 0o700)
            plant_file(os.path.join(their_copy, ".tarsel-run"), b"", other)
            plant_file(os.path.join(their_copy, "baza.bak"), template, other)
            os.chown(their_copy, *other)
            their_files = [os.path.join(their_copy, ".tarsel-run"), os.path.join(their_copy, "baza.bak")]
        notes = os.path.join(case.dbdir, "notatki.txt")
        plant_file(notes, b"")
        users_folder = os.path.join(case.dbdir, ".tarsel-abcdef")
        os.mkdir(users_folder, 0o700)
        os.link(notes, os.path.join(users_folder, ".tarsel-run"))
        os.chmod(case.dbdir, 0o1777)
        before = {path: file_digest(path) for path in [os.path.join(case.dbdir, e) for e in planted] + their_files}
        outcome = case.run([case.db, "/A"], timeout=90)
        verdict.notes.append(outcome.describe())
        verdict.expect(outcome.code == 0 and not outcome.hung, "not compacted: " + outcome.describe())
        for path, digest in before.items():
            if verdict.expect(os.path.isfile(path), "removed: " + os.path.relpath(path, case.dbdir)):
                verdict.expect(file_digest(path) == digest, "changed: " + os.path.relpath(path, case.dbdir))
        verdict.expect(os.path.isfile(notes) and os.stat(notes).st_nlink == 2,
                       "the user's file behind the folder's mark lost a name")
        checks.database_holds_original(verdict, case)
        only_database_and_copy(verdict, case, list(planted) + [".tarsel-copy-a1b2c3", ".tarsel-abcdef",
                                                               "notatki.txt"])
    finally:
        case.close()
    return verdict


# --- the swap ----------------------------------------------------------------------------------

def other_database(case, suite):
    """Another database (one more row) beside the case's, to be moved onto the path."""
    other = os.path.join(case.dbdir, "nowa.fdb")
    shutil.copyfile(suite.template, other)
    row = fbdb.USER_ROW_BASE + 77
    return other, row if fbdb.commit_user_row(other, row) else None


def swap_case(suite, name, injects, held):
    """The swap's rename is held at its entry (HELD: None runs without holding), and meanwhile the
    original is moved away and another database moved onto its name: the run must say the database
    changed and leave both files whole; without interference the run compacts as usual."""
    verdict = checks.Verdict(NAME, name)
    case = Case(suite, name)
    log = os.path.join(case.root, "strace.log")
    try:
        case.place_database()
        if held is None:
            proc = case.start([case.db, "/A"], prefix=trace.strace_command(log, injects[0]))
            outcome = case.finish(proc, timeout=120)
            verdict.notes.append(outcome.describe())
            verdict.expect(outcome.code == 0 and not outcome.hung, "not compacted: " + outcome.describe())
            verdict.expect(checks.database_holds_original(verdict, case) == "replaced", "not replaced")
            only_database_and_copy(verdict, case)
            return verdict
        other, row = other_database(case, suite)
        if not verdict.expect(row is not None, "could not prepare the other database"):
            return verdict
        moved = os.stat(other).st_ino
        proc, reached = start_held(case, [case.db, "/A"], injects, held, log)
        original = os.path.join(case.dbdir, "stara.fdb")
        if reached:
            os.rename(case.db, original)
            os.rename(other, case.db)
        outcome = case.finish(proc, timeout=120)
        verdict.notes.append(outcome.describe())
        if not verdict.expect(reached, "the swap's rename was never seen held: " + outcome.describe()):
            return verdict
        checks.failed_clearly(verdict, outcome, (2,), CHANGED_TEXT)
        verdict.expect(os.stat(case.db).st_ino == moved, "the database moved onto the path was replaced")
        verdict.expect(row in fbdb.fingerprint(case.db).user_rows, "the moved database lost its row")
        problems = fbdb.fingerprint(original).differences(suite.baseline)
        verdict.expect(not problems, "the original moved away: " + "; ".join(problems))
        only_database_and_copy(verdict, case, ["stara.fdb"])
    finally:
        case.close()
    return verdict


HOLD = "delay_enter=%ds" % HOLD_SECONDS
SWAP_CASES = [
    ("a name changed during the swap", ["renameat2:" + HOLD],
     is_call("renameat2", RENAME_EXCHANGE, flags_at=4)),
    # The file system offers neither an exchange nor a rename that never replaces (EINVAL, as
    # NFS): the name is moved aside into a folder beside the database, judged there, and the new
    # file goes in by a hard link, which never replaces.
    ("the swap without an exchange", ["renameat2:error=EINVAL"], None),
    ("the swap without an exchange, a name changed as it is moved aside",
     ["renameat2:error=EINVAL", "rename:" + HOLD], is_call("rename")),
]


def set_aside_in(case):
    """Database files set aside: beside the database (where a run puts them) or in a run's folder
    in the temporary folder (where older runs did)."""
    found = []
    for parent, prefix in ((case.dbdir, ".tarsel-copy-"), (case.tmpdir, "tarsel-")):
        for folder in os.listdir(parent):
            path = os.path.join(parent, folder, ".tarsel-aside")
            if folder.startswith(prefix) and os.path.isfile(path):
                found.append(path)
    return found


def killed_while_set_aside(suite):
    """Without an exchange, the run is killed right after it moved the database's name aside into
    its folder: the database is whole there, the next run names it, and once the user has moved
    it back a run compacts it and leaves nothing of the killed one."""
    name = "the swap without an exchange, killed with the database moved aside"
    verdict = checks.Verdict(NAME, name)
    case = Case(suite, name)
    log = os.path.join(case.root, "strace.log")
    try:
        case.place_database()
        # Held after the move aside has been done, and killed there.
        prefix = trace.strace_command(log, "renameat2:error=EINVAL") + [
            "-e", "inject=rename:delay_exit=%ds" % HOLD_SECONDS]
        proc = case.start([case.db, "/A"], prefix=prefix)
        deadline = time.monotonic() + 60
        while not set_aside_in(case) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.005)
        tracee = pause.tracee_of(proc.pid)
        if tracee and set_aside_in(case):
            os.kill(tracee, 9)
        outcome = case.finish(proc, timeout=60)
        aside = set_aside_in(case)
        if not verdict.expect(len(aside) == 1, "the run was not caught with the database aside: " +
                              outcome.describe()):
            return verdict
        verdict.expect(not os.path.lexists(case.db), "the name was taken again: the kill came too late")
        problems = fbdb.fingerprint(aside[0]).differences(suite.baseline)
        verdict.expect(not problems, "the database moved aside: " + "; ".join(problems))
        told = case.run([case.db, "/A"], timeout=60)
        verdict.notes.append(told.describe())
        checks.failed_clearly(verdict, told, (2,), aside[0])
        os.rename(aside[0], case.db)
        checks.clean_run_succeeds(verdict, case, copy_option=False, label="run after moving it back")
    finally:
        case.close()
    return verdict


def free_name_taken_while_set_aside(suite):
    """Without an exchange, another database is moved onto the name in the instant the swap has
    made it free (the hard link that puts the new file in is held at its entry): that database
    keeps the name, whole; the run's own, which can't go back, lies beside it, and both this run's
    text and the next run's say where. Once the user has put it back, a run compacts it."""
    name = "the swap without an exchange, the free name taken meanwhile"
    verdict = checks.Verdict(NAME, name)
    case = Case(suite, name)
    log = os.path.join(case.root, "strace.log")
    try:
        case.place_database()
        other, row = other_database(case, suite)
        if not verdict.expect(row is not None, "could not prepare the other database"):
            return verdict
        moved = os.stat(other).st_ino
        proc, reached = start_held(case, [case.db, "/A"], ["renameat2:error=EINVAL", "link:" + HOLD],
                                   is_call("link"), log)
        if reached:
            os.rename(other, case.db)
        outcome = case.finish(proc, timeout=120)
        verdict.notes.append(outcome.describe())
        if not verdict.expect(reached, "the swap's link was never seen held: " + outcome.describe()):
            return verdict
        verdict.expect(os.stat(case.db).st_ino == moved, "the database moved onto the name was replaced")
        verdict.expect(row in fbdb.fingerprint(case.db).user_rows, "the moved database lost its row")
        aside = set_aside_in(case)
        if not verdict.expect(len(aside) == 1 and os.path.dirname(os.path.dirname(aside[0])) == case.dbdir,
                              "the database is not set aside beside it: %s" % aside):
            return verdict
        problems = fbdb.fingerprint(aside[0]).differences(suite.baseline)
        verdict.expect(not problems, "the database set aside: " + "; ".join(problems))
        checks.failed_clearly(verdict, outcome, (2,), CHANGED_TEXT)
        verdict.expect(aside[0] in outcome.err, "the run's text does not say where the database lies")
        told = case.run([case.db, "/A"], timeout=60)
        verdict.notes.append(told.describe())
        checks.failed_clearly(verdict, told, (2,), aside[0])
        verdict.expect(os.stat(case.db).st_ino == moved and row in fbdb.fingerprint(case.db).user_rows,
                       "the next run changed the database under the name")
        os.rename(case.db, os.path.join(case.root, "inna.fdb"))
        os.rename(aside[0], case.db)
        checks.clean_run_succeeds(verdict, case, copy_option=False, label="run after moving it back")
    finally:
        case.close()
    return verdict


def plain_rename_only(suite):
    """The file system offers no exchange of two names, no rename that never replaces and no hard
    links: any rename onto the name could replace a file moved there an instant before. Played by
    strace on the case's file system, where the look before the work trusts the kernel's own file
    system, the swap itself touches no name and says why, the database whole under its name; on a
    real exFAT through FUSE (root, exfatprogs and exfat-fuse), the run is refused before any work,
    the database untouched, nothing left."""
    verdicts = []
    name = "the swap with a plain rename only (strace)"
    verdict = checks.Verdict(NAME, name)
    case = Case(suite, name)
    log = os.path.join(case.root, "strace.log")
    try:
        case.place_database()
        inode = os.stat(case.db).st_ino
        prefix = trace.strace_command(log, "renameat2:error=EINVAL") + ["-e", "inject=link,linkat:error=EPERM"]
        outcome = case.finish(case.start([case.db, "/A"], prefix=prefix), timeout=120)
        verdict.notes.append(outcome.describe())
        checks.failed_clearly(verdict, outcome, (2,), "nie ma zamiany nazw")
        verdict.expect(os.stat(case.db).st_ino == inode, "the database's name was given another file")
        problems = fbdb.fingerprint(case.db).differences(suite.baseline)
        verdict.expect(not problems, "the database: " + "; ".join(problems))
        verdict.expect(not [e for e in os.listdir(case.dbdir) if e.startswith(".tarsel-")],
                       "left beside the database: %s" % os.listdir(case.dbdir))
    finally:
        case.close()
    verdicts.append(verdict)

    name = "the swap with a plain rename only (exFAT through FUSE)"
    verdict = checks.Verdict(NAME, name)
    tools = [shutil.which(t) for t in ("mkfs.exfat", "mount.exfat-fuse", "losetup")]
    if os.geteuid() != 0 or not all(tools) or not os.path.exists("/dev/fuse"):
        verdict.notes.append("needs root, /dev/fuse, exfatprogs and exfat-fuse")
        return verdicts + [verdict]
    case = Case(suite, name)
    device = None
    try:
        image = os.path.join(case.root, "exfat.img")
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        subprocess.run([tools[0], image], check=True, capture_output=True)
        device = subprocess.run([tools[2], "-f", "--show", image], check=True, capture_output=True,
                                text=True).stdout.strip()
        subprocess.run([tools[1], device, case.dbdir], check=True, capture_output=True)
        shutil.copyfile(suite.template, case.db)
        outcome = case.run([case.db, "/A"], timeout=120)
        verdict.notes.append(outcome.describe())
        checks.failed_clearly(verdict, outcome, (2,), "Defragmentacja nie została rozpoczęta")
        verdict.expect("nie ma zamiany nazw" in outcome.err, "the reason is not given: " + outcome.describe())
        verdict.expect(file_digest(case.db) == suite.template_digest, "the database file was changed")
        only_database_and_copy(verdict, case)
    finally:
        subprocess.run(["umount", case.dbdir], check=False, capture_output=True)
        if device:
            subprocess.run([tools[2], "-d", device], check=False)
        case.close()
    return verdicts + [verdict]


# --- the run's own name ------------------------------------------------------------------------

# Run as another account: exchanges every run's own name of the database (".tarsel-XXXXXX" beside
# it) with a folder of its own holding another database under the same name, every 20 microseconds.
OWN_NAME_MOVER = r"""
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
folder, theirs = sys.argv[1:3]
while True:
    for name in os.listdir(folder):
        if name.startswith(".tarsel-") and not name.startswith(".tarsel-copy-"):
            libc.renameat2(-100, os.path.join(folder, name).encode(), -100, theirs.encode(), 2)
    time.sleep(0.00002)
"""


def own_name_exchanged_by_another_account(suite, runs):
    """Another account that may write into the database's folder (no sticky bit) exchanges the
    run's own name of the database for a folder of its own again and again: whatever the engine
    opened, each database keeps its own rows, the other one is never replaced and the run either
    compacts ours or ends with a clear text."""
    name = "the run's own name exchanged by another account"
    if os.geteuid() != 0 or not shutil.which("setpriv") or not shutil.which("useradd"):
        verdict = checks.Verdict(NAME, name)
        verdict.notes.append("needs root, setpriv and useradd")
        return [verdict]
    import group_input  # the second account's set-up
    import one_file
    user = group_input.SecondUser()
    verdicts = []
    try:
        for index in range(runs):
            verdict = checks.Verdict(NAME, "%s, run %d" % (name, index + 1))
            verdict.baseline = suite.baseline
            case = Case(suite, name)
            mover = None
            try:
                # The other account reaches the database's folder, which it may write (no sticky
                # bit); the temporary folder stays the run's alone.
                for folder in (suite.root, case.root):
                    os.chmod(folder, 0o711)
                os.chmod(case.dbdir, 0o777)
                theirs_folder = os.path.join(case.dbdir, ".obca")
                os.mkdir(theirs_folder, 0o755)
                theirs = os.path.join(theirs_folder, os.path.basename(case.db))
                if not one_file.two_databases(verdict, case, case.db, theirs):
                    verdicts.append(verdict)
                    continue
                for path in (theirs_folder, theirs):
                    os.chown(path, user.uid, user.gid)
                their_inode = os.stat(theirs).st_ino
                mover = subprocess.Popen(user.command(case) + [
                    "python3", "-c", OWN_NAME_MOVER, case.dbdir, theirs_folder], start_new_session=True)
                # The engine can meet the database by a second name and wait for its own lock
                # for ever: the run's limit on an engine call ends that within the case's time.
                os.environ["TARSEL_ENGINE_TIME_LIMIT"] = "60"
                try:
                    outcome = case.run([case.db, "/A"], timeout=120)
                finally:
                    os.environ.pop("TARSEL_ENGINE_TIME_LIMIT", None)
                one_file.stop(mover)
                mover = None
                found = [os.path.join(root, f) for root, _, files in os.walk(case.dbdir) for f in files
                         if os.stat(os.path.join(root, f)).st_ino == their_inode]
                verdict.expect("TMPDIR" not in outcome.err, "refused for its temporary folder: " +
                               outcome.describe())
                if verdict.expect(len(found) == 1, "the other database is gone"):
                    one_file.judge_two(verdict, outcome, case.db, found[0], their_inode)
            finally:
                if mover is not None:
                    one_file.stop(mover)
                case.close()
            verdicts.append(verdict)
    finally:
        user.remove()
    return verdicts


# --- a hung engine -----------------------------------------------------------------------------

def hung_engine(suite, limit=2, hold=20):
    """The engine's first write (the first look's attachment) never returns while the run's time
    limit is short: the text comes once the limit has passed, the database was never written,
    nothing is left. (strace lets the process end only when the held call's hold is over.)"""
    name = "a hung engine with a %d s time limit" % limit
    verdict = checks.Verdict(NAME, name)
    case = Case(suite, name)
    log = os.path.join(case.root, "strace.log")
    os.environ["TARSEL_ENGINE_TIME_LIMIT"] = str(limit)
    try:
        case.place_database()
        started = time.monotonic()
        proc, reached = start_held(case, [case.db, "/A"], ["pwrite64:delay_enter=%ds:when=1" % hold],
                                   is_call("pwrite64"), log)
        told_after = None
        while reached and proc.poll() is None and time.monotonic() - started < hold + 30:
            if HUNG_TEXT.encode() in os.pread(case._err.fileno(), 1 << 16, 0):
                told_after = time.monotonic() - started
                break
            time.sleep(0.05)
        outcome = case.finish(proc, timeout=hold + 60)
        verdict.notes.append(outcome.describe())
        if not verdict.expect(reached, "the engine's first write was never seen held: " + outcome.describe()):
            return verdict
        checks.failed_clearly(verdict, outcome, (2,), HUNG_TEXT + " %d s" % limit)
        verdict.expect(told_after is not None and told_after < hold - 2,
                       "the text did not come before the held call returned (%s)" % told_after)
        checks.database_holds_original(verdict, case, allow_replaced=False)
        only_database_and_copy(verdict, case)
    finally:
        os.environ.pop("TARSEL_ENGINE_TIME_LIMIT", None)
        case.close()
    return verdict
