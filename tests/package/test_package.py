"""The Debian package as debian/ makes it, around the current build: dpkg-buildpackage with
TARSEL_PREBUILT packages that build as it stands (debian/rules then compiles nothing). Its control
fields and contents, the debug-symbols package, the units left disabled, its manual page, and the
program run headless from a throwaway root into which the package was unpacked; with --lintian,
the verdicts of lintian --pedantic and desktop-file-validate on it instead (a skip when either is
not installed).
Usage: test_package.py --source SOURCE_DIR --build BUILD_DIR --version VERSION [--lintian]"""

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
REQUIRED_DEPENDS = ["libfbclient2", "firebird%s-server-core" % fbdb.SERIES,
                    "libqt6widgets6"]
REQUIRED_FILES = ["./usr/bin/tarsel", "./usr/share/applications/tarsel.desktop",
                  "./usr/share/icons/hicolor/48x48/apps/tarsel.png",
                  "./usr/share/icons/hicolor/16x16/apps/tarsel.png",
                  "./usr/share/man/man1/tarsel.1.gz",
                  "./usr/lib/systemd/system/tarsel@.service",
                  "./usr/lib/systemd/system/tarsel@.timer",
                  "./usr/share/doc/tarsel/copyright", "./usr/share/doc/tarsel/changelog.gz"]
# Tags of the tests' own build, not of the package users get (scripts/package checks that one
# whole): a Debug build with sanitizers has neither the shipped builds' linker hardening nor the
# optimiser that the fortified functions need.
TEST_BUILD_TAGS = ["hardening-no-bindnow", "hardening-no-fortify-functions"]
# Overrides for what only the optimised code holds; on the tests' build they would match nothing.
OPTIMISED_BUILD_OVERRIDES = ["spelling-error-in-binary ommit omit"]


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
        # debian/ alone: the build is packaged as it stands.
        tree = os.path.join(cls.work, "tarsel-" + ARGS.version)
        shutil.copytree(os.path.join(ARGS.source, "debian"), os.path.join(tree, "debian"))
        overrides = os.path.join(tree, "debian", "tarsel.lintian-overrides")
        with open(overrides) as text:
            kept = [line for line in text if not any(o in line for o in OPTIMISED_BUILD_OVERRIDES)]
        with open(overrides, "w") as text:
            text.writelines(kept)
        made = run(["dpkg-buildpackage", "-b", "-us", "-uc"], cwd=tree,
                   env=dict(os.environ, TARSEL_PREBUILT=os.path.abspath(ARGS.build)))
        if made.returncode != 0:
            raise RuntimeError("dpkg-buildpackage failed:\n" + made.stdout + made.stderr)
        cls.deb = os.path.join(cls.work, "tarsel_%s_amd64.deb" % ARGS.version)
        cls.dbgsym = os.path.join(cls.work, "tarsel-dbgsym_%s_amd64.deb" % ARGS.version)
        cls.changes = os.path.join(cls.work, "tarsel_%s_amd64.changes" % ARGS.version)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_named_after_the_project_version_with_its_debug_symbols(self):
        self.assertEqual(sorted(glob.glob(os.path.join(self.work, "*.deb"))),
                         [self.dbgsym, self.deb])
        contents = run(["dpkg-deb", "--contents", self.dbgsym])
        self.assertEqual(contents.returncode, 0, contents.stderr)
        self.assertRegex(contents.stdout, r"\./usr/lib/debug/\.build-id/../[0-9a-f]+\.debug")

    def test_control_fields_name_the_runtime_packages(self):
        info = run(["dpkg-deb", "--info", self.deb])
        self.assertEqual(info.returncode, 0, info.stderr)
        fields = control_fields(info.stdout)
        self.assertEqual(fields.get("Package"), "tarsel")
        self.assertEqual(fields.get("Version"), ARGS.version)
        self.assertEqual(fields.get("Architecture"), "amd64")
        self.assertNotIn("example.", fields.get("Maintainer"))
        depends = [d.strip().split(" (")[0] for d in fields.get("Depends", "").split(",")]
        for package in REQUIRED_DEPENDS:
            self.assertIn(package, depends, fields.get("Depends"))
        # 13 MB of translations for the file dialog's texts: recommended, not required.
        self.assertNotIn("qt6-translations-l10n", fields.get("Depends"))
        self.assertEqual(fields.get("Recommends"), "qt6-translations-l10n")

    def test_contents_program_desktop_entry_icons_manual_units(self):
        contents = run(["dpkg-deb", "--contents", self.deb])
        self.assertEqual(contents.returncode, 0, contents.stderr)
        entries = {line.split()[5]: line.split()[0] for line in contents.stdout.splitlines()}
        for path in REQUIRED_FILES:
            self.assertIn(path, entries)
        self.assertEqual(entries["./usr/bin/tarsel"], "-rwxr-xr-x")
        self.assertTrue(all(p.startswith("./usr/") or p == "./" for p in entries), entries)

    def test_units_are_installed_but_never_enabled_or_started(self):
        control = os.path.join(self.work, "control")
        extracted = run(["dpkg-deb", "--control", self.deb, control])
        self.assertEqual(extracted.returncode, 0, extracted.stderr)
        for script in ("preinst", "postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            if os.path.exists(path):
                with open(path) as text:
                    body = text.read()
                for word in ("enable", "deb-systemd-invoke"):
                    self.assertNotIn(word, body, script)

    def lintian_finds_no_error(self):
        # Running as root is fine for lintian on a file of our own.
        # Every tag counts, the pedantic ones too; an override in debian/ says why it is one.
        # Its cache files go to TMPDIR and stay there: the test's folder takes them.
        checked = run(["lintian", "--pedantic", "--display-info",
                       "--fail-on", "error,warning,info,pedantic",
                       "--suppress-tags", ",".join(TEST_BUILD_TAGS), "--allow-root", self.changes],
                      env=dict(os.environ, TMPDIR=self.work))
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))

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
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--lintian", action="store_true", help="run lintian on the package only")
    ARGS = parser.parse_args()
    if not shutil.which("dh"):
        print("needs debhelper (scripts/test installs it)")
        sys.exit(SKIPPED)
    checkers = ["lintian", "desktop-file-validate"]
    if ARGS.lintian and not all(shutil.which(tool) for tool in checkers):
        print("needs %s (scripts/test installs them)" % " and ".join(checkers))
        sys.exit(SKIPPED)
    names = (["lintian_finds_no_error", "desktop_entry_validates"] if ARGS.lintian
             else unittest.TestLoader().getTestCaseNames(Package))
    suite = unittest.TestSuite(Package(name) for name in names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
