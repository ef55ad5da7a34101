#include "RuntimeFolder.h"

#include "safety/FileFunctions.h"
#include "services/Errors.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace tarsel {

std::string SessionRuntimeFolder(uid_t user) {
    return std::string("/run/user/") + std::to_string(user);
}

bool IsPrivateFolderOf(const std::string& folder, uid_t user) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == user &&
           (info.st_mode & 07777) == 0700;
}

RuntimeFolderForStart::RuntimeFolderForStart(const std::string& sessionFolder) {
    const char* set = std::getenv("XDG_RUNTIME_DIR");
    if (set && *set)
        return;
    if (IsPrivateFolderOf(sessionFolder, ::geteuid())) {
        ::setenv("XDG_RUNTIME_DIR", sessionFolder.c_str(), 1);
        return;
    }
    try {
        standIn_ = MakeLockedRunFolder(GetTempDir());
    } catch (const EOSError&) {
        return; // an unusable temporary folder: Qt's own message says so, and so will the run
    }
    ::setenv("XDG_RUNTIME_DIR", standIn_->path.c_str(), 1);
}

void RuntimeFolderForStart::Done() {
    if (!standIn_)
        return;
    // The variable keeps the removed path: changing the environment now could race a thread
    // that reads it, and a later look by Qt makes a folder the next run's clean-up removes.
    ::rmdir(standIn_->path.c_str());
    UnregisterTemporary(standIn_->path);
    standIn_.reset();
}

const std::string& RuntimeFolderForStart::StandIn() const {
    static const std::string none;
    return standIn_ ? standIn_->path : none;
}

} // namespace tarsel
