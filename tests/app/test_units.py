"""The systemd units as `cmake --install` puts them: systemd-analyze verifies an instance of each,
and the service's command runs on a database as the unit would run it: as the unit's user, with
a /tmp of its own on the same file system as the database (PrivateTmp=), /usr, /boot and /etc
read-only (ProtectSystem=full), /home read-only and no new privileges, emulated in a mount
namespace of the test's own; also with the client sent to a private server on loopback that runs
as `firebird` outside that namespace, as Debian's server does.
Usage: test_units.py --build BUILD_DIR"""

import argparse
import configparser
import grp
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "faults"))
import engines  # noqa: E402  (the fault suite's private loopback server)
import fbdb  # noqa: E402  (the fault suite's small-database maker)

ARGS = None
# The exit code CTest counts as a skip (SKIP_RETURN_CODE).
SKIPPED = 77


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, errors="replace", **kwargs)


def unit_settings(path):
    """The unit file's settings, section by section (the last value of a key wins)."""
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str
    with open(path) as unit:
        parser.read_file(unit)
    return parser


# Run inside `unshare --mount`: $1 the test's folder, $2 the unit's /tmp inside it, then the
# command. The test's folder stays where it is while /tmp is replaced, also when it lies in /tmp.
NAMESPACE = r"""
set -e
work=$1 unit_tmp=$2
shift 2
mount --make-rprivate /
case "$work" in
/tmp/*)
    mkdir -p "$unit_tmp/${work#/tmp/}"
    mount --bind "$work" "$unit_tmp/${work#/tmp/}"
    ;;
esac
mount --rbind "$unit_tmp" /tmp
for folder in /usr /boot /efi /etc /home; do
    if [ -d "$folder" ]; then mount -o bind,ro "$folder" "$folder"; fi
done
exec "$@"
"""


class Units(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tarsel-units-test-")
        cls.root = os.path.join(cls.work, "root")
        installed = run(["cmake", "--install", ARGS.build, "--prefix", "/usr"],
                        env=dict(os.environ, DESTDIR=cls.root))
        if installed.returncode != 0:
            raise RuntimeError("cmake --install failed:\n" + installed.stdout + installed.stderr)
        cls.units = os.path.join(cls.root, "usr/lib/systemd/system")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def instance(self, database):
        escaped = run(["systemd-escape", "--path", database])
        self.assertEqual(escaped.returncode, 0, escaped.stderr)
        return escaped.stdout.strip()

    def test_instances_verify(self):
        # A path with a blank and a dash, which the escaping must carry through.
        instance = self.instance("/srv/dane firmy/baza-2024.fdb")
        names = ["tarsel@%s.service" % instance, "tarsel@%s.timer" % instance]
        for name in names:
            self.assertTrue(os.path.isfile(os.path.join(self.units, name.replace(instance, ""))))
        # --root: the program the service starts is the one installed beside it.
        verified = run(["systemd-analyze", "verify", "--root=" + self.root, "--man=no",
                        "--recursive-errors=no"] + names, cwd=self.work)
        self.assertEqual((verified.returncode, verified.stdout + verified.stderr), (0, ""))

    def test_installed_but_not_enabled_and_hardened(self):
        timer = unit_settings(os.path.join(self.units, "tarsel@.timer"))
        self.assertEqual(timer["Install"]["WantedBy"], "timers.target")
        service = unit_settings(os.path.join(self.units, "tarsel@.service"))["Service"]
        self.assertNotIn("Install", unit_settings(os.path.join(self.units, "tarsel@.service")))
        for key, value in [("User", "firebird"), ("Type", "oneshot"), ("PrivateTmp", "yes"),
                           ("ProtectSystem", "full"), ("NoNewPrivileges", "yes"),
                           # the engines' shared lock folder, not a private one
                           ("BindPaths", "-/tmp/firebird"),
                           ("StandardOutput", "journal"), ("StandardError", "journal")]:
            self.assertEqual(service.get(key), value, key)
        self.assertEqual(service["ExecStart"], "/usr/bin/tarsel %f /A")
        # The login from Debian's file of the build's series, read by systemd; none written here.
        self.assertEqual(service.get("EnvironmentFile"),
                         "-/etc/firebird/%s/SYSDBA.password" % fbdb.SERIES)
        self.assertNotIn("Environment", service)
        # Enabled nowhere: no links of the installation's own.
        self.assertFalse(os.path.exists(os.path.join(self.root, "etc/systemd")))

    def test_an_instance_compacts_its_database_in_the_units_sandbox(self):
        self.compact_in_the_units_sandbox("dane")

    def test_an_instance_compacts_through_a_server_that_cant_see_its_tmp(self):
        """The client sent to a server on this machine (the README's set-up, the login given
        as a drop-in would give it): the server, running as `firebird` in the host's mount
        namespace, never sees the unit's private /tmp, so the run's files must go where it can
        reach them."""
        if os.geteuid() != 0:
            self.skipTest("a mount namespace and another user need root")
        server = engines.Server(self.work)
        try:
            if server.problem():
                self.skipTest("no Firebird server: " + server.problem())
            if engines.server_account() is None:
                self.skipTest("the server can't run as firebird here")
            self.compact_in_the_units_sandbox("dane-serwera", server)
        finally:
            server.close()

    def compact_in_the_units_sandbox(self, folder, server=None):
        if os.geteuid() != 0:
            self.skipTest("a mount namespace and another user need root")
        service = unit_settings(os.path.join(self.units, "tarsel@.service"))["Service"]
        user = service["User"]
        try:
            account = pwd.getpwnam(user)
            group = grp.getgrnam(service["Group"])
        except KeyError:
            self.skipTest("no account %s on this machine (the Firebird server's)" % user)
        # The test's folder only passed through; the database as Debian's server keeps its own.
        os.chmod(self.work, 0o711)
        data = os.path.join(self.work, folder)
        os.mkdir(data)
        database = os.path.join(data, "baza.fdb")
        fbdb.create_fragmented(database, rows=400)
        before = fbdb.fingerprint(database)
        size_before = os.path.getsize(database)
        os.chown(data, account.pw_uid, group.gr_gid)
        os.chmod(data, 0o770)
        os.chown(database, account.pw_uid, group.gr_gid)
        os.chmod(database, 0o660)
        unit_tmp = os.path.join(self.work, "unit-tmp-" + folder)
        os.mkdir(unit_tmp)
        os.chmod(unit_tmp, 0o1777)
        locks = os.path.join(self.work, "locks-" + folder)
        os.mkdir(locks)
        os.chown(locks, account.pw_uid, group.gr_gid)

        # The unit's command with its instance's path, the program taken from the installation.
        path = run(["systemd-escape", "--unescape", "--path", self.instance(database)])
        command = [self.root + part if part.startswith("/usr/") else part
                   for part in service["ExecStart"].replace("%f", path.stdout.strip()).split()]
        environment = {"PATH": "/usr/bin:/bin", "HOME": account.pw_dir, "LANG": "C.UTF-8",
                       "FIREBIRD_LOCK": locks, "ASAN_OPTIONS": "detect_leaks=0"}
        if server is not None:
            environment.update({name: server.environment[name]
                                for name in ("FIREBIRD", "ISC_USER", "ISC_PASSWORD")})
        done = run(["unshare", "--mount", "sh", "-c", NAMESPACE, "namespace", self.work, unit_tmp,
                    "setpriv", "--reuid=" + user, "--regid=" + service["Group"], "--init-groups",
                    "--no-new-privs", "--"] + command, env=environment, timeout=300)
        if done.returncode != 0 and "unshare failed" in done.stderr:
            self.skipTest("no mount namespace here: " + done.stderr)

        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stderr, "")
        if server is None:
            after = fbdb.fingerprint(database)
        else:
            with engines.Using(server):
                after = fbdb.fingerprint(database)
        self.assertEqual(after.differences(before), [])
        self.assertLess(os.path.getsize(database), size_before)
        info = os.stat(database)
        self.assertEqual((info.st_uid, info.st_gid, info.st_mode & 0o7777),
                         (account.pw_uid, group.gr_gid, 0o660))
        self.assertEqual(os.listdir(data), ["baza.fdb"])
        # The unit's /tmp holds nothing but the folders the emulation itself made.
        left = [entry for entry in os.listdir(unit_tmp)
                if not os.path.join("/tmp", entry) == os.path.commonpath(["/tmp/" + entry,
                                                                          self.work])]
        self.assertEqual(left, [])

if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    ARGS, rest = parser.parse_known_args()
    if not shutil.which("systemd-analyze") or not shutil.which("systemd-escape"):
        print("systemd-analyze and systemd-escape are not installed (package systemd)")
        sys.exit(SKIPPED)
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
