/*
 * Reads header counters and the settings section from the engine's header-page report, and builds
 * the database action service's start block. The tests expect ParseHeaderCounters to return an
 * optional holding the last attachment ID, the next transaction number and the settings lines, and
 * to return nothing unless both counter lines carry a number. The service takes its client library
 * table from a FakeEngine and builds its block from DatabaseName.
 */
#include "services/MaintenanceJobs.h"

#include "FakeClientLibrary.h"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

// As the engine prints it, cut to the lines around the counters.
const std::string kReport = "Database header page information:\n"
                            "\tFlags\t\t\t0\n"
                            "\tOldest active\t\t28\n"
                            "\tNext transaction\t4294967301 \n"
                            "\tSequence number\t\t0\n"
                            "\tNext attachment ID\t41 \n"
                            "\tNext header page\t0\n";

TEST(HeaderCounters, ReadFromTheEnginesReport) {
    const auto counters = ParseHeaderCounters(kReport);
    ASSERT_TRUE(counters.has_value());
    EXPECT_EQ(counters->lastAttachmentId, 41);
    // 4294967301 is 2^32 + 5, so this counter must be held wider than 32 bits; the blank after the
    // number is accepted.
    EXPECT_EQ(counters->nextTransaction, 4294967301);
}

// The settings lines are what tells two reports of one database apart when an administrator
// changed it: every setting counts, the counters and the clock don't.
TEST(HeaderCounters, SettingsChangeWithEverySettingAndOnlyWithSettings) {
    // The Database line and the execution-time line come before the counters, and neither belongs
    // to the settings.
    const std::string report = "Database \"/srv/a.fdb\"\nGstat execution time Sun Dec 13 09:44\n"
                               "\tNext transaction\t4 \n\tNext attachment ID\t12\n"
                               "\tPage buffers\t\t300\n"
                               "\tAttributes\t\tforce write, single-user maintenance\n"
                               "\tSweep interval:\t\t777\n";
    // Each setting line is kept in report order, without its leading tab and with its line feed;
    // the counter lines are left out.
    const std::string settings = ParseHeaderCounters(report).value().settings;
    EXPECT_EQ(settings, "Page buffers\t\t300\nAttributes\t\tforce write, single-user "
                        "maintenance\nSweep interval:\t\t777\n");
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string changed = report;
        // Only the first occurrence of from is replaced; each string used below occurs exactly
        // once in the report.
        changed.replace(changed.find(from), from.size(), to);
        return ParseHeaderCounters(changed).value().settings;
    };
    EXPECT_EQ(with("09:44", "09:45"), settings);
    EXPECT_EQ(with("transaction\t4", "transaction\t5"), settings);
    // Each setting is changed in turn, and each change must show in the settings; a failure prints
    // the text that was replaced.
    for (const auto& [from, to] : {std::pair{"300", "0"},
                                   {"force write, ", ""},
                                   {"single-user", "multi-user"},
                                   {"777", "20000"}})
        EXPECT_NE(with(from, to), settings) << from;
}

TEST(HeaderCounters, AReportWithoutBothCountersGivesNone) {
    // In every case a counter is missing, has no number, or appears only inside a longer label, so
    // the parser must return no value.
    const struct {
        const char* name;
        std::string report;
    } cases[] = {
        {"empty", ""},
        {"no attachment line", "\tNext transaction\t28\n"},
        {"no transaction line", "\tNext attachment ID\t41\n"},
        {"no number", "\tNext transaction\t-\n\tNext attachment ID\t41\n"},
        {"a label inside another word", "\tXNext transaction\t28\n\tNext attachment ID\t41\n"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(ParseHeaderCounters(c.report).has_value()) << c.name;
}

TEST(DatabaseActionService, StartBlockNamesTheActionTheWholeDatabaseNameAndTheHeaderOption) {
    const testing::FakeEngine fake;
    const ClientLibrary table = fake.Table();
    TIBDatabaseActionService service(table);
    service.DatabaseName = "/srv/b=1.fdb";
    // The name's length, 12, is written as two bytes, low byte first; the three-argument
    // constructor keeps the zero byte, which would otherwise end the C string.
    const std::string name = std::string("\x6a\x0c\x00", 3) + "/srv/b=1.fdb";
    // The block is the byte 0x0b, then the tagged name, then a tag carrying the 32-bit value 4,
    // low byte first.
    EXPECT_EQ(service.BuildStartParams(), "\x0b" + name + std::string("\x6c\x04\x00\x00\x00", 5));
    // With no database name, no block is built at all.
    service.DatabaseName.clear();
    EXPECT_EQ(service.BuildStartParams(), "");
}

} // namespace
} // namespace tarsel
