/*
 * Learns from /proc which account the Firebird server process runs as, and checks it against the
 * accounts expected to serve the database. ServingAccount runs the steps in order: identify the
 * process, reject unexpected ids, then, for an account other than root or the runner, check that
 * every folder on the way to the temporary folder lets it pass. WriterOfAnotherAccount scans /proc
 * for processes of unexpected accounts holding the restored file open for writing. LetServerIn
 * writes named-user ACLs on the run's folder and pipe, and AccountLetIn reads the folder's ACL
 * back. The remaining functions build the Polish messages.
 */
#include "ServerAccount.h"

#include "AccessAcl.h"
#include "FileCopy.h"
#include "FileFunctions.h"
#include "FilePermissions.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tarsel {

namespace {

// Firebird's server program under the names its releases and modes give it.
bool IsFirebirdServer(const std::string& command) {
    // Prefix matches via rfind at position 0: any name starting "firebird" or "fb_", or exactly
    // "fbserver".
    return command.rfind("firebird", 0) == 0 || command.rfind("fb_", 0) == 0 ||
           command == "fbserver";
}

// Mirrors mode-bit checks: root always passes, the owner uses only the owner bits, a member of the
// group (primary or supplementary) uses only the group bits, and anyone else uses the others bits.
// Example: a 0710 folder whose group matches lets the account pass. ACLs are not considered here.
bool MayPass(const ServerAccount& account, const struct stat& folder) {
    if (account.uid == 0)
        return true;
    if (folder.st_uid == account.uid)
        return (folder.st_mode & S_IXUSR) != 0;
    bool member = folder.st_gid == account.gid;
    for (const gid_t group : account.groups)
        member = member || group == folder.st_gid;
    return (folder.st_mode & (member ? S_IXGRP : S_IXOTH)) != 0;
}

// The ids of the process whose /proc folder is `folder`, from its status; nothing when they
// can't be read.
std::optional<ServerAccount> ProcessIds(const std::string& folder) {
    std::ifstream status(folder + "/status");
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    ServerAccount account;
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        // Real, effective, saved and file-system ids: files are created and opened by the last.
        long ids[4] = {-1, -1, -1, -1};
        // The fourth id is the file-system id. The first three are kept in processIds so that
        // UnexpectedAccount judges them as well.
        if (key == "Uid:" && (fields >> ids[0] >> ids[1] >> ids[2] >> ids[3]) && ids[3] >= 0) {
            uid = static_cast<uid_t>(ids[3]);
            for (int i = 0; i < 3; ++i)
                account.processIds.push_back(static_cast<uid_t>(ids[i]));
        } else if (key == "Gid:" && (fields >> ids[0] >> ids[1] >> ids[2] >> ids[3]) &&
                   ids[3] >= 0) {
            gid = static_cast<gid_t>(ids[3]);
        } else if (key == "Groups:") {
            // An empty Groups line adds nothing.
            for (long group = 0; fields >> group;)
                account.groups.push_back(static_cast<gid_t>(group));
        }
    }
    // Both the Uid and Gid lines are required. A status missing either gives nothing.
    if (!uid || !gid)
        return std::nullopt;
    account.uid = *uid;
    account.gid = *gid;
    return account;
}

} // namespace

std::optional<ServerAccount> ServerProcessAccount(long pid, std::string& why,
                                                  const std::string& proc) {
    // A pid of zero or less means the server gave no process.
    if (pid <= 0) {
        why = "serwer nie podał swojego procesu";
        return std::nullopt;
    }
    const std::string folder = proc + "/" + std::to_string(pid);
    std::ifstream commFile(folder + "/comm");
    std::string command;
    if (!std::getline(commFile, command)) {
        why = "nie ma takiego procesu na tym komputerze";
        return std::nullopt;
    }
    // Only comm is compared, so any process with a matching name passes this step.
    if (!IsFirebirdServer(command)) {
        why = "to nie jest serwer Firebird na tym komputerze, lecz program " + command;
        return std::nullopt;
    }
    std::optional<ServerAccount> account = ProcessIds(folder);
    if (!account)
        why = "nie można odczytać " + folder + "/status";
    return account;
}

std::vector<uid_t> ExpectedServerAccounts(uid_t databaseOwner, const std::string& packaged) {
    // Root, the runner and the database's owner are always expected.
    std::vector<uid_t> expected{0, ::geteuid(), databaseOwner};
    // Whoever may add a folder there could name any account the package's.
    struct stat root {};
    const FileHandle folder(
        ::open(packaged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The packaged folder is used only when root owns it and neither its group nor others may
    // write to it. O_NOFOLLOW keeps a link at that name from being used.
    if (!folder.valid() || ::fstat(folder.get(), &root) != 0 || root.st_uid != 0 ||
        (root.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return expected;
    // fdopendir takes over the descriptor it is given, and closedir closes it, so a duplicate is
    // handed over and `folder` stays open for fstatat.
    const int listed = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    DIR* entries = listed < 0 ? nullptr : ::fdopendir(listed);
    if (entries == nullptr) {
        if (listed >= 0)
            ::close(listed);
        return expected;
    }
    while (const dirent* entry = ::readdir(entries)) {
        struct stat series {};
        // The owner of each subfolder not starting with '.' is added once. Entries that are links
        // are not followed.
        if (entry->d_name[0] != '.' &&
            ::fstatat(folder.get(), entry->d_name, &series, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(series.st_mode) &&
            std::find(expected.begin(), expected.end(), series.st_uid) == expected.end())
            expected.push_back(series.st_uid);
    }
    ::closedir(entries);
    return expected;
}

std::optional<uid_t> UnexpectedAccount(const ServerAccount& account,
                                       const std::vector<uid_t>& expected) {
    // The real, effective and saved uids and the file-system uid must all be expected. The first
    // stranger in that order is returned.
    std::vector<uid_t> ids = account.processIds;
    ids.push_back(account.uid);
    for (const uid_t id : ids)
        if (std::find(expected.begin(), expected.end(), id) == expected.end())
            return id;
    return std::nullopt;
}

std::string ServerOfAnotherAccountText(long pid, uid_t found, const std::vector<uid_t>& expected) {
    std::string accounts;
    // Each displayed name appears once, separated by commas.
    for (const uid_t id : expected)
        if (accounts.find(UserText(id)) == std::string::npos)
            accounts += (accounts.empty() ? "" : ", ") + UserText(id);
    return "Na porcie serwera Firebird odpowiada proces (PID " + std::to_string(pid) +
           ") użytkownika " + UserText(found) +
           ", a serwer obsługujący tę bazę danych działa jako jeden z użytkowników: " + accounts +
           ".\rProgram nie powierzył bazy danych temu procesowi i niczego nie zmienił. Sprawdź, "
           "kto uruchomił ten proces, uruchom właściwy serwer Firebird i spróbuj ponownie.";
}

std::optional<OtherWriter> WriterOfAnotherAccount(const std::string& file,
                                                  const std::vector<uid_t>& expected,
                                                  const std::string& proc) {
    char real[PATH_MAX];
    struct stat held {};
    // The real name and the identity of the file are learnt first. If either can't be read,
    // nothing is reported.
    if (::realpath(file.c_str(), real) == nullptr || ::stat(real, &held) != 0)
        return std::nullopt;
    const std::string name = real;
    DIR* processes = ::opendir(proc.c_str());
    if (processes == nullptr)
        return std::nullopt;
    std::optional<OtherWriter> found;
    while (!found) {
        const dirent* process = ::readdir(processes);
        if (process == nullptr)
            break;
        char* end = nullptr;
        const long pid = std::strtol(process->d_name, &end, 10);
        // Entries that are not numbers, and this process itself, are skipped.
        if (pid <= 0 || *end != '\0' || pid == ::getpid())
            continue;
        const std::string folder = proc + "/" + process->d_name;
        // A process this one may not look into is not seen (see the header).
        DIR* descriptors = ::opendir((folder + "/fd").c_str());
        if (descriptors == nullptr)
            continue;
        while (const dirent* fd = ::readdir(descriptors)) {
            // The kernel's name of the handle first: a stat of every handle would wait on any
            // hung file system another process has open. The file has one name (the swap takes
            // no other), so a handle on it shows that name.
            const std::string handle = folder + "/fd/" + fd->d_name;
            char target[PATH_MAX];
            const ssize_t length = ::readlink(handle.c_str(), target, sizeof target);
            struct stat info {};
            // The name is compared before any stat, and the stat only confirms device and inode. A
            // target filling the whole buffer is cut short and so never matches.
            if (length <= 0 || std::string(target, static_cast<std::size_t>(length)) != name ||
                ::stat(handle.c_str(), &info) != 0 || info.st_dev != held.st_dev ||
                info.st_ino != held.st_ino)
                continue;
            std::ifstream fdinfo(folder + "/fdinfo/" + fd->d_name);
            unsigned long flags = 0;
            // fdinfo gives flags in octal. Without a flags line, flags stays 0, which is O_RDONLY,
            // so the handle is skipped.
            for (std::string key; fdinfo >> key;)
                if (key == "flags:") {
                    fdinfo >> std::oct >> flags;
                    break;
                }
            if ((flags & O_ACCMODE) == O_RDONLY)
                continue;
            // A process that ended meanwhile holds nothing.
            const std::optional<ServerAccount> account = ProcessIds(folder);
            if (!account)
                continue;
            // The first writer of an unexpected account ends both loops through `found`.
            if (const std::optional<uid_t> stranger = UnexpectedAccount(*account, expected)) {
                found = OtherWriter{pid, *stranger};
                break;
            }
        }
        ::closedir(descriptors);
    }
    ::closedir(processes);
    return found;
}

std::string RestoredFileHeldText(const OtherWriter& writer) {
    return "Odtworzony plik bazy danych jest otwarty do zapisu w procesie (PID " +
           std::to_string(writer.pid) + ") użytkownika " + UserText(writer.uid) +
           ", który mógłby go zmieniać, gdy zajmie miejsce bazy danych.\rBaza danych nie została "
           "zmieniona. Sprawdź, kto uruchomił ten proces, i spróbuj ponownie.";
}

std::optional<std::string> FolderClosedTo(const ServerAccount& account, const std::string& folder) {
    char real[PATH_MAX];
    if (::realpath(folder.c_str(), real) == nullptr)
        return std::nullopt;
    const std::string path = real;
    // Example: "/var/tmp" checks "/var" and then "/var/tmp". The root is checked after the loop.
    for (std::size_t end = 1; end <= path.size();) {
        const std::size_t slash = path.find('/', end);
        const std::size_t stop = slash == std::string::npos ? path.size() : slash;
        const std::string step = stop == 0 ? "/" : path.substr(0, stop);
        struct stat info {};
        if (::stat(step.c_str(), &info) == 0 &&
            ::getxattr(step.c_str(), AccessAclName, nullptr, 0) <= 0 && !MayPass(account, info))
            return step;
        end = stop + 1;
    }
    struct stat root {};
    if (::stat("/", &root) == 0 && !MayPass(account, root))
        return std::string("/");
    return std::nullopt;
}

std::string ServerAccountUnknownText(long pid, const std::string& why) {
    return "Nie można ustalić, jako który użytkownik działa serwer Firebird obsługujący tę bazę "
           "danych (PID " +
           std::to_string(pid) + ": " + why +
           "), a tylko jemu program może udostępnić folder na kopię i odtworzoną bazę.\r"
           "Uruchom defragmentację na komputerze, na którym działa serwer, jako root lub jako "
           "użytkownik serwera.";
}

std::string ServerCannotPassText(const ServerAccount& account, const std::string& folder) {
    return "Serwer Firebird działa jako użytkownik " + UserText(account.uid) +
           ", który nie może wejść do folderu \"" + folder +
           "\", a to w folderze tymczasowym programu zapisuje kopię i odtworzoną bazę.\r"
           "Ustaw zmienną TMPDIR na folder, do którego ten użytkownik ma dostęp (np. /tmp), lub "
           "nadaj mu prawo wejścia (setfacl -m u:" +
           UserName(account.uid) + ":x \"" + folder + "\") i uruchom defragmentację ponownie.";
}

std::string ServerNotLetInText(const ServerAccount& account, const std::string& folder, int error) {
    // ENOTSUP or EOPNOTSUPP means the folder's file system takes no ACLs.
    if (error == ENOTSUP || error == EOPNOTSUPP)
        return "System plików folderu tymczasowego \"" + folder +
               "\" nie obsługuje list ACL, a przez nie program udostępnia swój folder tylko "
               "serwerowi Firebird, który działa jako użytkownik " +
               UserText(account.uid) +
               ".\rUstaw zmienną TMPDIR na folder w systemie plików z listami ACL (np. /tmp) i "
               "uruchom defragmentację ponownie.";
    return "Nie można udostępnić folderu tymczasowego programu w \"" + folder +
           "\" serwerowi Firebird, który działa jako użytkownik " + UserText(account.uid) + ": " +
           std::strerror(error) + ".";
}

// Example: mode 0700 and named 07 give owner rwx, owning group and others nothing, the named user
// rwx, and a mask of rwx. The mask equals the named permissions, so it never narrows them.
std::string AclGranting(mode_t mode, uid_t uid, unsigned named) {
    std::vector<AclEntry> entries = AclOfMode(mode);
    entries.push_back({AclTag::User, named, static_cast<std::uint32_t>(uid)});
    entries.push_back({AclTag::Mask, named, AclEntry::NoId});
    return EncodeAcl(std::move(entries));
}

// Accepts only an ACL with at most one named user, no named group, and no permissions for the
// owning group or others. It returns that user, or nothing when the ACL has no named user.
std::optional<uid_t> OneNamedUser(const std::string& acl) {
    const std::optional<std::vector<AclEntry>> entries = ParseAcl(acl);
    if (!entries)
        return std::nullopt;
    std::optional<uid_t> named;
    for (const AclEntry& entry : *entries) {
        if (entry.tag == AclTag::User) {
            if (named)
                return std::nullopt;
            named = static_cast<uid_t>(entry.id);
        } else if (entry.tag == AclTag::Group ||
                   ((entry.tag == AclTag::OwningGroup || entry.tag == AclTag::Others) &&
                    entry.permissions != 0)) {
            return std::nullopt;
        }
    }
    return named;
}

// Root and the runner's own account reach the folder without an ACL entry.
bool MustLetIn(const ServerAccount& account) {
    return account.uid != ::geteuid() && account.uid != 0;
}

std::optional<std::string> ServingAccount(bool throughServer, long serverPid,
                                          const std::string& temporaryFolder,
                                          const std::vector<uid_t>& expected,
                                          std::optional<ServerAccount>& account) {
    // Cleared first, so a run without a server or an unidentified server leaves no account. After
    // the closed-folder refusal, the account stays set.
    account.reset();
    if (!throughServer)
        return std::nullopt;
    std::string why;
    account = ServerProcessAccount(serverPid, why);
    if (!account)
        return ServerAccountUnknownText(serverPid, why);
    if (const std::optional<uid_t> stranger = UnexpectedAccount(*account, expected)) {
        account.reset();
        return ServerOfAnotherAccountText(serverPid, *stranger, expected);
    }
    if (!MustLetIn(*account))
        return std::nullopt;
    if (const std::optional<std::string> closed = FolderClosedTo(*account, temporaryFolder))
        return ServerCannotPassText(*account, *closed);
    return std::nullopt;
}

std::string LetServerIn(const ServerAccount& account, const std::string& runFolder,
                        const std::string& pipe) {
    // The trailing slash is removed so FolderOf gives the folder that holds the run's folder,
    // which is the one named in messages.
    const std::string parent =
        FolderOf(runFolder.back() == '/' ? runFolder.substr(0, runFolder.size() - 1) : runFolder);
    // Nobody but this process can enter the folder yet, so the pipe's name is still the pipe.
    if (!pipe.empty()) {
        const std::string acl = AclGranting(0600, account.uid, 06);
        // lsetxattr sets the ACL on the name itself and does not follow a link there. The pipe
        // gets 0600 with read and write for the server.
        if (::lsetxattr(pipe.c_str(), AccessAclName, acl.data(), acl.size(), 0) != 0)
            return ServerNotLetInText(account, parent, errno);
    }
    const FileHandle folder(
        ::open(runFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const std::string acl = AclGranting(0700, account.uid, 07);
    // errno comes from open when the folder couldn't be opened, otherwise from fsetxattr.
    if (!folder.valid() || ::fsetxattr(folder.get(), AccessAclName, acl.data(), acl.size(), 0) != 0)
        return ServerNotLetInText(account, parent, errno);
    return {};
}

std::optional<uid_t> AccountLetIn(int folder) {
    char acl[256];
    // An ACL larger than the 256-byte buffer makes fgetxattr fail, and then no account is
    // reported, as for a folder without an ACL.
    const ssize_t size = ::fgetxattr(folder, AccessAclName, acl, sizeof acl);
    if (size <= 0)
        return std::nullopt;
    return OneNamedUser(std::string(acl, static_cast<std::size_t>(size)));
}

} // namespace tarsel
