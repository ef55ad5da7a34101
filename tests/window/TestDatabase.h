#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

// Creates a small database with the embedded engine's isql-fb; returns false when that cannot be
// done here (no isql-fb, or the engine refused), so that the caller can skip.
inline bool CreateTestDatabase(const std::string& folder, const std::string& database) {
    const std::string script = folder + "/create.sql";
    std::ofstream(script) << "create database '" << database
                          << "' user 'SYSDBA' password 'x';\n"
                             "create table t (id integer, name varchar(40));\n"
                             "insert into t values (1, 'jeden');\n"
                             "commit;\n";
    const std::string command =
        "isql-fb -q -b -i '" + script + "' > '" + folder + "/create.log' 2>&1";
    return std::system(command.c_str()) == 0;
}
