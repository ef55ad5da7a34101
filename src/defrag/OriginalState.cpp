#include "OriginalState.h"

#include "DatabaseFile.h"
#include "DatabaseLock.h"
#include "DatabaseRefusals.h"
#include "Names.h"
#include "Run.h"
#include "services/Errors.h"
#include "services/ServiceComponents.h"
#include "services/StoredSettings.h"

#include <filesystem>

namespace tarsel {

namespace {

// isc_wrong_ods: "unsupported on-disk structure for file ...; found x.y, support 12.z".
constexpr long kWrongOnDiskStructure = 335544379;
// isc_adm_task_denied: the account may not attach without the database's triggers.
constexpr long kTaskDenied = 335544788;

// While a physical backup holds the database, the engine writes every change, an attachment's
// own included, into "<database>.delta"; the default delta file is seen without attaching.
bool HasDeltaFile(const std::string& database) {
    std::error_code ignored;
    const std::filesystem::path resolved = std::filesystem::canonical(database, ignored);
    for (const std::string& path : {database, resolved.string()})
        if (!path.empty() && std::filesystem::exists(path + ".delta", ignored))
            return true;
    return false;
}

// The engine does not open a database with a shadow through a second name of the file ("Database
// already opened with engine instance, incompatible with current": the shadow records the name it
// was made for). Such a database is refused anyway, so the refusal is looked for through the
// user's name; any other answer leaves the engine's first error to be shown.
std::optional<std::string> LayoutSeenThroughTheUsersName(const RunEnvironment& environment,
                                                         const DatabaseFile& database) {
    if (database.UsersEnginePath() == database.EnginePath())
        return std::nullopt;
    try {
        return FileLayoutRefusal(environment.inspect(database.UsersEnginePath()));
    } catch (const EIBError&) {
        return std::nullopt;
    }
}

} // namespace

OriginalState ReadOriginal(const RunEnvironment& environment, const DatabaseFile& database) {
    // Taken and let go at once: only the run's own engine may have the file open from here on.
    DatabaseLock::Acquire(database.OwnPath(), database.Named());
    OriginalState state;
    if (HasDeltaFile(database.Named())) {
        state.refusal = RunTexts::BackupLocked;
        return state;
    }
    try {
        state.facts = environment.inspect(database.EnginePath());
    } catch (const EIBError& error) {
        if (error.IBErrorCode() == kTaskDenied)
            state.refusal = TriggersNotSkippableText(AccountUser());
        else if (error.IBErrorCode() == kWrongOnDiskStructure)
            state.refusal = OtherDiskFormatText(error.Message());
        else if (auto refusal = LayoutSeenThroughTheUsersName(environment, database))
            state.refusal = std::move(*refusal);
        else
            throw;
        return state;
    }
    if (auto refusal = FileLayoutRefusal(state.facts)) {
        state.refusal = std::move(*refusal);
        return state;
    }
    // A delta file elsewhere (ALTER DATABASE ADD DIFFERENCE FILE): its changes would be
    // orphaned by a replaced file.
    if (state.facts.backupState != 0) {
        state.refusal = RunTexts::BackupLocked;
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
