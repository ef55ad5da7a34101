#pragma once

// Helpers shared by the run's tests: a temporary folder per test, a window fake that records
// what the run shows, and databases made and read with the engine's own isql-fb.

#include "defrag/Run.h"
#include "defrag/RunWindow.h"
#include "services/ServiceComponents.h"
#include "support/Isql.h"
#include "support/TempFolder.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarsel::test {

// Records every change the run makes to the window, in order, as "info:...", "errors:...",
// "sizes:...", "enabled:0/1", "busy:0/1" and "close".
class FakeRunWindow : public RunWindow {
public:
    std::string fileName;
    bool copyTicked = false;
    bool moveFormat = false;
    std::string sizes;
    std::vector<std::string> log;
    int waits = 0;
    std::atomic<int> wakeUps{0}; // WakeUp may come from the job's thread

    std::string DatabaseFileName() override { return fileName; }
    bool CopyOptionTicked() override { return copyTicked; }
    bool MoveToNewFormat() override { return moveFormat; }
    void SetActionEnabled(bool enabled) override;
    void SetInfo(const std::string& text) override { log.push_back("info:" + text); }
    void SetErrors(const std::string& text) override { log.push_back("errors:" + text); }
    void SetSizes(const std::string& text) override;
    std::string Sizes() override { return sizes; }
    void SetBusyCursor(bool busy) override;
    void WaitForEvents(int milliseconds) override;
    void WakeUp() override;
    void CloseWindow() override { log.push_back("close"); }
    // Kept apart from the log: how often the bar moves depends on the machine's speed.
    void SetProgress(std::optional<int> percent) override {
        progress.push_back(percent.value_or(-1));
    }
    std::vector<int> progress; // -1: a bar without a figure

private:
    std::mutex wakeMutex_;
    std::condition_variable woken_;
    bool wakePending_ = false;
};

// Makes a folder immutable (chattr +i) until destroyed, so that even root can neither create nor
// rename entries in it. ok() is false where the file system or the user cannot do that.
class ImmutableFolder {
public:
    explicit ImmutableFolder(std::string path);
    ~ImmutableFolder();
    ImmutableFolder(const ImmutableFolder&) = delete;
    ImmutableFolder& operator=(const ImmutableFolder&) = delete;
    bool ok() const { return ok_; }

private:
    std::string path_;
    bool ok_;
};

// One whole run as the window starts it: the components with their stored settings, the system's
// environment with its temporary folder replaced. Tests may change `environment` before Run().
class WholeRun {
public:
    WholeRun(const std::string& database, const std::string& temporaryFolder, bool copy = false);
    RunOutcome Run() { return ArchiwRun(window, backup_, restore_, environment); }

    FakeRunWindow window;
    RunEnvironment environment = RunEnvironment::System();

private:
    TIBBackupService backup_;
    TIBRestoreService restore_;
};

// What a swap may replace when the run took the file `path` leads to now (links followed).
SwapTarget TargetOf(const std::string& path);

bool Exists(const std::string& path);
std::vector<std::string> FolderEntries(const std::string& folder);

// Runs `work` in a child process that has taken these ids (the test runs as root) and returns the
// text it made; nothing when the child could not take the ids or did not end normally.
std::optional<std::string> TextMadeAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                                      const std::function<std::string()>& work);

// A database with a table of `rows` rows (primary key, an indexed number and a text of varying
// length), of which nine in ten are then deleted: a file with much free space inside.
void CreateFragmentedDatabase(const std::string& path, int rows, int pageSize = 8192);
// A text that changes when any remaining row changes (count and sums of hashes over all rows).
std::string RowsChecksum(const std::string& database);
int PageSizeOf(const std::string& database);

// A script kept beside these tests (firebird4_additions.sql and its dump), as it is; a test that
// reads one that is missing fails.
std::string TestScript(const std::string& name);

// Runs the engine of this process, and of every isql-fb it starts, in Classic mode through a
// configuration root of its own (with a security database of its own: the engines of other tests
// open the installed one in the default mode, which can't share it with Classic). Call before the
// client library is loaded; the root lives as long as the returned folder.
std::unique_ptr<TempFolder> UseClassicMode();

// Another process that holds a file open (with an exclusive flock when `locked`, as an engine
// holds its database) until the object goes.
class OtherProcessHolding {
public:
    OtherProcessHolding(const std::string& path, bool locked);
    ~OtherProcessHolding();
    OtherProcessHolding(const OtherProcessHolding&) = delete;
    OtherProcessHolding& operator=(const OtherProcessHolding&) = delete;

private:
    pid_t pid_ = -1;
};

} // namespace tarsel::test
