#!/usr/bin/env python3
"""The fault suite: runs tarsel DATABASE /A on small generated databases under kills, full disks
and I/O errors, signals, other users and bad input, checks after each case that nothing of the
user's was lost, and prints one line of figures per group and a last line over all groups.

    run_faults.py --tarsel build/tarsel            # short form (a few cases per group)
    run_faults.py --tarsel build/tarsel --full     # full form (100+ kill points and every case)

Exit code 0 when every case passed, 1 when any failed."""

import argparse
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import group_disk  # noqa: E402
import group_input  # noqa: E402
import group_kills  # noqa: E402
import group_safety  # noqa: E402
import group_signals  # noqa: E402
import group_users  # noqa: E402
from sandbox import Suite  # noqa: E402

GROUPS = [group_kills, group_disk, group_signals, group_users, group_users.CLASSIC, group_users.SERVER,
          group_input, group_safety]


def slug(name):
    """A group's name as one word: "users (Classic mode)" is users_classic_mode."""
    return "_".join("".join(c if c.isalnum() else " " for c in name.lower()).split())


def root_is_a_mount_point():
    """Whether "/" is a mount point in this process's view (in a chroot it may not be, although
    os.path.ismount says it is)."""
    try:
        with open("/proc/self/mountinfo") as mounts:
            return any(line.split()[4] == "/" for line in mounts if len(line.split()) > 4)
    except OSError:
        return True


def private_mounts():
    """Root re-runs the suite in a mount namespace of its own: the small file systems it mounts
    vanish with it, even when it is killed. In a chroot whose "/" is no mount point, unshare can't
    make it private; the suite then runs as it does without unshare, unmounting what it mounted."""
    if os.geteuid() != 0 or os.environ.get("TARSEL_FAULTS_NAMESPACE") or not shutil.which("unshare"):
        return
    if not root_is_a_mount_point():
        return
    os.environ["TARSEL_FAULTS_NAMESPACE"] = "1"
    command = ["unshare", "--mount", "--propagation", "private", sys.executable] + sys.argv
    try:
        os.execvp(command[0], command)
    except OSError:
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tarsel", help="the tarsel executable under test (needed but for --list-groups)")
    parser.add_argument("--full", action="store_true", help="every case (the short form runs a few per group)")
    parser.add_argument("--groups", default=",".join(g.NAME for g in GROUPS),
                        help="comma-separated groups, by name or as --list-groups writes them "
                             "(default: all of them)")
    parser.add_argument("--list-groups", action="store_true", help="write each group as one word and end")
    parser.add_argument("--seed", type=int, default=20240501, help="seed of the random kill times")
    parser.add_argument("--keep", action="store_true", help="keep the case folders for inspection")
    parser.add_argument("--verbose", action="store_true", help="print every case, passed ones too")
    options = parser.parse_args()
    if options.list_groups:
        print("\n".join(slug(g.NAME) for g in GROUPS))
        return 0
    if not options.tarsel or not os.access(options.tarsel, os.X_OK):
        print("no executable at %s" % options.tarsel if options.tarsel else "--tarsel is needed", file=sys.stderr)
        return 2
    for tool in ("strace", "isql-fb"):
        if not shutil.which(tool):
            print("the suite needs %s (scripts/deps installs it)" % tool, file=sys.stderr)
            return 2
    private_mounts()

    def say(text):
        print(text, flush=True)

    wanted = options.groups.split(",")
    unknown = [w for w in wanted if not any(w in (g.NAME, slug(g.NAME)) for g in GROUPS)]
    if unknown:
        print("no such group: %s" % ", ".join(unknown), file=sys.stderr)
        return 2
    suite = Suite(options.tarsel, keep=options.keep)
    figures = []
    started = time.monotonic()
    try:
        for group in GROUPS:
            if group.NAME not in wanted and slug(group.NAME) not in wanted:
                continue
            group_started = time.monotonic()
            verdicts = group.run(suite, options.full, options.seed, say)
            for v in verdicts:
                if v.problems or options.verbose:
                    say("%s %s: %s%s%s" % ("FAIL" if v.problems else "ok", v.group, v.name,
                                           "".join("\n    - " + p for p in v.problems),
                                           "".join("\n    . " + n for n in v.notes) if options.verbose else ""))
            passed = sum(1 for v in verdicts if v.passed)
            figures.append((group.NAME, passed, len(verdicts) - passed))
            # A line per group as it ends, so that a long suite shows how far it has come.
            say("%s: %d passed, %d failed (%.0f s)" % (group.NAME, passed, len(verdicts) - passed,
                                                      time.monotonic() - group_started))
    finally:
        suite.close()
    say("")
    say("figures (%s form, %.0f s):" % ("full" if options.full else "short", time.monotonic() - started))
    for name, passed, failed in figures:
        say("%s: %d passed, %d failed" % (name, passed, failed))
    total_passed = sum(f[1] for f in figures)
    total_failed = sum(f[2] for f in figures)
    say("%d passed, %d failed" % (total_passed, total_failed))
    return 0 if total_failed == 0 and figures else 1


if __name__ == "__main__":
    sys.exit(main())
