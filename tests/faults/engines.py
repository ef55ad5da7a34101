"""The ways the jobs can be done besides the default embedded engine: the embedded engine in
Classic mode (processes share a database) and a private Firebird server on loopback (other users
attach through it while the run works). Each is a set of environment variables that tarsel and
every isql-fb of the suite read through the client library's configuration root."""

import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

import sandbox
from fbdb import ISQL, SERIES, TOOLS, path_with_tools

INSTALLED = "/usr/lib/x86_64-linux-gnu/firebird/" + SERIES
# Debian 13's /usr/sbin/firebird is a wrapper that would give the server the installed root.
SERVER = os.path.join(TOOLS, "firebird") if os.path.exists(os.path.join(TOOLS, "firebird")) else "/usr/sbin/firebird"
SECURITY_DB = "/var/lib/firebird/%s/system/security%s.fdb" % (SERIES, SERIES.split(".")[0])
SERVER_PASSWORD = "tarselT1"


def make_root(root, firebird_conf, installed=INSTALLED, seen_from="/"):
    """A configuration root that borrows the installed plugins and messages. Firebird 4 loads a
    plugin only under its real path, so plugins.conf names the installed modules' own paths.
    For an engine that runs in another root (chroot), `installed` is its installation as it sees
    it and `seen_from` is where that root is here; the links point into its view."""
    os.makedirs(root, exist_ok=True)
    for part in ("plugins", "intl", "firebird.msg", "lib", "UDF"):
        os.symlink(os.path.join(installed, part), os.path.join(root, part))
    plugins = os.path.join(installed, "plugins")

    def here(path):
        """`path` of that root, its links followed as that root sees them."""
        full = os.path.join(seen_from, path.lstrip("/"))
        while os.path.islink(full):
            target = os.readlink(full)
            full = (os.path.join(seen_from, target.lstrip("/")) if target.startswith("/")
                    else os.path.join(os.path.dirname(full), target))
        return full

    with open(here(os.path.join(installed, "plugins.conf"))) as f:
        conf = f.read().replace("$(dir_plugins)", plugins)
    for name in sorted(os.listdir(here(plugins))):
        if name.startswith("lib") and name.endswith(".so") and ("Plugin = %s " % name[3:-3]) not in conf:
            conf += "\nPlugin = %s {\n\tModule = %s/%s\n}\n" % (name[3:-3], plugins, name[3:-3])
    with open(os.path.join(root, "plugins.conf"), "w") as f:
        f.write(conf)
    with open(os.path.join(root, "firebird.conf"), "w") as f:
        f.write(firebird_conf)


class Classic:
    NAME = "Classic mode"

    def __init__(self, parent):
        self.root = tempfile.mkdtemp(prefix="classic-", dir=parent)
        # A security database of its own: an engine in the default mode elsewhere on the machine
        # opens the installed one in a way that Classic mode can't share.
        security = os.path.join(self.root, "security3.fdb")
        shutil.copyfile(SECURITY_DB, security)
        make_root(self.root, "ServerMode = Classic\nSecurityDatabase = %s\n" % security)
        self.environment = {"FIREBIRD": self.root, "PATH": path_with_tools()}

    def problem(self):
        return ""

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def free_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def server_account():
    """The account the server runs as: Debian's `firebird`, where the suite may give it one."""
    if os.geteuid() != 0 or not shutil.which("setpriv") or not shutil.which("setfacl"):
        return None
    try:
        pwd.getpwnam("firebird")
    except KeyError:
        return None
    return "firebird"


class Server:
    """A Firebird server of the suite's own on a free loopback port, with its own security
    database, configuration and lock folder; the client side reaches it with Providers = Loopback,
    so that a plain path names a database served by it. As Debian's server, it runs as the account
    `firebird` where the suite runs as root: its root is opened to that account by ACL entries,
    and while it runs the cases' databases are that account's (sandbox.SERVER_ACCOUNT)."""
    NAME = "server"

    def __init__(self, parent):
        self.root = tempfile.mkdtemp(prefix="server-", dir=parent)
        self.process = None
        self.why = ""
        if not (os.path.exists(SERVER) and os.path.exists(SECURITY_DB)):
            self.why = "firebird%s-server is not installed" % SERIES
            return
        self.port = free_loopback_port()
        server_root = os.path.join(self.root, "server")
        security = os.path.join(server_root, "security3.fdb")
        # Its own security database: engines elsewhere on the machine may hold the installed one
        # in another mode.
        make_root(server_root, "RemoteServicePort = %d\nRemoteBindAddress = 127.0.0.1\n"
                               "SecurityDatabase = %s\n"
                  % (self.port, security))
        shutil.copyfile(SECURITY_DB, security)
        with open(os.path.join(server_root, "databases.conf"), "w") as f:
            f.write("security.db = %s\n" % os.path.join(server_root, "security3.fdb"))
        lock = os.path.join(server_root, "lock")
        os.makedirs(lock)
        env = {k: v for k, v in os.environ.items() if not k.startswith("FIREBIRD") and not k.startswith("ISC_")}
        env.update(FIREBIRD=server_root, FIREBIRD_LOCK=lock)
        made = subprocess.run([ISQL, "-q", "-user", "SYSDBA", "security.db"], env=env, capture_output=True,
                              text=True, timeout=60,
                              input="create or alter user SYSDBA password '%s' using plugin Srp; commit;\n"
                                    % SERVER_PASSWORD)
        if made.returncode != 0:
            self.why = "could not set up the server's account: " + made.stdout + made.stderr
            return
        account = server_account()
        command = [SERVER]
        if account is not None:
            entry = "u:%s:rwX" % account
            subprocess.run(["setfacl", "-m", "u:%s:x" % account, parent], check=True)
            subprocess.run(["setfacl", "-R", "-m", entry, self.root], check=True)
            for folder, _, _ in os.walk(self.root):
                subprocess.run(["setfacl", "-d", "-m", entry, folder], check=True)
            command = ["setpriv", "--reuid=" + account, "--regid=" + account, "--init-groups", "--", SERVER]
        self.process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        sandbox.SERVER_ACCOUNT = account
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and not listening(self.port):
            time.sleep(0.05)
        if not listening(self.port):
            self.why = "the server did not listen on port %d" % self.port
            return
        client_root = os.path.join(self.root, "client")
        make_root(client_root, "Providers = Loopback\nRemoteServicePort = %d\n" % self.port)
        self.environment = {"FIREBIRD": client_root, "ISC_USER": "SYSDBA", "ISC_PASSWORD": SERVER_PASSWORD,
                            "PATH": path_with_tools()}

    def problem(self):
        return self.why

    def close(self):
        sandbox.SERVER_ACCOUNT = None
        if self.process is not None:
            self.process.kill()  # the server ignores SIGTERM; nothing of the suite's is lost
            self.process.wait()
        shutil.rmtree(self.root, ignore_errors=True)


class Using:
    """Puts an engine's variables into this process's environment (which every case and isql-fb
    inherit) for the length of a with-block."""

    def __init__(self, engine):
        self.engine = engine
        self.saved = {}

    def __enter__(self):
        for name, value in self.engine.environment.items():
            self.saved[name] = os.environ.get(name)
            os.environ[name] = value
        return self.engine

    def __exit__(self, *exc):
        for name, value in self.saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        return False
