#pragma once

namespace tarsel {

class RunWindow;
class TIBControlService;

// Waits for the job that ServiceStart has just started, keeping the window responsive.
// The output query blocks (up to about a second) until the job writes something or ends, so a
// worker thread makes the queries, reading the output as it comes so that the job can never stall
// on a full output buffer, while this thread handles window events in short waits and notices the
// worker's end at once: the worker wakes the wait when it is done. The job's error, including one
// reported only after running turned false, is raised here. The component is used by the worker
// alone until it has ended. Meanwhile the window is shown the job's percent at least once a second
// where it can be measured, a bar without a figure where it cannot, and 100 once the job has ended
// (unless `fullAtEnd` is false: a restore is done only once its database has been judged sound,
// and the run shows the full bar then).
void WaitForJob(TIBControlService& service, RunWindow& window, bool fullAtEnd = true);

// The job's query loop alone, on the calling thread: returns once the job has ended, reading its
// output meanwhile; raises the job's error.
void QueryUntilEnded(TIBControlService& service);

} // namespace tarsel
