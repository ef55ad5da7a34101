#include "safety/Firebird3Root.h"
#include "services/ClientLibrary.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using namespace tarsel;
using tarsel::test::TempFolder;

namespace {

// A root with every file the child's engine reads, each a plain file of the runner's.
void MakeRoot(const TempFolder& folder) {
    for (const char* name : Firebird3RootFiles)
        folder.MakeFile(name);
}

} // namespace

// Debian 12's own root, and Debian 13's where firebird3.0-server-core is installed: root's on its
// whole way, with links into /etc/firebird/3.0.
TEST(Firebird3Root, TheInstalledRootBesideTheClientLibraryIsTrusted) {
    const std::string root = Firebird3RootBeside(ClientLibraryFile());
    if (!std::filesystem::exists(root + "/plugins/libEngine12.so"))
        GTEST_SKIP() << "Firebird 3's engine is not installed beside the client library (" << root
                     << "): firebird3.0-server-core on Debian 13";
    bool missing = true;
    EXPECT_EQ(Firebird3RootRefusal(root, missing), std::nullopt);
    EXPECT_FALSE(missing);
}

TEST(Firebird3Root, RootFollowsTheClientLibrarysFolder) {
    EXPECT_EQ(Firebird3RootBeside("/usr/lib/x86_64-linux-gnu/libfbclient.so.4.0.5"),
              "/usr/lib/x86_64-linux-gnu/firebird/3.0");
}

TEST(Firebird3Root, AMissingFileMeansNoEngine) {
    TempFolder folder;
    folder.MakeFile("firebird.conf");
    bool missing = false;
    const std::optional<std::string> refusal = Firebird3RootRefusal(folder.path(), missing);
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(missing);
    EXPECT_NE(refusal->find(folder / "plugins.conf"), std::string::npos) << *refusal;
}

// Whoever may change a file of the root or a folder on its way chooses the code the child runs.
TEST(Firebird3Root, AFileOrFolderOthersMayChangeIsRefused) {
    {
        TempFolder folder;
        MakeRoot(folder);
        // The first file is judged before any folder on its way.
        ASSERT_EQ(::chmod((folder / "firebird.conf").c_str(), 0666), 0);
        bool missing = true;
        const std::optional<std::string> refusal = Firebird3RootRefusal(folder.path(), missing);
        ASSERT_TRUE(refusal);
        EXPECT_FALSE(missing);
        EXPECT_NE(refusal->find(folder / "firebird.conf"), std::string::npos) << *refusal;
    }
    {
        TempFolder folder;
        MakeRoot(folder);
        ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);
        bool missing = true;
        const std::optional<std::string> refusal = Firebird3RootRefusal(folder.path(), missing);
        ASSERT_TRUE(refusal);
        EXPECT_FALSE(missing);
        // As root, the folder (or /tmp before it) is named; as anyone else, the runner's file.
        EXPECT_NE(
            refusal->find(::geteuid() == 0 ? "mogą zmieniać także inne konta" : "należy do konta"),
            std::string::npos)
            << *refusal;
    }
}
