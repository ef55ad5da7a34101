#include "ServiceComponents.h"

#include "ClientLibrary.h"
#include "EngineCallWatch.h"
#include "Errors.h"
#include "ServerError.h"
#include "ServiceBlocks.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <utility>

namespace tarsel {

namespace {

constexpr char kServiceName[] = "service_mgr";
constexpr char info_svc_running = 67;
constexpr char info_svc_line = 62;
constexpr char info_svc_to_eof = 63;
constexpr char info_svc_timeout = 64;
constexpr char info_svc_stdin = 78;
constexpr char info_end = 1;
constexpr char info_truncated = 2;

// A piece of a job's output as the engine answered it: a whole line (info_svc_line) comes with
// its line feed turned into a blank.
std::string OutputPiece(char item, std::string piece) {
    if (item == info_svc_line && !piece.empty() && piece.back() == ' ')
        piece.back() = '\n';
    return piece;
}

// What an answer says, read leniently: the answer ends at anything that is not an item of a job's
// output, a request for input or the running flag. A failed query's answer is read so too:
// Firebird 4 reports a job's failure together with its last lines (a restore's "cannot commit
// index ..."), which Firebird 3 answered without an error.
struct LenientAnswer {
    std::string output;
    std::uint32_t inputWanted = 0;
    std::optional<bool> running; // none when the answer did not say
};

LenientAnswer ReadLeniently(const std::string& result) {
    LenientAnswer answer;
    const auto number = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i)
            value |= static_cast<std::uint32_t>(static_cast<unsigned char>(result[at + i]))
                     << (8 * i);
        return value;
    };
    std::size_t at = 0;
    while (at < result.size()) {
        const char item = result[at];
        if ((item == info_svc_stdin || item == info_svc_running) && at + 5 <= result.size()) {
            if (item == info_svc_stdin)
                answer.inputWanted = number(at + 1);
            else
                answer.running = number(at + 1) == 1;
            at += 5;
        } else if ((item == info_svc_to_eof || item == info_svc_line) && at + 3 <= result.size()) {
            const std::size_t length =
                static_cast<std::size_t>(static_cast<unsigned char>(result[at + 1]) |
                                         static_cast<unsigned char>(result[at + 2]) << 8);
            if (at + 3 + length > result.size())
                break;
            answer.output += OutputPiece(item, result.substr(at + 3, length));
            at += 3 + length;
        } else if (item == info_svc_timeout || item == 4 /* isc_info_data_not_ready */) {
            at += 1;
        } else {
            break;
        }
    }
    return answer;
}

// The send items of a query that waits at most a second in the engine, first answering the job's
// last request for input, if any, with an empty line: the end of its input.
std::string WaitingSendItems(bool endInput) {
    std::string send;
    if (endInput)
        send.append({info_svc_line, 0, 0});
    send += info_svc_timeout;
    send.append({4, 0, 1, 0, 0, 0}); // a 2-byte length, then the seconds as 4 bytes
    return send;
}

// The send items' length is 16 bits: one line item (tag, 2-byte length, bytes) and the time-out
// item (7 bytes) must fit.
constexpr std::size_t MaxInputChunk = 65535 - 3 - 7;

using StatusVector = std::array<fb::Status, 20>;

bool Failed(const StatusVector& status) {
    return status[0] == 1 && status[1] != 0;
}

} // namespace

TIBCustomService::TIBCustomService() : TIBCustomService(LoadClientLibrary()) {}

TIBCustomService::TIBCustomService(const ClientLibrary& library) : library_(library) {}

TIBCustomService::~TIBCustomService() {
    if (!Active())
        return;
    try {
        Detach();
    } catch (const Exception&) {
        // A destructor cannot raise; the handle is given up either way.
    }
}

void TIBCustomService::SetParams(std::vector<std::string> lines) {
    if (Active())
        throw EIBClientError("Cannot perform operation -- service is attached");
    params_ = std::move(lines);
    paramsChanged_ = true;
}

void TIBCustomService::Attach() {
    if (Active())
        throw EIBClientError("Cannot perform operation -- service is attached");
    if (Protocol != TProtocol::Local && ServerName.empty())
        throw EIBClientError("Server Name Missing");
    if (paramsChanged_) {
        attachBlock_ = BuildAttachBlock(params_);
        paramsChanged_ = false;
    }
    std::string serviceName = kServiceName;
    switch (Protocol) {
    case TProtocol::TCP:
        serviceName = ServerName + ":" + kServiceName;
        break;
    case TProtocol::NamedPipe:
        serviceName = "\\\\" + ServerName + "\\" + kServiceName;
        break;
    case TProtocol::SPX:
        serviceName = ServerName + "@" + kServiceName;
        break;
    case TProtocol::Local:
        break;
    }
    const std::string block = attachBlock_ + RoleItem(Role);
    StatusVector status{};
    fb::Handle handle = 0;
    EngineCallWatch::Call timed(CallWatch);
    library_.isc_service_attach(status.data(), 0, serviceName.c_str(), &handle,
                                static_cast<unsigned short>(block.size()), block.data());
    if (Failed(status)) {
        handle_ = 0;
        RaiseServerError(status.data());
    }
    handle_ = handle;
    stdinRequest_ = 0;
}

void TIBCustomService::Detach() {
    if (!Active())
        throw EIBClientError("Cannot perform operation -- service is not attached");
    StatusVector status{};
    fb::Handle handle = handle_;
    EngineCallWatch::Call timed(CallWatch);
    library_.isc_service_detach(status.data(), &handle);
    handle_ = 0;
    if (Failed(status))
        RaiseServerError(status.data());
}

void TIBCustomService::RaiseServerError(const std::intptr_t* status) {
    RaiseStatusError(library_, status);
}

std::string& TIBCustomService::ResultBuffer() {
    if (resultBuffer_.empty())
        resultBuffer_.assign(static_cast<std::size_t>(BufferSize), '\0');
    return resultBuffer_;
}

void TIBCustomService::Ask(const std::string& sendItems, const std::string& requestItems,
                           std::intptr_t* status) {
    std::string& result = ResultBuffer();
    // An answer that comes with an error is read too (see ReadLeniently): nothing of an earlier
    // answer may be taken for it.
    std::fill(result.begin(), result.end(), '\0');
    EngineCallWatch::Call timed(CallWatch);
    library_.isc_service_query(
        status, &handle_, nullptr, static_cast<unsigned short>(sendItems.size()), sendItems.data(),
        static_cast<unsigned short>(requestItems.size()), requestItems.data(),
        static_cast<unsigned short>(result.size()), result.data());
}

void TIBCustomService::Query(const std::string& sendItems, const std::string& requestItems,
                             std::string* failedOutput) {
    StatusVector status{};
    Ask(sendItems, requestItems, status.data());
    if (Failed(status)) {
        const LenientAnswer answer = ReadLeniently(ResultBuffer());
        EndFailedJob(status.data(), answer.inputWanted, answer.output, failedOutput);
    }
}

void TIBCustomService::EndFailedJob(const std::intptr_t* status, std::uint32_t inputWanted,
                                    std::string output, std::string* failedOutput) {
    // The failure's texts are taken before any other call: the library may reuse their storage.
    std::exception_ptr error;
    try {
        RaiseServerError(status);
    } catch (...) {
        error = std::current_exception();
    }
    output += ReleaseFailedHandle(inputWanted);
    if (failedOutput != nullptr)
        *failedOutput = std::move(output);
    std::rethrow_exception(error);
}

std::string TIBCustomService::AwaitTheJobsEnd(std::uint32_t inputWanted) {
    const std::string request{info_svc_stdin, info_svc_to_eof, info_svc_running};
    std::string output;
    bool failedBefore = false;
    for (;;) {
        StatusVector status{};
        Ask(WaitingSendItems(inputWanted > 0), request, status.data());
        const LenientAnswer answer = ReadLeniently(ResultBuffer());
        output += answer.output;
        inputWanted = answer.inputWanted;
        // Ended, or an answer that can't tell (a handle the library no longer knows).
        if (!answer.running.value_or(false))
            return output;
        // The job's last reports come together in one answer, read once it has ended; a second
        // failure in a row is the handle's own.
        const bool failed = Failed(status);
        if (failed && failedBefore)
            return output;
        failedBefore = failed;
    }
}

std::string TIBCustomService::ReleaseFailedHandle(std::uint32_t inputWanted) {
    if (handle_ == 0)
        return {};
    const std::string output = AwaitTheJobsEnd(inputWanted);
    fb::Handle handle = handle_;
    handle_ = 0;
    // The engine keeps the service, and a job that waits for input, until the handle is let go;
    // left behind, they can bring the process down when the engine shuts down at exit. The
    // component counts as detached whatever this reports.
    StatusVector ignored{};
    EngineCallWatch::Call timed(CallWatch);
    library_.isc_service_detach(ignored.data(), &handle);
    return output;
}

void TIBControlService::ServiceStart() {
    if (!Active())
        throw EIBClientError("Cannot perform operation -- service is not attached");
    const std::string block = BuildStartParams();
    if (block.empty())
        throw EIBClientError("start Parameters missing or incorrect");
    StatusVector status{};
    {
        EngineCallWatch::Call timed(CallWatch);
        library_.isc_service_start(status.data(), &handle_, nullptr,
                                   static_cast<unsigned short>(block.size()), block.data());
    }
    if (Failed(status))
        EndFailedJob(status.data(), 0, {}, nullptr);
    stdinRequest_ = 0;
    output_.clear();
    unread_.clear();
}

bool TIBControlService::ServiceRunning() {
    bool running = true;
    unread_ += AwaitOutput(&running);
    return running;
}

std::string TIBControlService::ReadOutput() {
    if (!Active())
        throw EIBClientError("Cannot perform operation -- service is not attached");
    if (!unread_.empty())
        return std::exchange(unread_, std::string());
    return AwaitOutput(nullptr);
}

std::string TIBControlService::AwaitOutput(bool* running) {
    std::string request{info_svc_stdin, info_svc_to_eof};
    if (running != nullptr)
        request += info_svc_running;
    const std::string send = WaitingSendItems(stdinRequest_ > 0);
    stdinRequest_ = 0;
    std::string failedOutput;
    try {
        Query(send, request, &failedOutput);
    } catch (const EIBError&) {
        KeepOutput(failedOutput);
        throw;
    }

    const std::string& result = resultBuffer_;
    std::string output;
    std::size_t at = 0;
    auto length16 = [&](std::size_t pos) {
        return static_cast<std::size_t>(static_cast<unsigned char>(result[pos]) |
                                        static_cast<unsigned char>(result[pos + 1]) << 8);
    };
    while (at < result.size()) {
        const char item = result[at];
        // Truncated: the output filled the buffer; whether the job runs, the next query tells.
        if (item == info_end || item == info_truncated)
            break;
        if (item == info_svc_stdin || item == info_svc_running) {
            if (at + 5 > result.size())
                break;
            const auto number = library_.isc_vax_integer(result.data() + at + 1, 4);
            if (item == info_svc_stdin)
                stdinRequest_ = number > 0 ? static_cast<std::uint32_t>(number) : 0;
            else if (running != nullptr)
                *running = number == 1;
            at += 5;
        } else if (item == info_svc_to_eof || item == info_svc_line) {
            if (at + 3 > result.size())
                break;
            const std::size_t length = length16(at + 1);
            if (at + 3 + length > result.size())
                break;
            output.append(result, at + 3, length);
            at += 3 + length;
        } else if (item == info_svc_timeout || item == 4 /* isc_info_data_not_ready */) {
            at += 1;
        } else {
            throw EIBClientError("Unexpected Output buffer value");
        }
    }
    KeepOutput(output);
    return output;
}

void TIBControlService::KeepOutput(const std::string& output) {
    constexpr std::size_t kKeptOutput = 64 * 1024;
    if (OnOutput && !output.empty())
        OnOutput(output);
    output_ += output;
    if (output_.size() > kKeptOutput)
        output_.erase(0, output_.size() - kKeptOutput);
}

bool TIBControlService::FeedInput(const InputSource& input) {
    if (!Active())
        throw EIBClientError("Cannot perform operation -- service is not attached");
    std::string send;
    if (stdinRequest_ > 0) {
        const std::string bytes = input(std::min<std::size_t>(stdinRequest_, MaxInputChunk));
        send += info_svc_line;
        send += static_cast<char>(bytes.size() & 0xff);
        send += static_cast<char>(bytes.size() >> 8 & 0xff);
        send += bytes;
        stdinRequest_ = 0;
    }
    send += info_svc_timeout;
    send.append({4, 0, 1, 0, 0, 0});
    // Running is answered before the wait for output, so a job's end is seen one query late.
    // One line an answer: the engine hands a line over once it is written, while a request for
    // all the output waits until the second is up or the engine's buffer is full.
    std::string failedOutput;
    try {
        Query(send, std::string{info_svc_stdin, info_svc_running, info_svc_line}, &failedOutput);
    } catch (const EIBError&) {
        KeepOutput(failedOutput);
        throw;
    }

    const std::string& result = resultBuffer_;
    bool running = true; // when the answer was cut short, the next query tells
    bool line = false;
    std::size_t at = 0;
    while (at < result.size()) {
        const char item = result[at];
        // Truncated: the output filled the buffer; what came before it is all there is.
        if (item == info_end || item == info_truncated)
            break;
        if (item == info_svc_stdin || item == info_svc_running) {
            if (at + 5 > result.size())
                break;
            const auto number = library_.isc_vax_integer(result.data() + at + 1, 4);
            if (item == info_svc_stdin)
                stdinRequest_ = number > 0 ? static_cast<std::uint32_t>(number) : 0;
            else
                running = number == 1;
            at += 5;
        } else if (item == info_svc_to_eof || item == info_svc_line) {
            if (at + 3 > result.size())
                break;
            const auto length =
                static_cast<std::size_t>(static_cast<unsigned char>(result[at + 1]) |
                                         static_cast<unsigned char>(result[at + 2]) << 8);
            if (at + 3 + length > result.size())
                break;
            const std::string piece = OutputPiece(item, result.substr(at + 3, length));
            line = line || !piece.empty();
            KeepOutput(piece);
            at += 3 + length;
        } else if (item == info_svc_timeout || item == 4 /* isc_info_data_not_ready */) {
            at += 1;
        } else {
            throw EIBClientError("Unexpected Output buffer value");
        }
    }
    // An ended job's last lines come one a query.
    return running || line;
}

std::string TIBBackupService::BuildStartParams() const {
    return BuildBackupStartBlock(DatabaseName, BackupFile, Options, Verbose, BlockingFactor,
                                 PathForm);
}

std::string TIBRestoreService::BuildStartParams() const {
    return BuildRestoreStartBlock(DatabaseName, BackupFile, Options, Verbose, PageSize, PageBuffers,
                                  PathForm, ReadWrite);
}

std::string TIBPropertiesService::BuildStartParams() const {
    return BuildPropertiesBlock(DatabaseName, MakeReadOnly, ShutdownMode);
}

} // namespace tarsel
