// Debian's file of SYSDBA's login read as data, and where the run's account comes from: the
// environment, then that file, then the stored account.

#include "services/LoginFile.h"
#include "services/StoredSettings.h"
#include "support/TempFolder.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarsel {
namespace {

using test::TempFolder;
using test::WriteAll;

// The file as firebird3.0-server's postinst writes it: unquoted first, then in double quotes once
// dpkg-reconfigure has set a password.
const std::string DebianHeader = "# Password for firebird SYSDBA user\n"
                                 "#\n"
                                 "# You may want to use the following command for changing it:\n"
                                 "#   dpkg-reconfigure firebird3.0\n"
                                 "\n";

TEST(LoginFile, ReadsWhatTheShellAndSystemdBothReadAndNothingElse) {
    // Stands for a name the file leaves unset or that the parser refused, as distinct from an
    // empty value.
    const std::optional<std::string> none;
    const struct {
        const char* what;
        std::string text;
        std::optional<std::string> user, password;
    } cases[] = {
        {"as the package makes it", DebianHeader + "ISC_USER=sysdba\nISC_PASSWORD=a1b2c3d4\n",
         "sysdba", "a1b2c3d4"},
        {"as dpkg-reconfigure rewrites it",
         DebianHeader + "ISC_USER=sysdba\nISC_PASSWORD=\"Tajne 1\"\n", "sysdba", "Tajne 1"},
        {"before a password was ever set", DebianHeader + "ISC_USER=sysdba\nISC_PASSWORD=\n",
         "sysdba", ""},
        {"single quotes keep everything", "ISC_PASSWORD='a$b\"c`d'", none, "a$b\"c`d"},
        {"escapes in double quotes", "ISC_PASSWORD=\"q\\\"\\$\\\\\\`\"", none, "q\"$\\`"},
        {"a backslash outside quotes", "ISC_PASSWORD=a\\ b\\;c", none, "a b;c"},
        {"parts joined", "ISC_PASSWORD=ab'c d'\"e\"f", none, "abc def"},
        {"blanks around the line, no newline at the end", "  ISC_USER=ANNA\t ", "ANNA", none},
        {"the last assignment counts", "ISC_PASSWORD=one\nISC_PASSWORD=two\n", none, "two"},
        {"comments and other names", "#ISC_PASSWORD=x\n; ISC_USER=y\nISC_PASSWORD_OLD=z\nX=1\n",
         none, none},
        // What only a shell could read, or what the shell and systemd read differently: not taken.
        {"an expansion", "ISC_PASSWORD=$(cat /root/secret)", none, none},
        {"a variable in double quotes", "ISC_PASSWORD=\"pre$HOME\"", none, none},
        {"a command in backquotes", "ISC_PASSWORD=\"`id`\"", none, none},
        {"a command after the value", "ISC_PASSWORD=abc; rm -rf /tmp/x", none, none},
        {"a word after a blank", "ISC_PASSWORD=abc def", none, none},
        {"a comment after the value", "ISC_PASSWORD=abc # stare", none, none},
        {"a quote left open", "ISC_PASSWORD=\"abc\nISC_USER=x\"", none, none},
        {"a line continued", "ISC_PASSWORD=abc\\\n", none, none},
        {"a backslash in single quotes", "ISC_PASSWORD='a\\b'", none, none},
        {"another escape in double quotes", "ISC_PASSWORD=\"a\\nb\"", none, none},
        {"a blank before the equals sign", "ISC_PASSWORD =abc", none, none},
        {"a blank after it", "ISC_PASSWORD= abc", none, none},
        {"exported", "export ISC_PASSWORD=abc", none, none},
        {"a later unreadable one undoes an earlier one", "ISC_PASSWORD=ok\nISC_PASSWORD=$x\n", none,
         none},
        {"a carriage return", "ISC_PASSWORD=abc\r\n", none, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // ParseLoginFile sees only the text. File ownership, mode and size are checked by
        // ReadLoginFile in the next test.
        const FileLogin login = ParseLoginFile(c.text);
        EXPECT_EQ(login.user, c.user);
        EXPECT_EQ(login.password, c.password);
    }
}

// Only a file that nobody but root or the runner could have written counts, read without
// following a link.
TEST(LoginFile, IsTakenOnlyFromAFileOfRootOrTheRunnerThatNobodyElseMayWrite) {
    using Change = void (*)(const std::string& folder, const std::string& file);
    // Each case changes the freshly written 0600 file or its folder before reading. taken says
    // whether ReadLoginFile should return a value.
    const struct {
        const char* what;
        Change change;
        bool taken;
    } cases[] = {
        {"as Debian keeps it, 0600", [](const std::string&, const std::string&) {}, true},
        {"readable by all",
         [](const std::string&, const std::string& f) { ::chmod(f.c_str(), 0644); }, true},
        {"missing", [](const std::string&, const std::string& f) { ::unlink(f.c_str()); }, false},
        {"writable by the group",
         [](const std::string&, const std::string& f) { ::chmod(f.c_str(), 0620); }, false},
        {"writable by all",
         [](const std::string&, const std::string& f) { ::chmod(f.c_str(), 0602); }, false},
        {"a link to the file",
         [](const std::string& d, const std::string& f) {
             ::rename(f.c_str(), (d + "/real").c_str());
             // An ASSERT inside this void lambda returns only from the lambda, so the loop goes on
             // to read the file.
             ASSERT_EQ(::symlink((d + "/real").c_str(), f.c_str()), 0);
         },
         false},
        {"in a folder others may write",
         [](const std::string& d, const std::string&) { ::chmod(d.c_str(), 0777); }, false},
        {"a folder",
         [](const std::string&, const std::string& f) {
             ::unlink(f.c_str());
             ::mkdir(f.c_str(), 0700);
         },
         false},
        {"over 64 KiB",
         [](const std::string&, const std::string& f) {
             // The content is valid, but at 18 + 65536 bytes the file is over the 64 KiB limit, so
             // only its size refuses it.
             WriteAll(f, "ISC_PASSWORD=a1b2\n" + std::string(64 * 1024, '#'));
         },
         false},
        {"another account's (root only)",
         [](const std::string&, const std::string& f) {
             // Only root can give a file another owner. Otherwise the file is removed, and the
             // case expects the same refusal as a missing file.
             if (::geteuid() == 0)
                 EXPECT_EQ(::chown(f.c_str(), 65534, 65534), 0);
             else
                 ::unlink(
                     f.c_str()); // the runner can't give a file away: the case is the missing one
         },
         false},
    };
    // Each case gets its own TempFolder, so a change to a mode or a link never carries into the
    // next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const std::string file = folder / "SYSDBA.password";
        WriteAll(file, "ISC_USER=sysdba\nISC_PASSWORD=\"a1b2\"\n");
        ::chmod(file.c_str(), 0600);
        c.change(folder.path(), file);
        const std::optional<FileLogin> read = ReadLoginFile(file);
        EXPECT_EQ(read.has_value(), c.taken);
        if (read) {
            // The double quotes in the written file are stripped, leaving a1b2.
            EXPECT_EQ(read->password, "a1b2");
        }
        ::chmod(folder.path().c_str(), 0700);
    }
}

// Where each half of the account comes from: the environment first, then the login file (only for
// its own user), then the stored account.
TEST(LoginFile, TheAccountComesFromTheEnvironmentThenTheFileThenTheStoredOne) {
    // One folder, shared by every case, holds a file with a password and a file whose password is
    // empty.
    TempFolder folder;
    const std::string file = folder / "SYSDBA.password";
    WriteAll(file, "ISC_USER=sysdba\nISC_PASSWORD=\"plik9\"\n");
    ::chmod(file.c_str(), 0600);
    const std::string emptyFile = folder / "empty.password";
    WriteAll(emptyFile, "ISC_USER=sysdba\nISC_PASSWORD=\n");
    ::chmod(emptyFile.c_str(), 0600);
    // A null value means the variable is removed from the environment, not set to an empty string.
    const char* unset = nullptr;
    const struct {
        const char* what;
        const char *user, *password; // ISC_USER, ISC_PASSWORD
        std::string loginFile;
        std::string expectedUser, expectedPassword;
        // source follows where the password came from. With only ISC_PASSWORD set, the user is the
        // stored one but the source is Environment. With ISC_USER=SYSDBA alone, the source is
        // LoginFile.
        LoginSource source;
    } cases[] = {
        {"no file: the stored account", unset, unset, "", "SYSDBA", "bluntorch",
         LoginSource::Stored},
        {"the file's", unset, unset, file, "sysdba", "plik9", LoginSource::LoginFile},
        {"the environment's over the file's", "ANNA", "env1", file, "ANNA", "env1",
         LoginSource::Environment},
        {"a password alone: the stored user", unset, "env1", file, "SYSDBA", "env1",
         LoginSource::Environment},
        {"the file's user named in the environment", "SYSDBA", unset, file, "SYSDBA", "plik9",
         LoginSource::LoginFile},
        {"another user: never the file's password", "ANNA", unset, file, "ANNA", "bluntorch",
         LoginSource::Stored},
        {"an empty password in the file is none", unset, unset, emptyFile, "SYSDBA", "bluntorch",
         LoginSource::Stored},
        {"a file that is not there", unset, unset, folder / "brak", "SYSDBA", "bluntorch",
         LoginSource::Stored},
    };
    // Each case sets exactly its own two variables, so nothing is left over from the one before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [name, value] :
             {std::pair{"ISC_USER", c.user}, {"ISC_PASSWORD", c.password}})
            value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
        // An empty path means no file. By the cases, the file's password is used only when
        // ISC_USER is unset or names the file's user in any case (SYSDBA matches sysdba), and an
        // empty file password counts as none. LoginFilePath returns the path given even when no
        // file is there.
        UseLoginFile(c.loginFile);
        EXPECT_EQ(AccountUser(), c.expectedUser);
        EXPECT_EQ(AccountPassword(), c.expectedPassword);
        EXPECT_EQ(AccountLoginSource(), c.source);
        EXPECT_EQ(LoginFilePath(), c.loginFile);
    }
    // Clears the file and both variables, so later tests in the same process find no login left
    // from here. LoginFilePassword then yields an empty string.
    UseLoginFile("");
    ::unsetenv("ISC_USER");
    ::unsetenv("ISC_PASSWORD");
    EXPECT_EQ(LoginFilePassword(), "");
}

} // namespace
} // namespace tarsel
