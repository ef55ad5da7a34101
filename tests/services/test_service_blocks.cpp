/*
 * Compares the byte blocks sent to the service manager with sequences spelled out through Bytes.
 * These cover the attach block built from key=value lines, the backup and restore start blocks
 * built from paths and options, and the properties block. Two-byte lengths and 32-bit values
 * appear low byte first. Refused input raises EIBClientError with a fixed message. The exception
 * is a path line read as file=length whose length is not an integer; that raises EConvertError,
 * quoting the text after the equals sign.
 */
#include "FakeClientLibrary.h"
#include "services/Errors.h"
#include "services/ServiceBlocks.h"
#include "services/ServiceComponents.h"

#include <gtest/gtest.h>

using namespace tarsel;
using tarsel::testing::Bytes;

namespace {

// Their lengths, 16, 28 and 27, appear as the length bytes 0x10, 0x1C and 0x1B in the expected
// blocks below.
const std::string kDatabase = "C:\\dane\\baza.fdb";
const std::string kBackup = "C:\\Temp\\baza.fdb 14-5-07.fbk";
const std::string kRestored = "C:\\Temp\\baza.fdb 14-5-07.fb";

} // namespace

TEST(AttachBlock, StoredAccountGivesTheTwentyOneByteBlock) {
    // Two leading bytes, then 0x1C, 6 and SYSDBA, then 0x1D, 9 and the password: 2 + 2 + 6 + 2 + 9
    // = 21 bytes.
    const std::string expected = Bytes({2, 2, 0x1C, 6}) + "SYSDBA" + Bytes({0x1D, 9}) + "bluntorch";
    EXPECT_EQ(expected.size(), 21u);
    // The backup component's third, empty line adds nothing.
    EXPECT_EQ(BuildAttachBlock({"user_name=SYSDBA", "password=bluntorch", ""}), expected);
    EXPECT_EQ(BuildAttachBlock({"user_name=SYSDBA", "password=bluntorch"}), expected);
}

TEST(AttachBlock, LineRules) {
    // Keys match in any case and with an ISC_SPB_ prefix. Lines with no equals sign, or only
    // blanks before it, add nothing.
    const struct {
        std::vector<std::string> params;
        std::string expected;
    } cases[] = {
        {{"ISC_SPB_USER_NAME=x"}, Bytes({2, 2, 28, 1}) + "x"},
        {{"User_Name= a b "}, Bytes({2, 2, 28, 5}) + " a b "}, // the value keeps its blanks
        {{"password="}, Bytes({2, 2, 29, 0})},
        {{"no equals sign", "  =value", "", "\t"}, Bytes({2, 2})},
        {{"password=a=b"}, Bytes({2, 2, 29, 3}) + "a=b"}, // only the first "=" splits
    };
    for (const auto& c : cases)
        EXPECT_EQ(BuildAttachBlock(c.params), c.expected) << c.params[0];
}

TEST(AttachBlock, OtherKeysRaise) {
    const struct {
        const char* line;
        const char* message;
    } cases[] = {
        {"sql_role_name=x", "SPB Constant Not supported"},
        {"isc_spb_verbose=1", "SPB Constant Not supported"},
        {"connect_timeout=5", "SPB Constant Not supported"},
        {"role=x", "SPB Constant Unknown"},
        {" user_name=x", "SPB Constant Unknown"}, // the key is not trimmed
    };
    // The valid first line makes sure that the error comes from the second line.
    for (const auto& c : cases) {
        try {
            BuildAttachBlock({"user_name=SYSDBA", c.line});
            ADD_FAILURE() << c.line << " was accepted";
        } catch (const EIBClientError& e) {
            EXPECT_EQ(e.Message(), c.message) << c.line;
        }
    }
}

TEST(AttachBlock, OverlongValueIsRefusedWithoutShowingIt) {
    // A 300-byte value cannot take a one-byte length. The message must not contain any run of the
    // value's letters.
    const std::string secret(300, 's');
    try {
        BuildAttachBlock({"password=" + secret});
        FAIL();
    } catch (const EIBClientError& e) {
        EXPECT_EQ(e.Message().find("sss"), std::string::npos);
    }
}

TEST(StartBlock, BackupOfTheWorkedExample) {
    // The run's backup asks for no garbage collection (options word 08 00 00 00).
    const std::string expected = Bytes({1, 0x6A, 0x10, 0}) + kDatabase +
                                 Bytes({0x6C, 0x08, 0, 0, 0, 0x05, 0x1C, 0}) + kBackup;
    EXPECT_EQ(expected.size(), 56u);
    EXPECT_EQ(BuildBackupStartBlock(kDatabase, {kBackup}, NoGarbageCollection, false, 0), expected);
}

TEST(StartBlock, RestoreWithDefaultAndStoredPageSize) {
    const std::string tail = Bytes({0x05, 0x1C, 0}) + kBackup + Bytes({0x6A, 0x1B, 0}) + kRestored;
    // Item 0x0A carries 4096 as 00 10 00 00, and the backup file comes before the restored name:
    // 11 + 3 + 28 + 3 + 27 = 72 bytes.
    const std::string withPageSize = Bytes({2, 0x6C, 0, 0x20, 0, 0, 0x0A, 0, 0x10, 0, 0}) + tail;
    EXPECT_EQ(withPageSize.size(), 72u);
    EXPECT_EQ(BuildRestoreStartBlock({kRestored}, {kBackup}, 0x2000, false, 4096, 0), withPageSize);
    // PageSize 0: no page-size item, the engine keeps the backed-up page size.
    EXPECT_EQ(BuildRestoreStartBlock({kRestored}, {kBackup}, 0x2000, false, 0, 0),
              Bytes({2, 0x6C, 0, 0x20, 0, 0}) + tail);
}

TEST(StartBlock, OptionalItemsAndPathLines) {
    // Empty and all-blank lines are skipped, and " f " keeps its blanks. "g=100" becomes name g
    // plus item 7 with length 100. The true flag adds a lone byte 107, and the last argument adds
    // item 6 with value 3.
    EXPECT_EQ(BuildBackupStartBlock("d", {"", "  ", " f ", "g=100"}, 5, true, 3),
              Bytes({1, 106, 1, 0}) + "d" + Bytes({108, 5, 0, 0, 0, 107, 6, 3, 0, 0, 0}) +
                  Bytes({5, 3, 0}) + " f " + Bytes({5, 1, 0}) + "g" + Bytes({7, 100, 0, 0, 0}));
    // In a restore, the length item is 11, so -1 goes out as FF FF FF FF. An empty backup list
    // adds nothing, and page size 0 adds no item.
    EXPECT_EQ(BuildRestoreStartBlock({"n=-1", "m"}, {}, 0, true, 0, 75),
              Bytes({2, 108, 0, 0, 0, 0, 107, 9, 75, 0, 0, 0}) + Bytes({106, 1, 0}) + "n" +
                  Bytes({11, 0xFF, 0xFF, 0xFF, 0xFF}) + Bytes({106, 1, 0}) + "m");
}

TEST(StartBlock, RefusedSettings) {
    EXPECT_THROW(
        {
            try {
                // The inner handler checks the message, then rethrows so that EXPECT_THROW still
                // sees the exception.
                BuildBackupStartBlock("", {kBackup}, 0, false, 0);
            } catch (const EIBClientError& e) {
                EXPECT_EQ(e.Message(), "start Parameters missing or incorrect");
                throw;
            }
        },
        EIBClientError);
    // A path holding "=" is read as "file=length".
    const struct {
        std::string line;
        std::string rest;
    } cases[] = {{"/tmp/a=b.fdb 14-5-07.fbk", "b.fdb 14-5-07.fbk"},
                 {"x=", ""},
                 {"x=12a", "12a"},
                 {"x=99999999999", "99999999999"}};
    // Both builders refuse each line; the backup's message quotes exactly the text after the first
    // equals sign. 99999999999 is refused even though it is all digits.
    for (const auto& c : cases) {
        try {
            BuildBackupStartBlock("d", {c.line}, 0, false, 0);
            ADD_FAILURE() << c.line;
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), "'" + c.rest + "' is not a valid integer value");
        }
        EXPECT_THROW(BuildRestoreStartBlock({c.line}, {}, 0, false, 0, 0), EConvertError);
    }
}

TEST(StartBlock, WholePathLinesKeepEveryEqualsSign) {
    const std::string backupFile = "/tmp/x=1/a=b.fdb 14-5-07.fbk";
    const std::string restored = "/tmp/x=1/a=b.fdb 14-5-07.fb";
    // With PathLines::Whole no line is split, so every equals sign stays in the names and no
    // length item follows a file.
    EXPECT_EQ(BuildBackupStartBlock("/d/a=b.fdb", {backupFile}, 0, false, 0, PathLines::Whole),
              Bytes({1, 106, 10, 0}) + "/d/a=b.fdb" + Bytes({108, 0, 0, 0, 0}) +
                  Bytes({5, static_cast<int>(backupFile.size()), 0}) + backupFile);
    EXPECT_EQ(
        BuildRestoreStartBlock({restored}, {backupFile}, 0x2000, false, 0, 0, PathLines::Whole),
        Bytes({2, 108, 0, 0x20, 0, 0}) + Bytes({5, static_cast<int>(backupFile.size()), 0}) +
            backupFile + Bytes({106, static_cast<int>(restored.size()), 0}) + restored);
}

TEST(StartBlock, RestoreOfAReadOnlyDatabaseAsksForAWritableOne) {
    // The final true argument adds the bytes 12 and 40 right after the options word, before the
    // file items.
    EXPECT_EQ(BuildRestoreStartBlock({"n"}, {"b"}, 0x2000, false, 0, 0, PathLines::Whole, true),
              Bytes({2, 108, 0, 0x20, 0, 0, 12, 40}) + Bytes({5, 1, 0}) + "b" + Bytes({106, 1, 0}) +
                  "n");
}

TEST(PropertiesBlock, OneChangePerAction) {
    const std::string name = Bytes({8, 106, 6, 0}) + "/d.fdb";
    EXPECT_EQ(BuildPropertiesBlock("/d.fdb", true, 0), name + Bytes({13, 39}));
    // Shut down at once: the mode as one byte, then a zero-second force item.
    for (int mode : {1, 2, 3})
        EXPECT_EQ(BuildPropertiesBlock("/d.fdb", false, mode),
                  name + Bytes({44, mode, 41, 0, 0, 0, 0}));
    // Refused cases: an empty database name, no change at all, two changes at once, and mode 4,
    // which lies outside modes 1 to 3.
    for (const auto& [database, readOnly, mode] :
         {std::tuple{"", true, 0}, {"/d.fdb", false, 0}, {"/d.fdb", true, 2}, {"/d.fdb", false, 4}})
        EXPECT_THROW(BuildPropertiesBlock(database, readOnly, mode), EIBClientError)
            << database << readOnly << mode;
}
