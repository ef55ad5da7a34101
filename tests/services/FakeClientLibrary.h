#pragma once

#include <cstdint>

// A client library made of fakes: records what the components send and answers as a test sets
// it up. One instance at a time (the entry points are plain functions).

#include "services/ClientLibrary.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace tarsel::testing {

// A byte string written as a list of numbers, as parameter blocks are given.
inline std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int v : values)
        bytes += static_cast<char>(v);
    return bytes;
}

struct FakeEngine {
    // What was sent
    std::vector<std::string> serviceNames;
    std::vector<std::string> attachBlocks;
    std::vector<std::string> startBlocks;
    std::vector<std::string> querySendItems;
    std::vector<std::string> queryRequests;
    std::vector<fb::Handle> queryHandles;
    int detachCalls = 0;

    // How to answer
    std::vector<std::string> queryAnswers; // one per query, in order; the last one repeats
    bool failAttach = false, failStart = false, failQuery = false, failDetach = false;
    // Queries from this one on fail, their answers written all the same (as the engine writes a
    // failed job's last output into the answer that reports the failure).
    std::size_t failQueriesFrom = SIZE_MAX;
    std::vector<std::string> messages = {"first text"}; // what fb_interpret yields, in order
    // Called first in each service entry point with its name ("attach", "start", "query",
    // "detach"), on the calling thread: an engine that hangs or crashes there. May be empty.
    std::function<void(const std::string& call)> whileCalled;
    long sqlCode = -902;
    fb::Status errorCode = 335544344;

    ClientLibrary Table() const;
};

// The engine behind the table; Table() makes it current.
FakeEngine& CurrentFake();

} // namespace tarsel::testing
