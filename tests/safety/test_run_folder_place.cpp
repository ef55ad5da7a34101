// Where the run's folder lives: beside the database when a server writes the run's files and
// nobody but those who may read the database anyway may change the way there, in the temporary
// folder otherwise; and what a killed run leaves beside the database is removed by the next.

#include "defrag/DefragTestSupport.h"
#include "safety/FileFunctions.h"
#include "safety/Leftovers.h"
#include "safety/RunFolderPlace.h"
#include "safety/ServerAccount.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tarsel {
namespace {

using namespace test;

// As plain numbers these ids need no accounts on the system, since root may chown to any id.
constexpr uid_t Runner = 1000, Server = 102, Owner = 1001, Stranger = 4001;
constexpr gid_t DatabaseGroup = 105, OtherGroup = 4002;

// One entry of the kernel's ACL form: tag, permissions, id.
std::string AclEntry(std::uint16_t tag, std::uint16_t permissions, std::uint32_t id = 0xffffffffu) {
    // Each entry is 8 little-endian bytes: a 2-byte tag, 2 bytes of permissions and a 4-byte id.
    // For example, tag 0x01 with permissions 07 gives 01 00 07 00 ff ff ff ff, where 0xffffffff is
    // the id of entries that name nobody.
    std::string entry;
    for (const auto& [value, bytes] :
         {std::pair<std::uint32_t, int>{tag, 2}, {permissions, 2}, {id, 4}})
        for (int i = 0; i < bytes; ++i)
            entry += static_cast<char>((value >> (8 * i)) & 0xff);
    return entry;
}

// An access ACL: the owner rwx, the owning group `group`, one named user or group, the mask and
// others.
std::string Acl(std::uint16_t namedTag, std::uint32_t id, std::uint16_t named,
                std::uint16_t group = 05, std::uint16_t mask = 07) {
    // The 4-byte header carries version 2, followed by entries for the owner (0x01), the named
    // entry, the owning group (0x04), the mask (0x10) and others (0x20). A mask without the write
    // bit, as 05, takes write away from the named entry.
    return std::string("\x02\0\0\0", 4) + AclEntry(0x01, 07) + AclEntry(namedTag, named, id) +
           AclEntry(0x04, group) + AclEntry(0x10, mask) + AclEntry(0x20, 05);
}

// Passing an empty acl gives a step without an ACL; "?" in the table gives one that can't be read.
WayStep Folder(uid_t owner, gid_t group, mode_t mode, std::string acl = {}) {
    return {owner, group, mode, false, std::move(acl)};
}

// A link step carries its owner as both owner and group, mode 0777, and the flag that marks it as
// a link, so only its owner decides the case.
WayStep Link(uid_t owner) {
    return {owner, owner, 0777, true, {}};
}

// A row expects true when someone outside the database's readers could change that step. Root's
// 1777 is false because the sticky bit stops others replacing entries, while 0777 is true unless
// the database is readable by everyone.
TEST(OthersMayRedirect, OnlyAccountsThatMayReadTheDatabaseAnywayMayChangeTheWay) {
    constexpr std::uint16_t NamedUser = 0x02, NamedGroup = 0x08;
    // Debian's: firebird:firebird 0660.
    const DatabaseReaders debian{Server, DatabaseGroup, 0660, false};
    const DatabaseReaders ownersOnly{Owner, DatabaseGroup, 0600, false};
    const DatabaseReaders withAcl{Server, DatabaseGroup, 0660, true};
    const DatabaseReaders everyone{Owner, DatabaseGroup, 0644, false};
    const struct {
        const char* name;
        WayStep step;
        DatabaseReaders database;
        bool redirects;
    } cases[] = {
        {"root's 0755", Folder(0, 0, 0755), debian, false},
        {"the runner's 0700", Folder(Runner, Runner, 0700), debian, false},
        {"the server's 0770, its group reads", Folder(Server, DatabaseGroup, 0770), debian, false},
        {"the database owner's 0700", Folder(Owner, Owner, 0700), ownersOnly, false},
        {"a stranger's 0755", Folder(Stranger, Stranger, 0755), debian, true},
        {"a stranger's link", Link(Stranger), debian, true},
        {"the server's link", Link(Server), debian, false},
        {"root's 1777", Folder(0, 0, 01777), ownersOnly, false},
        {"root's 0777", Folder(0, 0, 0777), debian, true},
        {"root's 0777, everyone reads", Folder(0, 0, 0777), everyone, false},
        {"group writes, may not read", Folder(0, DatabaseGroup, 0770), ownersOnly, true},
        {"another group writes", Folder(0, OtherGroup, 0770), debian, true},
        {"group writes, an ACL on the database", Folder(0, DatabaseGroup, 0770), withAcl, true},
        {"ACL: the server's account writes", Folder(0, 0, 0770, Acl(NamedUser, Server, 07, 00)),
         ownersOnly, false},
        {"ACL: a stranger writes", Folder(0, 0, 0770, Acl(NamedUser, Stranger, 07, 00)), debian,
         true},
        {"ACL: a stranger writes, masked", Folder(0, 0, 0750, Acl(NamedUser, Stranger, 07, 05, 05)),
         debian, false},
        {"ACL: a stranger may only pass", Folder(0, 0, 0750, Acl(NamedUser, Stranger, 01)), debian,
         false},
        {"ACL: the reading group writes", Folder(0, 0, 0770, Acl(NamedGroup, DatabaseGroup, 07)),
         debian, false},
        {"ACL: another group writes", Folder(0, 0, 0770, Acl(NamedGroup, OtherGroup, 07)), debian,
         true},
        {"ACL unreadable", Folder(0, 0, 0700, "?"), debian, true},
    };
    // The runner's and the server's ids are passed, so their own folders and links don't count as
    // others'.
    for (const auto& c : cases)
        EXPECT_EQ(OthersMayRedirect(c.step, c.database, Runner, Server), c.redirects) << c.name;
}

// On real folders, as root: the database's folder, with the ways the table above judges.
TEST(PlaceOfRunFolder, BesideTheDatabaseOnlyThroughAServerAndAWayOthersCantChange) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders and links to other accounts";
    // The server's uid and group are given, and the remaining fields are left empty.
    const ServerAccount server{Server, DatabaseGroup, {}, {}};
    enum Way { Plain, StrangersFolder, StrangersLink, GroupThatCantRead };
    const struct {
        const char* name;
        Way way;
        bool throughServer;
        bool beside;
    } cases[] = {
        {"embedded", Plain, false, false},
        {"through a server", Plain, true, true},
        {"a stranger's folder on the way", StrangersFolder, true, false},
        {"a stranger's link on the way", StrangersLink, true, false},
        {"a group that may not read writes on the way", GroupThatCantRead, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temporary, top;
        const std::string middle = top / "middle";
        const std::string data = middle + "/data";
        // The middle folder's owner, group and mode give the way its case: a stranger's folder, or
        // a group (OtherGroup) that may write with 0770 but can't read the database.
        std::filesystem::create_directories(data);
        ASSERT_EQ(::chmod(middle.c_str(), c.way == GroupThatCantRead ? 0770 : 0755), 0);
        ASSERT_EQ(::chown(middle.c_str(), c.way == StrangersFolder ? Stranger : 0, OtherGroup), 0);
        std::string database = data + "/baza.fdb";
        WriteAll(database, "database");
        ASSERT_EQ(::chown(database.c_str(), Server, DatabaseGroup), 0);
        ASSERT_EQ(::chmod(database.c_str(), 0660), 0);
        // lchown gives the link itself, not its target, to the stranger, and the database is then
        // reached through the link.
        if (c.way == StrangersLink) {
            const std::string link = top / "link";
            ASSERT_EQ(::symlink("middle", link.c_str()), 0);
            ASSERT_EQ(::lchown(link.c_str(), Stranger, Stranger), 0);
            database = link + "/data/baza.fdb";
        }
        // Expected: the data folder with a trailing slash when the run folder goes beside the
        // database, otherwise the temporary folder. Embedded use, with no server, always expects
        // the temporary folder.
        const RunFolderPlace place =
            PlaceOfRunFolder(temporary.path() + "/", database,
                             c.throughServer ? std::optional(server) : std::nullopt);
        EXPECT_EQ(place.besideDatabase, c.beside);
        EXPECT_EQ(place.parent, c.beside ? data + "/" : temporary.path() + "/");
    }
}

// A run killed while its folder stood beside the database (made in a set-group-ID folder with a
// default ACL, the server let in): the next run removes it with the server's files in it, keeps
// one that holds a stranger's backup file, and names a database a killed swap set aside there.
TEST(BesideRunFolder, AnEndedRunsFolderIsRemovedAndWhatItSetAsideIsNamed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to the server's account";
    TempFolder data;
    ASSERT_EQ(::chown(data.path().c_str(), Server, DatabaseGroup), 0);
    // The set-group-ID bit makes new entries take DatabaseGroup, which the checks on each run
    // folder confirm.
    ASSERT_EQ(::chmod(data.path().c_str(), 02770), 0);
    // The default ACL would pass the stranger's entry to each new run folder, which is what
    // DropInheritedDefaultAcl is expected to remove.
    if (std::system(("setfacl -d -m u:" + std::to_string(Stranger) + ":rwx '" + data.path() + "'")
                        .c_str()) != 0)
        GTEST_SKIP() << "no ACLs here";
    const std::string parent = data.path() + "/";
    const ServerAccount server{Server, DatabaseGroup, {}, {}};
    // Each call leaves a marked run folder holding a restored file and a backup, and optionally a
    // set-aside database. The test then treats the folder as one left by a killed run.
    const auto leaveRun = [&](bool strangersFile, bool setAside) {
        const RunFolder run = MakeMarkedRunFolder(parent, BesideRunFolderPrefix);
        EXPECT_TRUE(DropInheritedDefaultAcl(run.lock.get()));
        EXPECT_EQ(::getxattr(run.path.c_str(), "system.posix_acl_default", nullptr, 0), -1);
        EXPECT_EQ(LetServerIn(server, run.path, ""), "");
        struct stat info {};
        EXPECT_EQ(::stat(run.path.c_str(), &info), 0);
        EXPECT_EQ(info.st_gid, DatabaseGroup);
        EXPECT_NE(info.st_mode & S_ISGID, 0u);
        const std::string restored = run.path + "baza.fdb 14-5-07.fb";
        WriteAll(restored, std::string(20, '\0'));
        EXPECT_EQ(::chown(restored.c_str(), Server, DatabaseGroup), 0);
        const std::string backup = run.path + "baza.fdb 14-5-07.fbk";
        WriteAll(backup, "");
        // A backup owned by the stranger makes its folder one the cleanup must keep.
        EXPECT_EQ(::chown(backup.c_str(), strangersFile ? Stranger : Server, DatabaseGroup), 0);
        if (setAside)
            WriteAll(run.path + SetAsideName, "the user's database");
        UnregisterTemporary(run.path);
        // The path is returned without its trailing slash, so ".../x/" becomes ".../x".
        return run.path.substr(0, run.path.size() - 1);
    };
    const std::string ended = leaveRun(false, false);
    const std::string strangers = leaveRun(true, false);
    const std::string aside = leaveRun(false, true);
    // The temporary folder given does not exist, so only the data folder is searched, and only the
    // third run's set-aside file is named.
    EXPECT_EQ(DatabasesSetAsideByEndedRuns("/nonexistent/", data.path()),
              std::vector<std::string>{aside + "/" + SetAsideName});
    // The folder holding only the server's files is removed, the stranger's is kept, and the
    // set-aside database stays.
    RemoveLeftoversOfEndedRuns(parent, {}, BesideRunFolderPrefix);
    EXPECT_FALSE(Exists(ended));
    EXPECT_TRUE(Exists(strangers));
    EXPECT_TRUE(Exists(aside + "/" + SetAsideName)); // never removed: the user moves it back
}

} // namespace
} // namespace tarsel
