#include "FakeClientLibrary.h"

#include "services/Errors.h"
#include "services/ServiceComponents.h"
#include "services/StoredSettings.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <ibase.h>

using namespace tarsel;
using tarsel::testing::Bytes;
using tarsel::testing::FakeEngine;

namespace {

class ServiceComponents : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("ISC_USER");
        unsetenv("ISC_PASSWORD");
        ConfigureBackupService(backup);
        ConfigureRestoreService(restore);
        backup.DatabaseName = "/data/db.fdb";
        backup.BackupFile = {"/tmp/db.fbk"};
        restore.DatabaseName = {"/tmp/db.fb"};
        restore.BackupFile = {"/tmp/db.fbk"};
    }
    FakeEngine fake;
    ClientLibrary table = fake.Table();
    TIBBackupService backup{table};
    TIBRestoreService restore{table};
};

template <typename Error> std::string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.Message();
    }
    return "(nothing raised)";
}

} // namespace

TEST_F(ServiceComponents, StoredSettingsAttachLocallyWithTheSameBlock) {
    backup.Attach();
    restore.Attach();
    ASSERT_EQ(fake.attachBlocks.size(), 2u);
    EXPECT_EQ(fake.attachBlocks[0], fake.attachBlocks[1]);
    EXPECT_EQ(fake.attachBlocks[0].size(), 21u);
    EXPECT_EQ(fake.serviceNames[0], "service_mgr");
    EXPECT_FALSE(backup.LoginPrompt);
    EXPECT_EQ(backup.Params().size(), 3u);
}

TEST_F(ServiceComponents, AccountComesFromFirebirdsVariables) {
    setenv("ISC_USER", "ADMIN", 1);
    setenv("ISC_PASSWORD", "s3cret", 1);
    TIBRestoreService configured{table};
    ConfigureRestoreService(configured);
    EXPECT_EQ(configured.Params(),
              (std::vector<std::string>{"user_name=ADMIN", "password=s3cret"}));
    unsetenv("ISC_USER");
    unsetenv("ISC_PASSWORD");
}

// A role beside the account (ISC_ROLE) follows the account in the attach block of both jobs,
// under the engine's own tag; without it the block is as before.
TEST_F(ServiceComponents, ARoleBesideTheAccountGoesIntoEveryJobsAttachBlock) {
    setenv("ISC_ROLE", "RDB$ADMIN", 1);
    TIBBackupService withRoleBackup{table};
    TIBRestoreService withRoleRestore{table};
    ConfigureBackupService(withRoleBackup);
    ConfigureRestoreService(withRoleRestore);
    unsetenv("ISC_ROLE");
    backup.Attach();
    withRoleBackup.Attach();
    withRoleRestore.Attach();
    ASSERT_EQ(fake.attachBlocks.size(), 3u);
    const std::string role = Bytes({isc_spb_sql_role_name, 9}) + "RDB$ADMIN";
    EXPECT_EQ(fake.attachBlocks[1], fake.attachBlocks[0] + role);
    EXPECT_EQ(fake.attachBlocks[2], fake.attachBlocks[0] + role);
}

// Without garbage collection (0x08), in the engine's own format (non-transportable, 0x20),
// without database triggers (0x8000).
TEST_F(ServiceComponents, StoredBackupSendsTheBlockWithoutGarbageCollectionOrTriggers) {
    backup.Attach();
    backup.ServiceStart();
    ASSERT_EQ(fake.startBlocks.size(), 1u);
    EXPECT_EQ(fake.startBlocks[0], Bytes({1, 0x6A, 12, 0}) + "/data/db.fdb" +
                                       Bytes({0x6C, 0x28, 0x80, 0, 0, 0x05, 11, 0}) +
                                       "/tmp/db.fbk");
}

TEST_F(ServiceComponents, WindowsRestoreKeepsThePageSizeButTheKindDefaultSendsIt) {
    restore.Attach();
    restore.ServiceStart();
    TIBRestoreService plain{table};
    plain.DatabaseName = restore.DatabaseName;
    plain.BackupFile = restore.BackupFile;
    plain.SetParams(restore.Params());
    EXPECT_EQ(plain.PageSize, 4096);
    plain.Attach();
    plain.ServiceStart();
    ASSERT_EQ(fake.startBlocks.size(), 2u);
    const std::string options = Bytes({2, 0x6C, 0, 0x20, 0, 0});
    EXPECT_EQ(fake.startBlocks[0].substr(0, 7), options + Bytes({5}));
    EXPECT_EQ(fake.startBlocks[1].substr(0, 11), options + Bytes({0x0A, 0, 0x10, 0, 0}));
    EXPECT_EQ(fake.startBlocks[1].size(), fake.startBlocks[0].size() + 5);
}

// The running query waits in the engine for output first (at most a second), then asks whether
// the job runs; the output it read is the next ReadOutput's.
TEST_F(ServiceComponents, RunningQueryAnswers) {
    const struct {
        std::string answer;
        bool running;
    } cases[] = {{Bytes({0x43, 1, 0, 0, 0, 1}), true},
                 {Bytes({0x43, 0, 0, 0, 0, 1}), false},
                 {Bytes({0x43, 2, 0, 0, 0, 1}), false},
                 {Bytes({0x3F, 2, 0}) + "ab" + Bytes({0x43, 0, 0, 0, 0, 1}), false},
                 // cut short by the output: the next query tells
                 {Bytes({0x3F, 2, 0}) + "cd" + Bytes({2}), true}};
    backup.Attach();
    for (const auto& c : cases) {
        fake.queryAnswers = {c.answer};
        fake.queryRequests.clear();
        EXPECT_EQ(backup.ServiceRunning(), c.running);
        EXPECT_EQ(fake.queryRequests.at(0), Bytes({78, 63, 67}));
        EXPECT_EQ(fake.querySendItems.back(), Bytes({64, 4, 0, 1, 0, 0, 0}));
    }
    fake.queryRequests.clear();
    EXPECT_EQ(backup.ReadOutput(), "abcd");
    EXPECT_TRUE(fake.queryRequests.empty()) << "the output read was asked for again";
    fake.queryAnswers = {Bytes({0x3E, 1, 0, 0, 0})};
    EXPECT_EQ(MessageOf<EIBClientError>([&] { backup.ServiceRunning(); }),
              "Unexpected Output buffer value");
    EXPECT_TRUE(backup.Active()); // the component's own check leaves it attached
}

// Firebird 3's job thread writes its failure into the service's status unlocked, and a query
// that finds it clears it: once a failure is reported, the service is let go only after queries
// that wait in the engine have seen the job end (a request for input answered with the end of
// input), and what they read is kept.
TEST_F(ServiceComponents, AFailedJobIsLeftToEndBeforeTheServiceIsLetGo) {
    restore.Attach();
    restore.ServiceStart();
    std::vector<std::string> calls;
    int queries = 0;
    fake.whileCalled = [&](const std::string& call) {
        calls.push_back(call);
        if (call == "query")
            fake.failQuery = queries++ == 0;
    };
    fake.queryAnswers = {
        "",
        Bytes({78, 0, 1, 0, 0}) + Bytes({63, 0, 0}) + Bytes({67, 1, 0, 0, 0, 1}),
        Bytes({78, 0, 0, 0, 0}) + Bytes({63, 3, 0}) + "end" + Bytes({67, 1, 0, 0, 0, 1}),
        Bytes({78, 0, 0, 0, 0}) + Bytes({63, 0, 0}) + Bytes({67, 0, 0, 0, 0, 1}),
    };
    EXPECT_THROW(restore.ServiceRunning(), EIBInterBaseError);
    EXPECT_EQ(calls, (std::vector<std::string>{"query", "query", "query", "query", "detach"}));
    ASSERT_EQ(fake.queryRequests.size(), 4u);
    const std::string timeout = Bytes({64, 4, 0, 1, 0, 0, 0});
    for (std::size_t query = 1; query < 4; ++query)
        EXPECT_EQ(fake.queryRequests[query], Bytes({78, 63, 67})) << query;
    EXPECT_EQ(fake.querySendItems[1], timeout);
    EXPECT_EQ(fake.querySendItems[2], Bytes({62, 0, 0}) + timeout);
    EXPECT_EQ(fake.querySendItems[3], timeout);
    EXPECT_EQ(restore.OutputSoFar(), "end");
    EXPECT_FALSE(restore.Active());
    EXPECT_EQ(fake.detachCalls, 1);
}

TEST_F(ServiceComponents, ServerErrorJoinsTheLibrarysTexts) {
    const struct {
        std::vector<std::string> texts;
        long sqlCode;
        std::string message;
        bool roleError;
    } cases[] = {
        {{"A", "B."}, -902, "A\r\nB", false},
        {{"A\n", "B"}, -902, "A\nB", false},
        {{"only one.."}, -902, "only one.", false},
        {{"no permission for", "role R."}, -551, "no permission for\r\nrole R", true},
    };
    for (const auto& c : cases) {
        fake.messages = c.texts;
        fake.sqlCode = c.sqlCode;
        fake.failAttach = true;
        try {
            backup.Attach();
            ADD_FAILURE() << "attach did not fail";
        } catch (const EIBInterBaseError& e) {
            EXPECT_EQ(e.Message(), c.message);
            EXPECT_EQ(e.SQLCode(), c.sqlCode);
            EXPECT_EQ(e.IBErrorCode(), fake.errorCode);
            EXPECT_EQ(dynamic_cast<const EIBInterBaseRoleError*>(&e) != nullptr, c.roleError);
        }
        EXPECT_FALSE(backup.Active());
    }
}

TEST_F(ServiceComponents, AttachedAndDetachedStates) {
    const std::string attached = "Cannot perform operation -- service is attached";
    const std::string detached = "Cannot perform operation -- service is not attached";
    EXPECT_EQ(MessageOf<EIBClientError>([&] { backup.ServiceStart(); }), detached);
    EXPECT_EQ(MessageOf<EIBClientError>([&] { backup.Detach(); }), detached);
    backup.Attach();
    EXPECT_EQ(MessageOf<EIBClientError>([&] { backup.Attach(); }), attached);
    EXPECT_EQ(MessageOf<EIBClientError>([&] { backup.SetParams({}); }), attached);
    EXPECT_TRUE(backup.Active());
    EXPECT_EQ(fake.attachBlocks.size(), 1u);

    // Own checks raise without changing the state and send nothing.
    backup.DatabaseName.clear();
    EXPECT_EQ(MessageOf<EIBClientError>([&] { backup.ServiceStart(); }),
              "start Parameters missing or incorrect");
    // A typed volume list reads "path=length" (the stored settings send names whole).
    backup.DatabaseName = "/data/a=b.fdb";
    backup.BackupFile = {"/tmp/a=b.fdb 1-2-03.fbk"};
    backup.PathForm = PathLines::WithLengths;
    EXPECT_EQ(MessageOf<EConvertError>([&] { backup.ServiceStart(); }),
              "'b.fdb 1-2-03.fbk' is not a valid integer value");
    EXPECT_TRUE(backup.Active());
    EXPECT_TRUE(fake.startBlocks.empty());
    backup.PathForm = PathLines::Whole;
    backup.DatabaseName = "/data/db.fdb";
    backup.BackupFile = {"/tmp/db.fbk"};

    // A failure the library reports leaves it detached; the library lets go of the service once.
    fake.failStart = true;
    EXPECT_THROW(backup.ServiceStart(), EIBInterBaseError);
    EXPECT_FALSE(backup.Active());
    EXPECT_EQ(fake.detachCalls, 1);
    EXPECT_EQ(MessageOf<EIBClientError>([&] { backup.Detach(); }), detached);
    EXPECT_EQ(fake.detachCalls, 1);
}

TEST_F(ServiceComponents, FailedQueryOrDetachLeavesItDetached) {
    restore.Attach();
    fake.failQuery = true;
    EXPECT_THROW(restore.ServiceRunning(), EIBInterBaseError);
    EXPECT_FALSE(restore.Active());
    // Asked while detached, the zero handle reaches the library, whose error is raised.
    fake.failQuery = false;
    EXPECT_THROW(restore.ServiceRunning(), EIBInterBaseError);
    EXPECT_EQ(fake.queryHandles.back(), 0u);

    restore.Attach();
    fake.failDetach = true;
    EXPECT_THROW(restore.Detach(), EIBInterBaseError);
    EXPECT_FALSE(restore.Active());
    fake.failDetach = false;
    // Reattaching reuses the block until Params change.
    restore.Attach();
    restore.Detach();
    restore.SetParams({"user_name=X"});
    restore.Attach();
    ASSERT_EQ(fake.attachBlocks.size(), 4u);
    EXPECT_EQ(fake.attachBlocks[2], fake.attachBlocks[0]);
    EXPECT_EQ(fake.attachBlocks[3], Bytes({2, 2, 28, 1}) + "X");
}

TEST_F(ServiceComponents, DestroyingAnAttachedComponentDetaches) {
    {
        TIBBackupService scoped{table};
        scoped.SetParams(backup.Params());
        scoped.Attach();
        fake.failDetach = true; // not raised out of a destructor
    }
    EXPECT_EQ(fake.detachCalls, 1);
}

TEST_F(ServiceComponents, ReadOutputCollectsTextAndEndsARequestForInput) {
    restore.Attach();
    restore.ServiceStart();
    fake.queryAnswers = {
        Bytes({78, 0, 1, 0, 0}) + Bytes({63, 5, 0}) + "hello" + Bytes({1}), // wants 256 bytes
        Bytes({78, 0, 0, 0, 0}) + Bytes({63, 0, 0}) + Bytes({1}),
    };
    EXPECT_EQ(restore.ReadOutput(), "hello");
    EXPECT_EQ(restore.ReadOutput(), "");
    ASSERT_EQ(fake.queryRequests.size(), 2u);
    EXPECT_EQ(fake.queryRequests[0], Bytes({78, 63}));
    const std::string timeout = Bytes({64, 4, 0, 1, 0, 0, 0});
    EXPECT_EQ(fake.querySendItems[0], timeout);
    // The job asked for input: the next query answers with an empty line, the end of input.
    EXPECT_EQ(fake.querySendItems[1], Bytes({62, 0, 0}) + timeout);
    fake.failQuery = true;
    EXPECT_THROW(restore.ReadOutput(), EIBInterBaseError);
    EXPECT_FALSE(restore.Active());
}

// A restore reading "stdin": every query offers input, answers the last request with at most what
// was asked for (and what fits one query), reads whether the job still runs and takes its output
// a line at a time, each with the line feed that the engine turned into a blank; an ended job's
// last lines are still read.
TEST_F(ServiceComponents, FeedInputAnswersEachRequestForInputWithTheNextBytes) {
    restore.Attach();
    restore.ServiceStart();
    fake.queryAnswers = {
        Bytes({78, 0, 0, 1, 0}) + Bytes({67, 1, 0, 0, 0}) + Bytes({62, 0, 0, 4, 1}), // 65536
        Bytes({78, 3, 0, 0, 0}) + Bytes({67, 1, 0, 0, 0}) + Bytes({62, 3, 0}) + "ok " + Bytes({1}),
        Bytes({78, 0, 0, 0, 0}) + Bytes({67, 0, 0, 0, 0}) + Bytes({62, 4, 0}) + "end " + Bytes({1}),
        Bytes({78, 0, 0, 0, 0}) + Bytes({67, 0, 0, 0, 0}) + Bytes({62, 0, 0, 1}),
    };
    std::vector<std::size_t> asked;
    const TIBControlService::InputSource input = [&](std::size_t most) {
        asked.push_back(most);
        return asked.size() == 1 ? std::string(most, 'b') : std::string("ab");
    };
    EXPECT_TRUE(restore.FeedInput(input));
    EXPECT_TRUE(restore.FeedInput(input));
    EXPECT_TRUE(restore.FeedInput(input)) << "ended, with a line left";
    EXPECT_FALSE(restore.FeedInput(input));
    EXPECT_EQ(restore.OutputSoFar(), "ok\nend\n");
    ASSERT_EQ(fake.queryRequests.size(), 4u);
    EXPECT_EQ(fake.queryRequests[0], Bytes({78, 67, 62}));
    const std::string timeout = Bytes({64, 4, 0, 1, 0, 0, 0});
    EXPECT_EQ(fake.querySendItems[0], timeout);
    // The whole send block must fit its 16-bit length: 65525 bytes, not the 65536 asked for.
    EXPECT_EQ(asked, (std::vector<std::size_t>{65525, 3}));
    EXPECT_EQ(fake.querySendItems[1], Bytes({62, 0xF5, 0xFF}) + std::string(65525, 'b') + timeout);
    EXPECT_EQ(fake.querySendItems[2], Bytes({62, 2, 0}) + "ab" + timeout);
    EXPECT_EQ(fake.querySendItems[3], timeout);
    EXPECT_EQ(fake.querySendItems.size(), 4u);

    // Output that filled the buffer ends the answer: what follows the mark is not read.
    fake.queryAnswers = {Bytes({78, 0, 0, 0, 0}) + Bytes({67, 1, 0, 0, 0}) + Bytes({62, 3, 0}) +
                         "abc" + Bytes({2, 0x55, 0x55})};
    EXPECT_TRUE(restore.FeedInput(input));
}

// A job that fails while its last lines are still with the engine: the answer that reports the
// failure carries one line, and the rest (the reasons) is read while the job is left to end,
// before the error goes up, the service then detached.
TEST_F(ServiceComponents, AFailedJobsLastLinesAreReadBeforeItsErrorGoesUp) {
    restore.Attach();
    restore.ServiceStart();
    fake.queryAnswers = {
        Bytes({78, 0, 0, 0, 0}) + Bytes({67, 1, 0, 0, 0}) + Bytes({62, 15, 0}) + "gbak:cannot x1 " +
            Bytes({1}),
        Bytes({63, 19, 0}) + "gbak: ERROR:reason\n" + Bytes({1}),
    };
    fake.failQueriesFrom = 0;
    const TIBControlService::InputSource input = [](std::size_t) { return std::string(); };
    EXPECT_THROW(restore.FeedInput(input), EIBInterBaseError);
    EXPECT_EQ(restore.OutputSoFar(), "gbak:cannot x1\ngbak: ERROR:reason\n");
    ASSERT_EQ(fake.queryRequests.size(), 2u);
    EXPECT_EQ(fake.queryRequests[1], Bytes({78, 63, 67}));
    EXPECT_FALSE(restore.Active());
}
