/*
 * Judges, before any work, whether the swap at the end of a run could put a new file in the
 * database's place with all of the database's permissions. SwapRefusal resolves the database's
 * path and reads the file, its folder, its mount and the caller's ids and capabilities. From the
 * temporary folder and the NewFileMaker it decides where the new file is made and by whom.
 * SwapObstacles then applies its pure rules to that SwapSite, and SwapRefusalText turns each
 * obstacle into one Polish line through ReasonText. Any state that can't be read ends the check
 * with nothing, leaving the decision to the swap itself.
 */
#include "SwapPreflight.h"

#include "FileCopy.h"
#include "FileFunctions.h"
#include "FilePermissions.h"
#include "Leftovers.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tarsel {

namespace {

// Counts both the effective group and each supplementary group, as the kernel does for the group
// bits.
bool InGroup(const Caller& caller, gid_t gid) {
    return caller.gid == gid ||
           std::find(caller.groups.begin(), caller.groups.end(), gid) != caller.groups.end();
}

// Write and search permission, decided the kernel's way: the owner's bits for the owner, else the
// group's for a member, else the others'. An ACL's named entries may grant what the bits don't.
std::optional<bool> MayWriteIn(const Caller& caller, const Entry& folder) {
    // CAP_DAC_OVERRIDE passes every mode check, so the bits are not read at all.
    if (caller.mayOverrideAccess)
        return true;
    // Others' bits are the default, replaced below by the owner's or the group's.
    mode_t bits = folder.mode & 07;
    // The owner's bits decide before any ACL does. For anyone else an ACL's named entries could
    // grant more, so the answer is left open (nullopt) and no obstacle is drawn from it.
    if (folder.uid == caller.uid)
        bits = (folder.mode >> 6) & 07;
    else if (folder.hasAcl)
        return std::nullopt;
    else if (InGroup(caller, folder.gid))
        bits = (folder.mode >> 3) & 07;
    // Both write (2) and search (1) are needed. With mode 0775 a group member gets 7, and 7 & 3 ==
    // 3 allows it; with 0755 the group bits are 5, and 5 & 3 == 1 refuses.
    return (bits & 03) == 03;
}

// Each 32-bit word holds 32 capabilities, so capability 35 would be bit 3 of the second word. Only
// the effective set is looked at.
bool HasCapability(const __user_cap_data_struct (&data)[2], int capability) {
    return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

// File systems on which the kernel itself applies ids, mode bits, ACLs and the sticky rule.
bool KernelRules(const std::string& folder) {
    // A statfs that fails counts as an unknown file system, so the rules tied to ids and modes are
    // not applied.
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0)
        return false;
    // Any type not listed, such as a network or FUSE file system, falls to default and is not
    // judged by mode bits.
    switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC: // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

std::optional<Entry> ReadEntry(const std::string& path) {
    // Flags 0 follow a symbolic link, so a link's target is described.
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &info) != 0)
        return std::nullopt;
    Entry entry;
    entry.uid = info.stx_uid;
    entry.gid = info.stx_gid;
    entry.mode = info.stx_mode & 07777;
    entry.links = info.stx_nlink;
    // Masking with stx_attributes_mask counts only attributes that the file system says it
    // reports.
    entry.locked = (info.stx_attributes & info.stx_attributes_mask &
                    (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0;
    // With a zero size getxattr returns the value's length, so a result above zero means an access
    // ACL exists; a missing attribute or an error counts as none.
    entry.hasAcl = ::getxattr(path.c_str(), AccessAclName, nullptr, 0) > 0;
    return entry;
}

// "2 nazwy", "5 nazw", "22 nazwy": the Polish plural of a count of names.
std::string NamesText(nlink_t count) {
    const nlink_t ones = count % 10;
    const nlink_t tens = count % 100;
    // 12 to 14 take the other form: 12 gives "12 nazw", while 23 gives "23 nazwy".
    const bool few = ones >= 2 && ones <= 4 && !(tens >= 12 && tens <= 14);
    return std::to_string(count) + (few ? " nazwy" : " nazw");
}

// One sentence per obstacle: what stands in the way and what the user can do about it.
std::string ReasonText(SwapObstacle obstacle, const SwapSite& site, const Caller& caller) {
    const std::string folder = "\"" + site.folder + "\"";
    const std::string owner = UserText(site.fileEntry.uid);
    switch (obstacle) {
    case SwapObstacle::ReadOnlyFileSystem:
        return "folder " + folder +
               " jest w systemie plików tylko do odczytu; zamontuj go do zapisu.";
    case SwapObstacle::Locked:
        return "plik lub folder " + folder +
               " ma atrybut i lub a (chattr); zdejmij go: chattr -i -a.";
    case SwapObstacle::FolderNotWritable:
        return "użytkownik " + UserText(caller.uid) +
               " nie może tworzyć ani zmieniać nazw plików w folderze " + folder +
               "; nadaj mu prawo zapisu (chmod, setfacl) lub uruchom program jako ktoś, kto je ma.";
    case SwapObstacle::StickyFolder:
        return "folder " + folder + " ma bit sticky (+t), a plik należy do użytkownika " + owner +
               "; uruchom program jako on, właściciel folderu lub root.";
    case SwapObstacle::OwnerNotGiven:
        // When a server's account makes the new file, only root could hand it back to the
        // database's owner, so running as that owner is not offered.
        if (site.newFileOwner && *site.newFileOwner != caller.uid)
            return "plik należy do użytkownika " + owner +
                   ", a nowy plik tworzy serwer Firebird jako użytkownik " +
                   UserText(*site.newFileOwner) +
                   ": oddać go właścicielowi może tylko root; uruchom program jako root.";
        return "plik należy do użytkownika " + owner +
               ": nowemu plikowi nada go tylko on sam lub root; uruchom program jako on (sudo -u) "
               "lub jako root.";
    case SwapObstacle::GroupNotGiven:
        if (site.newFileOwner && *site.newFileOwner != caller.uid)
            return "plik należy do grupy " + GroupText(site.fileEntry.gid) +
                   ", a nowy plik serwera Firebird dostanie grupę " + GroupText(site.newFileGroup) +
                   ": zmienić ją może tylko użytkownik " + UserText(*site.newFileOwner) +
                   " lub root; uruchom program jako jeden z nich.";
        return "plik należy do grupy " + GroupText(site.fileEntry.gid) +
               ", do której nie należy użytkownik " + UserText(caller.uid) +
               "; dodaj go do niej lub uruchom program jako root.";
    case SwapObstacle::HardLinks:
        return "plik ma " + NamesText(site.fileEntry.links) +
               " (dowiązania twarde): nowy plik zająłby tylko jedną z nich, a pozostałe "
               "wskazywałyby dalej starą bazę; usuń zbędne nazwy (znajdziesz je poleceniem find / "
               "-samefile \"" +
               site.file + "\") albo zrób z bazy osobny plik (cp).";
    case SwapObstacle::ModeNotGiven:
        return "plik ma tryb " + ModeText(site.fileEntry.mode) +
               (site.fileEntry.hasAcl ? " i listę ACL" : "") +
               ", a nowy plik tworzy serwer Firebird jako użytkownik " +
               UserText(site.newFileOwner.value_or(caller.uid)) + " z trybem " +
               ModeText(kServerFileMode) +
               ": zmienić je może tylko ten użytkownik lub root; uruchom program jako jeden z "
               "nich.";
    case SwapObstacle::OnlyBlindRename:
        return "system plików folderu " + folder +
               " umie zmienić nazwę pliku tylko tak, że zastępuje każdy plik o tej nazwie (nie ma "
               "zamiany nazw, zmiany nazwy bez zastępowania ani dowiązań twardych, jak exFAT lub "
               "NTFS przez FUSE): plik wstawiony w tej chwili pod nazwę bazy zostałby zniszczony; "
               "przenieś bazę do systemu plików, który je ma (ext4, XFS, btrfs), zdefragmentuj ją "
               "tam i przenieś z powrotem.";
    case SwapObstacle::SetAsideLeft: {
        std::string text = "przerwana defragmentacja zostawiła odłożony plik bazy danych (być może "
                           "tej bazy):";
        for (const std::string& path : site.setAside)
            text += " \"" + path + "\"";
        return text + "; sprawdź, który plik jest bazą danych, i przenieś odłożony pod jej nazwę "
                      "lub go usuń.";
    }
    case SwapObstacle::PermissionsUnreadable:
        return "nie można odczytać uprawnień pliku (" + site.unreadable +
               "); uruchom program jako właściciel pliku lub root.";
    }
    // Reached only by a value outside the listed enumerators.
    return {};
}

} // namespace

Caller Caller::OfThisProcess() {
    Caller caller;
    // Effective ids are the ones file permission checks use here.
    caller.uid = ::geteuid();
    caller.gid = ::getegid();
    // The first call only counts the groups. If the second call returns another count, the list is
    // dropped, and the check then sees no supplementary groups.
    const int count = ::getgroups(0, nullptr);
    caller.groups.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0 && ::getgroups(count, caller.groups.data()) != count)
        caller.groups.clear();
    // Version 3 fills two 32-bit words per set; pid 0 asks about the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) == 0) {
        caller.mayChown = HasCapability(data, CAP_CHOWN);
        caller.mayOverrideAccess = HasCapability(data, CAP_DAC_OVERRIDE);
        caller.actsAsOwner = HasCapability(data, CAP_FOWNER);
    } else {
        // Without an answer, root is taken to hold a root's privileges.
        caller.mayChown = caller.mayOverrideAccess = caller.actsAsOwner = caller.uid == 0;
    }
    return caller;
}

std::vector<SwapObstacle> SwapObstacles(const Caller& caller, const SwapSite& site) {
    // Obstacles are pushed in the order their texts appear, not in the enum's order.
    std::vector<SwapObstacle> found;
    if (site.fileEntry.links > 1)
        found.push_back(SwapObstacle::HardLinks);
    if (site.readOnly)
        found.push_back(SwapObstacle::ReadOnlyFileSystem);
    if (site.fileEntry.locked || site.folderEntry.locked)
        found.push_back(SwapObstacle::Locked);
    // Owner, group, mode and folder permissions are judged only where the kernel enforces them.
    // Elsewhere nothing is said about them.
    if (site.kernelRules) {
        const Entry& file = site.fileEntry;
        const Entry& folder = site.folderEntry;
        // Compared with false so that an undecided answer (an ACL on the folder) adds no obstacle.
        if (MayWriteIn(caller, folder) == false)
            found.push_back(SwapObstacle::FolderNotWritable);
        // In a sticky folder only the file's owner, the folder's owner or CAP_FOWNER may replace
        // or rename the file.
        if ((folder.mode & S_ISVTX) && file.uid != caller.uid && folder.uid != caller.uid &&
            !caller.actsAsOwner)
            found.push_back(SwapObstacle::StickyFolder);
        // Giving a file away takes CAP_CHOWN, and giving it its mode and ACL then takes CAP_FOWNER.
        // Another account's new file: its group and mode change only for that account or root.
        const uid_t newOwner = site.newFileOwner.value_or(caller.uid);
        const bool ownsNewFile = newOwner == caller.uid;
        // Giving the owner back takes CAP_CHOWN, and restoring mode and ACL on the now foreign
        // file then takes CAP_FOWNER, so both are required.
        if (file.uid != newOwner && !(caller.mayChown && caller.actsAsOwner))
            found.push_back(SwapObstacle::OwnerNotGiven);
        // Without CAP_CHOWN the group can be changed only on a file this process owns, and only to
        // a group it belongs to.
        if (!caller.mayChown && file.gid != site.newFileGroup &&
            (!ownsNewFile || !InGroup(caller, file.gid)))
            found.push_back(SwapObstacle::GroupNotGiven);
        // A server's file carries kServerFileMode and no ACL; a database already in that state
        // needs no change.
        if (!ownsNewFile && !caller.actsAsOwner && (file.mode != kServerFileMode || file.hasAcl))
            found.push_back(SwapObstacle::ModeNotGiven);
    }
    if (!site.unreadable.empty())
        found.push_back(SwapObstacle::PermissionsUnreadable);
    if (site.onlyBlindRename)
        found.push_back(SwapObstacle::OnlyBlindRename);
    if (!site.setAside.empty())
        found.push_back(SwapObstacle::SetAsideLeft);
    return found;
}

std::string SwapRefusalText(const std::vector<SwapObstacle>& obstacles, const SwapSite& site,
                            const Caller& caller) {
    // Each reason follows on its own line, separated by CRLF and a dash.
    std::string text = "Defragmentacja nie została rozpoczęta: nie dałoby się podmienić pliku \"" +
                       site.file + "\".";
    for (const SwapObstacle obstacle : obstacles)
        text += "\r\n- " + ReasonText(obstacle, site, caller);
    return text;
}

std::optional<std::string> SwapRefusal(const std::string& database,
                                       const std::string& temporaryFolder,
                                       const NewFileMaker& maker) {
    // Links are resolved so that the folder judged is the one really holding the file. A failure
    // leaves the decision to the swap.
    char resolved[PATH_MAX];
    if (::realpath(database.c_str(), resolved) == nullptr)
        return std::nullopt;
    SwapSite site;
    site.file = resolved;
    site.folder = FolderOf(site.file);
    const std::optional<Entry> file = ReadEntry(site.file);
    const std::optional<Entry> folder = ReadEntry(site.folder);
    struct stat folderState {};
    struct stat temporaryState {};
    struct statvfs mount {};
    if (!file || !folder || ::stat(site.folder.c_str(), &folderState) != 0 ||
        ::statvfs(site.folder.c_str(), &mount) != 0)
        return std::nullopt;
    site.fileEntry = *file;
    site.folderEntry = *folder;
    site.kernelRules = KernelRules(site.folder);
    site.readOnly = (mount.f_flag & ST_RDONLY) != 0;

    const Caller caller = Caller::OfThisProcess();
    // Through the database's own mount the restored file itself is renamed into place: it was
    // made in the run's folder, which takes its group from the temporary folder.
    const bool madeInTemporary = ::stat(temporaryFolder.c_str(), &temporaryState) == 0 &&
                                 OnOneMount(temporaryFolder, site.folder);
    const struct stat& madeIn = madeInTemporary ? temporaryState : folderState;
    // A server's restored file is renamed into place only from the database's mount; beside the
    // database this process makes the copy.
    const bool serverMakesIt = madeInTemporary && maker.server;
    // Without a set-group-ID folder the new file takes its maker's group. For example, a folder
    // with mode 02775 and group g gives g to every new file.
    const gid_t makersGroup = serverMakesIt ? maker.server->gid : caller.gid;
    site.newFileGroup = (madeIn.st_mode & S_ISGID) ? madeIn.st_gid : makersGroup;
    if (serverMakesIt)
        site.newFileOwner = maker.server->uid;
    // Fills site.unreadable with the reason when the file's permissions can't be read.
    ReadPermissions(site.file, site.unreadable);
    // Judged once, before the first look; the look after it asks only about the maker.
    if (!maker.makerOnly) {
        site.onlyBlindRename =
            !site.readOnly && RenameCallsIn(site.folder) == RenameCalls::PlainRenameOnly;
        site.setAside = DatabasesSetAsideByEndedRuns(temporaryFolder, site.folder);
    }

    std::vector<SwapObstacle> obstacles = SwapObstacles(caller, site);
    // Who will own the new file is known only once the server's account is.
    std::erase_if(obstacles, [&](SwapObstacle obstacle) {
        const bool makers = obstacle == SwapObstacle::OwnerNotGiven ||
                            obstacle == SwapObstacle::GroupNotGiven ||
                            obstacle == SwapObstacle::ModeNotGiven;
        return makers ? maker.serverNotKnownYet : maker.makerOnly;
    });
    // No remaining obstacle means no refusal.
    if (obstacles.empty())
        return std::nullopt;
    return SwapRefusalText(obstacles, site, caller);
}

} // namespace tarsel
