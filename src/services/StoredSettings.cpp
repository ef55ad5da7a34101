#include "StoredSettings.h"

#include "LoginFile.h"
#include "OwnerAccount.h"
#include "ServiceComponents.h"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace tarsel {

namespace {

struct LoginFileState {
    std::mutex mutex;
    std::string path;
    std::optional<FileLogin> login;
};

LoginFileState& LoginFileInUse() {
    static LoginFileState state;
    return state;
}

// The file's login, as far as it gives a password: an empty one is none.
std::optional<FileLogin> FileLoginWithPassword() {
    LoginFileState& state = LoginFileInUse();
    const std::lock_guard lock(state.mutex);
    if (!state.login || !state.login->password || state.login->password->empty())
        return std::nullopt;
    return state.login;
}

constexpr const char* kStoredUser = "SYSDBA";
constexpr const char* kStoredPassword = "bluntorch";

// The file's password, when the account's user is the file's user as the engine reads both.
std::optional<std::string> FilePasswordFor(const char* user) {
    const std::optional<FileLogin> login = FileLoginWithPassword();
    if (!login)
        return std::nullopt;
    const std::string fileUser = login->user.value_or(kStoredUser);
    if (user != nullptr && EngineUserName(user) != EngineUserName(fileUser))
        return std::nullopt;
    return login->password;
}

} // namespace

// Firebird's own variables, so that the account is configured where its tools look for it.
std::string AccountUser() {
    if (const char* user = std::getenv("ISC_USER"))
        return user;
    if (std::getenv("ISC_PASSWORD") == nullptr)
        if (const std::optional<FileLogin> login = FileLoginWithPassword())
            return login->user.value_or(kStoredUser);
    return kStoredUser;
}

std::string AccountPassword() {
    if (const char* password = std::getenv("ISC_PASSWORD"))
        return password;
    return FilePasswordFor(std::getenv("ISC_USER")).value_or(kStoredPassword);
}

LoginSource AccountLoginSource() {
    if (std::getenv("ISC_PASSWORD") != nullptr)
        return LoginSource::Environment;
    return FilePasswordFor(std::getenv("ISC_USER")) ? LoginSource::LoginFile : LoginSource::Stored;
}

void UseLoginFile(const std::string& path) {
    std::optional<FileLogin> login = path.empty() ? std::nullopt : ReadLoginFile(path);
    LoginFileState& state = LoginFileInUse();
    const std::lock_guard lock(state.mutex);
    state.path = path;
    state.login = std::move(login);
}

std::string LoginFilePath() {
    LoginFileState& state = LoginFileInUse();
    const std::lock_guard lock(state.mutex);
    return state.path;
}

std::string LoginFilePassword() {
    const std::optional<FileLogin> login = FileLoginWithPassword();
    return login ? *login->password : std::string();
}

std::string AccountRole() {
    const char* role = std::getenv("ISC_ROLE");
    return role != nullptr ? role : "";
}

std::vector<std::string> AccountParams() {
    return {"user_name=" + AccountUser(), "password=" + AccountPassword()};
}

void RenewAccountLines(TIBCustomService& service) {
    std::vector<std::string> lines = service.Params();
    for (std::string& line : lines)
        if (line.rfind("user_name=", 0) == 0)
            line = "user_name=" + AccountUser();
        else if (line.rfind("password=", 0) == 0)
            line = "password=" + AccountPassword();
    service.SetParams(std::move(lines));
}

void ConfigureBackupService(TIBBackupService& service) {
    std::vector<std::string> params = AccountParams();
    params.emplace_back();
    service.SetParams(std::move(params));
    service.Role = AccountRole();
    service.LoginPrompt = false;
    // The backed-up file is replaced by the restored one: collecting its garbage would only
    // write cleaned pages into a file that is about to go, and on a database with many deleted
    // or updated rows that is most of the run's time. The restore leaves the garbage behind
    // either way.
    service.Options = NoGarbageCollection;
    // The run is invisible to the database: its backup fires no trigger on connect, disconnect
    // or commit (the restore never runs them).
    service.Options |= NoDatabaseTriggers;
    // The backup lives only until the restore has read it, on this machine: the engine's own
    // format needs no conversion of every value on the way and is the faster to write and read.
    service.Options |= NonTransportable;
    service.BlockingFactor = 0;
    service.PathForm = PathLines::Whole;
}

void ConfigureRestoreService(TIBRestoreService& service) {
    service.SetParams(AccountParams());
    service.Role = AccountRole();
    service.LoginPrompt = false;
    service.Options = CreateNewDB;
    service.PageSize = 0;
    service.PageBuffers = 0;
    service.PathForm = PathLines::Whole;
}

} // namespace tarsel
