"""Small Firebird databases for the fault suite, made and read with the embedded engine through isql-fb."""

import hashlib
import os
import shutil
import subprocess
from dataclasses import dataclass, field



def installed_series():
    """The Firebird series of the client library, from its file name (libfbclient.so.4.0.5):
    Debian 13 has 4.0 and may have 3.0's engine beside, which 4.0's client does not load."""
    name = os.path.basename(os.path.realpath("/usr/lib/x86_64-linux-gnu/libfbclient.so.2"))
    parts = name[len("libfbclient.so."):].split(".")
    return "%s.%s" % (parts[0], parts[1]) if len(parts) >= 2 else "3.0"


SERIES = installed_series()
# Debian 13's Firebird tools are wrappers that point FIREBIRD at the installed root, whatever the
# suite's engine set; the programs behind them (here on Debian 13 only) honour it.
TOOLS = "/usr/lib/firebird/%s/bin" % SERIES
ISQL = (os.path.join(TOOLS, "isql-fb") if os.path.exists(os.path.join(TOOLS, "isql-fb"))
        else shutil.which("isql-fb") or "isql-fb")


def path_with_tools():
    """PATH with the programs themselves first, for an engine of the suite's own root."""
    path = os.environ.get("PATH", "/usr/bin:/bin")
    return TOOLS + ":" + path if os.path.isdir(TOOLS) else path

# Ids from here on are rows that "other users" commit during a run; the original rows stay below.
USER_ROW_BASE = 1_000_000


def isql(database, sql, timeout=30):
    """Runs SQL against DATABASE (passed as an argument, so any file name works) and returns
    (exit code, output). A hung engine counts as a failure, never as a wait without end."""
    # A server checks the password; the embedded engine takes any.
    password = os.environ.get("ISC_PASSWORD", "masterkey")
    try:
        done = subprocess.run(
            [ISQL, "-q", "-b", "-user", "SYSDBA", "-password", password, database],
            input=sql, capture_output=True, text=True, timeout=timeout, errors="replace")
    except subprocess.TimeoutExpired:
        return 124, "isql-fb did not end within %d s" % timeout
    return done.returncode, done.stdout + done.stderr


def create_fragmented(path, rows=4000, keep_every=4, dialect=3):
    """Creates a database with many rows inserted and most of them deleted, so that a backup
    and restore makes it clearly smaller. Two secondary indexes give the restore something to
    rebuild and the verification something to count."""
    script = f"""set sql dialect {dialect};
create database '{path}' user 'SYSDBA' password 'masterkey' page_size 8192 default character set utf8;
create table t(id integer not null primary key, name varchar(80), amount numeric(15,2),
               created timestamp, note blob sub_type text);
create index t_name on t(name);
create descending index t_amount on t(amount);
commit;
set term ^;
execute block as
declare i integer = 1;
begin
  while (i <= {rows}) do begin
    insert into t values (:i, 'wiersz ' || :i || ' zażółć', :i * 1.25,
                          timestamp '2020-01-01 00:00:00' + :i,
                          lpad('', 300 + mod(:i, 700), 'x' || mod(:i, 10)));
    i = i + 1;
  end
end^
set term ;^
commit;
delete from t where mod(id, {keep_every}) <> 0;
commit;
"""
    done = subprocess.run([ISQL, "-q", "-b"], input=script, capture_output=True, text=True, timeout=120)
    if done.returncode != 0 or not os.path.exists(path):
        raise RuntimeError("cannot create test database %s: %s" % (path, done.stdout + done.stderr))


@dataclass
class Fingerprint:
    """What a database holds, as far as the suite cares: opened at all, online, its indexes, and a
    digest over every original row (user rows are listed apart)."""
    opens: bool
    error: str = ""
    shutdown_mode: int = -1
    page_size: int = 0
    active_indexes: int = -1
    row_count: int = -1
    rows_digest: str = ""
    user_rows: set = field(default_factory=set)

    def differences(self, baseline):
        """Texts naming each way this database differs from BASELINE (empty when it matches)."""
        if not self.opens:
            return ["the database does not open: " + self.error.strip()[:300]]
        found = []
        if self.shutdown_mode != 0:
            found.append("the database is not online (shutdown mode %d)" % self.shutdown_mode)
        if self.page_size != baseline.page_size:
            found.append("page size %d, was %d" % (self.page_size, baseline.page_size))
        if self.active_indexes != baseline.active_indexes:
            found.append("%d active indexes, was %d" % (self.active_indexes, baseline.active_indexes))
        if self.row_count != baseline.row_count or self.rows_digest != baseline.rows_digest:
            found.append("rows differ (%d rows, was %d)" % (self.row_count, baseline.row_count))
        return found


def fingerprint(database):
    sql = f"""set list on;
select 'STATE' as marker, mon$shutdown_mode as shutdown_mode, mon$page_size as page_size from mon$database;
select count(*) as active_indexes from rdb$indices
 where coalesce(rdb$index_inactive, 0) = 0 and coalesce(rdb$system_flag, 0) = 0;
select id as user_row from t where id >= {USER_ROW_BASE} order by id;
select 'ROWS' as marker from rdb$database;
select id, name, amount, created, cast(note as varchar(2000)) as note from t
 where id < {USER_ROW_BASE} order by id;
"""
    code, out = isql(database, sql)
    if code != 0:
        return Fingerprint(opens=False, error=out)
    head, _, rows = out.partition("MARKER                          ROWS")
    values = {}
    user_rows = set()
    for line in head.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] == "USER_ROW":
            user_rows.add(int(parts[1]))
        elif len(parts) == 2:
            values[parts[0]] = parts[1]
    try:
        return Fingerprint(opens=True, shutdown_mode=int(values["SHUTDOWN_MODE"]),
                           page_size=int(values["PAGE_SIZE"]),
                           active_indexes=int(values["ACTIVE_INDEXES"]),
                           row_count=sum(1 for line in rows.splitlines() if line.startswith("ID ")),
                           rows_digest=hashlib.sha256(rows.encode()).hexdigest(), user_rows=user_rows)
    except (KeyError, ValueError):
        return Fingerprint(opens=False, error="unexpected isql-fb output: " + out[:300])


def commit_user_row(database, row_id, timeout=15):
    """Another user attaches, inserts one row and commits. Returns True only when the engine
    acknowledged the commit (that row must then never be lost)."""
    code, out = isql(database, "insert into t(id, name) values (%d, 'inny uzytkownik');\ncommit;\n" % row_id,
                     timeout=timeout)
    return code == 0 and "Statement failed" not in out
