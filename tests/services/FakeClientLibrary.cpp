/*
 * Implements the client library's entry points as free functions that all reach one FakeEngine
 * through a file-level pointer. Table() sets that pointer, so it must run before any entry point
 * is called, and only the engine that called it last is seen. Each service call first runs the
 * optional whileCalled hook and records what it was sent. It then either writes the configured
 * error into the status vector or succeeds. Query picks its answer by its call index, and
 * Interpret hands out the configured messages one per call.
 */
#include "FakeClientLibrary.h"

namespace tarsel::testing {

namespace {

// Set only by Table(). Every entry point reaches the engine through it, by way of CurrentFake().
FakeEngine* current = nullptr;

// Builds a three-slot status vector: 1 in slot 0 marks an error, slot 1 holds the engine's
// errorCode, and 0 ends it. The failing caller returns slot 1 as its result.
void SetFailure(fb::Status* status) {
    status[0] = 1;
    status[1] = CurrentFake().errorCode;
    status[2] = 0;
}

fb::Status Attach(fb::Status* status, unsigned short nameLength, const char* name,
                  fb::Handle* handle, unsigned short blockLength, const char* block) {
    FakeEngine& fake = CurrentFake();
    if (fake.whileCalled)
        fake.whileCalled("attach");
    // A zero length means the name is taken as null-terminated, so its length is measured instead.
    fake.serviceNames.emplace_back(name,
                                   nameLength ? nameLength : std::char_traits<char>::length(name));
    fake.attachBlocks.emplace_back(block, blockLength);
    if (fake.failAttach) {
        SetFailure(status);
        return status[1];
    }
    *handle = 7;
    return 0;
}

fb::Status Detach(fb::Status* status, fb::Handle* handle) {
    FakeEngine& fake = CurrentFake();
    if (fake.whileCalled)
        fake.whileCalled("detach");
    ++fake.detachCalls;
    if (fake.failDetach) {
        SetFailure(status);
        return status[1];
    }
    *handle = 0;
    return 0;
}

fb::Status Start(fb::Status* status, fb::Handle*, fb::Long*, unsigned short length,
                 const char* block) {
    FakeEngine& fake = CurrentFake();
    if (fake.whileCalled)
        fake.whileCalled("start");
    fake.startBlocks.emplace_back(block, length);
    if (fake.failStart) {
        SetFailure(status);
        return status[1];
    }
    return 0;
}

fb::Status Query(fb::Status* status, fb::Handle* handle, fb::Long*, unsigned short sendLength,
                 const char* send, unsigned short requestLength, const char* request,
                 unsigned short bufferLength, char* buffer) {
    FakeEngine& fake = CurrentFake();
    if (fake.whileCalled)
        fake.whileCalled("query");
    // This is the query's zero-based position. It is taken before anything is recorded, so the
    // first query gets index 0.
    const std::size_t index = fake.queryRequests.size();
    fake.querySendItems.emplace_back(send, sendLength);
    fake.queryRequests.emplace_back(request, requestLength);
    fake.queryHandles.push_back(*handle);
    // A zero handle, from never attaching or after detaching, fails just as failQuery does, before
    // any answer is written.
    if (fake.failQuery || *handle == 0) {
        SetFailure(status);
        return status[1];
    }
    if (!fake.queryAnswers.empty()) {
        // With two answers, queries 0 and 1 get their own answer and every later query gets answer
        // 1 again.
        const std::string& answer =
            fake.queryAnswers[std::min(index, fake.queryAnswers.size() - 1)];
        // The copy is cut at bufferLength. No terminator is added, and the rest of the buffer is
        // left as it was.
        answer.copy(buffer, std::min<std::size_t>(answer.size(), bufferLength));
    }
    // failQueriesFrom defaults to SIZE_MAX, which no index reaches. When a query does fail here,
    // its answer has already been written into the buffer.
    if (index >= fake.failQueriesFrom) {
        SetFailure(status);
        return status[1];
    }
    return 0;
}

// Reads the bytes least significant first: {0x10, 0x27} gives 0x10 | 0x27 << 8 = 10000.
fb::Long VaxInteger(const char* bytes, short length) {
    fb::Long value = 0;
    for (short i = 0; i < length; ++i)
        value |= static_cast<fb::Long>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return value;
}

fb::Long SqlCode(const fb::Status*) {
    return static_cast<fb::Long>(CurrentFake().sqlCode);
}

// Walks the vector by one entry per text, as the real one moves past each error.
fb::Long Interpret(char* buffer, unsigned int size, const fb::Status** walker) {
    FakeEngine& fake = CurrentFake();
    // next is static, so one position is shared by every walk. It restarts at 0 when the walker
    // points at a vector head, whose slot 0 holds 1.
    static std::size_t next = 0;
    if ((*walker)[0] == 1)
        next = 0; // a fresh walk starts at the vector's head
    // Returns 0 once the messages run out, which ends the caller's walk.
    if (next >= fake.messages.size())
        return 0;
    const std::string& text = fake.messages[next++];
    // The text is cut to size - 1 to leave room for the terminator. With size 6, "first text"
    // becomes "first".
    const std::size_t length = std::min<std::size_t>(text.size(), size - 1);
    text.copy(buffer, length);
    buffer[length] = '\0';
    // Moves the walker one slot on, so the next call continues the walk unless the slot it lands
    // on holds 1.
    ++*walker;
    return static_cast<fb::Long>(length);
}

} // namespace

FakeEngine& CurrentFake() {
    return *current;
}

ClientLibrary FakeEngine::Table() const {
    // Table() is const but has to register a writable pointer. The engine must outlive every use
    // of the returned table.
    current = const_cast<FakeEngine*>(this);
    ClientLibrary table;
    table.isc_service_attach = Attach;
    table.isc_service_detach = Detach;
    table.isc_service_start = Start;
    table.isc_service_query = Query;
    table.isc_vax_integer = VaxInteger;
    table.isc_sqlcode = SqlCode;
    table.fb_interpret = Interpret;
    return table;
}

} // namespace tarsel::testing
