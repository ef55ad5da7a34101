#include "app/Information.h"

#include <gtest/gtest.h>

#include <set>

using tarsel::AskedForInformation;
using tarsel::InformationRequest;

TEST(AskedForInformation, OnlyTheOneArgumentAndOnlyWhenNoSuchFileExists) {
    struct Case {
        std::vector<std::string> arguments;
        std::set<std::string> existing;
        InformationRequest request;
    };
    const std::vector<Case> cases{
        {{"--help"}, {}, InformationRequest::Usage},
        {{"-h"}, {}, InformationRequest::Usage},
        {{"--version"}, {}, InformationRequest::Version},
        {{"-V"}, {}, InformationRequest::Version},
        // A database of that name is compacted as before.
        {{"--help"}, {"--help"}, InformationRequest::None},
        {{"-V"}, {"-V"}, InformationRequest::None},
        // Anywhere else it is an ignored argument or the database's name.
        {{"baza.fdb", "--help"}, {}, InformationRequest::None},
        {{"--help", "/A"}, {}, InformationRequest::None},
        {{"--version", "--help"}, {}, InformationRequest::None},
        {{}, {}, InformationRequest::None},
        // Nothing but the exact spellings.
        {{"-help"}, {}, InformationRequest::None},
        {{"--HELP"}, {}, InformationRequest::None},
        {{"-v"}, {}, InformationRequest::None},
        {{"/?"}, {}, InformationRequest::None},
        {{"--help "}, {}, InformationRequest::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? std::string("no arguments") : c.arguments.front());
        EXPECT_EQ(
            AskedForInformation(
                c.arguments, [&](const std::string& name) { return c.existing.count(name) > 0; }),
            c.request);
    }
}
