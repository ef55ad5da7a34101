"""A fault-free run traced once, to learn where each phase's system calls fall and how long a
run takes; the fault points of the groups are chosen from it."""

import os
from dataclasses import dataclass

import trace
from sandbox import Case


@dataclass
class Profile:
    events: list
    plain_seconds: float  # a run without strace
    problem: str = ""

    def phases_seen(self):
        return [p for p in trace.PHASES if any(e.phase == p for e in self.events)]


def take(suite, copy_option=True, cross_device=False):
    """Traces one fault-free run. CROSS_DEVICE puts the database on its own file system, so that
    the restored file is copied beside it before the swap."""
    case = Case(suite, "profile")
    try:
        if cross_device:
            case.mount_tmpfs(case.dbdir, 4 * suite.template_size + (8 << 20))
        case.place_database()
        if copy_option:
            case.place_previous_bak()
        args = [case.db, "/A"] + (["/B"] if copy_option else [])
        log = os.path.join(case.root, "strace.log")
        traced = case.run(args, prefix=trace.strace_command(log))
        if traced.code != 0:
            return Profile([], 0.0, "a fault-free run failed: " + traced.describe())
        events, _ = trace.read_events(log, trace.Classifier(case.db, case.dbdir, case.tmpdir))
        case.place_database()
        plain = case.run(args)
        if plain.code != 0:
            return Profile(events, 0.0, "a fault-free run failed: " + plain.describe())
        return Profile(events, plain.seconds)
    finally:
        case.close()
