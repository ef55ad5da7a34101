#pragma once

// What the process does around the program block, so that the engine that runs inside it can
// neither wait for an answer, nor outlive main, nor turn a stop request into a crash.

#include <chrono>
#include <functional>
#include <string>

namespace tarsel {

// Points standard input at /dev/null. The tool never reads it, but the engine may ask on the
// terminal (another backup volume, "Press return to reopen that file") and would then wait for an
// answer nobody gives; now it reads an end of file at once. Leaves it as it is when /dev/null
// cannot be opened.
void DetachStandardInput();

// Holds SIGINT, SIGTERM and SIGHUP back (blocked, so that one that comes stays pending) until
// EndOnTerminationSignals takes them: a stop request in the program's first moments then ends it
// as any other does, with 128 + the signal's number. Called from the executable's pre-init array,
// before main and before the libraries' own initialisation.
void HoldTerminationSignals();

// Ends the process with 128 + the signal's number on SIGINT, SIGTERM and SIGHUP (unless SIGHUP
// was ignored when the process started, as under nohup), after `cleanUp` (given the signal's
// number), also when SIGINT or SIGTERM were ignored on start. Must be called before any other
// thread starts: it blocks the signals in the calling thread, so that every later thread (the
// engine's included) inherits the block, and one thread of its own waits for them. The handlers
// the client library installs for these signals (an engine shutdown on a thread of its own, racing
// the rest of the run and the process exit) then never run.
void EndOnTerminationSignals(std::function<void(int signalNumber)> cleanUp);

// Writes a fixed text on standard error when the process crashes (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT: as a rule inside the engine, which runs in the process), then lets the signal end it
// as it would have (the handler that was there before, else the system's default: the process
// ends by the signal, with a core dump where those are kept). Nothing else is safe once memory
// may be broken: the run's temporary folder and its own name of the database are left, their
// locks freed by the process's end, and the next run removes them. The texts are made now, as the
// handler may not format anything. Call before the client library is loaded.
void WriteTextOnCrash();
// The text written for a crash by `signalNumber`, as WriteTextOnCrash writes it.
std::string CrashText(int signalNumber);

// Runs `shutdown` (the engine's shutdown; true when it succeeded). Returns when it succeeded
// within `limit`; otherwise ends the process at once with exitCode, since the static destructors
// must not run beside engine threads that are still alive.
void EndEngineOrExit(int exitCode, std::chrono::milliseconds limit,
                     const std::function<bool()>& shutdown);

} // namespace tarsel
