/*
 * Runs isql-fb as a child shell command on a script written to a temporary file, and returns its
 * exit status with standard output and error merged. Each public function here goes through
 * RunIsqlWith and varies only the switches, the account and the program. Firebird3Tool builds
 * shell words that point the program at Firebird 3's root, which works only because the command
 * runs through sh -c.
 */
#include "Isql.h"

#include "InstalledFirebird.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarsel::test {

namespace {

IsqlResult RunIsqlWith(const std::string& switches, const std::string& database,
                       const std::string& script, const std::string& user = "SYSDBA",
                       const std::string& password = "x", const std::string& program = "isql-fb") {
    const char* base = std::getenv("TMPDIR");
    std::string scriptPath = std::string(base && *base ? base : "/tmp") + "/tarsel-isql-XXXXXX";
    // mkstemp fills in the six X's in place and creates the file, so the name is unique; the
    // descriptor is closed and the script is written through a stream instead.
    const int fd = ::mkstemp(scriptPath.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp failed for " + scriptPath);
    ::close(fd);
    std::ofstream(scriptPath, std::ios::binary) << script;
    // Switches must end with a space. With no switches and no database, the command reads isql-fb
    // -q -b -u 'SYSDBA' -p 'x' -i '<script path>'.
    const std::string command =
        program + " -q -b " + switches + "-u '" + user + "' -p '" + password + "' " +
        (database.empty() ? std::string() : "'" + database + "' ") + "-i '" + scriptPath + "'";
    IsqlResult result{-1, {}};
    // The child gets none of this process's descriptors: the engine in this process keeps its
    // database files open (and flocked) without close-on-exec, and a child holding one while a
    // job of ours still runs would lock our own engine out of its file.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    // dup2 onto 1 and 2 gives the child descriptors without close-on-exec, so those two survive
    // the exec; the pipe's own ends and every descriptor from 3 up are closed.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, "/bin/sh", &actions, nullptr,
                                      const_cast<char* const*>(argv), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned == 0) {
        char buffer[4096];
        // The parent's write end is already closed, so end of file comes once the child side
        // closes its copies; EINTR retries, and any other error stops with what has been gathered.
        for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) != 0;) {
            if (got > 0)
                result.output.append(buffer, static_cast<std::size_t>(got));
            else if (errno != EINTR)
                break;
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // A child ended by a signal gives -1, and so does a failed spawn, which keeps the initial
        // value.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(out[0]);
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

std::string Firebird3Tool(const std::string& name) {
    const InstalledFirebird& installed = Installed();
    // On a Firebird 3 install, the bare name is found through PATH.
    if (installed.series == "3.0")
        return name;
    // Firebird 3's program on Firebird 4's client library, with Firebird 3's root, as Debian's
    // wrapper (isql-fb --fb-ver 3.0) starts it; its engine's locks apart from Firebird 4's.
    const std::string root = (installed.root.parent_path() / "3.0").string();
    // The lock folder is FIREBIRD_LOCK's value, or /tmp when it is unset or empty, followed by
    // /firebird3; mkdir's result is ignored, so a folder that already exists is fine.
    const char* lock = std::getenv("FIREBIRD_LOCK");
    const std::string lockFolder = std::string(lock && *lock ? lock : "/tmp") + "/firebird3";
    ::mkdir(lockFolder.c_str(), 0700);
    // These are environment assignments placed before the program, which the sh -c in RunIsqlWith
    // honours; an installed root ending in firebird/4.0 gives one ending in firebird/3.0.
    return "FIREBIRD='" + root + "' FIREBIRD_LOCK='" + lockFolder + "' /usr/lib/firebird/3.0/bin/" +
           name;
}

IsqlResult RunFirebird3Isql(const std::string& script) {
    return RunIsqlWith("", "", script, "SYSDBA", "x", Firebird3Tool("isql-fb"));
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
    // The script names the database itself, so no database is passed; the result is true only on
    // exit status 0.
    return RunIsql("", script).status == 0;
}

} // namespace tarsel::test
