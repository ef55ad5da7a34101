"""Full disks and I/O errors in each writing phase: the safety copy, the backup file, the restored
database and the copy beside the database. Real means: small tmpfs file systems (root only, of
few bytes or few inodes), RLIMIT_FSIZE (EFBIG) and strace's error injection (ENOSPC, EIO, EFBIG).
Each case must end within seconds with a clear text or error, the original in place with every
row, and the earlier safety copy whole; a run that still succeeded must have put a sound database
in place."""

import os
import shutil
import subprocess

import checks
import fbdb
import profile
import trace
from sandbox import Case

NAME = "disk"
# A run on these small databases takes well under a second; a case still running after this hangs.
TIME_LIMIT = 60
FULL_TEMPORARY_TEXT = "Zabrakło miejsca na dysku w folderze tymczasowym"


def engine_file_sizes(suite):
    """Sizes of the backup file and of the restored database for the template, made with gbak."""
    fbk = os.path.join(suite.root, "sizes.fbk")
    fb = os.path.join(suite.root, "sizes.fb")
    source = os.path.join(suite.root, "sizes.fdb")  # a backup writes into its database: never the template
    shutil.copyfile(suite.template, source)
    for args in (["-b", source, fbk], ["-c", fbk, fb]):
        subprocess.run(["gbak", "-user", "SYSDBA"] + args, check=True, capture_output=True, timeout=120)
    sizes = os.path.getsize(fbk), os.path.getsize(fb)
    for path in (source, fbk, fb):
        os.unlink(path)
    return sizes


def check_outcome(verdict, case, outcome, codes=(1, 2), text=None, inode=None):
    """A failed run left the original file in place (same inode) with every row; a run that
    succeeded all the same put a sound database in place."""
    if outcome.code == 0 and not outcome.hung:
        verdict.notes.append("the run succeeded despite the fault")
        state = checks.database_holds_original(verdict, case)
        verdict.expect(state != "original", "the run reported success but the database was not replaced")
    else:
        checks.failed_clearly(verdict, outcome, codes, text)
        verdict.expect(outcome.seconds < 30, "the run took %.0f s to fail" % outcome.seconds)
        if verdict.expect(os.path.isfile(case.db), "the database file is gone"):
            verdict.expect(os.stat(case.db).st_ino == inode, "the database was replaced by a failed run")
            checks.database_holds_original(verdict, case)
    checks.previous_bak_kept(verdict, case)
    checks.nothing_left_behind(verdict, case, temporary_folder_too=False)


def tmpfs_cases(suite, fbk, fb):
    """(name, copy option, folder to shrink, size, expected codes, expected text)."""
    db = suite.template_size
    bak = len(b"previous safety copy\n" * 3000)
    return [
        ("ENOSPC (tmpfs) in the safety copy", True, "dbdir", db + bak + db // 2, (2,), "Błąd podczas tworzenia kopii"),
        ("ENOSPC (tmpfs) in the backup file", False, "tmpdir", fbk // 3, (1, 2), None),
        ("ENOSPC (tmpfs) in the restored database", False, "tmpdir", fbk + fb // 2, (1, 2), None),
        ("ENOSPC (tmpfs) in the copy beside the database", False, "dbdir", db + fb // 2, (2,),
         "Nie powiodło się kopiowanie pliku."),
        ("temporary folder smaller than the database (tmpfs)", True, "tmpdir", db // 2, (2,),
         "Za mało miejsca w folderze tymczasowym"),
    ]


def fsize_cases(suite, fbk, fb):
    """(name, copy option, RLIMIT_FSIZE, expected codes, expected text). The backup file of these
    small databases stays below the 1 MiB that the engine's own lock table needs, so the backup
    gets its EFBIG from injection instead."""
    db = suite.template_size
    return [
        # The limit binds the embedded engine in the process too: Firebird 4's meets it first,
        # extending the database file (fallocate), and the run ends with the engine's error.
        ("EFBIG (RLIMIT_FSIZE) in the safety copy", True, db // 2, (2,) if fbdb.SERIES == "3.0" else (1, 2),
         "Błąd podczas tworzenia kopii" if fbdb.SERIES == "3.0" else None),
        ("EFBIG (RLIMIT_FSIZE) in the restored database", False, (fbk + fb) // 2, (1, 2), None),
    ]


def run(suite, full, seed, say):
    fbk, fb = engine_file_sizes(suite)
    verdicts = []
    if os.geteuid() == 0:
        for name, copy_option, folder, size, codes, text in tmpfs_cases(suite, fbk, fb):
            verdicts.append(one_case(suite, name, copy_option, codes, text, shrink=(folder, size)))
        # Room enough but no inode left: none at all, one for the run's folder, two (its mark
        # too): the run's folders, the backup file or the restored database can't be made.
        for inodes in (1, 2, 3, 4):
            name = "no free inode in the temporary folder (tmpfs of %d inodes)" % inodes
            verdicts.append(one_case(suite, name, False, (2,), FULL_TEMPORARY_TEXT,
                                     shrink=("tmpdir", 4 * (fbk + fb), inodes)))
        verdicts.append(temporary_folder_behind_a_bind_mount(suite))
    else:
        say("disk: not root, so no tmpfs cases (RLIMIT_FSIZE and injection only)")
    for name, copy_option, limit, codes, text in fsize_cases(suite, fbk, fb):
        verdicts.append(one_case(suite, name, copy_option, codes, text, file_size_limit=limit))
    verdicts += injected_cases(suite, full, say)
    return verdicts


def one_case(suite, name, copy_option, codes, text, shrink=None, file_size_limit=None, inject=None,
             cross_device=False):
    verdict = checks.Verdict(NAME, name)
    case = Case(suite, name)
    try:
        if shrink:
            folder, size, inodes = (shrink + (None,))[:3]
            case.mount_tmpfs(case.dbdir if folder == "dbdir" else case.tmpdir, size, inodes)
        elif cross_device:
            case.mount_tmpfs(case.dbdir, 4 * suite.template_size + (8 << 20))
        case.place_database()
        if copy_option:
            case.place_previous_bak()
        inode = os.stat(case.db).st_ino
        args = [case.db, "/A"] + (["/B"] if copy_option else [])
        prefix = ()
        log = os.path.join(case.root, "strace.log")
        if inject:
            prefix = trace.strace_command(log, inject[0])
        outcome = case.run(args, prefix=prefix, timeout=TIME_LIMIT, file_size_limit=file_size_limit)
        if inject:
            struck = trace.struck_phase(log, trace.Classifier(case.db, case.dbdir, case.tmpdir), inject[1])
            verdict.notes.append("struck in %s" % struck)
            if struck is None:
                verdict.notes.append("fault point not reached")
        check_outcome(verdict, case, outcome, codes, text, inode)
    finally:
        case.close()
    return verdict


def temporary_folder_behind_a_bind_mount(suite):
    """TMPDIR on the database's file system but behind a mount of its own, as systemd's PrivateTmp
    or a bind-mounted data folder gives it: one device, yet rename can't cross the mounts. The run
    compacts all the same and leaves nothing in either folder."""
    verdict = checks.Verdict(NAME, "temporary folder behind a bind mount of the database's file system")
    case = Case(suite, verdict.name)
    try:
        case.place_database()
        case.place_previous_bak()
        case.mount_bind(case.tmpdir)
        inode = os.stat(case.db).st_ino
        outcome = checks.clean_run_succeeds(verdict, case, copy_option=True, label="run")
        if outcome.code == 0:
            verdict.expect(os.stat(case.db).st_ino != inode, "the database was not replaced")
    finally:
        case.close()
    return verdict


def injected_cases(suite, full, say):
    """Error bursts injected at a write or flush in the middle of each writing phase."""
    verdicts = []
    errors = ["ENOSPC", "EIO", "EFBIG"] if full else ["EIO"]
    for cross_device in (False, True):
        found = profile.take(suite, copy_option=True, cross_device=cross_device)
        if found.problem:
            return verdicts + [checks.profile_failed(NAME, found.problem)]
        phases = ["copy back", "swap"] if cross_device else ["safety copy", "backup", "restore", "swap"]
        for point in middle_points(found.events, phases):
            for error in errors:
                name = "%s at %s #%d (%s%s)" % (error, point.syscall, point.nth, point.phase,
                                                ", database on another file system" if cross_device else "")
                burst = "%s:error=%s:when=%d..%d" % (point.syscall, error, point.nth, point.nth + 19)
                verdicts.append(one_case(suite, name, True, (1, 2), None, inject=(burst, point.syscall),
                                         cross_device=cross_device))
    return verdicts


def middle_points(events, phases):
    """For each phase, the middle write and the last flush that the first thread to count them
    makes in that phase."""
    first_reach = {}
    for e in events:
        first_reach.setdefault((e.syscall, e.nth), e)
    points = []
    for phase in phases:
        for family in (trace.WRITES, trace.FLUSHES):
            members = [e for e in events if e.phase == phase and e.syscall in family
                       and first_reach[(e.syscall, e.nth)] is e]
            if members:
                points.append(members[len(members) // 2] if family is trace.WRITES else members[-1])
    return points
