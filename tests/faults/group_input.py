"""Bad input: files that are no database, odd but valid paths, a symbolic link and a read-only
folder. Each ends with the documented text or error and exit code and the file untouched, or
(for a valid database) with a sound compacted database in place."""

import os
import stat

import checks
from sandbox import Case, file_digest

NAME = "input"
# Firebird 3 attaches a longer path (and writes its header) but then fails on the name: rows are
# not checked through the engine there, only that the file stayed the same file.
ENGINE_PATH_LIMIT = 255
NO_FILE = "Plik nie istnieje"
TOO_LONG = "Ścieżka pliku jest za długa (ponad 255 bajtów)."
REFUSED = ((1, 2), None)  # a clear error or failure text, the file untouched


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
    ("a folder", "baza.fdb", make_folder, ((2,), NO_FILE)),
    ("missing path", "brak.fdb", make_missing, ((2,), NO_FILE)),
    ("path with spaces", "moja baza danych.fdb", make_database, "compacted"),
    ("path with a single quote", "baza'klienta.fdb", make_database, "compacted"),
    ("path with double quotes (removed from the name)", 'baza"2".fdb', make_database, ((2,), NO_FILE)),
    ("path with a square bracket", "baza[2].fdb", make_database, ((1,), "Invalid file name")),
    ("path with =", "baza=2.fdb", make_database, "compacted or refused"),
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
    return [one(suite, *case) for case in CASES]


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
