/*
 * Finds where a safety copy will land and what it replaces there. Walk follows the name's symbolic
 * links one name at a time and accepts a link only when its owner is root, the effective user or
 * the database's owner. Judge then requires either a free name or a regular file of such an owner
 * that nobody holds open. Each refusal is one Polish sentence written into the caller's failure
 * string, which Walk holds by reference. HeldOpen first tests for an flock and then scans /proc
 * for descriptors of the file.
 */
#include "SafetyCopyPlace.h"

#include "FileFunctions.h"
#include "FilePermissions.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarsel {

// Places are equal only when both paths and both replaced identities match, so a file swapped
// under the same name between two looks compares unequal.
bool CopyPlace::operator==(const CopyPlace& other) const {
    return path == other.path && replaced.has_value() == other.replaced.has_value() &&
           (!replaced || (replaced->device == other.replaced->device &&
                          replaced->inode == other.replaced->inode));
}

namespace {

// The accounts trusted with the copy's way, as the refusals name them.
constexpr const char* TrustedAccounts =
    "roota, konta, na którym działa program, albo właściciela bazy danych";

std::string WithReason(const std::string& path, int error) {
    return FullPath(path) + ": " + std::strerror(error);
}

// An empty name is not counted as digits, so it is never taken as a process or descriptor number.
bool IsDigits(const char* text) {
    if (*text == '\0')
        return false;
    for (; *text != '\0'; ++text)
        if (*text < '0' || *text > '9')
            return false;
    return true;
}

// Empty parts are skipped, so "/a//b/" gives {"a","b"}. The leading slash is lost, and callers
// check for it themselves.
std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < path.size();) {
        // find returns npos after the last '/', and min turns that into size(), so the final part
        // is still taken.
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at)
            parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// One way from the ".bak" name to the place its links lead, judging every link met.
class Walk {
public:
    // failure_ refers to the caller's string, so a Walk must not outlive it.
    Walk(std::string name, uid_t databaseOwner, std::string& failure)
        : name_(std::move(name)), databaseOwner_(databaseOwner), failure_(failure) {}

    std::optional<CopyPlace> Place();

private:
    bool Trusted(uid_t owner) const {
        return owner == 0 || owner == ::geteuid() || owner == databaseOwner_;
    }
    // Reads the link `path` (its owner trusted), or says why not.
    std::optional<std::string> FollowLink(const std::string& path, const struct stat& info);
    // Resolves `text` (absolute, or relative to the resolved folder `base`) one name at a time;
    // the end is a path without links, or empty with the failure set.
    std::optional<std::string> Resolve(std::string base, const std::string& text);
    std::optional<CopyPlace> Judge(const std::string& path);
    void Refuse(std::string text) { failure_ = std::move(text); }
    // The start of a refusal about the file at the end of the way: the ".bak" link, where it
    // leads and the file's owner, or the plain file and its owner.
    std::string EndText(const std::string& end, uid_t owner) const {
        return followed_ ? "Dowiązanie " + FullPath(name_) + " prowadzi do " + end +
                               ", pliku konta " + UserText(owner)
                         : "Plik " + FullPath(name_) + " należy do konta " + UserText(owner);
    }

    std::string name_;
    uid_t databaseOwner_;
    std::string& failure_;
    // One budget covers every link met on the whole walk, not each link chain separately.
    int linksLeft_ = kMostLinksFollowed;
    bool followed_ = false; // a link has been met
};

std::optional<std::string> Walk::FollowLink(const std::string& path, const struct stat& info) {
    char target[PATH_MAX];
    // readlink writes no terminator, so the returned length bounds the text. A length of 0 is
    // reported as ENOENT.
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0) {
        Refuse(WithReason(path, length < 0 ? errno : ENOENT));
        return std::nullopt;
    }
    const std::string text(target, static_cast<std::size_t>(length));
    // Trust is judged on the owner of the link itself, from the lstat the caller passes in.
    if (!Trusted(info.st_uid)) {
        const std::string way = path == name_ ? "" : " (na drodze z " + FullPath(name_) + ")";
        Refuse("Dowiązanie " + FullPath(path) + way + " prowadzi do " + text +
               ", ale założyło je konto " + UserText(info.st_uid) +
               "; kopia idzie tylko za dowiązaniami " + TrustedAccounts + ".");
        return std::nullopt;
    }
    // Because of the post-decrement, a budget of N lets N links through and refuses the next one
    // with ELOOP.
    if (linksLeft_-- == 0) {
        Refuse(WithReason(path, ELOOP));
        return std::nullopt;
    }
    followed_ = true;
    return text;
}

std::optional<std::string> Walk::Resolve(std::string base, const std::string& text) {
    std::vector<std::string> left = Components(text);
    // After reversing, pop_back yields the next name. Link targets are pushed onto the back, so
    // they resolve before the names still left.
    std::reverse(left.begin(), left.end()); // the next name at the back
    // The root is held as an empty base, because every path is built as base + "/" + part.
    if (!text.empty() && text.front() == '/')
        base.clear();
    while (!left.empty()) {
        const std::string part = left.back();
        left.pop_back();
        if (part == ".")
            continue;
        // base never contains links, so ".." can just cut its last component: "/a" becomes "" (the
        // root), and the root stays the root.
        if (part == "..") {
            base = base.substr(
                0, base.find_last_of('/') == std::string::npos ? 0 : base.find_last_of('/'));
            continue;
        }
        const std::string path = base + "/" + part;
        const bool last = left.empty();
        struct stat info {};
        // Only a missing final name is a free place. A missing folder on the way is a refusal.
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno == ENOENT && last)
                return path; // a free name
            Refuse(WithReason(path, errno));
            return std::nullopt;
        }
        if (S_ISLNK(info.st_mode)) {
            const std::optional<std::string> next = FollowLink(path, info);
            if (!next)
                return std::nullopt;
            // A target ending in '/' names a folder, and a copy can only replace a file.
            if (last && next->back() == '/') {
                Refuse(FullPath(path) + " prowadzi do folderu " + *next +
                       "; kopia może zastąpić tylko plik.");
                return std::nullopt;
            }
            std::vector<std::string> more = Components(*next);
            // Example: with left holding [c] and a link target "x/y", left becomes [c, y, x], so x
            // is taken next.
            left.insert(left.end(), more.rbegin(), more.rend());
            // A relative target resolves from the folder that holds the link, which is the
            // unchanged base.
            if (next->front() == '/')
                base.clear();
            continue;
        }
        // The last name is returned whatever its type, because Judge checks the type.
        if (last)
            return path;
        if (!S_ISDIR(info.st_mode)) {
            Refuse(WithReason(path, ENOTDIR));
            return std::nullopt;
        }
        base = path;
    }
    // Only folders: the end is a folder.
    Refuse(FullPath(base.empty() ? "/" : base) + " jest folderem; kopia może zastąpić tylko plik.");
    return std::nullopt;
}

std::optional<CopyPlace> Walk::Judge(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return CopyPlace{path, std::nullopt};
        Refuse(WithReason(path, errno));
        return std::nullopt;
    }
    if (S_ISDIR(info.st_mode)) {
        Refuse(FullPath(path) + " jest folderem; kopia może zastąpić tylko plik.");
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        Refuse(FullPath(path) + " nie jest zwykłym plikiem; kopia może zastąpić tylko plik.");
        return std::nullopt;
    }
    if (!Trusted(info.st_uid)) {
        Refuse(EndText(FullPath(path), info.st_uid) + "; kopia zastępuje tylko pliki " +
               TrustedAccounts + ".");
        return std::nullopt;
    }
    // Looked at through a descriptor of its own: the file judged is the one the name held.
    const FileHandle look(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!look.valid() || ::fstat(look.get(), &opened) != 0) {
        Refuse(WithReason(path, errno));
        return std::nullopt;
    }
    // The name now holds another file than the one lstat judged.
    if (opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
        Refuse(WithReason(path, ESTALE));
        return std::nullopt;
    }
    // The look's own descriptor is passed so HeldOpen can skip it.
    if (HeldOpen(look.get())) {
        const std::string held =
            " otwarty teraz w innym procesie (na przykład baza danych w użyciu); "
            "kopia nie zastępuje otwartego pliku.";
        Refuse(followed_ ? EndText(FullPath(path), info.st_uid) + ", a jest to plik" + held
                         : "Plik " + FullPath(name_) + " konta " + UserText(info.st_uid) + " jest" +
                               held);
        return std::nullopt;
    }
    return CopyPlace{path, FileIdentity{info.st_dev, info.st_ino}};
}

std::optional<CopyPlace> Walk::Place() {
    struct stat info {};
    // A missing name, or one that is not a link, is judged directly.
    if (::lstat(name_.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
        return Judge(name_);
    const std::optional<std::string> text = FollowLink(name_, info);
    if (!text)
        return std::nullopt;
    if (text->back() == '/') {
        Refuse(FullPath(name_) + " prowadzi do folderu " + *text +
               "; kopia może zastąpić tylko plik.");
        return std::nullopt;
    }
    // The name's own folder is the database's: the links are judged from the link on.
    char folder[PATH_MAX];
    // Relative link targets resolve from the real folder of the name. That folder's own path is
    // not judged link by link.
    if (::realpath(FolderOf(name_).c_str(), folder) == nullptr) {
        Refuse(WithReason(FolderOf(name_), errno));
        return std::nullopt;
    }
    const std::string base = folder;
    // "/" becomes "" so that joined paths read "/x", not "//x".
    const std::optional<std::string> end = Resolve(base == "/" ? "" : base, *text);
    if (!end)
        return std::nullopt;
    return Judge(*end);
}

} // namespace

std::optional<CopyPlace> SafetyCopyPlace(const std::string& name, uid_t databaseOwner,
                                         std::string& failure) {
    // An empty name or one ending in '/' can only mean a folder.
    if (name.empty() || name.back() == '/') {
        failure = WithReason(name, EISDIR);
        return std::nullopt;
    }
    return Walk(name, databaseOwner, failure).Place();
}

// LOCK_EX|LOCK_NB fails while another open file description holds an flock on the file. When it
// succeeds, the lock is dropped at once. A failing fstat counts as held. An unreadable proc leaves
// only the flock test.
bool HeldOpen(int fd, const std::string& proc) {
    // An engine's lock, whichever process holds it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return true;
    ::flock(fd, LOCK_UN);
    struct stat file {};
    if (::fstat(fd, &file) != 0)
        return true;
    DIR* processes = ::opendir(proc.c_str());
    if (processes == nullptr)
        return false;
    const std::string self = std::to_string(::getpid());
    const std::string ownLook = std::to_string(fd);
    bool held = false;
    while (const dirent* process = ::readdir(processes)) {
        if (!IsDigits(process->d_name))
            continue;
        const std::string fds = proc + "/" + process->d_name + "/fd";
        DIR* descriptors = ::opendir(fds.c_str());
        if (descriptors == nullptr)
            continue; // ended meanwhile, or another account's that this one may not read
        while (const dirent* descriptor = ::readdir(descriptors)) {
            // Only this process's own look is skipped. Its other descriptors of the file count as
            // holding it.
            if (!IsDigits(descriptor->d_name) ||
                (process->d_name == self && descriptor->d_name == ownLook))
                continue;
            struct stat seen {};
            // stat on /proc/PID/fd/N reaches the open file, so device and inode identify it even
            // after a rename.
            if (::stat((fds + "/" + descriptor->d_name).c_str(), &seen) == 0 &&
                seen.st_dev == file.st_dev && seen.st_ino == file.st_ino) {
                held = true;
                break;
            }
        }
        ::closedir(descriptors);
        if (held)
            break;
    }
    ::closedir(processes);
    return held;
}

} // namespace tarsel
