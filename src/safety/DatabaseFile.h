#pragma once

// Where the database lives, resolved once at the start of a run: the name as the user gave it,
// its symbolic links followed to the real file, the folder that holds that file opened and held
// as a descriptor, and the file's name in that folder. Every later step of this process reaches the
// file through the held folder ("/proc/self/fd/<folder>/<name>") or through the run's own name of
// it (EngineName.h), which is also the one the engine is given, so a folder renamed or replaced
// meanwhile, or a link pointed elsewhere, can't lead it to another file; whether the file found
// there is still the one the run locked is decided by its identity (device and inode), never by a
// name.

#include "EngineName.h"
#include "FileCopy.h"

#include <memory>
#include <optional>
#include <string>

namespace tarsel {

class DatabaseFile {
public:
    // Resolves `named` (relative names against the current folder, links followed); empty when
    // it names no regular file or its folder can't be opened.
    static std::optional<DatabaseFile> Resolve(const std::string& named);

    // The name as the user gave it, for texts.
    const std::string& Named() const { return named_; }
    // The file's name inside its folder.
    const std::string& Name() const { return name_; }
    // A path through the held folder, for every system call of our own.
    std::string InFolder(const std::string& entry) const;
    std::string Path() const { return InFolder(name_); }
    // The path an engine is given (a server resolves paths in its own process): the run's own
    // name while it has one (EngineName.h), otherwise the absolute path that leads through the
    // held folder now, wherever it has been moved. Empty when the folder is gone.
    std::string EnginePath() const;
    // The absolute path of the user's name through wherever the held folder is now.
    std::string UsersEnginePath() const;
    // A path to the file for this process's own calls: through the run's own name while it has
    // one, otherwise through the held folder's entry.
    std::string OwnPath() const;
    // Whether the folder's entry and the user's name both lead to this file now.
    bool LeadsTo(const FileIdentity& file) const;

    // Removes what ended runs left of their own names beside the database.
    void RemoveEndedRunsNames() const;
    // Whether a run that is still working holds a name of this file beside it.
    bool NamedByARunningRun() const;
    // Gives the file the run's own name, which the engine is given from now on; without it where
    // the file system or the file's owner does not allow the link.
    void TakeEngineName();
    // Once the engine is done with the file: the run's own name is removed.
    void DropEngineName() { engineName_.reset(); }

private:
    DatabaseFile(std::string named, FileHandle folder, std::string name);

    std::string named_;
    FileHandle folder_;
    std::string name_;
    std::unique_ptr<EngineName> engineName_;
};

} // namespace tarsel
