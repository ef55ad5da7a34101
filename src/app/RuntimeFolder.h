#pragma once

// Qt looks into the user's runtime folder (XDG_RUNTIME_DIR) while the application object starts.
// Without the variable, as under cron or in a service without a login session, it warns on
// standard error and makes "runtime-<user>" in the temporary folder, which nobody removes: every
// unattended run would mail that line and leave that folder.

#include "safety/Leftovers.h"

#include <optional>
#include <string>
#include <sys/types.h>

namespace tarsel {

// "/run/user/<uid>", where a login session keeps the user's runtime folder.
std::string SessionRuntimeFolder(uid_t user);

// True when `folder` is a directory (not a link) of `user` that only they may enter (mode 0700),
// as Qt wants a runtime folder.
bool IsPrivateFolderOf(const std::string& folder, uid_t user);

// Gives Qt a runtime folder for its start when XDG_RUNTIME_DIR is empty: the session's folder when
// it qualifies, else a locked per-run folder in the temporary folder that stands in until Done()
// (or the destructor) removes it; a run killed before that leaves it to the next run's clean-up.
// A variable the user set stays as it is, and so do Qt's complaints about it. Must run before
// any thread that reads the environment starts.
class RuntimeFolderForStart {
public:
    explicit RuntimeFolderForStart(const std::string& sessionFolder);
    ~RuntimeFolderForStart() { Done(); }
    // Call once the application object exists.
    void Done();
    // The stand-in's path, empty when none was made.
    const std::string& StandIn() const;

    RuntimeFolderForStart(const RuntimeFolderForStart&) = delete;
    RuntimeFolderForStart& operator=(const RuntimeFolderForStart&) = delete;

private:
    std::optional<RunFolder> standIn_;
};

} // namespace tarsel
