#pragma once

// Databases made and read with the engine's own isql-fb (embedded), for tests that need a real one.

#include <string>

namespace tarsel::test {

struct IsqlResult {
    int status; // isql-fb's exit status, -1 when it could not be run
    std::string output;
};

// Runs a script through isql-fb against `database` (none when empty: the script connects or
// creates itself); returns the exit status with standard output and error together.
IsqlResult RunIsql(const std::string& database, const std::string& script);

// The same with the database's triggers switched off (isql-fb -nodbtriggers), as only the owner
// and administrators may: reads a database without firing its triggers on connect, disconnect
// and commit.
IsqlResult RunIsqlWithoutTriggers(const std::string& database, const std::string& script);

// The same under another account, for a server that checks it.
IsqlResult RunIsqlAs(const std::string& user, const std::string& password,
                     const std::string& database, const std::string& script);

// A script through Firebird 3's isql-fb and engine: the installed ones on Debian 12, on Debian 13
// those of firebird3.0-utils and firebird3.0-server-core (the script creates or connects itself).
IsqlResult RunFirebird3Isql(const std::string& script);
// The shell's words that start Firebird 3's program `name` (gfix, gstat, ...) that way.
std::string Firebird3Tool(const std::string& name);

// A small database: a table with a primary key and a second index, and two rows.
bool CreateSmallDatabase(const std::string& path, int pageSize = 8192);

} // namespace tarsel::test
