#pragma once

// The backup and restore service components: thin objects over the Services API of the Firebird
// client library. Every failure is raised (see Errors.h); nothing here shows anything.

#include "ServiceBlocks.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarsel {

struct ClientLibrary;  // ClientLibrary.h: the entry points as a table of function pointers
class EngineCallWatch; // EngineCallWatch.h: a time limit on each engine call

// Bits of the options word sent with a job.
enum BackupOption : std::uint32_t {
    IgnoreChecksums = 0x01,
    IgnoreLimbo = 0x02,
    MetadataOnly = 0x04,
    NoGarbageCollection = 0x08,
    OldMetadataDesc = 0x10,
    NonTransportable = 0x20,
    ConvertExtTables = 0x40,
    NoDatabaseTriggers = 0x8000, // the backup's attachment fires no database trigger
};
enum RestoreOption : std::uint32_t {
    DeactivateIndexes = 0x0100,
    NoShadow = 0x0200,
    NoValidityCheck = 0x0400,
    OneRelationAtATime = 0x0800,
    Replace = 0x1000,
    CreateNewDB = 0x2000,
    UseAllSpace = 0x4000,
    ValidationCheck = 0x8000,
};

enum class TProtocol { TCP, SPX, NamedPipe, Local };

class TIBCustomService {
public:
    // Loads the default client library first (LoadClientLibrary); raises its error when it can't.
    TIBCustomService();
    // Uses the given entry points; tests pass a table of fakes.
    explicit TIBCustomService(const ClientLibrary& library);
    // Detaches an attached component; a failure of that detach is not raised from a destructor.
    virtual ~TIBCustomService();
    TIBCustomService(const TIBCustomService&) = delete;
    TIBCustomService& operator=(const TIBCustomService&) = delete;

    TProtocol Protocol = TProtocol::Local;
    std::string ServerName;
    bool LoginPrompt = true;
    // The SQL role of the attachment (isc_spb_sql_role_name), none when empty. A member of its
    // own: the Params lines take no role.
    std::string Role;
    int BufferSize = 32000;
    // Times every call into the library (attach, start, each query, detach) while set; not owned.
    EngineCallWatch* CallWatch = nullptr;

    const std::vector<std::string>& Params() const { return params_; }
    // Raises "Cannot perform operation -- service is attached" while attached.
    void SetParams(std::vector<std::string> lines);

    // Raises "Cannot perform operation -- service is attached" while attached. Any failure the
    // library reports leaves the component detached.
    void Attach();
    // Detached afterwards in every case, also when the library reports a failure (raised).
    void Detach();
    bool Active() const { return handle_ != 0; }

    // Turns a failed call's status vector into EIBInterBaseError (EIBInterBaseRoleError for SQL
    // code -551) carrying the library's joined message texts.
    [[noreturn]] void RaiseServerError(const std::intptr_t* status);

protected:
    const ClientLibrary& library_;
    std::uint32_t handle_ = 0;
    std::vector<std::string> params_;
    bool paramsChanged_ = true;
    std::string attachBlock_;
    std::string resultBuffer_;
    std::uint32_t stdinRequest_ = 0; // bytes of input the job asked for at the last output query

    // The query result buffer, BufferSize bytes, allocated once and reused.
    std::string& ResultBuffer();
    // One isc_service_query into the result buffer, which is cleared first; timed by CallWatch.
    void Ask(const std::string& sendItems, const std::string& requestItems, std::intptr_t* status);
    // Ask, and a reported failure ends as EndFailedJob does; the job's output that came with the
    // failure, and while the job ended, is given to `failedOutput` first when it is given.
    void Query(const std::string& sendItems, const std::string& requestItems,
               std::string* failedOutput = nullptr);
    // After a failed start or query: takes the failure's texts, lets the job end and detaches
    // (ReleaseFailedHandle), then raises the failure. `output` is what the failed answer carried.
    [[noreturn]] void EndFailedJob(const std::intptr_t* status, std::uint32_t inputWanted,
                                   std::string output, std::string* failedOutput);
    // Waits until the engine's job has ended (AwaitTheJobsEnd), then detaches; the component is
    // detached afterwards whatever the library reports. Returns the job's output read meanwhile.
    std::string ReleaseFailedHandle(std::uint32_t inputWanted);
    // Firebird 3's job thread writes its failure into the service's status in several steps (the
    // reason, then gbak's "exiting before completion") without a lock, and a query that finds
    // that status copies and clears it: a query made between two steps garbles or loses the text,
    // or frees what the job is still writing, and the engine crashes at a later allocation
    // (Firebird 4.0.5 and 5 lock it). So after a failure the component asks only with queries
    // that wait in the engine until the job has ended, which read its status after that, and
    // detaches then: the job's thread has let go of its files and status before the caller goes
    // on or the process ends. A request for input is answered with the end of input; an answer
    // that can't say whether the job runs, or a second failure in a row, ends the wait. Each
    // query is timed by CallWatch like any other call.
    std::string AwaitTheJobsEnd(std::uint32_t inputWanted);
};

class TIBControlService : public TIBCustomService {
public:
    using TIBCustomService::TIBCustomService;
    bool Verbose = false;

    void ServiceStart();
    // True exactly while the job runs. Raises the job's error when the engine reports one: a
    // failed job reports it once, in the next query after it failed. The query waits in the
    // engine first, as ReadOutput's does, and asks whether the job runs after that wait; the
    // output it reads is what the next ReadOutput returns. A query that does not wait would
    // read the job's status while a failing job still writes it (see AwaitTheJobsEnd).
    bool ServiceRunning();
    // Returns the output that ServiceRunning has read since the last call, if any; otherwise
    // reads and returns the output that the job has produced so far, so that a job never stalls
    // on the engine's small output buffer: it waits until the job ends, the result buffer fills
    // or about one second passes. Answers a job's request for input with the end of input, so
    // that such a job fails rather than waits forever. Raises the job's error when the engine
    // reports one.
    // No extra call is needed to catch a job's failure: the engine reports it in the first
    // query after it (ServiceStart's own call when the job fails at once), so ServiceRunning
    // raises it before it can read "not running" (checked against the embedded engine with
    // failing backups and restores). Call ReadOutput after ServiceRunning turned false only to
    // collect the job's last output.
    std::string ReadOutput();
    const std::string& OutputSoFar() const { return output_; }
    // Called with each piece of the job's output as it is read, on the thread that reads it;
    // may be empty.
    std::function<void(const std::string&)> OnOutput;

    // The job's input: the next bytes, at most `most` of them (fewer are fine); an empty result
    // is the end of input. Called only when the job has asked for input.
    using InputSource = std::function<std::string(std::size_t most)>;
    // The query loop of a job that reads its input from the client ("stdin" as a restore's backup
    // file), in place of ServiceRunning and ReadOutput: while such a job waits for input, the
    // engine refuses every query that does not offer it. Each call answers the job's last request
    // for input with the next bytes from `input`, waits at most about a second for a line of
    // output (less when the job asks for input again or ends) and returns whether the job still
    // ran when the query began or a line came; its output is kept for OutputSoFar. A line is
    // handed on as soon as the job has written it, so that OnOutput follows the job as it goes.
    // Raises the job's error when the engine reports one. Call it once more after it returned
    // false: a failed job may report only then.
    bool FeedInput(const InputSource& input);

    // The job's start parameter block; raises when the settings cannot make one.
    virtual std::string BuildStartParams() const = 0;

private:
    void KeepOutput(const std::string& output);
    // One query that waits in the engine for output, the job's end or its request for input
    // (ReadOutput's); with `running`, also whether the job runs after the wait (left true when
    // the output filled the answer before it could say). Keeps and returns the output.
    std::string AwaitOutput(bool* running);

    std::string output_;
    std::string unread_; // read by ServiceRunning, for the next ReadOutput
};

class TIBBackupService : public TIBControlService {
public:
    using TIBControlService::TIBControlService;
    std::string DatabaseName;
    std::vector<std::string> BackupFile;
    int BlockingFactor = 0;
    std::uint32_t Options = 0;
    PathLines PathForm = PathLines::WithLengths; // Whole: "=" in a path is no length

    std::string BuildStartParams() const override;
};

class TIBRestoreService : public TIBControlService {
public:
    using TIBControlService::TIBControlService;
    std::vector<std::string> DatabaseName;
    std::vector<std::string> BackupFile;
    int PageSize = 4096;
    int PageBuffers = 0;
    std::uint32_t Options = CreateNewDB;
    PathLines PathForm = PathLines::WithLengths; // Whole: "=" in a path is no length
    bool ReadWrite = false;                      // a read-only database comes back writable

    std::string BuildStartParams() const override;
};

// The database properties action with one change: read-only, or a shutdown mode.
class TIBPropertiesService : public TIBControlService {
public:
    using TIBControlService::TIBControlService;
    std::string DatabaseName;
    bool MakeReadOnly = false;
    int ShutdownMode = 0; // 1 multi-user, 2 single-user, 3 full

    std::string BuildStartParams() const override;
};

} // namespace tarsel
