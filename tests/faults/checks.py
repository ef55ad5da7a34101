"""The checks made after each case. Each adds a text to the case's verdict for every way in
which the user lost something or was not told."""

import os
import shutil
import stat

import fbdb
from sandbox import ORIGINAL_MODE, file_digest, owner_ids


class Verdict:
    def __init__(self, group, name):
        self.group = group
        self.name = name
        self.problems = []
        self.notes = []

    def expect(self, condition, problem):
        if not condition:
            self.problems.append(problem)
        return condition

    @property
    def passed(self):
        return not self.problems


def profile_failed(group, problem, name="profile"):
    """The verdict of a group whose fault-free profile run could not be taken."""
    verdict = Verdict(group, name)
    verdict.expect(False, problem)
    return verdict


def database_holds_original(verdict, case, allow_replaced=True):
    """The database path holds the untouched original, or (ALLOW_REPLACED) a complete restored
    database with every row, online, with all its indexes and the original's owner and mode.
    Returns "original", "replaced" or "broken"."""
    if not os.path.lexists(case.db):
        verdict.expect(False, "the database file is gone")
        return "broken"
    if os.path.isfile(case.db) and file_digest(case.db) == case.suite.template_digest:
        return "original"
    if not allow_replaced:
        verdict.expect(False, "the database file was changed")
        return "broken"
    problems = fbdb.fingerprint(case.db).differences(case.suite.baseline)
    problems += ownership_problems(case.db)
    for problem in problems:
        verdict.expect(False, "replaced database: " + problem)
    return "broken" if problems else "replaced"


def ownership_problems(path):
    info = os.stat(path)
    found = []
    if stat.S_IMODE(info.st_mode) != ORIGINAL_MODE:
        found.append("mode %o, was %o" % (stat.S_IMODE(info.st_mode), ORIGINAL_MODE))
    if (info.st_uid, info.st_gid) != owner_ids():
        found.append("owner %d:%d, was %d:%d" % ((info.st_uid, info.st_gid) + owner_ids()))
    return found


def previous_bak_kept(verdict, case, may_be_new_copy=True):
    """The earlier safety copy is still there, whole, unless a complete new copy of the original
    (MAY_BE_NEW_COPY) took its place."""
    if case.previous_bak_digest is None:
        return
    if not verdict.expect(os.path.isfile(case.bak), "the earlier safety copy is gone"):
        return
    if file_digest(case.bak) == case.previous_bak_digest:
        return
    verdict.expect(may_be_new_copy and whole_copy(case, case.bak, case.suite.template_size),
                   "the safety copy is neither the earlier one nor a whole copy of the database")


def whole_copy(case, path, size):
    """PATH is a whole copy of the original database of SIZE bytes: every row, its indexes. Not
    compared byte for byte: the run looks at the database with the engine before it copies it,
    and every attachment writes the header and transaction pages. Read from a copy of its own,
    since reading it with the engine writes those pages again."""
    if os.path.getsize(path) != size:
        return False
    probe = os.path.join(case.root, "whole-copy-probe.fdb")
    shutil.copyfile(path, probe)
    try:
        return not fbdb.fingerprint(probe).differences(case.suite.baseline)
    finally:
        os.unlink(probe)


def nothing_left_behind(verdict, case, temporary_folder_too=True):
    """Only the database and its safety copy stand beside the database; the temporary folder is
    empty."""
    keep = {os.path.basename(case.db), os.path.basename(case.bak)}
    extra = sorted(set(os.listdir(case.dbdir)) - keep)
    verdict.expect(not extra, "left beside the database: " + ", ".join(extra))
    if temporary_folder_too:
        left = sorted(os.listdir(case.tmpdir))
        verdict.expect(not left, "left in the temporary folder: " + ", ".join(left))


def clean_run_succeeds(verdict, case, copy_option=True, label="second run"):
    """A run without faults succeeds, holds every row and leaves nothing behind (also nothing
    of an earlier, killed run). With the copy option the new safety copy equals the database as
    it was just before."""
    before = os.path.getsize(case.db) if os.path.isfile(case.db) else None
    outcome = case.run([case.db, "/A"] + (["/B"] if copy_option else []))
    if not verdict.expect(outcome.code == 0 and not outcome.hung, "%s failed: %s" % (label, outcome.describe())):
        return outcome
    for problem in fbdb.fingerprint(case.db).differences(case.suite.baseline) + ownership_problems(case.db):
        verdict.expect(False, "after the %s: %s" % (label, problem))
    if copy_option and before is not None:
        verdict.expect(os.path.isfile(case.bak) and whole_copy(case, case.bak, before),
                       "after the %s the safety copy differs from the database it copied" % label)
    nothing_left_behind(verdict, case)
    return outcome


# The codes of a run that ended with a text: an error, a refusal, the database busy elsewhere.
CLEAR_FAILURES = (1, 2, 75)
BUSY = 75


def failed_clearly(verdict, outcome, codes=CLEAR_FAILURES, text=None):
    """The run ended, promptly, with one of CODES and a text on its error output (TEXT in it)."""
    if not verdict.expect(not outcome.hung, "the run hung"):
        return False
    ok = verdict.expect(outcome.code in codes, "expected exit code %s, got: %s" % (
        " or ".join(map(str, codes)), outcome.describe()))
    ok &= verdict.expect(outcome.err.strip() != "", "no text on the error output: " + outcome.describe())
    if text is not None:
        ok &= verdict.expect(text in outcome.err, "expected %r on the error output: %s" % (text, outcome.describe()))
    return ok
