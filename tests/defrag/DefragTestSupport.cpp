/*
 * Test helpers for the defrag run. FakeRunWindow records each window call as text, and its
 * WaitForEvents and WakeUp let another thread end a wait early. WholeRun pairs that window with
 * configured backup and restore services and a chosen temporary folder. Other helpers handle
 * files: links, inode ids, folder listings, the immutable flag, and files held open or flocked by
 * a forked child. Databases are made and read through RunIsql, and UseClassicMode points FIREBIRD
 * at a fresh configuration root.
 */
#include "DefragTestSupport.h"

#include "services/StoredSettings.h"
#include "support/InstalledFirebird.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tarsel::test {

ImmutableFolder::ImmutableFolder(std::string path) : path_(std::move(path)) {
    // ok_ is true only when chattr succeeded, so the destructor clears just a flag this object
    // set. Errors are silenced because lacking support or rights is an expected result that
    // callers read through ok().
    ok_ = std::system(("chattr +i '" + path_ + "' 2>/dev/null").c_str()) == 0;
}

ImmutableFolder::~ImmutableFolder() {
    if (ok_)
        (void)!std::system(("chattr -i '" + path_ + "'").c_str());
}

WholeRun::WholeRun(const std::string& database, const std::string& temporaryFolder, bool copy) {
    window.fileName = database;
    window.copyTicked = copy;
    ConfigureBackupService(backup_);
    ConfigureRestoreService(restore_);
    // The lambda keeps its own copy of the folder and appends a slash, so callers can add a name
    // directly: "/tmp/x" gives "/tmp/x/".
    environment.temporaryFolder = [temporaryFolder] { return temporaryFolder + "/"; };
}

void FakeRunWindow::SetActionEnabled(bool enabled) {
    log.push_back(enabled ? "enabled:1" : "enabled:0");
}

void FakeRunWindow::SetSizes(const std::string& text) {
    sizes = text;
    log.push_back("sizes:" + text);
}

void FakeRunWindow::SetBusyCursor(bool busy) {
    log.push_back(busy ? "busy:1" : "busy:0");
}

void FakeRunWindow::WaitForEvents(int milliseconds) {
    ++waits;
    std::unique_lock lock(wakeMutex_);
    // The predicate makes a WakeUp that came before this wait end it at once instead of being
    // lost. The wait otherwise ends after `milliseconds`.
    woken_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return wakePending_; });
    // Cleared so that one WakeUp ends at most one wait.
    wakePending_ = false;
}

void FakeRunWindow::WakeUp() {
    ++wakeUps;
    std::lock_guard lock(wakeMutex_);
    // The flag is set under the mutex before notifying, so a waiter between its check and its
    // sleep cannot miss it.
    wakePending_ = true;
    woken_.notify_all();
}

SwapTarget TargetOf(const std::string& path) {
    char resolved[PATH_MAX];
    // When realpath fails, for example because the file is missing, the path as given is used.
    const std::string real = ::realpath(path.c_str(), resolved) ? resolved : path;
    struct stat info {};
    if (::stat(real.c_str(), &info) != 0)
        return {real, {}, real};
    return {real, {info.st_dev, info.st_ino}, real};
}

bool Exists(const std::string& path) {
    struct stat info {};
    // lstat does not follow links, so a dangling link still counts as existing.
    return ::lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    // Only names are kept, in the iterator's unspecified order. A missing folder throws.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

std::optional<std::string> TextMadeAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                                      const std::function<std::string()>& work) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        // setgroups and setgid must come before setuid: once root is given up, the process can no
        // longer change its groups. Exit code 3 makes the parent return nothing.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
            ::setuid(uid) != 0)
            ::_exit(3);
        const std::string text = work();
        (void)!::write(pipeEnds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Covers a killed child as well as a failed id change.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return text;
}

void CreateFragmentedDatabase(const std::string& path, int rows, int pageSize) {
    // Row i gets n = mod(i*7919, 1000) and a text of 50 + mod(i, 300) characters. Afterwards only
    // ids divisible by ten survive, so 3000 rows leave 300.
    const std::string script =
        "create database '" + path + "' page_size " + std::to_string(pageSize) +
        " user 'SYSDBA' password 'x';\n"
        "create table t (id integer not null primary key, n integer, txt varchar(400));\n"
        "create index t_n on t (n);\n"
        "commit;\n"
        "set term ^;\n"
        "execute block as declare i integer = 0; begin\n"
        "  while (i < " +
        std::to_string(rows) +
        ") do begin\n"
        "    insert into t values (:i, mod(:i * 7919, 1000), rpad('', 50 + mod(:i, 300), 'r' || "
        ":i));\n"
        "    i = i + 1;\n"
        "  end\n"
        "end^\n"
        "set term ;^\n"
        "commit;\n"
        "delete from t where mod(id, 10) <> 0;\n"
        "commit;\n"
        "select count(*) from t;\n"
        "commit;\n";
    // The database is empty because the script itself creates the file.
    const IsqlResult result = RunIsql("", script);
    if (result.status != 0)
        throw std::runtime_error("isql-fb could not create " + path + ": " + result.output);
}

std::string TestScript(const std::string& name) {
    const std::string path = std::string(TARSEL_DEFRAG_TEST_SOURCES) + "/" + name;
    std::ifstream file(path, std::ios::binary);
    // EXPECT does not stop the test, so a missing script yields empty text.
    EXPECT_TRUE(file.good()) << path;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string RowsChecksum(const std::string& database) {
    // Any changed, added or removed row changes the count, the id sum or the sum of per-row
    // hashes, and so changes the returned text.
    const IsqlResult result = RunIsql(
        database, "set list on;\n"
                  "select count(*) as rows_, sum(id) as ids, sum(mod(hash(id || ':' || n || ':' || "
                  "txt), 1000000007)) as hashes from t;\n");
    if (result.status != 0)
        throw std::runtime_error("isql-fb could not read " + database + ": " + result.output);
    return result.output;
}

int PageSizeOf(const std::string& database) {
    const IsqlResult result =
        RunIsql(database, "set list on;\nselect mon$page_size as ps from mon$database;\n");
    const auto at = result.output.find("PS");
    // With list output, isql prints the column name and then the value. atoi skips the spaces
    // after "PS", and 0 is returned when no such column appears.
    return at == std::string::npos ? 0 : std::atoi(result.output.c_str() + at + 2);
}

std::unique_ptr<TempFolder> UseClassicMode() {
    namespace fs = std::filesystem;
    auto root = std::make_unique<TempFolder>();
    // The copied security database is named in the new root's configuration, so Classic engines do
    // not share the installed one.
    fs::copy_file(Installed().securityDb, *root / "security3.fdb");
    std::ostringstream conf;
    conf << "ServerMode = Classic\nSecurityDatabase = " << (*root / "security3.fdb") << "\n";
    MakeFirebirdRoot(root->path(), conf.str());
    ::setenv("FIREBIRD", root->path().c_str(), 1);
    UseProgramsThatHonourTheRoot();
    return root;
}

OtherProcessHolding::OtherProcessHolding(const std::string& path, bool locked) {
    // The lock belongs to the open file description, which the forked child shares. The lock
    // therefore outlives the parent's close.
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0 || (locked && ::flock(file, LOCK_EX) != 0))
        throw std::runtime_error("can't hold " + path);
    pid_ = ::fork();
    if (pid_ == 0) {
        // The descriptor (and its lock) stays open across the fork until the child is killed.
        for (;;)
            ::pause();
    }
    ::close(file);
    if (pid_ < 0)
        throw std::runtime_error("can't start a process holding " + path);
}

OtherProcessHolding::~OtherProcessHolding() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

} // namespace tarsel::test
