#pragma once

// A run through a Firebird server on this machine: the server's process, not this one, writes the
// backup stream into the run's pipe and creates the restored file, under the account the server
// runs as (on Debian `firebird`). The run's folder is made 0700 by this process, so such a server
// could not enter it.
//
// The account is learnt from the engine's own answer, never guessed from a name or a setting:
// the first look asks for the server process of its own attachment (MON$SERVER_PID), and that
// process's file-system ids and groups are read from /proc. A process that is not there, or that
// is not a Firebird server (another pid namespace, a remote server reached over loopback
// forwarding), is an account that can't be learnt, and the run is refused before any work.
//
// Whoever answers on the server's port is not yet the server: with the real one down, any account
// may start Firebird's program as itself on that port. A process is taken for the server only when
// each of its user ids is an account the run trusts anyway: root, the runner's own, the account
// that owns the database file, or the one Debian's package runs its server as, learnt from the
// server's own files (the owner of each series' folder under /var/lib/firebird, which only root
// may change). Any other is refused in Polish before any work, naming the account found; and the
// restored file takes the database's name only while no process of any other account holds it
// open for writing.
//
// Only that account is let in, and only into the run's own folder: an access ACL entry
// `u:<account>:rwx` on the folder (its group and others keep nothing) and `u:<account>:rw-` on
// the pipe, both set while the folder is still closed to everyone but this process. Handing the
// folder to the database's owner or group would open it to every member of the group. Where the
// folder is made decides RunFolderPlace.h (beside the database where the way there allows it).
// Nothing else changes: a temporary folder on the way that the account can't pass, or a file
// system without ACLs, ends the run at once with a Polish text naming the account and what to do.
//
// What the account then writes is judged as another account's: the swap opens the restored file
// without following a link and by its identity, and the clean-up of an ended run's folder accepts
// files of the one account its ACL names, nobody else's.

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarsel {

struct ServerAccount {
    uid_t uid = 0; // the file-system ids the server creates and opens files with
    gid_t gid = 0;
    std::vector<gid_t> groups;     // supplementary groups
    std::vector<uid_t> processIds; // the real, effective and saved user ids
};

// The account of the local Firebird server process `pid` from <proc>/<pid>/status and comm;
// nothing, and `why` in Polish, when there is no such process or it is not a Firebird server.
std::optional<ServerAccount> ServerProcessAccount(long pid, std::string& why,
                                                  const std::string& proc = "/proc");

// The accounts a server on this machine may run as: root, this process's, `databaseOwner` and the
// owner of each folder directly in `packaged` (Debian's /var/lib/firebird/<series>, which the
// server package gives its account), counted only when `packaged` is root's and nobody else may
// write in it.
std::vector<uid_t> ExpectedServerAccounts(uid_t databaseOwner,
                                          const std::string& packaged = "/var/lib/firebird");

// The first of the process's ids that is none of the `expected` accounts; nothing when all are.
std::optional<uid_t> UnexpectedAccount(const ServerAccount& account,
                                       const std::vector<uid_t>& expected);

// The refusal of a process on the server's port that runs as an account that is not expected.
std::string ServerOfAnotherAccountText(long pid, uid_t found, const std::vector<uid_t>& expected);

// A process other than this one that holds `file` (a file of one name) open for writing while
// running as an account none of `expected` names: its pid and account. Only processes whose
// descriptors this process may read are seen: all of them for root; for any other runner only its
// own, so a writer of another account stays unseen there (the account check of the server process
// is then what keeps such a process away from the run's files); none in another pid namespace or
// behind /proc's hidepid.
struct OtherWriter {
    long pid = 0;
    uid_t uid = 0;
};
std::optional<OtherWriter> WriterOfAnotherAccount(const std::string& file,
                                                  const std::vector<uid_t>& expected,
                                                  const std::string& proc = "/proc");

// The refusal of a swap whose restored file such a process still holds open for writing.
std::string RestoredFileHeldText(const OtherWriter& writer);

// Whether the account may pass every folder from "/" down to `folder` (search permission), as far
// as mode bits can tell; a folder with an ACL counts as passable (the kernel decides there). The
// first folder it can't pass, or nothing.
std::optional<std::string> FolderClosedTo(const ServerAccount& account, const std::string& folder);

// The refusals of a run through a server whose account can't be served: a process that is not a
// local server's, a folder on the way it can't pass, the run's folder that could not be opened to
// it (`error`: the system's reason; a file system without ACLs gets its own text).
std::string ServerAccountUnknownText(long pid, const std::string& why);
std::string ServerCannotPassText(const ServerAccount& account, const std::string& folder);
std::string ServerNotLetInText(const ServerAccount& account, const std::string& folder, int error);

// The kernel's access ACL ("system.posix_acl_access") of a file of mode `mode` that grants the
// one user `uid` the permissions `named` (the mask) besides the mode's own entries. Pure.
std::string AclGranting(mode_t mode, uid_t uid, unsigned named);

// The one user that such an ACL names beside the owner, with its group and others granting
// nothing and no named group: the account a run let into its folder. Nothing for any other ACL.
// Pure.
std::optional<uid_t> OneNamedUser(const std::string& acl);

// The account of the server a run goes through (nothing when the attachment went through no
// server), and a refusal text when it can't be learnt, is none of `expected`, or, where it must be
// let in, can't pass a folder on the way to `temporaryFolder`.
std::optional<std::string> ServingAccount(bool throughServer, long serverPid,
                                          const std::string& temporaryFolder,
                                          const std::vector<uid_t>& expected,
                                          std::optional<ServerAccount>& account);

// Whether the run must let the server's account into its folder: it is neither this process's
// account nor root.
bool MustLetIn(const ServerAccount& account);

// Lets the account into the run's folder (rwx) and its pipe (rw; none when the run has no pipe),
// the pipe first: the account reaches nothing before both are set. Empty, or the refusal text.
std::string LetServerIn(const ServerAccount& account, const std::string& runFolder,
                        const std::string& pipe);

// The account the run's folder was opened to, read from the open folder's ACL; nothing when it
// has none or another ACL.
std::optional<uid_t> AccountLetIn(int folder);

} // namespace tarsel
