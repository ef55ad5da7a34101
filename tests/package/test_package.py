"""The Debian package of the current build: its control fields and contents, its manual page,
and the program run headless from a throwaway root into which the package was unpacked; with
--lintian, the verdicts of lintian and desktop-file-validate on it instead (a skip when either is
not installed).
Usage: test_package.py --cpack CPACK --build BUILD_DIR --version VERSION [--lintian]"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "faults"))
import fbdb  # noqa: E402  (the fault suite's small-database maker)

ARGS = None
REQUIRED_DEPENDS = ["libfbclient2", "firebird%s-server-core" % fbdb.SERIES, "qt6-translations-l10n",
                    "libqt6widgets6"]
REQUIRED_FILES = ["./usr/bin/tarsel", "./usr/share/applications/tarsel.desktop",
                  "./usr/share/icons/hicolor/48x48/apps/tarsel.png",
                  "./usr/share/icons/hicolor/16x16/apps/tarsel.png",
                  "./usr/share/man/man1/tarsel.1.gz"]


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, errors="replace", **kwargs)


def control_fields(info):
    """The control file's fields from `dpkg-deb --info` output."""
    fields = {}
    for line in info.splitlines():
        if line.startswith(" ") and not line.startswith("  ") and ":" in line:
            name, _, value = line.strip().partition(":")
            fields[name] = value.strip()
    return fields


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tarsel-package-test-")
        # The package of this build, made in the test's own folder.
        made = run([ARGS.cpack, "-G", "DEB", "-B", cls.work,
                    "--config", os.path.join(ARGS.build, "CPackConfig.cmake")], cwd=cls.work)
        if made.returncode != 0:
            raise RuntimeError("cpack failed:\n" + made.stdout + made.stderr)
        cls.deb = os.path.join(cls.work, "tarsel_%s_amd64.deb" % ARGS.version)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_named_after_the_project_version(self):
        self.assertEqual(glob.glob(os.path.join(self.work, "*.deb")), [self.deb])

    def test_control_fields_name_the_runtime_packages(self):
        info = run(["dpkg-deb", "--info", self.deb])
        self.assertEqual(info.returncode, 0, info.stderr)
        fields = control_fields(info.stdout)
        self.assertEqual(fields.get("Package"), "tarsel")
        self.assertEqual(fields.get("Version"), ARGS.version)
        self.assertEqual(fields.get("Architecture"), "amd64")
        depends = [d.strip().split(" ")[0] for d in fields.get("Depends", "").split(",")]
        for package in REQUIRED_DEPENDS:
            self.assertIn(package, depends, fields.get("Depends"))

    def test_contents_program_desktop_entry_icons_manual(self):
        contents = run(["dpkg-deb", "--contents", self.deb])
        self.assertEqual(contents.returncode, 0, contents.stderr)
        entries = {line.split()[5]: line.split()[0] for line in contents.stdout.splitlines()}
        for path in REQUIRED_FILES:
            self.assertIn(path, entries)
        self.assertEqual(entries["./usr/bin/tarsel"], "-rwxr-xr-x")
        self.assertTrue(all(p.startswith("./usr/") or p == "./" for p in entries), entries)

    def lintian_finds_no_error(self):
        # Running as root is fine for lintian on a file of our own.
        checked = run(["lintian", "--fail-on", "error", "--allow-root", self.deb])
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def desktop_entry_validates(self):
        # Hints and warnings count too: the tool ends with 0 after them.
        entry = os.path.join(self.unpacked(), "usr/share/applications/tarsel.desktop")
        checked = run(["desktop-file-validate", entry])
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))

    def test_manual_page_renders_without_warnings(self):
        root = self.unpacked()
        page = os.path.join(root, "usr/share/man/man1/tarsel.1.gz")
        rendered = run(["man", "--warnings", "-l", page], env=dict(os.environ, MANWIDTH="80"))
        self.assertEqual(rendered.returncode, 0, rendered.stderr)
        self.assertEqual(rendered.stderr, "")
        for heading in ["SYNOPSIS", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES"]:
            self.assertIn(heading, rendered.stdout)

    def test_unpacked_program_compacts_a_database_headless(self):
        root = self.unpacked()
        database = os.path.join(self.work, "baza.fdb")
        fbdb.create_fragmented(database, rows=400)
        before = os.path.getsize(database)
        temporary = tempfile.mkdtemp(dir=self.work, prefix="tmp-")
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR")}
        env["TMPDIR"] = temporary
        done = run([os.path.join(root, "usr/bin/tarsel"), database, "/A"], env=env, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stderr, "")
        self.assertIn("Gotowe.\n", done.stdout)
        self.assertLess(os.path.getsize(database), before)
        self.assertEqual(os.listdir(temporary), [])

    def unpacked(self):
        root = os.path.join(self.work, "root")
        if not os.path.isdir(root):
            unpacked = run(["dpkg-deb", "-x", self.deb, root])
            self.assertEqual(unpacked.returncode, 0, unpacked.stderr)
        return root


# The exit code CTest counts as a skip (SKIP_RETURN_CODE).
SKIPPED = 77

if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--lintian", action="store_true", help="run lintian on the package only")
    ARGS = parser.parse_args()
    checkers = ["lintian", "desktop-file-validate"]
    if ARGS.lintian and not all(shutil.which(tool) for tool in checkers):
        print("needs %s (scripts/test installs them)" % " and ".join(checkers))
        sys.exit(SKIPPED)
    names = (["lintian_finds_no_error", "desktop_entry_validates"] if ARGS.lintian
             else unittest.TestLoader().getTestCaseNames(Package))
    suite = unittest.TestSuite(Package(name) for name in names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
