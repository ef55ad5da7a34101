#pragma once

// The usual reasons why a run fails, said in one plain Polish sentence (broken into lines that
// fit the window) ahead of the exact engine or system text, which stays beneath it for whoever
// needs the detail. Pure: texts in, text out.

#include "services/StoredSettings.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarsel {

// The plain sentence for an error's message, or empty when its cause is not one of the usual
// ones. The run's jobs write only into the temporary folder, so a full disk is that folder's.
std::optional<std::string> PlainCause(const std::string& message,
                                      const std::string& temporaryFolder);

// The plain sentence for a restore that failed on what no backup and restore can move: views (or
// procedures) nested one over the other deeper than the restore rebuilds, although the engine
// took them one by one. Firebird's own gbak fails on them the same way. Empty for any other
// message.
std::optional<std::string> NestingTooDeepCause(const std::string& message);

// Whether the error says that another engine or run holds the database: a state that passes, so
// a later run may well succeed.
bool IsOpenElsewhere(const std::string& message);

// The plain sentence of a full temporary folder (no room or no inode left).
std::string FullTemporaryFolderText(const std::string& temporaryFolder);

// Whether the message is the system's "no space left" or "quota exceeded".
bool IsFullDiskMessage(const std::string& message);

// Whether the folder's file system has no free block or no free inode left for an ordinary user:
// a file the engine can't create there says only that it can't be opened.
bool NoRoomLeftIn(const std::string& folder);

// The plain sentence (when there is one) on its own line above the message.
std::string WithPlainCause(const std::string& message, const std::string& temporaryFolder);

// The failure text of a copy back that failed with errno `error`: the run's usual text and the
// system's reason after it, with the plain sentence above them when the disk beside the database is
// full; the usual text alone when no reason is known (0).
std::string CopyBackFailureText(int error, const std::string& database);

// The failure text before a run when the folder the run's files go to (the temporary folder, or
// the database's own folder when `besideDatabase`) has less room than the database takes; empty
// when there is room.
std::optional<std::string> TemporarySpaceShortage(const std::string& temporaryFolder,
                                                  std::int64_t freeBytes,
                                                  std::int64_t databaseBytes,
                                                  bool besideDatabase = false);

// The same for the database file's size and the folder's free space as freeSpace answers it;
// empty also when either cannot be read (the jobs will then say what is wrong).
std::optional<std::string> TemporarySpaceShortage(
    const std::string& temporaryFolder, const std::string& database,
    const std::function<std::optional<std::int64_t>(const std::string&)>& freeSpace,
    bool besideDatabase = false);

// Free bytes for an ordinary user in the folder's file system; empty when it cannot be asked.
std::optional<std::int64_t> FreeBytesIn(const std::string& folder);

// A login that a server refused (the engine's isc_login): the account, where its password came
// from, and the ways to give one (ISC_USER and ISC_PASSWORD, or `loginFile`, Debian's
// SYSDBA.password, which root may read and the unit gets from systemd); the engine's text beneath.
std::string LoginRefusedText(const std::string& user, LoginSource source,
                             const std::string& loginFile, const std::string& engineText);

// The client's configuration puts the embedded engines `engines` ("Engine12") before any server,
// but none of them loads: the client handed the database on to a server of this machine, which
// refused the login (`loginRefused`) or was not there. Which package brings the engine, and the
// engine's text beneath.
std::string EngineNotLoadedText(const std::vector<std::string>& engines, bool loginRefused,
                                const std::string& engineText);

namespace PlainTexts {
inline constexpr const char* OpenElsewhere =
    "Baza danych jest otwarta w innym programie:\rzamknij go lub odłącz jego użytkowników "
    "i spróbuj ponownie.";
inline constexpr const char* NotADatabase =
    "Ten plik nie jest bazą danych Firebird albo jest uszkodzony.";
// Bytes over a data page whose header then has the "encrypted" flag set read as a page of a
// database encrypted by a plugin that is missing.
inline constexpr const char* DamagedPages =
    "Strony tej bazy danych są uszkodzone albo zaszyfrowane wtyczką, której tu nie ma;\rbaza "
    "danych nie została zmieniona.";
} // namespace PlainTexts

} // namespace tarsel
