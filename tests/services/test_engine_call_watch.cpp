#include "FakeClientLibrary.h"

#include "services/EngineCallWatch.h"
#include "services/ServiceComponents.h"
#include "services/StoredSettings.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <ibase.h>
#include <mutex>
#include <thread>

using namespace tarsel;
using tarsel::testing::Bytes;
using tarsel::testing::FakeEngine;

namespace {

// A job's component on an engine that answers at once unless a test makes it hang.
class EngineCallWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ConfigureBackupService(backup);
        backup.DatabaseName = "/data/db.fdb";
        backup.BackupFile = {"/tmp/db.fbk"};
        fake.queryAnswers = {Bytes({isc_info_svc_running, 1, 0, 0, 0, isc_info_end})}; // "running"
    }
    FakeEngine fake;
    ClientLibrary table = fake.Table();
    TIBBackupService backup{table};
};

} // namespace

// Whichever call of a job hangs, the watch says so once the limit has passed; the call returning
// later (as a stand-in for the process's end lets it) leaves the watch expired.
TEST_F(EngineCallWatchTest, AHungCallOfAJobIsToldOnceTheLimitHasPassed) {
    for (const char* hangingCall : {"attach", "start", "query", "detach"}) {
        SCOPED_TRACE(hangingCall);
        std::mutex mutex;
        std::condition_variable told;
        int hungCalls = 0;
        fake.whileCalled = [&](const std::string& call) {
            if (call != hangingCall)
                return;
            // Hung until the watch has spoken; bounded so that a watch that never speaks fails
            // the test instead of hanging it.
            std::unique_lock lock(mutex);
            told.wait_for(lock, std::chrono::seconds(30), [&] { return hungCalls > 0; });
        };
        EngineCallWatch watch(std::chrono::milliseconds(100), [&] {
            std::lock_guard lock(mutex);
            ++hungCalls;
            told.notify_all();
        });
        backup.CallWatch = &watch;

        backup.Attach();
        backup.ServiceStart();
        backup.ServiceRunning();
        backup.Detach();

        EXPECT_TRUE(watch.Expired());
        std::lock_guard lock(mutex);
        EXPECT_EQ(hungCalls, 1);
        backup.CallWatch = nullptr;
    }
}

// The limit is each call's, not the job's: a job of many quick calls, together far longer than
// the limit, is never taken for hung.
TEST_F(EngineCallWatchTest, ManyQuickCallsTogetherLongerThanTheLimitAreNotAHang) {
    fake.whileCalled = [](const std::string& call) {
        if (call == "query")
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    std::atomic<bool> hung{false};
    EngineCallWatch watch(std::chrono::seconds(1), [&] { hung = true; });
    backup.CallWatch = &watch;
    backup.Attach();
    backup.ServiceStart();
    for (int query = 0; query < 40; ++query)
        backup.ServiceRunning();
    backup.Detach();
    backup.CallWatch = nullptr;
    EXPECT_FALSE(watch.Expired());
    EXPECT_FALSE(hung);
}
