"""System-call tracing and fault injection with strace: where each write, flush, rename and
removal of a run falls (which phase), and the commands that stop, kill or fail the k-th one."""

import os
import re
from dataclasses import dataclass

WRITES = ["write", "pwrite64", "writev", "pwritev", "pwritev2", "copy_file_range", "sendfile", "ftruncate",
          "fallocate"]
FLUSHES = ["fsync", "fdatasync", "sync_file_range"]
RENAMES = ["rename", "renameat", "renameat2", "link", "linkat"]
REMOVALS = ["unlink", "unlinkat", "rmdir"]
CREATIONS = ["mkdir", "mkdirat"]
TRACED = WRITES + FLUSHES + RENAMES + REMOVALS + CREATIONS

# Phases in the order a run passes them; the figures are kept per phase.
PHASES = ["setup", "safety copy", "backup", "restore", "copy back", "swap", "clean-up"]

LINE = re.compile(r"^(\d+)\s+([\d.]+)\s+(\w+)\((.*)$")
FD_PATH = re.compile(r"\d+<([^<>]*)>")
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')


@dataclass
class Event:
    pid: int
    time: float
    syscall: str
    nth: int  # the how-many-th call of this system call in its thread (what strace's when= counts)
    phase: str
    target: str
    injected: bool = False


def strace_command(log, inject=None):
    """The prefix that runs a command under strace, logging every traced call with the file its
    descriptors name; INJECT is the text of strace's inject= option, or None."""
    command = ["strace", "-f", "-qq", "-y", "-ttt", "-o", log, "-e", "trace=" + ",".join(TRACED)]
    if inject:
        command += ["-e", "inject=" + inject]
    return command


def kill_at(syscall, nth):
    return "%s:signal=KILL:when=%d" % (syscall, nth)


def stop_at(syscall, nth):
    return "%s:signal=STOP:when=%d" % (syscall, nth)


def fail_from(syscall, nth, errno_name):
    """Every call of SYSCALL from its NTH on fails: a disk that stays full or broken."""
    return "%s:error=%s:when=%d+" % (syscall, errno_name, nth)


def _unescape(text):
    return text.encode("latin-1", "backslashreplace").decode("unicode_escape").encode("latin-1").decode(
        "utf-8", "replace")


class Classifier:
    """Tells the phase of a call from the files it touches, for one case's folders."""

    def __init__(self, db, dbdir, tmpdir):
        self.db = os.path.realpath(db)
        self.dbdir = os.path.realpath(dbdir)
        self.tmpdir = os.path.realpath(tmpdir)

    def of_path(self, path):
        if path == self.db:
            return "backup"  # the engine reading the database writes its header; only the backup attaches
        if path.startswith(self.tmpdir + "/"):
            if path.endswith(".fbk"):
                return "backup"
            if path.endswith(".fb"):
                return "restore"
            return "setup"
        if path == self.dbdir:
            return "swap"
        if path.startswith(self.dbdir + "/"):
            return "safety copy" if ".bak" in os.path.basename(path) else "copy back"
        return "other"

    def classify(self, syscall, args):
        fds = [_unescape(p) for p in FD_PATH.findall(args)]
        names = [_unescape(p) for p in QUOTED.findall(args)]
        if syscall in WRITES or syscall in FLUSHES:
            if not fds:
                return "other", ""
            target = fds[-1] if syscall == "copy_file_range" else fds[0]
            return self.of_path(target), target
        paths = self._paths(args, fds, names)
        if not paths:
            return "other", ""
        if syscall in RENAMES:
            target = paths[-1]
            if target == self.db:
                return "swap", target
            phase = self.of_path(target)
            return (phase if phase != "other" else "other"), target
        if syscall in REMOVALS:
            phase = self.of_path(paths[0])
            return ("clean-up" if phase != "other" else "other"), paths[0]
        phase = self.of_path(paths[0])
        return ("setup" if phase != "other" else "other"), paths[0]

    @staticmethod
    def _paths(args, fds, names):
        """Absolute paths named by a call: a relative name is joined to the directory descriptor
        before it (the *at calls)."""
        if not names:
            return []
        if all(n.startswith("/") for n in names):
            return names
        joined = []
        directories = iter(fds)
        for name in names:
            if name.startswith("/"):
                joined.append(name)
            else:
                base = next(directories, "")
                joined.append(os.path.normpath(os.path.join(base, name)))
        return joined


def read_events(log, classifier):
    """Every traced call in LOG, in the order strace saw them, with its per-thread number; and
    the number of calls seen before strace delivered an injected signal (None if it never did)."""
    counts = {}
    events = []
    signalled_after = None
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
    except FileNotFoundError:
        return [], None
    for line in lines:
        if signalled_after is None and ("si_code=SI_KERNEL" in line or "+++ killed by" in line):
            signalled_after = len(events)
        match = LINE.match(line)
        if not match or "resumed>" in line:
            if "(INJECTED)" in line and events:
                # the call that was reported unfinished got the injected error when it resumed
                resumed = line.split("<... ")[-1].split(" ")[0]
                for e in reversed(events):
                    if e.syscall == resumed and e.pid == int(line.split()[0]):
                        e.injected = True
                        break
            continue
        pid, stamp, syscall, args = int(match[1]), float(match[2]), match[3], match[4]
        key = (pid, syscall)
        counts[key] = counts.get(key, 0) + 1
        phase, target = classifier.classify(syscall, args)
        event = Event(pid, stamp, syscall, counts[key], phase, target)
        event.injected = "(INJECTED)" in line
        events.append(event)
    return events, signalled_after


def struck_phase(log, classifier, syscall):
    """The phase in which an injected fault struck: the first call strace marks as injected, or
    the last call of SYSCALL before the injected signal. None when the point was never reached."""
    events, signalled_after = read_events(log, classifier)
    for e in events:
        if e.injected:
            return e.phase
    if signalled_after is None:
        return None
    for e in reversed(events[:signalled_after]):
        if e.syscall == syscall:
            return e.phase
    return None


def choose_points(events, total, phases=PHASES):
    """About TOTAL (system call, k) points spread evenly over every phase and, inside a phase,
    over each of its system calls. A point is kept only if the first thread to reach that count is
    in the phase it was chosen for, since strace counts each thread apart."""
    first_reach = {}
    for e in events:
        first_reach.setdefault((e.syscall, e.nth), e)
    groups = {}
    for e in events:
        if e.phase in phases and first_reach[(e.syscall, e.nth)] is e:
            groups.setdefault((e.phase, e.syscall), []).append(e)
    if not groups:
        return []
    shares = _share_out(total, {key: len(members) for key, members in groups.items()})
    points = []
    for (phase, syscall), members in sorted(groups.items(), key=lambda item: phases.index(item[0][0])):
        n = len(members)
        m = shares[(phase, syscall)]
        # evenly spaced, the first and the last call of the group always among them
        indexes = sorted({round(i * (n - 1) / (m - 1)) for i in range(m)} if m > 1 else {n - 1})
        points += [members[i] for i in indexes]
    return points


def _share_out(total, sizes):
    """Splits TOTAL points over groups as evenly as their sizes allow; what a small group cannot
    take goes to the larger ones. Every group gets at least one."""
    shares = {key: 1 for key in sizes}
    left = total - len(sizes)
    while left > 0:
        open_groups = [key for key in sizes if shares[key] < sizes[key]]
        if not open_groups:
            break
        each = max(1, left // len(open_groups))
        for key in open_groups:
            extra = min(each, sizes[key] - shares[key], left)
            shares[key] += extra
            left -= extra
    return shares
