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

// The run's attachments fire no database trigger, which only the database's owner or an
// administrator may ask for; `account` may not.
std::string TriggersNotSkippableText(const std::string& account);

// The failure text of a restore that left no sound database, from what the restore job wrote:
// the usual text, and when the restore named its reasons, a plain sentence (which index it could
// not rebuild) with the restore's own lines beneath it.
std::string RestoreFailureText(const std::string& restoreOutput);

// The refusal of a database whose on-disk structure the engine can't open, from the engine's
// message ("unsupported on-disk structure for file ...; found 12.0, support 13.0"): which format
// the file has, which the engine reads, and what the administrator can do. The file is never
// upgraded by the run: that is a one-way step the administrator takes with gbak. The plain text
// when the message names no versions.
std::string OtherDiskFormatText(const std::string& engineMessage);

} // namespace tarsel
