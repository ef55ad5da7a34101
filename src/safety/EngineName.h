#pragma once

// A name of the database that only this run uses, and the one the engine is given: a hard link to
// the database in a folder of the run's own beside it (".tarsel-XXXXXX/<name>", marked and locked
// like a run folder, writable only by this user). The user's name and its folder may be renamed,
// exchanged with another file's or re-pointed while the jobs run; this name leads to the file it
// was made from all along, so every step the engine takes by name (the first look, the header
// report, the watch, the backup) reaches that file. The run gives the name up as soon as it has
// taken the lock back after the jobs, so the swap finds the database with its user's names only.
// A run that was killed leaves the folder behind; the next run on the database removes it while
// the database still has another name (Leftovers.h).

#include "FileCopy.h"

#include <memory>
#include <string>

namespace tarsel {

class EngineName {
public:
    // Links the file that `entry` of `folder` leads to now. Empty when the folder or the link can't
    // be made (a file system without hard links, a file this user may not link): the engine is
    // then given the user's name as it is.
    static std::unique_ptr<EngineName> Make(int folder, const std::string& entry);
    // The engine's path for a database at `enginePath` once it has such a name: what the checks of
    // the path's length and characters must judge before the name is made.
    static std::string Projected(const std::string& enginePath);

    ~EngineName();
    EngineName(const EngineName&) = delete;
    EngineName& operator=(const EngineName&) = delete;

    // A path through the run's own folder, for the system calls of this process.
    std::string OwnPath() const;
    // The absolute path of the link now, wherever the database's folder has been moved: the path an
    // engine is given. Empty when the folder is gone.
    std::string EnginePath() const;

private:
    EngineName(FileHandle parent, FileHandle folder, std::string folderName, std::string entry,
               std::string registered);
    void Remove();

    FileHandle parent_; // the database's folder, held for the registered path
    FileHandle folder_; // the run's own folder, locked while the name lives
    std::string folderName_;
    std::string entry_;
    std::string registered_;
    bool linked_ = false; // the database's link in folder_ is the one this run made
};

} // namespace tarsel
