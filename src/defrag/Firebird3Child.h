#pragma once

// The run's child process that does Firebird 3's part of the move to Firebird 4's format (see
// safety/DiskFormatMove.h for why a child, and safety/Firebird3Root.h for the root it is given).
//
// The child is the running program itself, started through the kernel's link to it
// (/proc/self/exe: nobody can put another program there), without the run's descriptors, with
// FIREBIRD naming Firebird 3's root and FIREBIRD_LOCK a folder of the run's own, and with
// Firebird3JobVariable naming its job; main() hands such a process to RunFirebird3Job before
// anything else starts. Its jobs:
//   look <database>          the database's facts (DatabaseInspector) on standard output
//                            (FactsText);
//   backup <database> <pipe> the backup job of Firebird 3's service manager, written into the
//                            run's pipe, which the run's own Firebird 4 engine restores from.
// A job that fails writes the engine's codes and text on standard error and ends with
// Firebird3JobFailed; the run raises them as the engine's error, as if its own engine had met it.

#include "services/DatabaseInspector.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tarsel {

inline constexpr const char* Firebird3JobVariable = "TARSEL_FIREBIRD3_JOB";
inline constexpr int Firebird3JobFailed = 3;

// What a child is given: Firebird 3's root (trusted, Firebird3Root.h) and the lock folder.
struct Firebird3Engine {
    std::string root;
    std::string lockFolder;
};

// The job named by Firebird3JobVariable with the process's arguments (program name first); the
// process's exit code, with which the caller ends the process at once (_exit).
int RunFirebird3Job(std::string_view job, int argc, const char* const* argv);

// The child's side of a job's end, as the run reads it: its exit status and standard error.
// Raises EIBInterBaseError with the engine's codes and text for a failed job, EIBClientError in
// Polish for a child that ended otherwise (a signal, a program that could not start).
void RaiseChildFailure(int status, const std::string& errorOutput);

// Looks at `database` with Firebird 3's engine in a child and returns its facts.
DatabaseFacts LookWithFirebird3(const Firebird3Engine& engine, const std::string& database);

// The backup child, running from construction until Ended() says it has ended. A child still
// running when the object goes (the run ended early) is killed by its process id and waited for.
class Firebird3Backup {
public:
    Firebird3Backup(const Firebird3Engine& engine, const std::string& database,
                    const std::string& pipe);
    ~Firebird3Backup();
    Firebird3Backup(const Firebird3Backup&) = delete;
    Firebird3Backup& operator=(const Firebird3Backup&) = delete;

    // Whether the child has ended; never waits.
    bool Ended();
    // Waits until the child has ended, then raises its failure as RaiseFailure does.
    void AwaitEnd();
    // What the child has read so far, files and pipes alike (its /proc/<pid>/io "rchar"); 0 when
    // it can't be told. Any thread may ask.
    std::int64_t BytesRead() const;
    // After Ended(): raises the child's failure (RaiseChildFailure); returns for a backup that
    // ended well.
    void RaiseFailure();

private:
    pid_t pid_ = -1;
    int errorOutput_ = -1;
    int status_ = 0;
    bool ended_ = false;
    std::string errorText_;
};

// The environment of a child: this process's own, FIREBIRD, FIREBIRD_LOCK and the job's variable
// set anew (any earlier value of theirs dropped). Pure.
std::vector<std::string> Firebird3ChildEnvironment(const char* const* environment,
                                                   const Firebird3Engine& engine,
                                                   const std::string& job);

} // namespace tarsel
