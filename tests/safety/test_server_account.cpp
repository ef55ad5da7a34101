// A run through a server that runs as its own account: the account read from the server's
// process, the folders it must pass, the ACL entry that lets it alone into the run's folder, and
// what a later run accepts of that account's files.

#include "defrag/DefragTestSupport.h"
#include "safety/DatabaseSwap.h"
#include "safety/FileFunctions.h"
#include "safety/Leftovers.h"
#include "safety/ServerAccount.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tarsel {
namespace {

using namespace test;

constexpr uid_t kServerUid = 4321;
constexpr gid_t kServerGid = 4322;

// One entry of the kernel's ACL form: tag, permissions, id.
std::string Entry(std::uint16_t tag, std::uint16_t permissions, std::uint32_t id) {
    std::string entry;
    for (const auto& [value, bytes] :
         {std::pair<std::uint32_t, int>{tag, 2}, {permissions, 2}, {id, 4}})
        for (int i = 0; i < bytes; ++i)
            entry += static_cast<char>((value >> (8 * i)) & 0xff);
    return entry;
}

TEST(ServerAcl, OnlyTheOneNamedUserOfARunsFolderIsTakenForTheServer) {
    const std::string header("\x02\0\0\0", 4);
    const std::uint32_t none = 0xffffffffu;
    const std::string runs = AclGranting(0700, kServerUid, 07);
    ASSERT_EQ(runs, header + Entry(0x01, 7, none) + Entry(0x02, 7, kServerUid) +
                        Entry(0x04, 0, none) + Entry(0x10, 7, none) + Entry(0x20, 0, none));
    const struct {
        const char* what;
        std::string acl;
        std::optional<uid_t> named;
    } cases[] = {
        {"the run's folder", runs, kServerUid},
        {"the run's pipe", AclGranting(0600, kServerUid, 06), kServerUid},
        {"no named user",
         header + Entry(0x01, 7, none) + Entry(0x04, 0, none) + Entry(0x20, 0, none), std::nullopt},
        {"two named users",
         header + Entry(0x01, 7, none) + Entry(0x02, 7, kServerUid) + Entry(0x02, 7, 99) +
             Entry(0x04, 0, none) + Entry(0x10, 7, none) + Entry(0x20, 0, none),
         std::nullopt},
        {"a named group",
         header + Entry(0x01, 7, none) + Entry(0x02, 7, kServerUid) + Entry(0x04, 0, none) +
             Entry(0x08, 7, kServerGid) + Entry(0x10, 7, none) + Entry(0x20, 0, none),
         std::nullopt},
        {"the owning group may enter", AclGranting(0750, kServerUid, 07), std::nullopt},
        {"others may enter", AclGranting(0701, kServerUid, 07), std::nullopt},
        {"another version", std::string("\x01\0\0\0", 4) + runs.substr(4), std::nullopt},
        {"cut short", runs.substr(0, runs.size() - 3), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OneNamedUser(c.acl), c.named) << c.what;

    // The kernel takes the form as it is and shows the mask in the group bits.
    TempFolder folder;
    if (::setxattr(folder.path().c_str(), "system.posix_acl_access", runs.data(), runs.size(), 0) !=
        0)
        GTEST_SKIP() << "no ACLs on " << folder.path();
    struct stat info {};
    ASSERT_EQ(::stat(folder.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0770u);
    const FileHandle opened(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(AccountLetIn(opened.get()), kServerUid);
}

TEST(ServerProcessAccount, TheFileSystemIdsOfAFirebirdServerProcessOrWhyNot) {
    const std::string status = "Name:\tfirebird\nUid:\t0\t102\t102\t103\nGid:\t0\t105\t105\t"
                               "106\nGroups:\t105 7 \n";
    const struct {
        const char* comm;
        std::string status;
        std::optional<uid_t> uid;
        std::string why;
    } cases[] = {
        {"firebird", status, 103, ""},
        {"fb_inet_server", status, 103, ""},
        {"bash", status, std::nullopt,
         "to nie jest serwer Firebird na tym komputerze, lecz program bash"},
        {nullptr, status, std::nullopt, "nie ma takiego procesu na tym komputerze"},
        {"firebird", "Name:\tfirebird\nUid:\t102\n", std::nullopt, "/status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comm ? c.comm : "(no process)");
        TempFolder proc;
        if (c.comm) {
            std::filesystem::create_directories(proc / "77");
            WriteAll(proc / "77/comm", std::string(c.comm) + "\n");
            WriteAll(proc / "77/status", c.status);
        }
        std::string why;
        const std::optional<ServerAccount> account = ServerProcessAccount(77, why, proc.path());
        ASSERT_EQ(account.has_value(), c.uid.has_value()) << why;
        if (account) {
            EXPECT_EQ(account->uid, *c.uid);
            EXPECT_EQ(account->gid, 106u);
            EXPECT_EQ(account->groups, (std::vector<gid_t>{105, 7}));
            EXPECT_EQ(account->processIds, (std::vector<uid_t>{0, 102, 102}));
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
    std::string why;
    EXPECT_FALSE(ServerProcessAccount(0, why));
}

// Debian's server package gives its account the series' folders under /var/lib/firebird; only
// what root keeps there counts, and no link or file does.
TEST(ExpectedServerAccounts, RootTheRunnerTheDatabasesOwnerAndThePackagesAccount) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a folder of root's and files of other accounts take root";
    constexpr uid_t kOwner = 4400, kStranger = 4500;
    TempFolder packaged;
    ASSERT_EQ(::chmod(packaged.path().c_str(), 0755), 0);
    const std::string series = packaged / "3.0";
    ASSERT_EQ(::mkdir(series.c_str(), 0770), 0);
    ASSERT_EQ(::chown(series.c_str(), kServerUid, kServerGid), 0);
    // Another account's folder led to by a link, and a file of another account.
    TempFolder elsewhere;
    ASSERT_EQ(::chown(elsewhere.path().c_str(), kStranger, kStranger), 0);
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (packaged / "4.0").c_str()), 0);
    WriteAll(packaged / "notatka", "");
    ASSERT_EQ(::chown((packaged / "notatka").c_str(), kStranger, kStranger), 0);

    const auto sorted = [](std::vector<uid_t> ids) {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        return ids;
    };
    EXPECT_EQ(sorted(ExpectedServerAccounts(kOwner, packaged.path())),
              (std::vector<uid_t>{0, kServerUid, kOwner}));
    // A folder another account may add to names nobody.
    for (const mode_t open : {0775, 0757}) {
        ASSERT_EQ(::chmod(packaged.path().c_str(), open), 0);
        EXPECT_EQ(sorted(ExpectedServerAccounts(kOwner, packaged.path())),
                  (std::vector<uid_t>{0, kOwner}));
    }
    ASSERT_EQ(::chmod(packaged.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(packaged.path().c_str(), kStranger, kStranger), 0);
    EXPECT_EQ(sorted(ExpectedServerAccounts(kOwner, packaged.path())),
              (std::vector<uid_t>{0, kOwner}));
    EXPECT_EQ(sorted(ExpectedServerAccounts(kOwner, packaged / "none")),
              (std::vector<uid_t>{0, kOwner}));
}

TEST(UnexpectedAccount, EveryIdOfTheProcessMustBeAnExpectedAccount) {
    const std::vector<uid_t> expected{0, kServerUid};
    const struct {
        const char* what;
        ServerAccount account;
        std::optional<uid_t> unexpected;
    } cases[] = {
        {"the package's account",
         {kServerUid, kServerGid, {}, {kServerUid, kServerUid, kServerUid}},
         std::nullopt},
        {"started by root, files as the package's account",
         {kServerUid, kServerGid, {}, {0, kServerUid, 0}},
         std::nullopt},
        {"another account", {4001, 4001, {kServerGid}, {4001, 4001, 4001}}, 4001},
        {"another account's real id",
         {kServerUid, kServerGid, {}, {4001, kServerUid, kServerUid}},
         4001},
        {"another account's files",
         {4001, kServerGid, {}, {kServerUid, kServerUid, kServerUid}},
         4001},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UnexpectedAccount(c.account, expected), c.unexpected) << c.what;
    const std::string text = ServerOfAnotherAccountText(77, 4001, expected);
    EXPECT_NE(text.find("(PID 77) użytkownika 4001,"), std::string::npos) << text;
    EXPECT_NE(text.find(": root (0), 4321."), std::string::npos) << text;
}

// What a process of another account holds open for writing, seen through /proc: a handle for
// reading, or one of an expected account, is no writer.
TEST(WriterOfAnotherAccount, AProcessOfAnotherAccountHoldingTheFileForWriting) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a process of another account takes root";
    TempFolder folder;
    const std::string file = folder / "baza.fdb 14-5-07.fb";
    WriteAll(file, "restored");
    for (const int access : {O_RDONLY, O_WRONLY, O_RDWR}) {
        SCOPED_TRACE(access);
        int ready[2], release[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(release), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Opened as root, then held under another account until the test lets go.
            ::close(ready[0]);
            ::close(release[1]);
            const int held = ::open(file.c_str(), access);
            char go = 0;
            if (held < 0 || ::setresgid(kServerGid, kServerGid, kServerGid) != 0 ||
                ::setresuid(kServerUid, kServerUid, kServerUid) != 0 ||
                ::write(ready[1], "r", 1) != 1)
                ::_exit(1);
            (void)!::read(release[0], &go, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char got = 0;
        ASSERT_EQ(::read(ready[0], &got, 1), 1);
        const std::optional<OtherWriter> writer = WriterOfAnotherAccount(file, {0, ::geteuid()});
        if (access == O_RDONLY) {
            EXPECT_FALSE(writer) << writer->pid;
        } else {
            ASSERT_TRUE(writer);
            EXPECT_EQ(writer->pid, child);
            EXPECT_EQ(writer->uid, kServerUid);
            EXPECT_NE(RestoredFileHeldText(*writer).find("(PID " + std::to_string(child) + ")"),
                      std::string::npos);
        }
        EXPECT_FALSE(WriterOfAnotherAccount(file, {0, kServerUid}));
        ::close(release[1]);
        ::close(ready[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0);
    }
}

TEST(FolderClosedTo, TheFirstFolderOnTheWayTheServersAccountCannotPass) {
    TempFolder outer;
    const std::string inner = outer / "tmp";
    ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
    const ServerAccount server{kServerUid, kServerGid, {}, {}};
    if (const auto closed = FolderClosedTo(server, FolderOf(outer.path())))
        GTEST_SKIP() << "the way to the temporary folder is closed at " << *closed;
    ASSERT_EQ(::chmod(outer.path().c_str(), 0700), 0);
    EXPECT_EQ(FolderClosedTo(server, inner), outer.path());
    // An entry of its own in the folder's ACL: the kernel decides, as it will for the server.
    const std::string acl = AclGranting(0700, kServerUid, 01);
    if (::setxattr(outer.path().c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) ==
        0) {
        EXPECT_EQ(FolderClosedTo(server, inner), std::nullopt);
        ASSERT_EQ(::removexattr(outer.path().c_str(), "system.posix_acl_access"), 0);
    }
    ASSERT_EQ(::chmod(outer.path().c_str(), 0711), 0);
    EXPECT_EQ(FolderClosedTo(server, inner), std::nullopt);
    // A member of the folder's group passes by the group's bits only.
    ASSERT_EQ(::chmod(inner.c_str(), 0750), 0);
    EXPECT_EQ(FolderClosedTo(server, inner), inner);
    struct stat info {};
    ASSERT_EQ(::stat(inner.c_str(), &info), 0);
    EXPECT_EQ(FolderClosedTo({kServerUid, kServerGid, {info.st_gid}, {}}, inner), std::nullopt);
    EXPECT_EQ(FolderClosedTo({0, 0, {}, {}}, inner), std::nullopt);

    const std::string text = ServerCannotPassText(server, outer.path());
    EXPECT_NE(text.find("setfacl -m u:4321:x \"" + outer.path() + "\""), std::string::npos) << text;
}

// The server's account gets into the run's folder and pipe; nobody else does, and a later run
// removes what that account left there once the run has ended, but not another account's files
// (test_leftovers.cpp has the whole table).
TEST(LetServerIn, OpensTheRunsFolderToTheServerAloneAndItsFilesAreTheRunsLater) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving files to another account takes root";
    TempFolder temporary;
    const ServerAccount server{kServerUid, kServerGid, {}, {}};
    for (const uid_t stranger : {kServerUid, kServerUid + 1}) {
        SCOPED_TRACE(stranger);
        {
            const RunFolder run = MakeMarkedRunFolder(temporary.path() + "/");
            const std::string pipe = run.path + "baza.fdb 14-5-07.fbk";
            ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
            if (const std::string refusal = LetServerIn(server, run.path, pipe); !refusal.empty())
                GTEST_SKIP() << refusal;
            struct stat info {};
            ASSERT_EQ(::stat(run.path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0770u); // the group itself still gets nothing
            ASSERT_EQ(::stat(pipe.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0660u);
            const FileHandle opened(::open(run.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            EXPECT_EQ(AccountLetIn(opened.get()), kServerUid);
            // Asked of the kernel as each account: the server's may write the pipe, another
            // account in the folder's group may not even list the folder.
            const auto as = [&](uid_t uid, gid_t gid, const std::string& command) {
                return std::system(("setpriv --reuid=" + std::to_string(uid) +
                                    " --regid=" + std::to_string(gid) +
                                    " --clear-groups -- sh -c '" + command + "' 2> /dev/null")
                                       .c_str());
            };
            ASSERT_EQ(::chmod(temporary.path().c_str(), 0711), 0);
            EXPECT_EQ(as(kServerUid, kServerGid,
                         "test -w \"$0\" && ls \"$1\" > /dev/null"
                         "' '" +
                             pipe + "' '" + run.path),
                      0);
            struct stat folderInfo {};
            ASSERT_EQ(::stat(run.path.c_str(), &folderInfo), 0);
            EXPECT_NE(as(kServerUid + 7, folderInfo.st_gid, "ls \"$0\" > /dev/null' '" + run.path),
                      0);
            EXPECT_NE(as(kServerUid + 7, kServerGid, "test -r \"$0\"' '" + pipe), 0);
            // What the server writes: the restored database, its header page begun, and a backup
            // file, which only the server's account may have written here.
            const std::string restored = run.path + "baza.fdb 14-5-07.fb";
            WriteAll(restored, std::string(20, '\0'));
            ASSERT_EQ(::chown(restored.c_str(), stranger, kServerGid), 0);
            const std::string backup = run.path + "baza.fdb 14-5-08.fbk";
            WriteAll(backup, "");
            ASSERT_EQ(::chown(backup.c_str(), stranger, kServerGid), 0);
            UnregisterTemporary(run.path);
        }
        RemoveLeftoversOfEndedRuns(temporary.path() + "/");
        EXPECT_EQ(FolderEntries(temporary.path()).empty(), stranger == kServerUid);
        for (const std::string& left : FolderEntries(temporary.path()))
            std::filesystem::remove_all(temporary / left);
    }
}

// Another account may write in the run's folder: a link planted under the restored file's name,
// or a second name of one of its files, is never put in the database's place.
TEST(ReplaceDatabase, ALinkOrASecondNameUnderTheRestoredFilesNameReplacesNothing) {
    TempFolder temporary, beside;
    const std::string db = beside / "baza.fdb";
    const std::string elsewhere = temporary / "inna.fdb";
    const std::string restored = temporary / "baza.fdb 14-5-07.fb";
    WriteAll(db, "original");
    WriteAll(elsewhere, "another database");
    ASSERT_EQ(::symlink(elsewhere.c_str(), restored.c_str()), 0);
    EXPECT_FALSE(ReplaceDatabase(restored, TargetOf(db)));
    ASSERT_EQ(::unlink(restored.c_str()), 0);
    ASSERT_EQ(::link(elsewhere.c_str(), restored.c_str()), 0);
    EXPECT_FALSE(ReplaceDatabase(restored, TargetOf(db)));
    EXPECT_EQ(ReadAll(db), "original");
    EXPECT_EQ(ReadAll(elsewhere), "another database");
}

} // namespace
} // namespace tarsel
