#include "OriginalState.h"

#include "PlainErrors.h"
#include "Run.h"
#include "safety/DatabaseCustody.h"
#include "safety/DatabaseFile.h"
#include "safety/DatabaseLock.h"
#include "safety/DatabaseRefusals.h"
#include "safety/Names.h"
#include "services/Errors.h"
#include "services/OwnerAccount.h"
#include "services/ServiceComponents.h"
#include "services/StoredSettings.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>

namespace tarsel {

namespace {

// isc_wrong_ods: "unsupported on-disk structure for file ...; found x.y, support 12.z".
constexpr long kWrongOnDiskStructure = 335544379;
// isc_adm_task_denied: the account may not attach without the database's triggers.
constexpr long kTaskDenied = 335544788;
// isc_shutdown: "database ... shutdown", a database in full shutdown.
constexpr long kShutdown = 335544528;
constexpr long kLoginRefused = 335544472; // isc_login
// isc_network_error: "Unable to complete network request to host ...", no server there.
constexpr long kNoServer = 335544721;
// isc_no_priv: "no permission for <what> access to <object>".
constexpr long kNoPermission = 335544352;

// While a physical backup holds the database, the engine writes every change, an attachment's
// own included, into "<database>.delta" by default: the path as nbackup was given it, links
// followed or not. The one that exists, or the first name.
std::string DefaultDeltaFile(const std::string& database, bool& exists) {
    std::error_code ignored;
    const std::filesystem::path resolved = std::filesystem::canonical(database, ignored);
    for (const std::string& path : {database, resolved.string()})
        if (!path.empty() && std::filesystem::exists(path + ".delta", ignored)) {
            exists = true;
            return path + ".delta";
        }
    exists = false;
    return database + ".delta";
}

// Judged by the engine's header report, before any engine attaches; without a report, by the
// default delta file alone, and the first look's backup state then decides.
std::optional<std::string> PhysicalBackupSeenFromOutside(const std::string& named,
                                                         const std::optional<std::string>& header) {
    bool exists = false;
    std::string delta = DefaultDeltaFile(named, exists);
    if (!header)
        return exists ? std::optional<std::string>(BackupLockedText(named)) : std::nullopt;
    if (const std::string elsewhere = DifferenceFileIn(*header); !elsewhere.empty()) {
        std::error_code ignored;
        delta = elsewhere;
        exists = std::filesystem::exists(delta, ignored);
    }
    return PhysicalBackupRefusal(PhysicalBackupStateIn(*header), named, delta, exists);
}

// The engine's text names the file by the path it was given; the user knows it by theirs.
std::string UsersText(const DatabaseFile& database, const std::string& path,
                      const EIBError& error) {
    std::string text = error.Message();
    const std::string users = database.UsersEnginePath();
    for (std::size_t at = 0; path != users && (at = text.find(path, at)) != std::string::npos;
         at += users.size())
        text.replace(at, path.size(), users);
    return text;
}

// The engine's refusal to open the file for writing, which it needs also for a backup.
std::optional<std::string> NoWriteAccess(const DatabaseFile& database, const std::string& path,
                                         const EIBError& error) {
    struct stat info {};
    if (error.IBErrorCode() != kNoPermission ||
        error.Message().find("read-write access") == std::string::npos ||
        ::stat(database.OwnPath().c_str(), &info) != 0)
        return std::nullopt;
    const struct passwd* owner = ::getpwuid(info.st_uid);
    return NoWriteAccessText(database.Named(), info.st_mode,
                             owner != nullptr ? owner->pw_name : std::to_string(info.st_uid),
                             UsersText(database, path, error));
}

// A file the engine found missing as it opened the database, which is not one of the files a
// database in several continues in (the header report names those): a shadow's.
std::optional<std::string> MissingShadow(const std::string& path, const EIBError& error,
                                         const std::optional<std::string>& header) {
    const std::optional<std::string> missing = MissingFileIn(error.Message(), path);
    if (!missing || !header || NamesContinuationFile(*header, *missing))
        return std::nullopt;
    return missing;
}

// Whether the engine's facts are of the file the run holds. The engine went by a name, which an
// account that may write into the database's folder can exchange for a folder of its own: a
// refusal judged from another database's facts would name that database's owner. Facts without
// the engine's file id are judged once the lock is taken.
bool LookedAtTheHeldFile(const DatabaseFile& database, const DatabaseFacts& facts) {
    struct stat info {};
    return facts.fileId.empty() ||
           (::stat(database.OwnPath().c_str(), &info) == 0 &&
            facts.fileId == EngineFileId(FileIdentity{info.st_dev, info.st_ino}));
}

// The refusal for a login the engine did not take, or for a server that was not there: through a
// server, the login's; where the client's configuration expects an embedded engine, the engine that
// did not load, when that is why a server was asked at all. Empty for other errors.
std::optional<std::string> LoginRefusal(const RunEnvironment& environment, const EIBError& error,
                                        bool serviceTookAccount, bool throughServer) {
    const bool refused = error.IBErrorCode() == kLoginRefused;
    if (!refused && error.IBErrorCode() != kNoServer)
        return std::nullopt;
    if (!throughServer && environment.enginesNotLoaded)
        if (const std::vector<std::string> engines = environment.enginesNotLoaded();
            !engines.empty())
            return EngineNotLoadedText(engines, refused, error.Message());
    if (!refused)
        return std::nullopt;
    if (serviceTookAccount)
        return AccountRefusedByTheDatabaseText(AccountUser(), error.Message());
    return LoginRefusedText(AccountUser(), AccountLoginSource(), LoginFilePath(), error.Message());
}

// The first look at the facts: the engine's errors that are refusals become their texts, any
// other passes out. False when the look ended in a refusal.
// `header`: the engine's header report, when the service manager has just taken the run's account
// for it. `throughServer`: the client's configuration sends the database to a server.
bool LookAt(const RunEnvironment& environment, const DatabaseFile& database,
            const std::string& path, OriginalState& state, const std::optional<std::string>& header,
            bool throughServer) {
    const bool serviceTookAccount = header.has_value();
    try {
        state.facts = environment.inspect(path);
        return true;
    } catch (const EIBError& error) {
        if (error.IBErrorCode() == kTaskDenied)
            state.refusal = TriggersNotSkippableText(AccountUser());
        else if (error.IBErrorCode() == kWrongOnDiskStructure)
            state.refusal = OtherDiskFormatText(error.Message());
        else if (error.IBErrorCode() == kShutdown)
            state.refusal = FullShutdownText(database.Named(), UsersText(database, path, error));
        else if (auto login = LoginRefusal(environment, error, serviceTookAccount, throughServer))
            state.refusal = std::move(*login);
        else if (auto noWrite = NoWriteAccess(database, path, error))
            state.refusal = std::move(*noWrite);
        else if (auto shadow = MissingShadow(path, error, header))
            state.refusal =
                MissingShadowText(database.Named(), *shadow, UsersText(database, path, error));
        else
            throw;
        return false;
    }
}

// The database is open elsewhere. A server that checks the logins of a database in the database
// itself opens it at every login and keeps it (any login, also the run's own last one), so that
// "try again later" never comes true: the server that holds it is asked, as the first look asks it,
// and a refusal the look meets (this account may never run) or the server's own accounts in the
// database is said at once. Through the users' name: the server applies that name's settings
// (SecurityDatabase) to the login. Anything else leaves the open error as it is.
std::optional<std::string> HeldByTheServer(const RunEnvironment& environment,
                                           const DatabaseFile& database,
                                           const std::optional<std::string>& header) {
    OriginalState look;
    try {
        if (!LookAt(environment, database, database.UsersEnginePath(), look, header, true))
            return look.refusal;
    } catch (const EIBError&) {
        return std::nullopt; // the server can't open it either: another engine holds it
    }
    if (look.facts.throughServer && look.facts.holdsAccounts)
        return OwnAccountsThroughServerText();
    return std::nullopt;
}

// A text as an SQL string literal.
std::string Literal(const std::string& text) {
    return InQuotes(text, '\'');
}

// The engine's own objects have plain upper-case names, which every dialect takes unquoted (a
// dialect-1 database takes no quoted name in a metadata statement); any other name is quoted.
std::string ObjectName(const std::string& name) {
    bool plain = !name.empty() && name[0] >= 'A' && name[0] <= 'Z';
    for (char c : name)
        plain = plain && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$');
    return plain ? name : InDoubleQuotes(name);
}

// A routine in a package and a parameter come as their dotted path (PACKAGE.PROCEDURE.PARAMETER),
// each part named on its own; only a routine or a parameter has parts.
std::string ObjectPath(const SystemComment& comment) {
    const bool dotted = comment.kind == "FUNCTION" || comment.kind == "PROCEDURE" ||
                        comment.kind.ends_with(" PARAMETER");
    if (!dotted)
        return ObjectName(comment.name);
    std::string path;
    std::size_t start = 0;
    for (std::size_t dot; (dot = comment.name.find('.', start)) != std::string::npos;
         start = dot + 1)
        path += ObjectName(comment.name.substr(start, dot - start)) + ".";
    return path + ObjectName(comment.name.substr(start));
}

std::string CommentStatement(const SystemComment& comment, const std::string* text) {
    return "COMMENT ON " + comment.kind + " " + ObjectPath(comment) + " IS " +
           (text != nullptr ? Literal(*text) : std::string("NULL"));
}

} // namespace

OriginalState ReadOriginal(const RunEnvironment& environment, const DatabaseFile& database,
                           const std::optional<std::string>& headerSettings, bool throughServer) {
    OriginalState state;
    // Taken and let go at once: only the run's own engine may have the file open from here on.
    try {
        DatabaseLock::Acquire(database.OwnPath(), database.Named());
    } catch (const EFOpenError& error) {
        if (!throughServer || !IsOpenElsewhere(error.Message()))
            throw;
        const std::exception_ptr openElsewhere = std::current_exception();
        std::optional<std::string> refusal = HeldByTheServer(environment, database, headerSettings);
        if (!refusal)
            std::rethrow_exception(openElsewhere);
        state.refusal = std::move(*refusal);
        return state;
    }
    if (auto refusal = PhysicalBackupSeenFromOutside(database.Named(), headerSettings)) {
        state.refusal = std::move(*refusal);
        return state;
    }
    if (headerSettings)
        if (const std::optional<std::string> plugin = CryptPluginIn(*headerSettings)) {
            state.refusal = EncryptedDatabaseText(database.Named(), *plugin);
            return state;
        }
    if (headerSettings && InFullShutdown(*headerSettings)) {
        state.refusal = FullShutdownText(database.Named(), "");
        return state;
    }
    // An engine that opens a database with a shadow writes the name it was given into the
    // shadow's header as the database's, and the next attachment through the user's name then
    // fails. Such a database is refused, so its files are read through the user's name first, and
    // the run's own name is given to the engine only for a database that has no shadow.
    if (database.UsersEnginePath() != database.EnginePath()) {
        if (!LookAt(environment, database, database.UsersEnginePath(), state, headerSettings,
                    throughServer))
            return state;
        if (!LookedAtTheHeldFile(database, state.facts)) {
            state.refusal = RunTexts::ChangedMeanwhile;
            return state;
        }
        if (auto refusal = FileLayoutRefusal(state.facts)) {
            state.refusal = std::move(*refusal);
            return state;
        }
    }
    if (!LookAt(environment, database, database.EnginePath(), state, headerSettings, throughServer))
        return state;
    if (!LookedAtTheHeldFile(database, state.facts)) {
        state.refusal = RunTexts::ChangedMeanwhile;
        return state;
    }
    if (auto refusal = FileLayoutRefusal(state.facts)) {
        state.refusal = std::move(*refusal);
        return state;
    }
    // The engine's own word on its crypt state, where no header report told it.
    if (state.facts.encrypted) {
        state.refusal = EncryptedDatabaseText(database.Named(), "", /*engineAttached=*/true);
        return state;
    }
    // Without the header report, the engine's own word on a physical backup under way decides.
    if (state.facts.backupState != 0) {
        state.refusal = BackupLockedText(database.Named());
        return state;
    }
    if (auto refusal = OwnerWithBlankRefusal(state.facts.owner)) {
        state.refusal = std::move(*refusal);
        return state;
    }
    if (auto params = environment.restoreAccount(state.facts.owner))
        state.restoreParams = std::move(*params);
    else
        state.refusal = std::string(RunTexts::OwnerCannotStay) + state.facts.owner +
                        std::string(RunTexts::OwnerCannotStayEnd);
    return state;
}

void PrepareRestore(TIBRestoreService& restore, const OriginalState& original) {
    restore.SetParams(original.restoreParams);
    // Restored read-only, a database loses its reserve space; it is made read-only afterwards.
    restore.ReadWrite = original.facts.readOnly;
}

std::vector<std::string> StatementsKeepingWhatTheRestoreDrops(const DatabaseFacts& original,
                                                              const DatabaseFacts& restored) {
    std::vector<std::string> statements;
    if (!original.differenceFile.empty() && restored.differenceFile != original.differenceFile)
        statements.push_back("ALTER DATABASE ADD DIFFERENCE FILE " +
                             Literal(original.differenceFile));
    const auto find = [](const std::vector<SystemComment>& in, const SystemComment& comment) {
        return std::find_if(in.begin(), in.end(), [&](const SystemComment& other) {
            return other.kind == comment.kind && other.name == comment.name;
        });
    };
    for (const SystemComment& comment : original.systemComments) {
        const auto found = find(restored.systemComments, comment);
        if (found == restored.systemComments.end() || found->text != comment.text)
            statements.push_back(CommentStatement(comment, &comment.text));
    }
    // The engine gives some of its objects a comment of its own, which the original had removed.
    for (const SystemComment& comment : restored.systemComments)
        if (find(original.systemComments, comment) == original.systemComments.end())
            statements.push_back(CommentStatement(comment, nullptr));
    return statements;
}

std::optional<std::string> KeepWhatTheRestoreDrops(const RunEnvironment& environment,
                                                   const std::string& restoredFile,
                                                   const DatabaseFacts& original) {
    if (!environment.execute)
        return std::nullopt;
    try {
        const std::vector<std::string> statements =
            StatementsKeepingWhatTheRestoreDrops(original, environment.inspect(restoredFile));
        if (!statements.empty())
            environment.execute(restoredFile, original.dialect, statements);
        return std::nullopt;
    } catch (const EIBError& error) {
        return error.Message();
    }
}

bool GiveOriginalsState(const RunEnvironment& environment, const std::string& restoredFile,
                        const DatabaseFacts& original) {
    if (!original.readOnly && original.shutdownMode == 0)
        return true;
    try {
        environment.setState(restoredFile, original.readOnly, original.shutdownMode);
        return true;
    } catch (const EIBError&) {
        return false;
    }
}

} // namespace tarsel
