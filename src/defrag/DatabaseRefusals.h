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
// not rebuild) with the restore's own lines beneath it. A restore job that ended with the engine's
// error passes its message as well: its lines are the reason when the output names none.
std::string RestoreFailureText(const std::string& restoreOutput,
                               const std::string& engineMessage = {});

} // namespace tarsel
