"""The built program's lines in the system log: one per run, with what the run did and its exit
code, never the password. syslog(3) writes to /dev/log, so the runs take place in a mount
namespace of their own whose /dev/log is a socket this test reads; that needs root and unshare
(a skip otherwise). Usage: test_system_log.py --tarsel TARSEL"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "faults"))
import fbdb  # noqa: E402  (the fault suite's small-database maker)

SKIPPED = 77  # CTest's SKIP_RETURN_CODE

# Runs inside the namespace: a private /dev with the few devices the program and the engine use,
# a socket at /dev/log that python reads into $1, then the program's runs from $2 (a script).
NAMESPACE = r"""
set -e
mount --make-rprivate /
mkdir "$WORK/dev" && mount --rbind /dev "$WORK/dev"
mount -t tmpfs tmpfs /dev
for n in null zero random urandom; do touch /dev/$n; mount --bind "$WORK/dev/$n" /dev/$n; done
mkdir /dev/shm && mount --rbind "$WORK/dev/shm" /dev/shm
ln -s /proc/self/fd /dev/fd
python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/dev/log")
open(sys.argv[1] + ".ready", "w").close()
with open(sys.argv[1], "ab") as out:
    while True:
        line = s.recv(65536)
        if line == b"tarsel-syslog-test-end":
            break
        out.write(line + b"\n")
        out.flush()
' "$1" &
listener=$!
waited=0
while [ ! -e "$1.ready" ]; do
    waited=$((waited + 1)); [ $waited -le 200 ] || exit 1; sleep 0.05
done
set +e
. "$2"
# The runs' lines are queued on the socket before this last one, which ends the listener: killed
# at once, it could go before it had read them all.
python3 -c '
import socket
socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b"tarsel-syslog-test-end", "/dev/log")
'
wait $listener
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tarsel", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0 or not shutil.which("unshare"):
        print("needs root and unshare for a /dev/log of its own")
        return SKIPPED
    work = tempfile.mkdtemp(prefix="tarsel-syslog-test-")
    try:
        return check(args.tarsel, work)
    finally:
        subprocess.run(["rm", "-rf", work])


def mark_data_pages_encrypted(database):
    """Sets the "encrypted" flag of every data page's header, as bytes written over pages may."""
    with open(database, "r+b") as f:
        data = bytearray(f.read())
        page_size = int.from_bytes(data[16:18], "little")
        for page in range(0, len(data) - page_size + 1, page_size):
            if data[page] == 5:  # a data page
                data[page + 1] |= 0x80
        f.seek(0)
        f.write(data)


def check(tarsel, work):
    database = os.path.join(work, "baza.fdb")
    fbdb.create_fragmented(database, rows=400)
    damaged = os.path.join(work, "strony.fdb")
    fbdb.create_fragmented(damaged, rows=40)
    mark_data_pages_encrypted(damaged)
    secret_folder = os.path.join(work, "Haslo7x")
    os.mkdir(secret_folder)
    temporary = tempfile.mkdtemp(dir=work, prefix="tmp-")
    runs = os.path.join(work, "runs.sh")
    with open(runs, "w") as script:
        script.write(f"""
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM XDG_RUNTIME_DIR
export TMPDIR='{temporary}'
'{tarsel}' '{database}' /A >/dev/null 2>&1
'{tarsel}' '{work}/brak.fdb' /a >/dev/null 2>&1
ISC_PASSWORD=Haslo7x '{tarsel}' '{secret_folder}/brak.fdb' /A >/dev/null 2>&1
'{tarsel}' '{damaged}' /A >/dev/null 2>&1
""")
    log = os.path.join(work, "log")
    done = subprocess.run(["unshare", "--mount", "sh", "-c", NAMESPACE, "namespace", log, runs],
                          env=dict(os.environ, WORK=work), capture_output=True, text=True,
                          timeout=300)
    if done.returncode != 0 or not os.path.exists(log + ".ready"):
        print("no mount namespace with a /dev/log of its own here:", done.stderr)
        return SKIPPED
    with open(log, encoding="utf-8", errors="replace") as f:
        lines = [line for line in f.read().splitlines() if line]
    # "<priority>Mmm dd hh:mm:ss tarsel[pid]: text": user facility, info (14) or err (11)
    pattern = re.compile(r"<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d tarsel\[\d+\]: (.*)")
    expected = [
        ("14", re.escape(f'automatic: "{database}": ') + r"\d[\d ]* KB -> \d[\d ]* KB, \d+\.\d s; "
         r"exit code 0"),
        ("11", re.escape(f'automatic: "{work}/brak.fdb": failed: Plik nie istnieje, ') +
         r"\d+\.\d s; exit code 2"),
        ("11", re.escape(f'automatic: "{work}/***/brak.fdb": failed: Plik nie istnieje, ') +
         r"\d+\.\d s; exit code 2"),
        # An engine's error: the Polish reason first, the engine's English after it.
        ("11", re.escape(f'automatic: "{damaged}": failed: Strony tej bazy danych są uszkodzone '
                         "albo zaszyfrowane wtyczką, której tu nie ma; baza danych nie została "
                         "zmieniona. Missing crypt plugin, but page appears encrypted, ") +
         r"\d+\.\d s; exit code 1"),
    ]
    failures = []
    if len(lines) != len(expected):
        failures.append(f"{len(lines)} lines for {len(expected)} runs")
    for line, (priority, text) in zip(lines, expected):
        match = pattern.fullmatch(line)
        if not match or match.group(1) != priority or not re.fullmatch(text, match.group(2)):
            failures.append(f"unexpected line {line!r}, wanted <{priority}> {text}")
    if any("Haslo7x" in line for line in lines):
        failures.append("the password reached the log")
    for failure in failures:
        print("FAIL:", failure)
    print("\n".join(lines))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
