#pragma once

// The settings that the main window stores for its two service components.

#include <string>
#include <vector>

namespace tarsel {

class TIBBackupService;
class TIBRestoreService;

// The account lines of `Params`: "user_name=" from ISC_USER and "password=" from ISC_PASSWORD,
// "SYSDBA" and "bluntorch" when unset. Never log or show these lines: they hold the password.
std::vector<std::string> AccountParams();
std::string AccountUser();     // ISC_USER or "SYSDBA"
std::string AccountPassword(); // ISC_PASSWORD or "bluntorch"
// ISC_ROLE, beside ISC_USER: the SQL role every attachment and service job of the run takes (a
// user granted RDB$ADMIN in the database is its administrator only under that role); empty for
// none.
std::string AccountRole();

// The run hands both components names it built itself, which may hold "=": they go out whole.
// IBBackupSrv: the account lines and a third, empty line; no login prompt; no garbage
// collection (the backed-up file is replaced, so cleaning it is wasted writing); no database
// triggers.
void ConfigureBackupService(TIBBackupService& service);
// IBRestoreSrv: the account lines; no login prompt; create a new database; PageSize 0, so that
// the restored database keeps the page size of the one that was backed up.
void ConfigureRestoreService(TIBRestoreService& service);

} // namespace tarsel
