#pragma once

// A database's facts as text and back, for a child process of the run that reads them with
// another engine (Firebird 3's, see safety/DiskFormatMove.h) and hands them to the run on its
// standard output. Every value is one item "<bytes>:<bytes of text>", in a fixed order, so any
// byte of a name or comment passes. Pure.

#include "DatabaseInspector.h"

#include <optional>
#include <string>

namespace tarsel {

std::string EncodeFacts(const DatabaseFacts& facts);
// Nothing for text that is not EncodeFacts' whole output.
std::optional<DatabaseFacts> DecodeFacts(const std::string& text);

} // namespace tarsel
