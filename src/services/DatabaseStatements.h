#pragma once

// Statements the run executes in a database it made itself (the restored file, before it takes
// the original's place): what a restore does not carry over is set again with the engine's own
// statements.

#include <string>
#include <vector>

namespace tarsel {

struct ClientLibrary;

// Attaches to `path` with the account of the service components and the run's own attach block
// (no database trigger fires), executes `statements` in one transaction in the given SQL dialect
// (a dialect-1 database takes no metadata change from a dialect-3 client) and commits. Raises the
// engine's error; nothing is committed then.
void ExecuteStatements(const ClientLibrary& library, const std::string& path, int dialect,
                       const std::vector<std::string>& statements);

// Creates a database at `path` with the account of the service components, as the restore will
// create its file, and drops it at once: the engine's own answer, before any work, whether that
// account may create databases there (a server's CREATE DATABASE privilege, judged after the
// server's mappings). Raises the engine's error; when the create succeeded but the drop did not,
// the file is left for the caller's clean-up of its folder.
void CreateAndDropDatabase(const ClientLibrary& library, const std::string& path);

} // namespace tarsel
