/*
 * Decides whether a Firebird 3 configuration root may be handed to a child by checking each file
 * the engine reads, any link to it, and the folders leading to both. Firebird3RootRefusal first
 * checks that every file exists as a regular file, so an absent engine is reported as missing, and
 * only then checks ownership. Folders on the way are judged by FirstUntrustedOnTheWay with the
 * test in WayRefusal.
 */
#include "Firebird3Root.h"

#include "FileFunctions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>

namespace tarsel {

namespace {

// Owner uid 0 and no group or other write bit. For example, root with 0755 passes, while root with
// 0775 fails.
bool RootsAlone(const struct stat& info) {
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string AccountName(uid_t uid) {
    const struct passwd* account = ::getpwuid(uid);
    return account != nullptr ? account->pw_name : std::to_string(uid);
}

std::string NotRootsText(const std::string& path, uid_t owner) {
    return "Plik lub folder " + path + " silnika Firebirda 3 " +
           (owner == 0 ? std::string("mogą zmieniać także inne konta niż root")
                       : "należy do konta " + AccountName(owner)) +
           ": program nie uruchomi z niego silnika (wszystko, co silnik wczytuje, musi należeć "
           "do root i być zapisywalne tylko przez niego).";
}

// The way to the folder of `path`.
std::optional<std::string> WayRefusal(const std::string& path) {
    // A link passes on root ownership alone; its mode bits are not checked.
    const TrustedStep trusted = [](const std::string&, const struct stat& info) {
        return RootsAlone(info) || (S_ISLNK(info.st_mode) && info.st_uid == 0);
    };
    if (const auto step = FirstUntrustedOnTheWay(FolderOf(path), trusted, trusted))
        return NotRootsText(step->path, step->owner);
    return std::nullopt;
}

} // namespace

std::string Firebird3RootBeside(const std::string& libraryPath) {
    return FolderOf(libraryPath) + "/firebird/3.0";
}

std::optional<std::string> Firebird3RootRefusal(const std::string& root, bool& missing) {
    missing = false;
    for (const char* name : Firebird3RootFiles) {
        const std::string path = root + "/" + name;
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            missing = true;
            return "Brak pliku " + path + " silnika Firebirda 3.";
        }
    }
    for (const char* name : Firebird3RootFiles) {
        const std::string path = root + "/" + name;
        struct stat own {};
        struct stat info {};
        char real[PATH_MAX];
        // lstat judges the link itself, stat judges the file it leads to, and realpath gives the
        // resolved path whose folders are checked too.
        if (::lstat(path.c_str(), &own) != 0 || ::stat(path.c_str(), &info) != 0 ||
            ::realpath(path.c_str(), real) == nullptr)
            return "Nie można odczytać pliku " + path +
                   " silnika Firebirda 3: " + std::strerror(errno) + ".";
        if (S_ISLNK(own.st_mode) && own.st_uid != 0)
            return NotRootsText(path, own.st_uid);
        if (!RootsAlone(info))
            return NotRootsText(real, info.st_uid);
        // Both ways are checked, since the given path and its resolved target may run through
        // different folders.
        for (const std::string& way : {path, std::string(real)})
            if (auto refusal = WayRefusal(way))
                return refusal;
    }
    return std::nullopt;
}

} // namespace tarsel
