#pragma once

// Databases found in the field that the run must leave alone, and what it says about them; and
// what it says when the engine's restore could not rebuild the database. Pure: facts and texts
// in, text out.

#include <optional>
#include <string>

namespace tarsel {

struct DatabaseFacts;

// A database laid out in more than one file, or one with a shadow: the run replaces one file, so
// neither can be kept. The text names the files and what to do; empty when there are none.
std::optional<std::string> FileLayoutRefusal(const DatabaseFacts& facts);

// The file the engine could not find when it opened the database, from its message ("I/O error
// during "open" operation for file "<path>" ... No such file or directory"); empty for any other
// error and for the database's own file `database`.
std::optional<std::string> MissingFileIn(const std::string& engineMessage,
                                         const std::string& database);
// The files a database laid out in several continues in, as the header report names them
// ("Continuation file:").
bool NamesContinuationFile(const std::string& headerSettings, const std::string& file);
// A shadow whose file is missing: the engine's attachment failed on it. The engine removed the
// shadow's definition from the database as it did, so the next run finds a database without a
// shadow; a manual shadow's it keeps ("a file in manual shadow 1 is unavailable"), and then opens
// the database for nobody until the shadow is dropped (gfix -kill). The text says which happened
// and what to do, with the engine's text beneath. `named`: the database as the user gave it.
std::string MissingShadowText(const std::string& named, const std::string& shadowFile,
                              const std::string& engineText);

// The state of a physical backup (nbackup) as the engine's header report words it ("Attributes
// ... backup lock" or "backup merge"), which the engine reads without attaching.
enum class PhysicalBackupState { Normal, Locked, Merge };
PhysicalBackupState PhysicalBackupStateIn(const std::string& headerSettings);
// The difference file the header names ("Backup difference file:"); empty for the default.
std::string DifferenceFileIn(const std::string& headerSettings);

// A database locked for a physical backup whose difference file is there (a copy of the file may
// be under way): the usual text, and the command that ends the lock once the copy is done.
std::string BackupLockedText(const std::string& named);

// A database whose physical backup is not at rest must be left alone before any engine attaches
// (an attachment of a database in its merge finishes the merge, and one through a name other than
// the one it was locked under looks for its changes beside that name), and a ".delta" left beside
// a database that is not locked says nothing of the database's state but keeps the next
// "nbackup -L" from working. `delta` is the file that holds, or would hold, the changes; `named`
// the database as the user gave it. Empty when the run may go on.
std::optional<std::string> PhysicalBackupRefusal(PhysicalBackupState state,
                                                 const std::string& named, const std::string& delta,
                                                 bool deltaExists);

// Whether the header report says the database is in full shutdown, which no engine opens.
bool InFullShutdown(const std::string& headerSettings);
// The crypt plugin of a database that is encrypted, or being encrypted or decrypted, as the
// header report names it ("Attributes ... encrypted, plugin <name>"); nothing for a database in
// clear. The header page itself is never encrypted: this is known without the key.
std::optional<std::string> CryptPluginIn(const std::string& headerSettings);
// An encrypted database is left alone: a restore writes its pages in clear, and they would lie on
// the disk until the engine had encrypted the new file again. Also without the key at hand.
// `plugin` empty where it is not known; `engineAttached`: the engine's look told it (no header
// report), which wrote the engine's counters.
std::string EncryptedDatabaseText(const std::string& named, const std::string& plugin,
                                  bool engineAttached = false);

// What the run says of a database in full shutdown; `engineText` beneath it when not empty.
std::string FullShutdownText(const std::string& named, const std::string& engineText);

// The service manager splits an owner's name at a blank when it hands it to the restore, which
// then can't keep that owner; empty for a name without one.
std::optional<std::string> OwnerWithBlankRefusal(const std::string& owner);

// The engine opens a database only for writing, also for a backup: a file that its account may
// not write (`mode`, the permission bits, and the owner's name) is refused with the engine's text
// beneath.
std::string NoWriteAccessText(const std::string& named, unsigned mode, const std::string& owner,
                              const std::string& engineText);

// A transaction left prepared by a two-phase commit (in limbo) keeps the backup from reading the
// records it wrote; the text says how to end it, with the engine's text beneath.
std::string LimboText(const std::string& named, const std::string& engineText);

// The restored database could not be given what the restore dropped (the difference file, the
// comments on the engine's own objects): nothing is replaced, and the engine's text says why.
std::string NotKeptAfterRestoreText(const std::string& engineText);

// Through a server, the restore creates a database under the run's account, which needs the
// server's CREATE DATABASE privilege (or to be an administrator); the text says which statement
// grants it, with the engine's text beneath. `login` is the name the run logged in with, and
// `account` the one the server's mappings gave it, which the privilege belongs to: the text names
// both when they differ. An empty `account`: the engine did not tell (a server that lets nobody
// reach its database of accounts from afar), and the text says a mapping may name another one.
// `engineAttached`: the run's attachments have opened the database by then (the restore's refusal
// comes after the backup), which wrote the engine's counters into it.
std::string NoCreateDatabasePrivilegeText(const std::string& login, const std::string& account,
                                          const std::string& engineText,
                                          bool engineAttached = false);

// A server that checks the passwords of a database's users in that database itself opens it at
// every login and keeps it open: through that server no run can ever hold the file alone.
std::string OwnAccountsThroughServerText();

// Through a server, the service manager took the account but the database's own login refused
// it: the server checks that database's users elsewhere (in the database itself, or another
// database of accounts), where the account is missing or has another password.
std::string AccountRefusedByTheDatabaseText(const std::string& account,
                                            const std::string& engineText);

// The run's attachments fire no database trigger, which only the database's owner or an
// administrator may ask for, whether or not the database has triggers; the login `account` (or
// the account a mapping gives it) may not.
std::string TriggersNotSkippableText(const std::string& account);

// The failure text of a restore that left no sound database, from what the restore job wrote:
// the usual text, and when the restore named its reasons, a plain sentence (which index it could
// not rebuild) with the restore's own lines beneath it. A restore job that ended with the engine's
// error passes its message as well: its lines are the reason when the output names none.
std::string RestoreFailureText(const std::string& restoreOutput,
                               const std::string& engineMessage = {});

// The refusal of a database whose on-disk structure the engine can't open, from the engine's
// message ("unsupported on-disk structure for file ...; found 12.0, support 13.0"): which format
// the file has, which the engine reads, and what the administrator can do: a one-way step taken
// with gbak, or for a Firebird 3 file under Firebird 4, the run's move asked for (/U,
// DiskFormatMove.h). The plain text when the message names no versions.
std::string OtherDiskFormatText(const std::string& engineMessage);

} // namespace tarsel
