#!/bin/sh
# The move of a Firebird 3 database to Firebird 4's format (tarsel /U) beside Debian's packaged
# Firebird 4 server, where administrators meet it: run inside a Debian 13 root (scripts/test-
# debian13's) as root, with firebird4.0-server, firebird3.0-server-core and firebird3.0-utils
# installed. The server runs as its unit runs it (the account firebird, the packaged
# configuration), on a free port of its own written into the root's service-port.conf for the
# while (the host may serve 3050). For root and for firebird: a database Firebird 3 made, firebird:firebird 0660
# with an ACL entry, is moved; the run must succeed, the new file must keep owner, group, mode and
# ACL, be ODS 13 and be served at once by the running server with its rows, and the original must
# stay as the ".bak" in ODS 12. An administrator in the group firebird is refused, the database
# untouched. Usage: move_beside_firebird4_server.sh TARSEL. Exit code 0 when every check held.
set -u
tarsel=$1
failures=0
check() { # what, then the command that must succeed
    what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

fb3="env FIREBIRD=/usr/lib/x86_64-linux-gnu/firebird/3.0 FIREBIRD_LOCK=/tmp/move-fb3-locks"
work=$(mktemp -d /srv/move-beside-XXXXXX)
mkdir -p /tmp/move-fb3-locks && chmod 1777 /tmp/move-fb3-locks
chown firebird:firebird "$work" && chmod 0770 "$work"
grep -q '^tarseladm:' /etc/passwd || useradd -M -N -G firebird tarseladm 2>/dev/null ||
    { echo "tarseladm:x:64999:64999::/nonexistent:/bin/sh" >> /etc/passwd &&
        sed -i 's/^\(firebird:x:[0-9]*:\)\(.*\)$/\1\2,tarseladm/; s/:,tarseladm$/:tarseladm/' /etc/group; }

# The packaged server, as its unit starts it, on a port nobody uses.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cp /etc/firebird/4.0/service-port.conf "$work.port"
printf 'RemoteServicePort = %s\n' "$port" > /etc/firebird/4.0/service-port.conf
mkdir -p /run/firebird4.0 && chown firebird:firebird /run/firebird4.0
setpriv --reuid firebird --regid firebird --init-groups /usr/lib/firebird/4.0/bin/firebird &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; mv "$work.port" /etc/firebird/4.0/service-port.conf
    rm -rf "$work" /tmp/move-fb3-locks' EXIT
. /etc/firebird/4.0/SYSDBA.password
served() { # database, script: through the running server
    printf '%s\n' "$2" | isql-fb -q -user "$ISC_USER" -password "$ISC_PASSWORD" "localhost/$port:$1"
}
for tries in $(seq 100); do
    served /nonexistent "" 2>&1 | grep -q "Unable to complete network request" || break
    sleep 0.1
done

for who in root firebird tarseladm; do
    db=$work/$who.fdb
    printf "create database '%s' user 'SYSDBA'; create table t (i integer, s varchar(10));
insert into t values (1, 'a'); insert into t values (2, 'b'); commit;\n" "$db" |
        setpriv --reuid firebird --regid firebird --init-groups $fb3 /usr/lib/firebird/3.0/bin/isql-fb -q
    chmod 0660 "$db" && setfacl -m u:nobody:r "$db"
    before=$(stat -c '%U:%G %a' "$db"; getfacl -cp "$db")
    original=$(sha256sum < "$db")
    if [ "$who" = root ]; then
        "$tarsel" "$db" /A /U > "$work/$who.log" 2>&1
    else
        setpriv --reuid "$who" --regid firebird --init-groups "$tarsel" "$db" /A /U > "$work/$who.log" 2>&1
    fi
    status=$?
    if [ "$who" = tarseladm ]; then
        check "an administrator in the group is refused (exit 2)" [ "$status" = 2 ]
        check "and the database is untouched" [ "$(sha256sum < "$db")" = "$original" ]
        check "and no .bak is made" [ ! -e "$work/$who.bak" ]
        continue
    fi
    check "$who: the move succeeds" [ "$status" = 0 ] || cat "$work/$who.log"
    check "$who: the new file keeps owner, group, mode and ACL" \
        [ "$(stat -c '%U:%G %a' "$db"; getfacl -cp "$db")" = "$before" ]
    check "$who: the new file is ODS 13" [ "$(od -An -tu2 -j18 -N2 "$db" | tr -d ' ')" = 32781 ]
    check "$who: the original stays as .bak in ODS 12" \
        [ "$(od -An -tu2 -j18 -N2 "$work/$who.bak" | tr -d ' ')" = 32780 ]
    rows=$(served "$db" "set list on; select count(*) n, sum(i) s from t;" 2>&1 | tr -s ' \n' ' ')
    check "$who: the running server serves it at once ($rows)" [ "$rows" = " N 2 S 3 " ]
done
[ "$failures" = 0 ] && echo "all checks held" || echo "$failures checks failed"
exit $((failures != 0))
