"""Per-case folders, the template database, and starting tarsel the way a user's script would."""

import grp
import hashlib
import os
import pwd
import resource
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass

import fbdb

# The original gets an owner, group and mode of its own so that a replaced file that lost them
# shows up (only root can give a file away; others keep their own ids).
ORIGINAL_MODE = 0o640


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def safety_copy_name(path):
    """The ".bak" name beside the database: the extension of the last path element replaced,
    or ".bak" appended when it has none."""
    head, _, last = path.rpartition("/")
    stem = last[: last.rfind(".")] if "." in last else last
    return (head + "/" if head else "") + stem + ".bak"


# The account of the suite's private server while one runs as its own account (engines.Server):
# databases are that account's, as Debian's server keeps them, and each case's folders let it in.
SERVER_ACCOUNT = None


def let_server_in(path, entry):
    """An ACL entry ("x", "rwx") for the server's account on PATH, when a server runs as one."""
    if SERVER_ACCOUNT is not None:
        subprocess.run(["setfacl", "-m", "u:%s:%s" % (SERVER_ACCOUNT, entry), path], check=True)


def owner_ids():
    if os.geteuid() != 0:
        return os.getuid(), os.getgid()
    if SERVER_ACCOUNT is not None:
        account = pwd.getpwnam(SERVER_ACCOUNT)
        return account.pw_uid, account.pw_gid
    try:
        return pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid
    except KeyError:
        return 0, 0


@dataclass
class Outcome:
    code: int  # exit code; minus the signal number when a signal ended the process
    out: str
    err: str
    seconds: float
    hung: bool

    def describe(self):
        if self.hung:
            return "no end within the time limit (hang)"
        text = (self.err.strip() or self.out.strip()).replace("\n", " | ")[:240]
        return "exit %d after %.1f s: %s" % (self.code, self.seconds, text or "(no text)")


class Suite:
    """Everything shared by all cases: the root folder, the tarsel under test and the template
    database with what it is known to hold."""

    def __init__(self, tarsel, keep=False):
        self.keep = keep
        self.root = tempfile.mkdtemp(prefix="tarsel-faults-")
        # The program runs from the suite's own folder: the cases that run it as other accounts
        # can't enter a checkout under a home of mode 0700, such as root's.
        self.tarsel = os.path.join(self.root, "tarsel")
        shutil.copyfile(os.path.abspath(tarsel), self.tarsel)
        os.chmod(self.tarsel, 0o755)
        # The engines of the suite (tarsel's and isql-fb's) keep their lock table and shared memory
        # in a folder of the suite's own: a process killed while it holds one of the engine's
        # shared mutexes (they are not robust) must not hang every other Firebird user of the machine.
        self.lock_folder = os.path.join(self.root, "firebird-lock")
        os.makedirs(self.lock_folder)
        os.environ["FIREBIRD_LOCK"] = self.lock_folder
        self.template = os.path.join(self.root, "template.fdb")
        fbdb.create_fragmented(self.template)
        self.template_digest = file_digest(self.template)
        self.template_size = os.path.getsize(self.template)
        probe = os.path.join(self.root, "probe.fdb")
        shutil.copyfile(self.template, probe)
        self.baseline = fbdb.fingerprint(probe)
        os.unlink(probe)
        if not self.baseline.opens:
            raise RuntimeError("the template database does not open: " + self.baseline.error)
        self.cases = 0

    def close(self):
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)


class Case:
    """One fresh folder per case: dane/ holds the database, tmp/ is the run's TMPDIR."""

    def __init__(self, suite, name, db_name="baza.fdb"):
        suite.cases += 1
        self.suite = suite
        self.name = name
        self.root = tempfile.mkdtemp(prefix="%03d-" % suite.cases, dir=suite.root)
        self.dbdir = os.path.join(self.root, "dane")
        self.tmpdir = os.path.join(self.root, "tmp")
        os.makedirs(self.dbdir)
        os.makedirs(self.tmpdir)
        let_server_in(self.root, "x")
        let_server_in(self.dbdir, "rwx")
        # Each case's engines (tarsel's and isql-fb's, which must share it) get a lock folder of
        # their own: a kill that leaves an engine mutex held spoils this case only.
        os.environ["FIREBIRD_LOCK"] = os.path.join(self.root, "firebird-lock")
        os.makedirs(os.environ["FIREBIRD_LOCK"])
        self.db = os.path.join(self.dbdir, db_name)
        self.bak = safety_copy_name(self.db)
        self.previous_bak_digest = None
        self.mounts = []

    def place_database(self, path=None):
        path = path or self.db
        shutil.copyfile(self.suite.template, path)
        uid, gid = owner_ids()
        os.chown(path, uid, gid)
        os.chmod(path, ORIGINAL_MODE)
        return path

    def place_previous_bak(self):
        """An older safety copy that a failing or killed run must never destroy. Like every copy it
        begins as a database does (the template's header page): one that a run killed while the
        ".bak" name was exchanged left in its copy folder is the next run's to remove."""
        with open(self.suite.template, "rb") as template:
            header = template.read(8192)
        with open(self.bak, "wb") as f:
            f.write(header + b"previous safety copy\n" * 3000)
        self.previous_bak_digest = file_digest(self.bak)

    def mount_tmpfs(self, path, size_bytes, inodes=None):
        """A tmpfs of SIZE_BYTES on PATH; with INODES, that many inodes, its root folder's one
        among them."""
        size = max(4096, (size_bytes + 4095) // 4096 * 4096)
        options = "size=%d,mode=0755" % size + (",nr_inodes=%d" % inodes if inodes else "")
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path], check=True)
        self.mounts.append(path)

    def mount_bind(self, path):
        """PATH becomes a mount of its own, on the file system it was on."""
        subprocess.run(["mount", "--bind", path, path], check=True)
        self.mounts.append(path)

    def mount_read_only(self, path):
        subprocess.run(["mount", "--bind", path, path], check=True)
        self.mounts.append(path)
        subprocess.run(["mount", "-o", "remount,bind,ro", path], check=True)

    def close(self):
        for path in reversed(self.mounts):
            subprocess.run(["umount", "-l", path], check=False)
        self.mounts = []
        os.environ["FIREBIRD_LOCK"] = self.suite.lock_folder
        if not self.suite.keep:
            shutil.rmtree(self.root, ignore_errors=True)

    def environment(self):
        env = dict(os.environ)
        # No display and no login session: the unattended mode must work as it does under cron.
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR"):
            env.pop(name, None)
        env["TMPDIR"] = self.tmpdir
        return env

    def start(self, args, prefix=(), file_size_limit=None, cwd=None):
        """Starts tarsel ARGS (database first) in its own session. Standard input is a pipe that
        stays open and never answers: nothing may wait for an answer on the terminal."""

        def limit():
            if file_size_limit is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
                # Ignored, a file grown past the limit fails with EFBIG instead of ending the process.
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        self._out = tempfile.TemporaryFile(dir=self.suite.root)
        self._err = tempfile.TemporaryFile(dir=self.suite.root)
        self._started = time.monotonic()
        return subprocess.Popen(list(prefix) + [self.suite.tarsel] + list(args), stdin=subprocess.PIPE,
                                stdout=self._out, stderr=self._err, env=self.environment(),
                                start_new_session=True, preexec_fn=limit, cwd=cwd or self.root)

    def finish(self, proc, timeout=90):
        hung = False
        try:
            proc.wait(timeout=max(0.1, timeout - (time.monotonic() - self._started)))
        except subprocess.TimeoutExpired:
            hung = True
            kill_session(proc)
            proc.wait()
        seconds = time.monotonic() - self._started
        proc.stdin.close()
        texts = []
        for f in (self._out, self._err):
            f.seek(0)
            texts.append(f.read().decode("utf-8", "replace"))
            f.close()
        return Outcome(proc.returncode, texts[0], texts[1], seconds, hung)

    def run(self, args, prefix=(), timeout=90, file_size_limit=None):
        return self.finish(self.start(args, prefix, file_size_limit), timeout)


def kill_session(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
