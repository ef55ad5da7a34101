#include "Firebird3Child.h"

#include "JobProgress.h"
#include "services/ClientLibrary.h"
#include "services/Errors.h"
#include "services/FactsText.h"
#include "services/ServiceComponents.h"
#include "services/StoredSettings.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarsel {

namespace {

// The kernel's link to the running program: what it names can't be another account's file.
constexpr const char* OwnProgram = "/proc/self/exe";

void WriteAll(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return;
        done += static_cast<std::size_t>(wrote);
    }
}

// The failure as the run reads it back: "<sql code> <engine code>", a line feed, the text.
int Failed(const EIBError& error) {
    WriteAll(STDERR_FILENO, std::to_string(error.SQLCode()) + " " +
                                std::to_string(error.IBErrorCode()) + "\n" + error.Message());
    return Firebird3JobFailed;
}

int Look(const std::string& database) {
    WriteAll(STDOUT_FILENO, EncodeFacts(InspectDatabase(LoadClientLibrary(), database)));
    return 0;
}

int Backup(const std::string& database, const std::string& pipe) {
    TIBBackupService backup;
    ConfigureBackupService(backup);
    // Firebird 4 restores what Firebird 3 wrote: the transportable form is the one meant to pass
    // between the engines' versions.
    backup.Options &= ~static_cast<std::uint32_t>(NonTransportable);
    backup.DatabaseName = database;
    backup.BackupFile = {pipe};
    backup.Attach();
    backup.ServiceStart();
    while (backup.ServiceRunning())
        backup.ReadOutput();
    backup.ReadOutput();
    backup.Detach();
    return 0;
}

// Spawns the program itself for `job`, standard input from /dev/null, standard output into
// `outputFd` (or /dev/null), standard error into `errorFd`, no other descriptor of the run's.
pid_t Spawn(const Firebird3Engine& engine, const std::string& job,
            const std::vector<std::string>& arguments, int outputFd, int errorFd) {
    std::vector<std::string> environment = Firebird3ChildEnvironment(environ, engine, job);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{"tarsel-firebird3"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : args)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outputFd >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    else
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, errorFd, STDERR_FILENO);
    // The engine keeps its files open without close-on-exec: a child holding one would keep
    // the run's own engine out of its files.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, OwnProgram, &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw EIBClientError("Nie można uruchomić silnika Firebirda 3 w procesie potomnym: " +
                             std::string(std::strerror(spawned)));
    return pid;
}

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw EOSError(std::string("Cannot create a pipe. ") + std::strerror(errno));
        read = ends[0];
        write = ends[1];
    }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    void CloseRead() {
        if (read >= 0)
            ::close(read);
        read = -1;
    }
    void CloseWrite() {
        if (write >= 0)
            ::close(write);
        write = -1;
    }
};

// Appends what `fd` holds now; false at its end.
bool Drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        return got < 0 && errno == EAGAIN;
    }
}

int WaitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

} // namespace

std::vector<std::string> Firebird3ChildEnvironment(const char* const* environment,
                                                   const Firebird3Engine& engine,
                                                   const std::string& job) {
    std::vector<std::string> result;
    const auto ours = [](std::string_view entry) {
        for (std::string_view name : {"FIREBIRD=", "FIREBIRD_LOCK=", "FIREBIRD_TMP="})
            if (entry.rfind(name, 0) == 0)
                return true;
        return entry.rfind(std::string(Firebird3JobVariable) + "=", 0) == 0;
    };
    for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry)
        if (!ours(*entry))
            result.emplace_back(*entry);
    result.push_back("FIREBIRD=" + engine.root);
    result.push_back("FIREBIRD_LOCK=" + engine.lockFolder);
    // The engine's sort files go with its locks, into the run's own folder.
    result.push_back("FIREBIRD_TMP=" + engine.lockFolder);
    result.push_back(std::string(Firebird3JobVariable) + "=" + job);
    return result;
}

int RunFirebird3Job(std::string_view job, int argc, const char* const* argv) {
    // The child never outlives the run that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int code = Firebird3JobFailed;
    try {
        if (job == "look" && argc == 2)
            code = Look(argv[1]);
        else if (job == "backup" && argc == 3)
            code = Backup(argv[1], argv[2]);
        else
            WriteAll(STDERR_FILENO, "0 0\nNieznane zadanie procesu potomnego: " + std::string(job));
    } catch (const EIBError& error) {
        code = Failed(error);
    } catch (const Exception& error) {
        code = Failed(EIBClientError(error.Message()));
    }
    // The caller ends the process at once (_exit): the job's attachment and service are let go,
    // and the engine's own threads end with the process; an orderly shutdown of the engine
    // would only unload its code under a thread of its own still finishing the job.
    return code;
}

void RaiseChildFailure(int status, const std::string& errorOutput) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return;
    if (WIFEXITED(status) && WEXITSTATUS(status) == Firebird3JobFailed) {
        long sqlCode = 0, engineCode = 0;
        const std::size_t lineEnd = errorOutput.find('\n');
        if (lineEnd != std::string::npos && std::sscanf(errorOutput.substr(0, lineEnd).c_str(),
                                                        "%ld %ld", &sqlCode, &engineCode) == 2) {
            const std::string text = errorOutput.substr(lineEnd + 1);
            if (engineCode == 0)
                throw EIBClientError(text);
            throw EIBInterBaseError(text, sqlCode, engineCode);
        }
    }
    const std::string how = WIFSIGNALED(status) ? "sygnałem " + std::to_string(WTERMSIG(status))
                                                : "kodem " + std::to_string(WEXITSTATUS(status));
    throw EIBClientError("Silnik Firebirda 3 w procesie potomnym zakończył pracę " + how + "." +
                         (errorOutput.empty() ? std::string() : "\r" + errorOutput));
}

DatabaseFacts LookWithFirebird3(const Firebird3Engine& engine, const std::string& database) {
    Pipe output, errors;
    const pid_t pid = Spawn(engine, "look", {database}, output.write, errors.write);
    output.CloseWrite();
    errors.CloseWrite();
    ::fcntl(output.read, F_SETFL, O_NONBLOCK);
    ::fcntl(errors.read, F_SETFL, O_NONBLOCK);
    std::string facts, errorText;
    for (bool outputOpen = true, errorsOpen = true; outputOpen || errorsOpen;) {
        pollfd fds[2] = {{outputOpen ? output.read : -1, POLLIN, 0},
                         {errorsOpen ? errors.read : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (outputOpen && fds[0].revents != 0)
            outputOpen = Drain(output.read, facts);
        if (errorsOpen && fds[1].revents != 0)
            errorsOpen = Drain(errors.read, errorText);
    }
    RaiseChildFailure(WaitFor(pid), errorText);
    const std::optional<DatabaseFacts> decoded = DecodeFacts(facts);
    if (!decoded)
        throw EIBClientError(
            "Silnik Firebirda 3 w procesie potomnym nie podał faktów bazy danych.");
    return *decoded;
}

Firebird3Backup::Firebird3Backup(const Firebird3Engine& engine, const std::string& database,
                                 const std::string& pipe) {
    Pipe errors;
    pid_ = Spawn(engine, "backup", {database, pipe}, -1, errors.write);
    ::fcntl(errors.read, F_SETFL, O_NONBLOCK);
    errorOutput_ = errors.read;
    errors.read = -1;
}

Firebird3Backup::~Firebird3Backup() {
    if (!ended_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        WaitFor(pid_);
    }
    if (errorOutput_ >= 0)
        ::close(errorOutput_);
}

bool Firebird3Backup::Ended() {
    if (ended_)
        return true;
    Drain(errorOutput_, errorText_);
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got != pid_)
        return false;
    status_ = status;
    ended_ = true;
    Drain(errorOutput_, errorText_);
    return true;
}

void Firebird3Backup::AwaitEnd() {
    // Its standard error closes when it ends; what it wrote there is read on the way.
    for (pollfd fd{errorOutput_, POLLIN, 0}; !ended_ && Drain(errorOutput_, errorText_);)
        if (::poll(&fd, 1, -1) < 0 && errno != EINTR)
            break;
    if (!ended_) {
        status_ = WaitFor(pid_);
        ended_ = true;
    }
    RaiseFailure();
}

std::int64_t Firebird3Backup::BytesRead() const {
    return BytesReadByProcess(pid_);
}

void Firebird3Backup::RaiseFailure() {
    RaiseChildFailure(status_, errorText_);
}

} // namespace tarsel
