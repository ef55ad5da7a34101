// The check before the work: its rules on a table of callers and sites, then on real files as
// another user (root only), where the kernel is asked the same question by a real rename.

#include "defrag/DefragTestSupport.h"
#include "safety/FileCopy.h"
#include "safety/SwapPreflight.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tarsel {
namespace {

using test::TempFolder;
using test::WriteAll;
using Obstacles = std::vector<SwapObstacle>;

// Four fixed ids stand in for two users and two groups; they are chosen to be unlikely to exist on
// the test machine, and the real-file test on root gives files to them directly.
constexpr uid_t Alice = 41001; // runs the program unless said otherwise
constexpr uid_t Bob = 41002;   // owns what Alice does not
constexpr gid_t Staff = 42001; // a group Alice is in
constexpr gid_t Other = 42002; // a group she is not in

// Root is uid 0 and gid 0 with no supplementary groups and all three flags set. In the table, a
// caller with the first flag and not the second is named as having CAP_CHOWN without CAP_FOWNER.
Caller Root() {
    return {0, 0, {}, true, true, true};
}
// Alice's primary group is her own id and Staff is her only supplementary group, with no flags. So
// Other is a group she can never give a file.
Caller AliceInStaff() {
    return {Alice, Alice, {Staff}, false, false, false};
}

// The defaults describe an ordinary local site: kernel rules apply, it is writable, and a new file
// would get group Alice. The case for a group she is not in depends on that default Alice group to
// produce GroupNotGiven.
struct PreflightCase {
    const char* name;
    Caller caller;
    Entry file;
    Entry folder;
    Obstacles expected;
    bool kernelRules = true;
    bool readOnly = false;
    gid_t newFileGroup = Alice;
    std::string unreadable = {};
};

// The expected obstacles are compared as a whole vector, so both their order and their count
// matter. For example, a sticky folder with another user's file must give StickyFolder before
// OwnerNotGiven.
TEST(SwapPreflight, RefusesExactlyWhatTheKernelWouldRefuse) {
    const Entry aliceFile{Alice, Alice, 0640};
    const Entry aliceFolder{Alice, Alice, 0755};
    // In the 0575 case the folder is Alice's own, so the kernel looks only at the owner bits (r-x)
    // and ignores the group's rwx. In the 0655 case the owner bits lack x, so she cannot search
    // the folder even though she can write it.
    const PreflightCase cases[] = {
        {"the owner in her own folder", AliceInStaff(), aliceFile, aliceFolder, {}},
        {"root, whatever the file and folder", Root(), {Bob, Other, 0600}, {Bob, Other, 01500}, {}},
        {"a non-owner in the file's group",
         AliceInStaff(),
         {Bob, Staff, 0660},
         {0, Staff, 0775},
         {SwapObstacle::OwnerNotGiven}},
        {"the owner in a folder she may not write",
         AliceInStaff(),
         aliceFile,
         {0, 0, 0755},
         {SwapObstacle::FolderNotWritable}},
        {"the owner in a folder her group may write",
         AliceInStaff(),
         aliceFile,
         {0, Staff, 0775},
         {}},
        {"the owner in a folder of hers without write bit though her group has it",
         AliceInStaff(),
         aliceFile,
         {Alice, Staff, 0575},
         {SwapObstacle::FolderNotWritable}},
        {"no search permission in the folder",
         AliceInStaff(),
         aliceFile,
         {Alice, Alice, 0655},
         {SwapObstacle::FolderNotWritable}},
        {"a folder whose ACL may grant write: left to the swap",
         AliceInStaff(),
         aliceFile,
         Entry{0, 0, 0755, /*hasAcl=*/true},
         {}},
        {"a sticky folder, the file another user's",
         AliceInStaff(),
         {Bob, Staff, 0666},
         {0, 0, 01777},
         {SwapObstacle::StickyFolder, SwapObstacle::OwnerNotGiven}},
        {"a sticky folder, the file her own", AliceInStaff(), aliceFile, {0, 0, 01777}, {}},
        {"a sticky folder of hers, the file another user's",
         AliceInStaff(),
         {Bob, Staff, 0666},
         {Alice, Alice, 01777},
         {SwapObstacle::OwnerNotGiven}},
        {"her file in a group she is not in",
         AliceInStaff(),
         {Alice, Other, 0640},
         aliceFolder,
         {SwapObstacle::GroupNotGiven}},
        {"her file in a group a set-group-ID folder gives",
         AliceInStaff(),
         {Alice, Other, 0640},
         aliceFolder,
         {},
         true,
         false,
         Other},
        {"CAP_CHOWN without CAP_FOWNER can give the file away but not its mode",
         {Alice, Alice, {}, true, false, false},
         {Bob, Other, 0640},
         {0, 0, 0777},
         {SwapObstacle::OwnerNotGiven}},
        {"a network file system decides by its own rules",
         AliceInStaff(),
         {Bob, Other, 0640},
         {0, 0, 0755},
         {},
         /*kernelRules=*/false},
        {"a read-only mount, whatever the file system",
         Root(),
         aliceFile,
         aliceFolder,
         {SwapObstacle::ReadOnlyFileSystem},
         false,
         /*readOnly=*/true},
        {"an immutable file",
         Root(),
         Entry{Alice, Alice, 0640, false, /*locked=*/true},
         aliceFolder,
         {SwapObstacle::Locked}},
        {"an append-only folder",
         Root(),
         aliceFile,
         Entry{Alice, Alice, 0755, false, true},
         {SwapObstacle::Locked}},
        {"permissions that can't be read",
         Root(),
         aliceFile,
         aliceFolder,
         {SwapObstacle::PermissionsUnreadable},
         true,
         false,
         0,
         "lista ACL: Permission denied"},
    };
    // Each site is built from its fields alone. Paths stay empty and newFileOwner keeps its
    // default, so only the entries and flags decide the result.
    for (const PreflightCase& c : cases) {
        SwapSite site;
        site.fileEntry = c.file;
        site.folderEntry = c.folder;
        site.kernelRules = c.kernelRules;
        site.readOnly = c.readOnly;
        site.newFileGroup = c.newFileGroup;
        site.unreadable = c.unreadable;
        EXPECT_EQ(SwapObstacles(c.caller, site), c.expected) << c.name;
    }
}

// Through a server the new file is the server's account's, made with Firebird's own mode: what
// the caller must still change of another account's file.
TEST(SwapPreflight, AServersNewFileIsJudgedAsThatAccountMakesIt) {
    // Bob plays the server's account. Its folder is writable by Staff, so Alice, through that
    // group, can always create there; only the file's owner, group and mode can stand in the way.
    constexpr uid_t Server = Bob;
    const Entry serversFolder{Server, Staff, 0770};
    const struct {
        const char* name;
        Caller caller;
        Entry file;
        gid_t newFileGroup;
        Obstacles expected;
    } cases[] = {
        {"the server's own 0660 file, an administrator in its group",
         AliceInStaff(),
         {Server, Staff, 0660},
         Staff,
         {}},
        {"another mode",
         AliceInStaff(),
         {Server, Staff, 0640},
         Staff,
         {SwapObstacle::ModeNotGiven}},
        {"an ACL",
         AliceInStaff(),
         Entry{Server, Staff, 0660, true},
         Staff,
         {SwapObstacle::ModeNotGiven}},
        {"the administrator's own file",
         AliceInStaff(),
         {Alice, Staff, 0660},
         Staff,
         {SwapObstacle::OwnerNotGiven}},
        {"another group than the server gives, though hers",
         AliceInStaff(),
         {Server, Staff, 0660},
         Other,
         {SwapObstacle::GroupNotGiven}},
        {"the server's account itself",
         {Server, Staff, {}, false, false, false},
         {Server, Staff, 0640},
         Staff,
         {}},
        {"root", Root(), Entry{Alice, Other, 0600, true}, Staff, {}},
    };
    // Here the new file's owner is the server, so it is judged as made by that account. The mode
    // 0640 gives ModeNotGiven because the server makes 0660. Alice's own file gives OwnerNotGiven
    // because she cannot hand the server's new file back to herself. Root passes even with an ACL
    // and a foreign group.
    for (const auto& c : cases) {
        SwapSite site;
        site.fileEntry = c.file;
        site.folderEntry = serversFolder;
        site.kernelRules = true;
        site.newFileGroup = c.newFileGroup;
        site.newFileOwner = Server;
        EXPECT_EQ(SwapObstacles(c.caller, site), c.expected) << c.name;
    }

    // Paths are set so the text can name them. The entry has owner Alice, group Other and an ACL,
    // which matches all three obstacles passed in below.
    SwapSite site;
    site.file = "/var/lib/firebird/data/baza.fdb";
    site.folder = "/var/lib/firebird/data";
    site.fileEntry = Entry{Alice, Other, 0640, true};
    site.newFileGroup = Staff;
    site.newFileOwner = Server;
    const std::string text = SwapRefusalText(
        {SwapObstacle::OwnerNotGiven, SwapObstacle::GroupNotGiven, SwapObstacle::ModeNotGiven},
        site, AliceInStaff());
    for (const std::string part :
         {"nowy plik tworzy serwer Firebird jako użytkownik 41002: oddać go właścicielowi może "
          "tylko root",
          "nowy plik serwera Firebird dostanie grupę 42001: zmienić ją może tylko użytkownik 41002",
          "plik ma tryb 0640 i listę ACL, a nowy plik tworzy serwer Firebird jako użytkownik 41002 "
          "z trybem 0660"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " not in: " << text;
    // A file made by the server cannot be fixed by running as the owner, so the text must not
    // suggest sudo -u.
    EXPECT_EQ(text.find("sudo -u"), std::string::npos) << "advice that the server's file refuses";
}

// Here newFileOwner is left unset, unlike the server case, so the OwnerNotGiven advice here is
// expected to include sudo -u.
TEST(SwapPreflight, TheTextNamesThePathTheOwnerAndWhatToDo) {
    SwapSite site;
    site.file = "/srv/db/baza.fdb";
    site.folder = "/srv/db";
    site.fileEntry = {Bob, Staff, 0660};
    site.unreadable = "atrybut user.x: Permission denied";
    const std::string text =
        SwapRefusalText({SwapObstacle::StickyFolder, SwapObstacle::OwnerNotGiven,
                         SwapObstacle::PermissionsUnreadable},
                        site, AliceInStaff());
    // Using rfind with a start of 0 tests that the text begins with this sentence, not merely that
    // it contains it.
    EXPECT_EQ(text.rfind("Defragmentacja nie została rozpoczęta", 0), 0u) << text;
    // Each reason is expected on its own line, introduced by CRLF and a dash.
    for (const std::string part :
         {"\"/srv/db/baza.fdb\"", "\r\n- folder \"/srv/db\" ma bit sticky", "41002", "sudo -u",
          "\r\n- nie można odczytać", "atrybut user.x: Permission denied"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " not in: " << text;
}

// The program calls a folder "folder" in every text; no reason says otherwise.
TEST(SwapPreflight, EveryReasonCallsAFolderAFolder) {
    SwapSite site;
    site.file = "/srv/db/baza.fdb";
    site.folder = "/srv/db";
    site.fileEntry = {Bob, Staff, 0660};
    // Two links give the HardLinks reason a count of names to report, so every one of the eight
    // obstacles produces text here.
    site.fileEntry.links = 2;
    site.unreadable = "atrybut user.x: Permission denied";
    const std::string text = SwapRefusalText(
        {SwapObstacle::ReadOnlyFileSystem, SwapObstacle::Locked, SwapObstacle::FolderNotWritable,
         SwapObstacle::StickyFolder, SwapObstacle::OwnerNotGiven, SwapObstacle::GroupNotGiven,
         SwapObstacle::PermissionsUnreadable, SwapObstacle::HardLinks},
        site, AliceInStaff());
    // The word must be absent from the whole text, across all eight reasons at once.
    EXPECT_EQ(text.find("katalog"), std::string::npos) << text;
    EXPECT_NE(text.find("w folderze \"/srv/db\""), std::string::npos) << text;
}

// A file with more names than one would become two databases: refused with the count of its
// names and what to do, whoever runs it; the count takes its Polish plural.
TEST(SwapPreflight, AHardLinkedDatabaseIsRefusedWithItsCountOfNames) {
    // This test runs as whoever runs it, so it needs no root and no other ids.
    test::TempFolder folder;
    const std::string db = folder / "baza.fdb";
    test::WriteAll(db, "database");
    const std::string temporary = folder.path() + "/";
    // With a single name and nothing else in the way, SwapRefusal returns nullopt, not an empty
    // string.
    EXPECT_EQ(SwapRefusal(db, temporary), std::nullopt);
    const struct {
        int names;
        const char* count;
    } cases[] = {{2, "plik ma 2 nazwy"}, {5, "plik ma 5 nazw"}};
    // The made counter carries over between cases, so links build up. The first case adds alias1
    // for 2 names; the second adds alias2 to alias4 for 5 names.
    int made = 1;
    for (const auto& c : cases) {
        for (; made < c.names; ++made)
            ASSERT_EQ(::link(db.c_str(), (folder / ("alias" + std::to_string(made))).c_str()), 0);
        const std::string text = SwapRefusal(db, temporary).value_or("");
        for (const std::string& part : {std::string(c.count), std::string("dowiązania twarde"),
                                        std::string("find / -samefile \"") + db})
            EXPECT_NE(text.find(part), std::string::npos) << part << " not in: " << text;
    }
}

// Before any work, on real files: a file system whose only rename replaces whatever holds the
// name (as exFAT through FUSE), and a database file a run left moved aside beside the database or
// in the temporary folder, are each refused with their reason, the latter with the file's path.
// Nothing is left of the look.
TEST(SwapPreflight, ABlindRenameAndADatabaseSetAsideAreRefusedBeforeAnyWork) {
    // An empty asideIn means no set-aside file. Otherwise it picks the database's folder or the
    // temporary folder for one.
    const struct {
        const char* name;
        RenameCalls calls;
        const char* asideIn; // "" none, "beside", "temporary"
        std::vector<std::string> expected;
    } cases[] = {
        {"an exchange offered, nothing aside", RenameCalls::Offered, "", {}},
        {"no exchange, a rename that never replaces", RenameCalls::WithoutExchange, "", {}},
        {"a plain rename only", RenameCalls::PlainRenameOnly, "", {"zamiany nazw", "exFAT"}},
        {"aside beside the database", RenameCalls::Offered, "beside", {"odłożony plik bazy"}},
        {"aside in an ended run's folder",
         RenameCalls::Offered,
         "temporary",
         {"odłożony plik bazy"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This switch applies to the whole process. It is put back to Offered straight after
        // SwapRefusal, so the next case and later tests start from the normal setting.
        UseRenameCallsForTests(c.calls);
        test::TempFolder folder;
        test::TempFolder temporary;
        const std::string db = folder / "baza.fdb";
        test::WriteAll(db, "database");
        std::string aside;
        if (*c.asideIn) {
            // The two places use different folder names: a dotted .tarsel-copy- folder beside the
            // database, and tarsel- in the temporary folder. Both hold a .tarsel-aside file.
            const std::string where = std::string(c.asideIn) == "beside"
                                          ? folder / ".tarsel-copy-Ab12Cd"
                                          : temporary / "tarsel-Ab12Cd";
            ASSERT_EQ(::mkdir(where.c_str(), 0700), 0);
            aside = where + "/.tarsel-aside";
            test::WriteAll(aside, "the database, set aside");
        }
        // The snapshot is taken after the aside folder is made. Any entry that SwapRefusal creates
        // or removes in the database's folder then shows up as a difference at the end.
        const std::vector<std::string> before = test::FolderEntries(folder.path());
        const std::string text = SwapRefusal(db, temporary.path() + "/").value_or("");
        UseRenameCallsForTests(RenameCalls::Offered);
        if (c.expected.empty()) {
            EXPECT_EQ(text, "");
        }
        for (const std::string& part : c.expected)
            EXPECT_NE(text.find(part), std::string::npos) << part << " not in: " << text;
        if (!aside.empty()) {
            EXPECT_NE(text.find("\"" + aside + "\""), std::string::npos) << text;
        }
        // This checks that the refusal, whether or not it refuses, leaves the database's folder as
        // it found it.
        EXPECT_EQ(test::FolderEntries(folder.path()), before);
    }
}

// SwapRefusal's text ("" when it found nothing in the way) for a process with the given ids,
// and how long it took.
struct ChildAnswer {
    // The text is empty when SwapRefusal found nothing. The seconds are measured inside the child,
    // so process start-up is not counted.
    std::string text;
    double seconds = 0;
};
// The child sends back a single string, with the elapsed time first. For example, "0.012\n..." is
// split at its first newline into 0.012 seconds and the rest as text. The number has no newline,
// so newlines inside the text survive.
ChildAnswer RefusalAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                      const std::string& database, const std::string& temporaryFolder) {
    const std::optional<std::string> answer = test::TextMadeAs(uid, gid, groups, [&] {
        const auto started = std::chrono::steady_clock::now();
        const std::string text = SwapRefusal(database, temporaryFolder).value_or("");
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        return std::to_string(took.count()) + "\n" + text;
    });
    // If the child could not take the ids, a fixed non-empty text comes back with 0 seconds. It
    // contains neither the expected part nor the database path.
    if (!answer)
        return {"the child could not take the ids"};
    const std::size_t lineEnd = answer->find('\n');
    return {answer->substr(lineEnd + 1), std::stod(answer->substr(0, lineEnd))};
}

// Owner and group are set before the mode, so any mode bits dropped by the chown are set again.
void Own(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(SwapPreflight, RealFilesAsAnotherUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files away and to act as another user";
    // folderAcl is passed to setfacl -m as an entry, such as u:41001:rwx. When it is null, the
    // folder keeps only its mode bits.
    struct RealCase {
        const char* name;
        uid_t fileOwner;
        gid_t fileGroup;
        uid_t folderOwner;
        gid_t folderGroup;
        mode_t folderMode;
        const char* expected; // part of the text; nullptr: nothing in the way
        const char* folderAcl = nullptr;
    };
    const RealCase cases[] = {
        {"her own file in her own folder", Alice, Alice, Alice, Alice, 0755, nullptr},
        {"a non-owner in the file's group", Bob, Staff, 0, Staff, 0775, "należy do użytkownika"},
        {"a folder she may not write", Alice, Alice, 0, 0, 0755, "nie może tworzyć"},
        {"a sticky folder, the file another user's", Bob, Staff, 0, 0, 01777, "bit sticky"},
        {"her file in a group she is not in", Alice, Other, Alice, Alice, 0755, "do grupy"},
        {"a folder an ACL entry lets her write", Alice, Alice, 0, 0, 0755, nullptr, "u:41001:rwx"},
    };
    for (const RealCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Under /tmp, whatever TMPDIR is: the other user must be able to reach the files.
        TempFolder root("/tmp");
        TempFolder temporary("/tmp");
        Own(root.path(), 0, 0, 0755);
        Own(temporary.path(), Alice, Alice, 0700);
        const std::string folder = root / "dane";
        // The folder starts at 0700 under root. It gets its case's owner and mode only after the
        // file inside it has been given away.
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const std::string db = folder + "/baza.fdb";
        WriteAll(db, "database");
        // Far larger than any real database: the check never reads it.
        ASSERT_EQ(::truncate(db.c_str(), off_t{64} << 30), 0);
        Own(db, c.fileOwner, c.fileGroup, 0660);
        Own(folder, c.folderOwner, c.folderGroup, c.folderMode);
        // A case needing an ACL is skipped rather than failed when setfacl cannot set it. The
        // cases before it in the table have already run.
        if (c.folderAcl &&
            std::system(("setfacl -m " + std::string(c.folderAcl) + " '" + folder + "'").c_str()) !=
                0)
            GTEST_SKIP() << "setfacl is missing or ACLs are not supported here";

        // Alice runs with Staff as her only supplementary group, the same ids that AliceInStaff
        // gives the table tests.
        const ChildAnswer answer = RefusalAs(Alice, Alice, {Staff}, db, temporary.path());
        if (c.expected) {
            EXPECT_NE(answer.text.find(c.expected), std::string::npos) << answer.text;
            // The refusal must name the database's own path, not just the reason.
            EXPECT_NE(answer.text.find(db), std::string::npos) << answer.text;
        } else {
            EXPECT_EQ(answer.text, "");
        }
        EXPECT_LT(answer.seconds, 0.5);
        // A symbolic link is judged by its target's folder, not by its own.
        if (c.expected) {
            // The link sits in Alice's own writable temporary folder. If it were judged by that
            // folder, the refusal would vanish. The same reason must come back because the
            // target's folder is what counts.
            const std::string link = temporary / "link.fdb";
            ASSERT_EQ(::symlink(db.c_str(), link.c_str()), 0);
            EXPECT_NE(
                RefusalAs(Alice, Alice, {Staff}, link, temporary.path()).text.find(c.expected),
                std::string::npos);
        }
    }
}

} // namespace
} // namespace tarsel
