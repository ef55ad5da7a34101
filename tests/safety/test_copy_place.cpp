// Where the ".bak" name leads, judged by who made each link on the way and who owns and holds the
// file at its end: a planted link or another account's file is refused with one sentence naming
// the link, where it leads and the owner found.

#include "defrag/DefragTestSupport.h"
#include "safety/FileCopy.h"
#include "safety/SafetyCopyPlace.h"

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tarsel {
namespace {

using namespace test;

constexpr uid_t kDatabaseOwner = 4401;
constexpr uid_t kStranger = 4402; // neither root, the runner nor the database's owner

void Link(const std::string& target, const std::string& link, uid_t owner) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
    ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0) << link;
}

void File(const std::string& path, uid_t owner, mode_t mode = 0640) {
    WriteAll(path, "an older copy");
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Root runs the copy of a database another account owns; a third account may create names in the
// database's folder (as a group member may in a group-writable data folder).
TEST(SafetyCopyPlace, FollowsOnlyLinksOfTrustedAccountsToTheirFilesThatNobodyHolds) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "links and files of other accounts take root to make";
    TempFolder folder;
    TempFolder disk; // another folder, as a backup disk would be
    const std::string real = std::filesystem::canonical(disk.path()).string();
    std::vector<std::unique_ptr<OtherProcessHolding>> holders;
    const struct {
        const char* name;
        std::function<void(const std::string& bak)> plant;
        std::string place;                    // empty: refused
        std::vector<std::string> namedInText; // besides the ".bak" name
    } cases[] = {
        {"a link of another account",
         [&](const std::string& bak) {
             File(disk / "theirs.conf", 0, 0600);
             Link(disk / "theirs.conf", bak, kStranger);
         },
         "",
         {disk / "theirs.conf", std::to_string(kStranger)}},
        {"the owner's link to the owner's file",
         [&](const std::string& bak) {
             File(disk / "owners.bak", kDatabaseOwner);
             Link(disk / "owners.bak", bak, kDatabaseOwner);
         },
         real + "/owners.bak",
         {}},
        {"the runner's link to the runner's file",
         [&](const std::string& bak) {
             File(disk / "runners.bak", 0);
             Link(disk / "runners.bak", bak, 0);
         },
         real + "/runners.bak",
         {}},
        {"the owner's link to another account's file that only it may read",
         [&](const std::string& bak) {
             File(disk / "private.conf", kStranger, 0600);
             Link(disk / "private.conf", bak, kDatabaseOwner);
         },
         "",
         {real + "/private.conf", std::to_string(kStranger)}},
        {"the owner's link to a file another process holds open",
         [&](const std::string& bak) {
             File(disk / "open.bak", kDatabaseOwner);
             Link(disk / "open.bak", bak, kDatabaseOwner);
             holders.push_back(std::make_unique<OtherProcessHolding>(disk / "open.bak", false));
         },
         "",
         {real + "/open.bak", "otwarty"}},
        {"the owner's link to a database an engine holds locked",
         [&](const std::string& bak) {
             File(disk / "inna.fdb", kDatabaseOwner);
             Link(disk / "inna.fdb", bak, kDatabaseOwner);
             holders.push_back(std::make_unique<OtherProcessHolding>(disk / "inna.fdb", true));
         },
         "",
         {real + "/inna.fdb", "otwarty"}},
        // A backup disk without a copy yet: the owner's link says where the first one goes.
        {"the owner's dangling link",
         [&](const std::string& bak) { Link(disk / "first.bak", bak, kDatabaseOwner); },
         real + "/first.bak",
         {}},
        {"the owner's link to another account's link",
         [&](const std::string& bak) {
             File(disk / "chained.bak", kDatabaseOwner);
             Link(disk / "chained.bak", folder / "middle", kStranger);
             Link(folder / "middle", bak, kDatabaseOwner);
         },
         "",
         {folder / "middle", std::to_string(kStranger)}},
        {"the owner's link through another account's folder link",
         [&](const std::string& bak) {
             ASSERT_EQ(::mkdir((disk / "sub").c_str(), 0755), 0);
             File(disk / "sub/deep.bak", kDatabaseOwner);
             Link(disk / "sub", folder / "way", kStranger);
             Link(folder / "way/deep.bak", bak, kDatabaseOwner);
         },
         "",
         {folder / "way", std::to_string(kStranger)}},
        {"a plain file of another account",
         [&](const std::string& bak) { File(bak, kStranger); },
         "",
         {std::to_string(kStranger)}},
        {"a plain file of the owner",
         [&](const std::string& bak) { File(bak, kDatabaseOwner); },
         folder / "a plain file of the owner.bak",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bak = folder / (std::string(c.name) + ".bak");
        c.plant(bak);
        std::string failure;
        const std::optional<CopyPlace> place = SafetyCopyPlace(bak, kDatabaseOwner, failure);
        if (!c.place.empty()) {
            ASSERT_TRUE(place) << failure;
            EXPECT_EQ(place->path, c.place);
            struct stat there {};
            EXPECT_EQ(place->replaced.has_value(), ::stat(c.place.c_str(), &there) == 0);
            if (place->replaced) {
                EXPECT_EQ(place->replaced->inode, there.st_ino);
            }
            continue;
        }
        ASSERT_FALSE(place) << place->path;
        EXPECT_NE(failure.find(bak), std::string::npos) << failure;
        for (const std::string& named : c.namedInText)
            EXPECT_NE(failure.find(named), std::string::npos) << named << " in: " << failure;
        // One sentence.
        EXPECT_EQ(failure.find(". "), std::string::npos) << failure;
        EXPECT_EQ(failure.back(), '.') << failure;
    }
    EXPECT_EQ(ReadAll(disk / "theirs.conf"), "an older copy");
    EXPECT_EQ(ReadAll(disk / "private.conf"), "an older copy");
}

// Another database in use is told by its engine's flock, any other open file by a descriptor of
// it in a process this one may look into.
TEST(HeldOpen, TellsAFileLockedOrOpenInAnotherProcess) {
    TempFolder folder;
    TempFolder noProcesses; // a /proc without processes: the flock alone is looked at
    const std::string file = folder / "inna.fdb";
    WriteAll(file, "database");
    const auto held = [&](const std::string& proc) {
        const FileHandle look(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        return HeldOpen(look.get(), proc);
    };
    EXPECT_FALSE(held("/proc"));
    {
        const OtherProcessHolding engine(file, /*locked=*/true);
        EXPECT_TRUE(held(noProcesses.path()));
        EXPECT_TRUE(held("/proc"));
    }
    {
        const OtherProcessHolding reader(file, /*locked=*/false);
        EXPECT_FALSE(held(noProcesses.path()));
        EXPECT_TRUE(held("/proc"));
    }
    EXPECT_FALSE(held("/proc"));
}

} // namespace
} // namespace tarsel
