#pragma once

#include <optional>
#include <string>

namespace tarsel {

// What the run needs of the main window. The window implements it; tests implement it too.
class RunWindow {
public:
    virtual ~RunWindow() = default;

    virtual std::string DatabaseFileName() = 0; // the file-name field's FileName (reading rule)
    virtual bool CopyOptionTicked() = 0;        // KopiaCb
    // The administrator asked to move a Firebird 3 database to the installed Firebird 4's format
    // ("/U", or yes to the window's offer): see safety/DiskFormatMove.h.
    virtual bool MoveToNewFormat() { return false; }
    virtual void SetActionEnabled(bool enabled) = 0;     // ArchiwBtn
    virtual void SetInfo(const std::string& text) = 0;   // Infolbl: progress
    virtual void SetErrors(const std::string& text) = 0; // BledyLbl: failures
    virtual void SetSizes(const std::string& text) = 0;  // rozmlbl: sizes
    virtual std::string Sizes() = 0;
    virtual void SetBusyCursor(bool busy) = 0; // hourglass while a job runs
    // Handles window events for at most this long, returning early is allowed; the run calls it
    // between two questions for a job's state.
    virtual void WaitForEvents(int milliseconds) = 0;
    // Makes the WaitForEvents in progress return at once, or the next one when none is in
    // progress. Callable from any thread: the thread that follows a job calls it when the job has
    // ended, so that the run notices the end without waiting out the step.
    virtual void WakeUp() = 0;
    virtual void CloseWindow() = 0; // the window's ordinary close
    // The progress of the phase in hand: a percent, or none where nothing honest can be measured
    // (a moving bar without a figure). Percents only grow within a phase.
    virtual void SetProgress(std::optional<int> percent) { (void)percent; }
};

} // namespace tarsel
