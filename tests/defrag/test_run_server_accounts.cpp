// The program run by the accounts that maintain Debian's server: a private server on loopback
// running as `firebird`, a `firebird:firebird 0660` database in a folder of `firebird` made
// through it, and the program started by root, by `firebird` and by an administrator in the group
// `firebird` (a throwaway account), each with the client sent to the server only.

#include "DefragTestSupport.h"
#include "support/InstalledFirebird.h"
#include "support/Isql.h"
#include "support/LoopbackServer.h"
#include "support/TempFolder.h"

#include <cstdlib>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tarsel {
namespace {

using namespace test;
namespace fs = std::filesystem;

int Shell(const std::string& line) {
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// An account made for the test and removed after it: an administrator's in the group `firebird`,
// or another user's in no group of the server's.
class ThrowawayAccount {
public:
    ThrowawayAccount(const std::string& prefix, const std::string& groups)
        : name_(prefix + std::to_string(::getpid())) {
        made_ = Shell("useradd --no-create-home --user-group " +
                      (groups.empty() ? std::string() : "--groups " + groups + " ") +
                      "--shell /usr/sbin/nologin " + name_ + " > /dev/null 2>&1") == 0;
    }
    ~ThrowawayAccount() {
        if (!made_)
            return;
        Shell("userdel " + name_ + " > /dev/null 2>&1");
        Shell("getent group " + name_ + " > /dev/null && groupdel " + name_ + " > /dev/null 2>&1");
    }
    bool Made() const { return made_; }
    const std::string& Name() const { return name_; }

private:
    std::string name_;
    bool made_ = false;
};

struct FileState {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    std::string acl; // the access ACL's bytes, empty for none
    off_t size = 0;
    bool operator==(const FileState& o) const {
        return uid == o.uid && gid == o.gid && mode == o.mode && acl == o.acl;
    }
};

FileState StateOf(const std::string& path) {
    struct stat info {};
    FileState state;
    if (::stat(path.c_str(), &info) != 0)
        return state;
    state.uid = info.st_uid;
    state.gid = info.st_gid;
    state.mode = info.st_mode & 07777;
    state.size = info.st_size;
    char acl[512];
    const ssize_t got = ::getxattr(path.c_str(), "system.posix_acl_access", acl, sizeof acl);
    if (got > 0)
        state.acl.assign(acl, static_cast<std::size_t>(got));
    return state;
}

ino_t InodeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::string Describe(const FileState& s) {
    std::ostringstream text;
    text << s.uid << ":" << s.gid << " " << std::oct << s.mode << std::dec
         << (s.acl.empty() ? " no ACL" : " ACL") << " " << s.size << " B";
    return text.str();
}

TEST(RunThroughAServerAsFirebird, RootFirebirdAndAnAdministratorInItsGroupEachCompact) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "SKIPPED: other accounts are made and used only by root";
    const struct passwd* firebird = ::getpwnam("firebird");
    if (firebird == nullptr)
        GTEST_SKIP() << "SKIPPED: no account firebird (the server package makes it)";
    const uid_t firebirdUid = firebird->pw_uid;
    const gid_t firebirdGid = firebird->pw_gid;
    TempFolder folder;
    LoopbackServer server("firebird");
    if (const std::string why = server.Start(folder); !why.empty())
        GTEST_SKIP() << "SKIPPED: no Firebird server: " << why;
    ThrowawayAccount admin("tarsel-a", "firebird");
    ASSERT_TRUE(admin.Made()) << "useradd failed";
    UseServerOnly(folder, server);

    // A folder of firebird's, as Debian's /var/lib/firebird/data, with no ACL of the test's.
    const std::string data = folder / "data";
    fs::create_directory(data);
    ASSERT_EQ(Shell("setfacl -b " + Quoted(data)), 0);
    ASSERT_EQ(::chown(data.c_str(), firebirdUid, firebirdGid), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0770), 0);
    // The administrator reaches the client's settings and the data folder as on a real machine.
    ASSERT_EQ(Shell("setfacl -m u:" + admin.Name() + ":x " + Quoted(folder.path()) +
                    " && setfacl -R -m u:" + admin.Name() + ":rX " + Quoted(folder / "client")),
              0);

    // The runs' temporary folders sit where only root may change the way to them (the server's
    // account may write in the test's folder).
    TempFolder temporaries;
    ASSERT_EQ(::chmod(temporaries.path().c_str(), 0755), 0);
    const std::string clientRoot = folder / "client";
    // The program runs from there too: the other accounts can't enter a build folder under a
    // home of mode 0700, such as root's.
    const std::string program = temporaries / "tarsel";
    fs::copy_file(TARSEL_EXECUTABLE, program);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    // With an ACL entry on the database, the new file (the server's) needs what only its owner
    // or root may give it: the administrator is refused before any work. The server never sees
    // a temporary folder of the runner's own (libpam-tmpdir's 0700 TMPDIR) or one of a private
    // mount namespace (a unit's PrivateTmp): the run's files go beside the database.
    enum Temporary { Shared, Own, Private };
    const struct {
        std::string account; // empty: root
        bool acl;
        std::string refusal; // empty: compacts
        Temporary temporary = Shared;
        bool copy = false; // with /B
    } runners[] = {
        {"", false, ""},
        {"", true, ""},
        {"firebird", true, ""},
        {admin.Name(), false, ""},
        {admin.Name(), true, "z trybem 0660: zmienić je może tylko ten użytkownik lub root"},
        {admin.Name(), false, "", Own},
        {"", false, "", Private},
        {"firebird", false, "", Private},
        {admin.Name(), false, "", Shared, true},
    };
    for (const auto& runner : runners) {
        const std::string who = (runner.account.empty() ? "root" : runner.account) +
                                (runner.acl ? "-acl" : "") +
                                (runner.temporary == Own       ? "-own-tmp"
                                 : runner.temporary == Private ? "-private-tmp"
                                                               : "") +
                                (runner.copy ? "-copy" : "");
        SCOPED_TRACE(who);
        const std::string database = data + "/baza-" + who + ".fdb";
        // Made through the server, so its file is the server's; half its rows deleted.
        const IsqlResult made = RunIsqlAs(
            "SYSDBA", kServerPassword, "",
            "create database '" + database + "' user SYSDBA password '" + kServerPassword +
                "';\ncreate table t (i integer not null primary key, s varchar(200));\ncommit;\n"
                "set term ^;\nexecute block as declare n integer = 0; begin while (n < 3000) do "
                "begin insert into t values (:n, lpad('', 200, 'x')); n = n + 1; end end^\n"
                "set term ;^\ncommit;\ndelete from t where mod(i, 2) = 0;\ncommit;\n");
        ASSERT_EQ(made.status, 0) << made.output;
        ASSERT_EQ(StateOf(database).uid, firebirdUid);
        ASSERT_EQ(StateOf(database).mode, 0660u);
        if (runner.acl) {
            ASSERT_EQ(Shell("setfacl -m u:nobody:r " + Quoted(database)), 0);
        }
        const FileState before = StateOf(database);
        const std::string bytesBefore = runner.refusal.empty() ? "" : ReadAll(database);
        const ino_t inodeBefore = InodeOf(database);

        // TMPDIR as /tmp is: anyone's, sticky; or the runner's own, 0700.
        const std::string temporary = temporaries / ("tmp-" + who);
        const std::string home = folder / ("home-" + who);
        fs::create_directory(temporary);
        fs::create_directory(home);
        ASSERT_EQ(Shell("setfacl -b " + Quoted(home)), 0);
        ASSERT_EQ(::chmod(temporary.c_str(), runner.temporary == Own ? 0700 : 01777), 0);
        if (!runner.account.empty()) {
            const struct passwd* account = ::getpwnam(runner.account.c_str());
            ASSERT_NE(account, nullptr);
            ASSERT_EQ(::chown(home.c_str(), account->pw_uid, account->pw_gid), 0);
            if (runner.temporary == Own) {
                ASSERT_EQ(::chown(temporary.c_str(), account->pw_uid, account->pw_gid), 0);
            }
        }
        const std::string out = folder / ("out-" + who), err = folder / ("err-" + who);
        const std::string line =
            (runner.account.empty() ? std::string() : "runuser -u " + runner.account + " -- ") +
            "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_RUNTIME_DIR -u "
            "FIREBIRD_LOCK HOME=" +
            Quoted(home) + " TMPDIR=" + Quoted(temporary) + " FIREBIRD=" + Quoted(clientRoot) +
            " ISC_USER=SYSDBA ISC_PASSWORD=" + kServerPassword + " ASAN_OPTIONS=detect_leaks=0 " +
            Quoted(program) + " " + Quoted(database) + " /A" + (runner.copy ? " /B" : "") + " > " +
            Quoted(out) + " 2> " + Quoted(err);
        // A private /tmp as systemd gives a unit: a file system of its own on TMPDIR, seen only in
        // the run's mount namespace.
        const int code =
            Shell(runner.temporary != Private ? line
                                              : "unshare --mount --propagation private sh -c " +
                                                    Quoted("mount -t tmpfs -o mode=1777 tmpfs " +
                                                           Quoted(temporary) + " && " + line));
        const FileState after = StateOf(database);
        const IsqlResult rows = RunIsqlAs("SYSDBA", kServerPassword, database,
                                          "select 'rows=' || count(*) || ' sum=' || sum(i) "
                                          "from t;\n");
        const std::size_t counted = rows.output.find("rows=");
        std::cout << who << ": exit " << code << "; " << Describe(before) << " -> "
                  << Describe(after) << "; "
                  << (counted == std::string::npos ? rows.output : rows.output.substr(counted))
                  << std::flush;
        EXPECT_NE(rows.output.find("rows=1500 sum=2250000"), std::string::npos) << rows.output;
        EXPECT_TRUE(after == before) << Describe(after) << ", was " << Describe(before);
        if (runner.refusal.empty()) {
            EXPECT_EQ(code, 0) << ReadAll(err);
            EXPECT_LT(after.size, before.size) << "not compacted";
        } else {
            EXPECT_EQ(code, 2);
            EXPECT_NE(ReadAll(err).find(runner.refusal), std::string::npos) << ReadAll(err);
            // The refusal comes after the first look, whose attachment through the server moves
            // the header's counters: the file stays the same file and size.
            EXPECT_EQ(ReadAll(database).size(), bytesBefore.size());
            EXPECT_EQ(InodeOf(database), inodeBefore) << "the database was replaced";
        }
        EXPECT_TRUE(FolderEntries(temporary).empty());
        if (runner.copy) {
            // The administrator's own copy, which the server's account reads as it reads the
            // database (Debian's group firebird holds only the server's account and
            // administrators).
            const std::string bak = data + "/baza-" + who + ".bak";
            EXPECT_EQ(StateOf(bak).uid, ::getpwnam(runner.account.c_str())->pw_uid);
            EXPECT_EQ(StateOf(bak).gid, firebirdGid);
            EXPECT_EQ(StateOf(bak).size, before.size);
            EXPECT_EQ(Shell("runuser -u firebird -- test -r " + Quoted(bak)), 0);
            EXPECT_EQ(::unlink(bak.c_str()), 0);
        }
        std::vector<std::string> beside = FolderEntries(data);
        std::erase_if(beside, [](const std::string& name) {
            return name.rfind("baza-", 0) == 0 && name.ends_with(".fdb");
        });
        EXPECT_TRUE(beside.empty()) << beside.front();
    }
}

// With the real server down, another account starts Firebird's own server program as itself on
// the port the client is sent to, with a security database of its own, and may read and write the
// database (an ACL entry): root's run is refused before any work, naming that account; nothing is
// let in, nothing replaced.
TEST(RunThroughAServerOfAnotherAccount, IsRefusedBeforeAnyWorkNamingTheAccount) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "SKIPPED: other accounts are made and used only by root";
    ThrowawayAccount impostor("tarsel-i", "");
    ASSERT_TRUE(impostor.Made()) << "useradd failed";
    TempFolder folder;
    LoopbackServer server(impostor.Name());
    if (const std::string why = server.Start(folder); !why.empty())
        GTEST_SKIP() << "SKIPPED: no Firebird server: " << why;
    // Made by root's embedded engine in a separate process; the server's account reaches it
    // through the folder's default ACL entry.
    const std::string database = folder / "baza.fdb";
    ASSERT_TRUE(CreateSmallDatabase(database));
    UseServerOnly(folder, server);
    const FileState before = StateOf(database);
    const ino_t inodeBefore = InodeOf(database);
    const std::string bytesBefore = ReadAll(database);

    TempFolder temporaries;
    ASSERT_EQ(::chmod(temporaries.path().c_str(), 0755), 0);
    const std::string temporary = temporaries / "tmp";
    fs::create_directory(temporary);
    ASSERT_EQ(::chmod(temporary.c_str(), 01777), 0);
    const std::string out = folder / "out", err = folder / "err";
    const int code = Shell(
        "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_RUNTIME_DIR -u FIREBIRD_LOCK "
        "HOME=" +
        Quoted(folder.path()) + " TMPDIR=" + Quoted(temporary) + " FIREBIRD=" +
        Quoted(folder / "client") + " ISC_USER=SYSDBA ISC_PASSWORD=" + kServerPassword +
        " ASAN_OPTIONS=detect_leaks=0 " + Quoted(TARSEL_EXECUTABLE) + " " + Quoted(database) +
        " /A /B > " + Quoted(out) + " 2> " + Quoted(err));
    const struct passwd* account = ::getpwnam(impostor.Name().c_str());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(code, 2) << ReadAll(err);
    EXPECT_NE(ReadAll(err).find("użytkownika " + impostor.Name() + " (" +
                                std::to_string(account->pw_uid) + ")"),
              std::string::npos)
        << ReadAll(err);
    // The first look's attachment through the server moves the header's counters only.
    EXPECT_EQ(InodeOf(database), inodeBefore) << "the database was replaced";
    EXPECT_TRUE(StateOf(database) == before) << Describe(StateOf(database));
    EXPECT_EQ(ReadAll(database).size(), bytesBefore.size());
    EXPECT_TRUE(FolderEntries(temporary).empty());
    EXPECT_FALSE(fs::exists(folder / "baza.bak"));
}

} // namespace
} // namespace tarsel
