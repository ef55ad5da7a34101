#!/usr/bin/env python3
"""A Firebird 4 server compacts for this machine's tarsel and its Firebird 3 client library.

Debian 12's client meets Debian 13's server: the server runs from a Debian 13 root (the one
scripts/test-debian13 makes, with firebird4.0-server installed) on a free loopback port, with its
own configuration root, security database and lock folder inside the root. The databases live in
a folder of this machine that is bound into the root at the same path, so that the server and
tarsel name the same file by the same path. The server maps the new data types for old clients
(DataTypeCompatibility in firebird.conf and, for the database, in databases.conf) and gives
sessions a time zone of its own: the run's backup and restore must keep the types and the values'
zones whatever those settings say.

Each database (a plain one, a read-only replica, one with what Firebird 4 adds) is compacted
several times in a row: every run must succeed, the file must be replaced (the fragmented one by a
smaller one), and the on-disk version, a replica's mode, the metadata extract (by the root's
Firebird 4 isql-fb) and the values (as text; by this machine's isql-fb where it can read them)
must come back the same.

Usage: through_firebird4_server.py --root DEBIAN13_ROOT --tarsel PROGRAM. Needs root (chroot,
mount). Exit code 0 when every check held."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "faults"))
import engines  # noqa: E402
from fbdb import ISQL, path_with_tools  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_INSTALLED = "/usr/lib/x86_64-linux-gnu/firebird/4.0"
SERVER_TOOLS = "/usr/lib/firebird/4.0/bin"
SERVER_SECURITY_DB = "/var/lib/firebird/4.0/system/security4.fdb"
PASSWORD = engines.SERVER_PASSWORD
RUNS = 3

failures = []


def check(condition, what):
    print(("ok: " if condition else "FAILED: ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


class Firebird4Server:
    """The root's Firebird 4 server with a configuration root of its own in the root's /tmp."""

    def __init__(self, root, port, database_with_its_own_setting):
        self.root = root
        self.process = None
        self.inside = tempfile.mkdtemp(prefix="fb4-server-", dir=os.path.join(root, "tmp"))
        try:
            self.start(port, database_with_its_own_setting)
        except BaseException:
            self.close()
            raise

    def start(self, port, database_with_its_own_setting):
        root = self.root
        seen = "/" + os.path.relpath(self.inside, root)  # the same folder, as the root sees it
        security = seen + "/security4.fdb"
        engines.make_root(self.inside,
                          "RemoteServicePort = %d\nRemoteBindAddress = 127.0.0.1\n"
                          "SecurityDatabase = %s\nDataTypeCompatibility = 3.0\n"
                          "DefaultTimeZone = Asia/Tokyo\n" % (port, security),
                          installed=SERVER_INSTALLED, seen_from=root)
        shutil.copyfile(os.path.join(root, SERVER_SECURITY_DB.lstrip("/")),
                        os.path.join(self.inside, "security4.fdb"))
        with open(os.path.join(self.inside, "databases.conf"), "w") as f:
            f.write("security.db = %s\n" % security)
            # A database's own setting, older still than the server's.
            f.write("changed = %s\n{\n\tDataTypeCompatibility = 2.5\n}\n" % database_with_its_own_setting)
        os.makedirs(os.path.join(self.inside, "lock"))
        self.environment = ["FIREBIRD=" + seen, "FIREBIRD_LOCK=" + seen + "/lock"]
        made = self.run([SERVER_TOOLS + "/isql-fb", "-q", "-user", "SYSDBA", "security.db"],
                        "create or alter user SYSDBA password '%s' using plugin Srp; commit;\n" % PASSWORD)
        if made.returncode != 0:
            raise RuntimeError("could not set up the server's account: " + made.stdout + made.stderr)
        self.process = subprocess.Popen(self.command([SERVER_TOOLS + "/firebird"]), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not engines.listening(port):
            time.sleep(0.05)
        if not engines.listening(port):
            raise RuntimeError("the Firebird 4 server did not listen on port %d" % port)

    def command(self, argv):
        return ["chroot", self.root, "env", "-i", "PATH=/usr/bin:/bin", "LANG=C.UTF-8"] + self.environment + argv

    def run(self, argv, script="", timeout=120):
        return subprocess.run(self.command(argv), input=script, capture_output=True, text=True, timeout=timeout)

    def close(self):
        if self.process is not None:
            self.process.kill()  # the server ignores SIGTERM; nothing here outlives the check
            self.process.wait()
        shutil.rmtree(self.inside, ignore_errors=True)


def isql(database, script, environment):
    done = subprocess.run([ISQL, "-q", "-b", "-user", "SYSDBA", "-password", PASSWORD, database], input=script,
                          capture_output=True, text=True, timeout=120, env=environment, errors="replace")
    return done.returncode, done.stdout + done.stderr


def read(path):
    with open(path) as f:
        return f.read()


# Small, fragmented: most rows deleted, so that a run makes it clearly smaller (the other one
# need not be).
PLAIN = """create table parts (id integer not null primary key, name varchar(200));
create index parts_name on parts (name);
set term ^;
execute block as
declare i integer = 0;
begin
  while (i < 4000) do
  begin
    insert into parts values (:i, lpad('', 150, 'x') || :i);
    i = i + 1;
  end
end^
set term ;^
commit;
delete from parts where mod(id, 4) <> 0;
commit;
"""
PLAIN_DUMP = """set list on;
select count(*), sum(id), min(name), max(name) from parts;
"""
REPLICA_MODE = "select mon$replica_mode from mon$database;\n"
ODS = "set list on;\nselect mon$ods_major, mon$ods_minor from mon$database;\n"


def main():
    arguments = argparse.ArgumentParser()
    arguments.add_argument("--root", required=True)
    arguments.add_argument("--tarsel", required=True)
    options = arguments.parse_args()
    root = os.path.abspath(options.root)
    if not os.path.exists(os.path.join(root, SERVER_TOOLS.lstrip("/"), "firebird")):
        print("no Firebird 4 server in %s (firebird4.0-server)" % root)
        return 1

    folder = tempfile.mkdtemp(prefix="tarsel-fb4-server-")
    inside = os.path.join(root, folder.lstrip("/"))
    mounted = False
    server = None
    try:
        os.makedirs(inside, exist_ok=True)
        subprocess.run(["mount", "--bind", folder, inside], check=True)
        mounted = True
        port = engines.free_loopback_port()
        databases_folder = os.path.join(folder, "databases")
        os.makedirs(databases_folder)
        server = Firebird4Server(root, port, os.path.join(databases_folder, "firebird4.fdb"))
        client_root = os.path.join(folder, "client")
        engines.make_root(client_root, "Providers = Loopback\nRemoteServicePort = %d\n" % port)
        environment = {k: v for k, v in os.environ.items() if not k.startswith(("FIREBIRD", "ISC_"))}
        environment.update(FIREBIRD=client_root, ISC_USER="SYSDBA", ISC_PASSWORD=PASSWORD,
                           PATH=path_with_tools(), QT_QPA_PLATFORM="offscreen",
                           ASAN_OPTIONS="detect_leaks=0:" + os.environ.get("ASAN_OPTIONS", ""))

        # The run's backup goes where the server can write it too.
        environment["TMPDIR"] = os.path.join(folder, "tmp")
        os.makedirs(environment["TMPDIR"], mode=0o700)

        def firebird3_isql(database, script):
            return isql(database, script, environment)

        # Firebird 3's isql-fb refuses SET TIME ZONE, which Firebird 4's hands to the server.
        def firebird4_isql(database, script):
            done = server.run([SERVER_TOOLS + "/isql-fb", "-q", "-b", "-user", "SYSDBA", "-password", PASSWORD]
                              + (["inet://127.0.0.1:%d/%s" % (port, database)] if database else []), script)
            return done.returncode, done.stdout + done.stderr

        # A replica keeps its mode in the header, which only Firebird 4's gfix sets.
        cases = [("plain", "plain.fdb", PLAIN, PLAIN_DUMP, firebird3_isql, None),
                 ("read-only replica", "replica.fdb", PLAIN, PLAIN_DUMP + REPLICA_MODE, firebird3_isql, "read_only"),
                 ("Firebird 4's additions", "firebird4.fdb", read(os.path.join(HERE, "firebird4_additions.sql")),
                  read(os.path.join(HERE, "firebird4_additions_dump.sql")), firebird4_isql, None)]
        made = []
        for name, file_name, script, dump, reader, replica in cases:
            database = os.path.join(databases_folder, file_name)
            made.append(file_name)
            target = database if reader is firebird3_isql else "inet://127.0.0.1:%d/%s" % (port, database)
            status, said = reader("", "create database '%s' user SYSDBA password '%s';\n%s" % (target, PASSWORD, script))
            if replica and status == 0:
                done = server.run([SERVER_TOOLS + "/gfix", "-replica", replica, "-user", "SYSDBA", "-password",
                                   PASSWORD, "inet://127.0.0.1:%d/%s" % (port, database)])
                status, said = done.returncode, done.stdout + done.stderr
            if not check(status == 0, "%s: made through the server" % name):
                print(said)
                continue

            def extract():
                done = server.run([SERVER_TOOLS + "/isql-fb", "-x", "-user", "SYSDBA", "-password", PASSWORD,
                                   "inet://127.0.0.1:%d/%s" % (port, database)])
                return done.returncode, done.stdout + done.stderr

            before = [reader(database, dump), reader(database, ODS), extract()]
            for i, (status, said) in enumerate(before):
                check(status == 0, "%s: read before the runs (%d)" % (name, i)) or print(said)
            if replica:
                check("MON$REPLICA_MODE 1" in " ".join(before[0][1].split()), "%s: a replica" % name)
            check(before[1][1].split()[:2] == ["MON$ODS_MAJOR", "13"],
                  "%s: ODS 13 (%s)" % (name, " ".join(before[1][1].split())))
            for run in range(1, RUNS + 1):
                inode, size = os.stat(database).st_ino, os.stat(database).st_size
                done = subprocess.run([options.tarsel, database, "/A"], capture_output=True, text=True,
                                      timeout=600, env=environment, errors="replace")
                check(done.returncode == 0, "%s: run %d of %d succeeded" % (name, run, RUNS)) or \
                    print(done.stdout + done.stderr)
                check(os.stat(database).st_ino != inode, "%s: run %d put the restored file in place" % (name, run))
                if run == 1 and file_name == "plain.fdb":
                    check(os.stat(database).st_size < size, "%s: the file is smaller (%d -> %d bytes)"
                          % (name, size, os.stat(database).st_size))
                after = [reader(database, dump), reader(database, ODS), extract()]
                for what, b, a in zip(("values", "ODS", "metadata extract"), before, after):
                    check(a == b, "%s: run %d: the same %s" % (name, run, what)) or print(a[1])
            check(sorted(os.listdir(databases_folder)) == sorted(made), "%s: nothing else left beside it" % name)
            check(os.listdir(environment["TMPDIR"]) == [], "%s: nothing left in the temporary folder" % name)
    except (RuntimeError, subprocess.SubprocessError, OSError) as e:
        check(False, str(e))
    finally:
        if server is not None:
            server.close()
        if mounted:
            subprocess.run(["umount", inside])
        shutil.rmtree(folder, ignore_errors=True)
        os.rmdir(inside) if os.path.isdir(inside) and not os.listdir(inside) else None
    print("%d failed" % len(failures) if failures else "every check held")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
