#pragma once

// The byte blocks that the service components send, built without the client library so that
// they can be checked byte for byte. Numbers are 4-byte little-endian, text lengths 2 bytes
// (1 byte in the attach block).

#include <cstdint>
#include <string>
#include <vector>

namespace tarsel {

// The attach block from the `Params` lines ("user_name=...", "password=..."). Raises
// EIBClientError "SPB Constant Not supported" / "SPB Constant Unknown" for other keys.
std::string BuildAttachBlock(const std::vector<std::string>& params);

// The attach block's role item, to follow BuildAttachBlock's block; empty for no role. Raises
// EIBClientError for a name longer than 255 bytes.
std::string RoleItem(const std::string& role);

// How path lines are read: as typed volume lists, where "path=length" gives a file and its length,
// or whole, for names that a program built itself and that may hold "=".
enum class PathLines { WithLengths, Whole };

// The backup job's start block. Raises EIBClientError "start Parameters missing or incorrect"
// for an empty database name and EConvertError when a "file=length" line has no integer length.
std::string BuildBackupStartBlock(const std::string& databaseName,
                                  const std::vector<std::string>& backupFiles,
                                  std::uint32_t options, bool verbose, int blockingFactor,
                                  PathLines form = PathLines::WithLengths);

// The restore job's start block; a page size or page-buffer count of 0 sends no item, so that
// the engine keeps the backed-up database's own value. `readWrite` restores a read-only
// database as a writable one (which keeps its reserve-space setting).
std::string BuildRestoreStartBlock(const std::vector<std::string>& databaseNames,
                                   const std::vector<std::string>& backupFiles,
                                   std::uint32_t options, bool verbose, int pageSize,
                                   int pageBuffers, PathLines form = PathLines::WithLengths,
                                   bool readWrite = false);

// The database properties action with one change: make the database read-only, or shut it down
// at once into `shutdownMode` (1 multi-user, 2 single-user, 3 full). Raises EIBClientError
// "start Parameters missing or incorrect" for an empty name, no change or both.
std::string BuildPropertiesBlock(const std::string& databaseName, bool makeReadOnly,
                                 int shutdownMode);

// The integer after "=" in a path line, as the component set reads it; raises EConvertError
// "'<text>' is not a valid integer value".
int ParseIntegerValue(const std::string& text);

} // namespace tarsel
