#pragma once

// The aliases of databases.conf, read as the engine reads them: the file in the configuration
// folder of the client library's root (FIREBIRD, or the installed one), with its includes.
//
// The rules are Firebird's own (its config_file.cpp and db_alias.cpp): a line is trimmed of
// blanks; a line starting with "#" is a comment, and "#" outside quotes ends a line; the alias is
// what stands before the first "=", its file what follows, trimmed of blanks and then of double
// quotes; "{ ... }" after an alias holds that database's own settings (nested blocks counted,
// "{{" and "}}" a literal brace); "include <file>" reads another file (relative to the including
// one, "*" and "?" matched in it); "$(root)", "$(install)", "$(this)" and the standard folders
// "$(dir_conf)", "$(dir_secDb)", ... are replaced. An alias whose file is neither an absolute path
// nor another host's ("host:path") is ignored. Alias names are compared with their case, as the
// engine does on this system, after the name looked for is trimmed of blanks. A line the engine
// rejects makes it reject the whole file: then no alias is known.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel {

struct ClientLibrary;

// Where the macros of a configuration file lead.
struct ConfigurationFolders {
    std::string root;                         // $(root)
    std::string install;                      // $(install)
    std::map<std::string, std::string> named; // upper case, "DIR_CONF" for $(dir_conf)
};

struct DatabaseAlias {
    std::string name;
    std::string file;
};

// One file's lines, read.
struct DatabasesConf {
    std::vector<DatabaseAlias> aliases; // in the order of the file, unusable ones left out
    std::vector<std::string> includes;  // as the file names them, made absolute
    bool valid = true;                  // false: the engine rejects the file
};

// Pure. `includeFolder` is the folder of the file as it was opened, against which includes are
// read; `thisFolder` the one $(this) gives (the folder of the file a symbolic link leads to).
DatabasesConf ParseDatabasesConf(std::string_view text, std::string_view includeFolder,
                                 std::string_view thisFolder, const ConfigurationFolders& folders);

// Pure. The file `name` is an alias of among `aliases`; none when it is none's.
std::optional<std::string> AliasedFile(const std::vector<DatabaseAlias>& aliases,
                                       std::string_view name);

// An alias found in the client's databases.conf.
struct AliasedDatabase {
    std::string file;          // the file it names
    std::string configuration; // the databases.conf that was read
};

// Looks `name` up in the databases.conf that the client library reads. None when the library
// can't tell its folders, the file is missing or rejected, or it has no such alias.
std::optional<AliasedDatabase> FindDatabaseAlias(const ClientLibrary& library,
                                                 const std::string& name);

} // namespace tarsel
