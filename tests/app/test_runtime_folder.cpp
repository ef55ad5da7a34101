// The runtime folder Qt gets for its start: the user's own setting, the session's folder, or a
// stand-in that leaves the temporary folder as it was.
#include "app/RuntimeFolder.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tarsel::test::TempFolder;

// Sets an environment variable for one test and puts the old value back afterwards.
class EnvironmentValue {
public:
    // The old value is saved only if the variable exists, so a variable that was unset is unset
    // again afterwards. A null value unsets the variable for the test.
    EnvironmentValue(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // The destructor restores the saved value, or unsets the variable if there was none. A
    // variable that was set to an empty string comes back empty.
    ~EnvironmentValue() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    // Only the pointer is stored, so the name passed in must outlive this object. Every caller
    // here passes a string literal.
    const char* name_;
    std::optional<std::string> old_;
};

std::string Variable() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    return value ? value : "";
}

bool IsEmptyFolder(const std::string& folder) {
    return std::filesystem::is_empty(folder);
}

// Only a real directory owned by the given user with mode 0700 qualifies. Mode 0755, another uid,
// a regular file, a missing path and a symlink all fail, even a symlink to a folder that
// qualifies.
TEST(IsPrivateFolderOf, OnlyAFolderOfTheUserWithMode0700) {
    TempFolder folder;
    const std::string own = folder / "own", open = folder / "open", file = folder / "file",
                      link = folder / "link";
    ::mkdir(own.c_str(), 0700);
    ::mkdir(open.c_str(), 0700);
    ::chmod(open.c_str(), 0755);
    folder.MakeFile("file");
    ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);
    const uid_t me = ::geteuid();
    EXPECT_TRUE(tarsel::IsPrivateFolderOf(own, me));
    EXPECT_FALSE(tarsel::IsPrivateFolderOf(own, me + 1));
    EXPECT_FALSE(tarsel::IsPrivateFolderOf(open, me));
    EXPECT_FALSE(tarsel::IsPrivateFolderOf(file, me));
    EXPECT_FALSE(tarsel::IsPrivateFolderOf(link, me));
    EXPECT_FALSE(tarsel::IsPrivateFolderOf(folder / "missing", me));
}

TEST(RuntimeFolderForStart, KeepsTheUsersOwnSettingEvenWhenItIsWrong) {
    TempFolder session, temporary;
    EnvironmentValue tmpdir("TMPDIR", temporary.path().c_str());
    EnvironmentValue set("XDG_RUNTIME_DIR", "/nonexistent/runtime");
    ::chmod(session.path().c_str(), 0700);
    {
        tarsel::RuntimeFolderForStart runtime(session.path());
        EXPECT_EQ(Variable(), "/nonexistent/runtime");
        EXPECT_EQ(runtime.StandIn(), "");
    }
    EXPECT_TRUE(IsEmptyFolder(temporary.path()));
}

// With the variable unset, a session folder of mode 0700 is taken as it is and nothing is created
// in TMPDIR.
TEST(RuntimeFolderForStart, TakesTheSessionFolderWhenItQualifies) {
    TempFolder session, temporary;
    EnvironmentValue tmpdir("TMPDIR", temporary.path().c_str());
    EnvironmentValue unset("XDG_RUNTIME_DIR", nullptr);
    ::chmod(session.path().c_str(), 0700);
    tarsel::RuntimeFolderForStart runtime(session.path());
    EXPECT_EQ(Variable(), session.path());
    EXPECT_TRUE(IsEmptyFolder(temporary.path()));
}

TEST(RuntimeFolderForStart, AStandInInTheTemporaryFolderIsGoneWhenDone) {
    for (const char* emptyValue : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(emptyValue ? "set to nothing" : "not set");
        TempFolder session, temporary;
        EnvironmentValue tmpdir("TMPDIR", temporary.path().c_str());
        EnvironmentValue unset("XDG_RUNTIME_DIR", emptyValue);
        ::chmod(session.path().c_str(), 0755); // as a session folder must not be
        tarsel::RuntimeFolderForStart runtime(session.path());
        const std::string standIn = runtime.StandIn();
        ASSERT_EQ(standIn.rfind(temporary.path() + "/tarsel-", 0), 0u) << standIn;
        EXPECT_EQ(Variable(), standIn);
        EXPECT_TRUE(tarsel::IsPrivateFolderOf(standIn, ::geteuid()));
        runtime.Done();
        EXPECT_TRUE(IsEmptyFolder(temporary.path()));
        // After Done, StandIn reports no folder.
        EXPECT_EQ(runtime.StandIn(), "");
    }
}

TEST(RuntimeFolderForStart, AnUnusableTemporaryFolderLeavesTheVariableToQt) {
    EnvironmentValue tmpdir("TMPDIR", "/nonexistent/temporary");
    EnvironmentValue unset("XDG_RUNTIME_DIR", nullptr);
    tarsel::RuntimeFolderForStart runtime("/nonexistent/session");
    EXPECT_EQ(runtime.StandIn(), "");
    EXPECT_EQ(std::getenv("XDG_RUNTIME_DIR"), nullptr);
}

} // namespace
