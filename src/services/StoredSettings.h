#pragma once

// The settings that the main window stores for its two service components.

#include <string>
#include <vector>

namespace tarsel {

class TIBBackupService;
class TIBCustomService;
class TIBRestoreService;

// The account lines of `Params`: "user_name=" and "password=". Never log or show these lines:
// they hold the password. Each value comes from the first of these that gives it:
// - ISC_USER and ISC_PASSWORD, Firebird's own variables (the unit's EnvironmentFile= sets them
//   from Debian's file);
// - the login file in use (UseLoginFile): its user where ISC_PASSWORD is unset, its password where
//   ISC_USER is unset or names the file's user as the engine reads both;
// - "SYSDBA" and "bluntorch".
std::vector<std::string> AccountParams();
std::string AccountUser();
std::string AccountPassword();

// Where the password of the account lines comes from.
enum class LoginSource { Environment, LoginFile, Stored };
LoginSource AccountLoginSource();

// The file whose login a run through a server takes where ISC_USER and ISC_PASSWORD leave it open
// (Debian's SYSDBA.password, see LoginFile.h), read once here for the run; an empty path, or a
// file the runner may not read or trust: none. Callable from any thread, as are the account's
// functions.
void UseLoginFile(const std::string& path);
// The path last given to UseLoginFile, read or not; empty for none.
std::string LoginFilePath();
// The file's password when one was read; empty otherwise.
std::string LoginFilePassword();

// ISC_ROLE, beside ISC_USER: the SQL role every attachment and service job of the run takes (a
// user granted RDB$ADMIN in the database is its administrator only under that role); empty for
// none.
std::string AccountRole();

// The account lines of the component's Params as AccountParams() gives them now: its "user_name="
// and "password=" lines are replaced, every other line is kept. A run calls it once its login is
// known (UseLoginFile), as the window configured its components before.
void RenewAccountLines(TIBCustomService& service);

// The run hands both components names it built itself, which may hold "=": they go out whole.
// IBBackupSrv: the account lines and a third, empty line; no login prompt; no garbage
// collection (the backed-up file is replaced, so cleaning it is wasted writing); no database
// triggers.
void ConfigureBackupService(TIBBackupService& service);
// IBRestoreSrv: the account lines; no login prompt; create a new database; PageSize 0, so that
// the restored database keeps the page size of the one that was backed up.
void ConfigureRestoreService(TIBRestoreService& service);

} // namespace tarsel
