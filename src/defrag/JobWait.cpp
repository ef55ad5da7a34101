#include "JobWait.h"

#include "JobProgress.h"
#include "OffTheWindowThread.h"
#include "RunWindow.h"
#include "services/ServiceComponents.h"

namespace tarsel {

void QueryUntilEnded(TIBControlService& service) {
    while (service.ServiceRunning())
        service.ReadOutput();
    // The engine may report a failed job only in the query after running turned false.
    service.ReadOutput();
}

void WaitForJob(TIBControlService& service, RunWindow& window, bool fullAtEnd) {
    JobProgressProbe probe(service);
    window.SetProgress(std::nullopt);
    OffTheWindowThread(
        window, [&] { QueryUntilEnded(service); },
        [&] {
            if (const std::optional<int> percent = probe.Percent())
                window.SetProgress(percent);
        });
    if (fullAtEnd)
        window.SetProgress(100);
}

} // namespace tarsel
