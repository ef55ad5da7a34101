#include "Isql.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace tarsel::test {

namespace {

IsqlResult RunIsqlWith(const std::string& switches, const std::string& database,
                       const std::string& script, const std::string& user = "SYSDBA",
                       const std::string& password = "x") {
    const char* base = std::getenv("TMPDIR");
    std::string scriptPath = std::string(base && *base ? base : "/tmp") + "/tarsel-isql-XXXXXX";
    const int fd = ::mkstemp(scriptPath.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp failed for " + scriptPath);
    ::close(fd);
    std::ofstream(scriptPath, std::ios::binary) << script;
    const std::string command = "isql-fb -q -b " + switches + "-u '" + user + "' -p '" + password +
                                "' " + (database.empty() ? std::string() : "'" + database + "' ") +
                                "-i '" + scriptPath + "' 2>&1";
    IsqlResult result{-1, {}};
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
            result.output.append(buffer, got);
        const int status = ::pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::unlink(scriptPath.c_str());
    return result;
}

} // namespace

IsqlResult RunIsql(const std::string& database, const std::string& script) {
    return RunIsqlWith("", database, script);
}

IsqlResult RunIsqlWithoutTriggers(const std::string& database, const std::string& script) {
    return RunIsqlWith("-nodbtriggers ", database, script);
}

IsqlResult RunIsqlAs(const std::string& user, const std::string& password,
                     const std::string& database, const std::string& script) {
    return RunIsqlWith("", database, script, user, password);
}

bool CreateSmallDatabase(const std::string& path, int pageSize) {
    const std::string script =
        "create database '" + path + "' user 'SYSDBA' password 'x' page_size " +
        std::to_string(pageSize) +
        ";\n"
        "create table parts (id integer not null primary key, name varchar(80));\n"
        "create index parts_name on parts (name);\n"
        "insert into parts values (1, 'gear');\n"
        "insert into parts values (2, 'wheel');\n"
        "commit;\n";
    return RunIsql("", script).status == 0;
}

} // namespace tarsel::test
