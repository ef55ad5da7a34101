/*
 * Supplies the pieces of the move: reading a file's on-disk version from its first 96 bytes,
 * judging whether a move is refused or may be offered, copying the locked file for Firebird 3's
 * engine, comparing the copy's facts with the first look's, checking room in the run's folder, and
 * clearing the engine's lock folder.
 */
#include "MoveRun.h"

#include "safety/DiskFormatMove.h"
#include "safety/FileCopy.h"
#include "safety/Firebird3Root.h"
#include "services/ClientLibrary.h"
#include "services/Errors.h"
#include "services/LoginFile.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarsel {

namespace {

std::optional<OdsVersion> OdsOfFile(const std::string& path) {
    // O_NOFOLLOW makes a symbolic link at path fail the open, so such a path yields no version.
    const FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    std::string head(96, '\0');
    const ssize_t got = file.valid() ? ::pread(file.get(), head.data(), head.size(), 0) : -1;
    if (got <= 0)
        return std::nullopt;
    // Only the bytes actually read reach OdsOfHeaderPage.
    head.resize(static_cast<std::size_t>(got));
    return OdsOfHeaderPage(head);
}

} // namespace

std::optional<std::string> MoveRefusal(const std::string& ownPath, const std::string& named,
                                       Firebird3Engine& engine) {
    MoveFacts facts{OdsOfFile(ownPath), OdsWrittenBySeries(FirebirdSeries()), false};
    engine.root = Firebird3RootBeside(ClientLibraryFile());
    bool missing = false;
    // An empty result means Firebird 3's root passed its checks, which alone sets firebird3Engine
    // below.
    const std::optional<std::string> untrusted = Firebird3RootRefusal(engine.root, missing);
    facts.firebird3Engine = !untrusted;
    return MoveRefusalText(DecideMove(facts), facts, named, untrusted.value_or(""));
}

bool MoveOfferedFor(const std::string& path) {
    return OfferMove({OdsOfFile(path), OdsWrittenBySeries(FirebirdSeries()), false});
}

void CopyForFirebird3(const std::string& lockedPath, const std::string& copy) {
    const FileHandle in(::open(lockedPath.c_str(), O_RDONLY | O_CLOEXEC));
    // O_EXCL fails when copy already exists, so no file is ever overwritten.
    FileHandle out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!in.valid() || !out.valid() || !CopyContents(in.get(), out.get()) || !out.close()) {
        // Captured first, so building the message cannot change the reason shown.
        const int error = errno;
        throw EOSError("Cannot copy the database to \"" + copy + "\". " + std::strerror(error));
    }
}

bool SameDatabase(const DatabaseFacts& first, const DatabaseFacts& copy) {
    DatabaseFacts seen = copy;
    // The copy differs in these two fields by nature; every other field must match.
    seen.fileId = first.fileId;
    seen.serverPid = first.serverPid;
    return seen == first;
}

std::optional<std::string> MoveSpaceShortage(const std::string& folder,
                                             std::optional<std::int64_t> freeBytes,
                                             std::int64_t databaseBytes) {
    // An unknown free size claims no shortage. Example: a 1 GB database needs 2 GB; with 1.5 GB
    // free the text is returned.
    if (!freeBytes || *freeBytes >= 2 * databaseBytes)
        return std::nullopt;
    return MoveSpaceText(folder, 2 * databaseBytes, *freeBytes);
}

void RemoveLockFolder(const std::string& folder) {
    if (DIR* entries = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(entries)) {
            const std::string name = entry->d_name;
            // Failed unlinks are ignored; rmdir then fails on the folder that is not empty.
            if (name != "." && name != "..")
                ::unlinkat(::dirfd(entries), name.c_str(), 0);
        }
        ::closedir(entries);
    }
    ::rmdir(folder.c_str());
}

} // namespace tarsel
