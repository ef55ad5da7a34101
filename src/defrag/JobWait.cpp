#include "JobWait.h"

#include "RunWindow.h"
#include "services/ServiceComponents.h"

#include <atomic>
#include <exception>
#include <thread>

namespace tarsel {

namespace {

constexpr int EventWaitMilliseconds = 20;

void QueryUntilEnded(TIBControlService& service) {
    while (service.ServiceRunning())
        service.ReadOutput();
    // The engine may report a failed job only in the query after running turned false.
    service.ReadOutput();
}

} // namespace

void WaitForJob(TIBControlService& service, RunWindow& window) {
    std::atomic<bool> ended{false};
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            QueryUntilEnded(service);
        } catch (...) {
            failure = std::current_exception();
        }
        ended = true;
        window.WakeUp();
    });
    try {
        while (!ended)
            window.WaitForEvents(EventWaitMilliseconds);
    } catch (...) {
        // The worker still uses the component; it must end before the caller cleans up.
        worker.join();
        throw;
    }
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace tarsel
