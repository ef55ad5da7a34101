/*
 * Drives a service job from attach through start and polling to detach, gathers every output chunk
 * into one string, and if any step throws it detaches an active service and rethrows.
 */
#include "EngineFixture.h"

namespace tarsel::testing {

std::string RunJob(TIBControlService& service) {
    std::string output;
    service.Attach();
    try {
        service.ServiceStart();
        while (service.ServiceRunning())
            output += service.ReadOutput();
        output += service.ReadOutput();
    } catch (...) {
        if (service.Active())
            service.Detach();
        throw;
    }
    service.Detach();
    return output;
}

} // namespace tarsel::testing
