/*
 * Finds the file behind a database alias by reading databases.conf the way the engine does.
 * FindDatabaseAlias asks the client's config manager for its root, install and named folders, then
 * reads databases.conf from the DIR_CONF folder. ReadConf parses each file with ParseDatabasesConf
 * and follows its includes through glob, up to a nesting limit. ParseDatabasesConf reads each line
 * with ParseLine, which expands "$(name)" macros through Macros. A single line the parser rejects,
 * in any file reached, makes the lookup answer nothing instead of a partial list.
 */
#include "DatabaseAliases.h"

#include "ClientLibrary.h"

#include <cctype>
#include <climits>
#include <firebird/Interface.h>
#include <fstream>
#include <glob.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace tarsel {

namespace {

// The carriage return is among the blanks, so lines of a file with CRLF endings trim the same as
// others.
constexpr std::string_view Blanks = " \t\r";
// How deep includes may nest, as the engine allows.
constexpr int IncludeLimit = 64;

std::string TrimmedLeft(std::string_view text, std::string_view chars) {
    const auto first = text.find_first_not_of(chars);
    return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

std::string TrimmedRight(std::string_view text, std::string_view chars) {
    const auto last = text.find_last_not_of(chars);
    return last == std::string_view::npos ? std::string() : std::string(text.substr(0, last + 1));
}

std::string Trimmed(std::string_view text, std::string_view chars) {
    return TrimmedLeft(TrimmedRight(text, chars), chars);
}

std::string UpperCase(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

std::string WithSlashes(std::string text) {
    for (char& c : text)
        if (c == '\\')
            c = '/';
    return text;
}

struct Macros {
    std::string_view thisFolder;
    const ConfigurationFolders& folders;

    // root, install and this match only in lower case. Any other name is upper-cased before the
    // lookup, so $(dir_conf) and $(DIR_CONF) both find DIR_CONF. An empty thisFolder leaves
    // $(this) unknown.
    std::optional<std::string> Value(const std::string& name) const {
        if (name == "root")
            return folders.root;
        if (name == "install")
            return folders.install;
        if (name == "this")
            return thisFolder.empty() ? std::nullopt : std::optional(std::string(thisFolder));
        if (const auto found = folders.named.find(UpperCase(name)); found != folders.named.end())
            return found->second;
        return std::nullopt;
    }

    // Replaces every "$(name)"; false where one is unknown or not closed. A slash on both sides of
    // a joint is kept once.
    bool Replace(std::string& value) const {
        // Each pass searches again from the start, so a macro value that itself contains "$(" is
        // expanded in turn.
        for (auto from = value.find("$("); from != std::string::npos; from = value.find("$(")) {
            auto to = value.find(')', from);
            if (to == std::string::npos)
                return false;
            const std::optional<std::string> macro = Value(value.substr(from + 2, to - from - 2));
            if (!macro)
                return false;
            ++to;
            // Trace for "/a/$(root)/b" with root "/opt/fb/". The slash before "$(" and the one
            // after ")" are both taken into the replaced span, which gives "/a/opt/fb/b".
            if (from > 0 && value[from - 1] == '/' && !macro->empty() && macro->front() == '/')
                --from;
            if (to < value.size() && value[to] == '/' && !macro->empty() && macro->back() == '/')
                ++to;
            value.replace(from, to - from, *macro);
        }
        return true;
    }
};

enum class LineType { Bad, Regular, Include, StartBlock, EndBlock };

struct Parameter {
    std::string name;
    std::string value;
};

// One trimmed line, as the engine's parser reads it. `par` may keep the name of an earlier line
// within a block, as the engine's does.
LineType ParseLine(std::string line, Parameter& par, const Macros& macros) {
    // Once inString reaches 2 (after a closing quote, or after a '{'), any further character other
    // than a blank, '#', '\r' or a brace makes the line bad.
    int inString = 0; // 1: inside quotes, 2: after them
    std::size_t valueStart = 0;
    std::size_t end = std::string::npos;
    bool block = false;
    for (std::size_t n = 0; n < line.size(); ++n) {
        switch (line[n]) {
        case '"':
            // Quotes only belong to a value, after the name, and only one pair of them.
            if (par.name.empty() || inString >= 2)
                return LineType::Bad;
            ++inString;
            break;
        case '=':
            // The first '=' fixes the name and where the value starts; later '=' signs belong to
            // the value unless they come after its closing quote.
            if (par.name.empty()) {
                par.name = TrimmedRight(std::string_view(line).substr(0, n), Blanks);
                if (par.name.empty())
                    return LineType::Bad;
                valueStart = n + 1;
            } else if (inString >= 2) {
                return LineType::Bad;
            }
            break;
        case '#':
            // Outside quotes, '#' starts a comment: end marks the value's end and setting n leaves
            // the loop. Inside quotes it is text.
            if (inString != 1) {
                end = n;
                n = line.size();
            }
            break;
        case ' ':
        case '\t':
            // "include" in any case, followed by a blank at position 7 and before any name, makes
            // the rest of the line an include path, with its macros expanded: "include
            // $(this)/more.conf".
            if (n == 7 && par.name.empty() && UpperCase(line.substr(0, n)) == "INCLUDE") {
                par.value = Trimmed(std::string_view(line).substr(n), Blanks);
                return macros.Replace(par.value) ? LineType::Include : LineType::Bad;
            }
            break;
        case '\r':
            break;
        case '{':
        case '}':
            // After the erase, ++n steps over the brace that remains, so "{{" leaves one literal
            // '{' in the line.
            if (n + 1 < line.size() && line[n + 1] == line[n]) {
                line.erase(n, 1); // a doubled brace is the brace itself
                break;
            }
            if (inString != 1) {
                // A '}' closes a block and may only be followed by a comment; the text before it
                // becomes the value.
                if (line[n] == '}') {
                    const std::string rest =
                        TrimmedLeft(std::string_view(line).substr(n + 1), Blanks);
                    if (!rest.empty() && rest.front() != '#')
                        return LineType::Bad;
                    par.value = line.substr(0, n);
                    return LineType::EndBlock;
                }
                // A '{' opens a block and cuts the value there: "db = /data/x.fdb {" is a
                // StartBlock named db with value /data/x.fdb.
                block = true;
                inString = 2;
                end = n;
            }
            break;
        default:
            if (inString >= 2)
                return LineType::Bad;
            break;
        }
    }
    if (inString == 1)
        return LineType::Bad;
    // A line with no '=' is all name up to a comment or brace; its value is cleared. A lone "{"
    // line therefore has an empty name.
    if (par.name.empty()) {
        par.name = TrimmedRight(std::string_view(line).substr(0, end), Blanks);
        par.value.clear();
    } else {
        // With no comment or brace, npos takes the rest of the line. Trace for x = "/d/a.fdb" # c:
        // the span between '=' and '#' is trimmed of blanks, then of quotes, which gives /d/a.fdb.
        const std::size_t length = end == std::string::npos ? end : end - valueStart;
        par.value =
            Trimmed(Trimmed(std::string_view(line).substr(valueStart, length), Blanks), "\"");
    }
    if (!macros.Replace(par.value))
        return LineType::Bad;
    return block ? LineType::StartBlock : LineType::Regular;
}

// The next line that is neither empty nor a comment, trimmed; false at the end.
bool NextLine(std::string_view& text, std::string& line) {
    // Each call consumes lines from text up to and including the one returned; comment lines and
    // empty lines are skipped.
    while (!text.empty()) {
        const auto newline = text.find('\n');
        line = Trimmed(text.substr(0, newline), Blanks);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        if (!line.empty() && line.front() != '#')
            return true;
    }
    return false;
}

// A file the engine takes: an absolute path, or another host's "host:path".
bool UsableFile(const std::string& file) {
    // A ':' anywhere counts, so "server:/db/x.fdb" and "C:/data/x.fdb" are kept along with
    // absolute paths.
    return !file.empty() && (file.front() == '/' || file.find(':') != std::string::npos);
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    // "/etc/firebird/databases.conf" gives "/etc/firebird"; a name without a slash gives ".".
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string Joined(const std::string& folder, const std::string& name) {
    // Absolute names and the empty name come back unchanged; a slash is added only when the folder
    // lacks one.
    if (name.empty() || name.front() == '/')
        return name;
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// $(this): the folder of the file, after one symbolic link of the file itself.
std::string ThisFolder(const std::string& path) {
    char target[PATH_MAX];
    // readlink writes no terminating zero, so the length it returns builds the string. A file that
    // is not a link, or a target too long for the buffer, falls back to the file's own folder. A
    // relative target is resolved against the link's folder.
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target)
        return FolderOf(path);
    return FolderOf(Joined(FolderOf(path), std::string(target, static_cast<std::size_t>(length))));
}

// Reads a configuration file and what it includes into `aliases`; false where the engine would
// reject it.
bool ReadConf(const std::string& path, const ConfigurationFolders& folders, int depth,
              std::vector<DatabaseAlias>& aliases) {
    std::ifstream in(path);
    // The same holds for an include that names an unreadable file: it adds nothing and fails
    // nothing.
    if (!in)
        return true; // a missing databases.conf names no aliases
    const std::string text(std::istreambuf_iterator<char>(in), {});
    // Relative includes are joined to the file's own folder; $(this) uses the folder found after
    // the link.
    const DatabasesConf conf = ParseDatabasesConf(text, FolderOf(path), ThisFolder(path), folders);
    if (!conf.valid)
        return false;
    aliases.insert(aliases.end(), conf.aliases.begin(), conf.aliases.end());
    for (const std::string& include : conf.includes) {
        // The limit is only checked when a file at this depth has includes, so a file at depth 64
        // without includes is still read.
        if (depth >= IncludeLimit)
            return false;
        glob_t found{};
        // glob sorts its matches, so included files are read in name order.
        const int result = ::glob(include.c_str(), 0, nullptr, &found);
        // The names are copied out before globfree releases glob's own list.
        std::vector<std::string> files(found.gl_pathv, found.gl_pathv + found.gl_pathc);
        ::globfree(&found);
        // A pattern may match nothing; a file named outright must be there.
        if (result != 0 && include.find_first_of("*?") == std::string::npos)
            return false;
        for (const std::string& file : files)
            if (!ReadConf(file, folders, depth + 1, aliases))
                return false;
    }
    return true;
}

} // namespace

DatabasesConf ParseDatabasesConf(std::string_view text, std::string_view includeFolder,
                                 std::string_view thisFolder, const ConfigurationFolders& folders) {
    const Macros macros{thisFolder, folders};
    DatabasesConf conf;
    std::vector<Parameter> parameters;
    // A rejected file gives no aliases and no includes, not the ones parsed before the bad line.
    const auto rejected = [] { return DatabasesConf{{}, {}, false}; };
    std::string line;
    while (NextLine(text, line)) {
        Parameter current;
        switch (ParseLine(line, current, macros)) {
        case LineType::Bad:
        // An EndBlock here is a '}' with no open block.
        case LineType::EndBlock:
            return rejected();
        case LineType::Regular:
            // A line that parses but names nothing is not accepted as a setting.
            if (current.name.empty())
                return rejected();
            parameters.push_back(current);
            break;
        case LineType::Include:
            conf.includes.push_back(Joined(std::string(includeFolder), current.value));
            break;
        case LineType::StartBlock: {
            // A block opened on a line of its own belongs to the alias on an earlier line; with no
            // earlier setting, the file is rejected.
            if (!current.name.empty())
                parameters.push_back(current);
            if (parameters.empty())
                return rejected();
            // The database's own settings: only where the block ends matters here.
            int level = 1;
            // Lines inside the block are parsed only to check them and to count nested braces;
            // none of them becomes an alias.
            while (level > 0 && NextLine(text, line)) {
                const LineType type = ParseLine(line, current, macros);
                if (type == LineType::Bad)
                    return rejected();
                level += type == LineType::StartBlock ? 1 : type == LineType::EndBlock ? -1 : 0;
            }
            // A file that ends inside a block is rejected.
            if (level > 0)
                return rejected();
            break;
        }
        }
    }
    // Aliases are built only once the whole file is accepted. Backslashes become slashes in name
    // and file, and settings whose value is not a usable file are dropped: "db = C:\data\x.fdb"
    // gives the file "C:/data/x.fdb".
    for (const Parameter& parameter : parameters) {
        const std::string file = WithSlashes(parameter.value);
        if (UsableFile(file))
            conf.aliases.push_back({WithSlashes(parameter.name), file});
    }
    return conf;
}

std::optional<std::string> AliasedFile(const std::vector<DatabaseAlias>& aliases,
                                       std::string_view name) {
    // The wanted name is trimmed of spaces and given forward slashes, then compared exactly, case
    // included. The first match wins, and a file's own aliases come before those of its includes.
    const std::string wanted = WithSlashes(Trimmed(name, " "));
    for (const DatabaseAlias& alias : aliases)
        if (alias.name == wanted)
            return alias.file;
    return std::nullopt;
}

std::optional<AliasedDatabase> FindDatabaseAlias(const ClientLibrary& library,
                                                 const std::string& name) {
    if (library.fb_get_master_interface == nullptr)
        return std::nullopt;
    auto* master = static_cast<Firebird::IMaster*>(library.fb_get_master_interface());
    Firebird::IConfigManager* manager = master != nullptr ? master->getConfigManager() : nullptr;
    if (manager == nullptr)
        return std::nullopt;
    const auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
    // A folder the manager does not report becomes an empty string.
    ConfigurationFolders folders{
        text(manager->getRootDirectory()), text(manager->getInstallDirectory()), {}};
    using Manager = Firebird::IConfigManager;
    const std::pair<const char*, unsigned> named[] = {
        {"DIR_CONF", Manager::DIR_CONF},       {"DIR_SECDB", Manager::DIR_SECDB},
        {"DIR_PLUGINS", Manager::DIR_PLUGINS}, {"DIR_UDF", Manager::DIR_UDF},
        {"DIR_SAMPLE", Manager::DIR_SAMPLE},   {"DIR_SAMPLEDB", Manager::DIR_SAMPLEDB},
        {"DIR_INTL", Manager::DIR_INTL},       {"DIR_MSG", Manager::DIR_MSG},
    };
    // The keys are stored in upper case, which is how Macros::Value looks up any name other than
    // root, install and this.
    for (const auto& [macro, code] : named)
        folders.named[macro] = text(manager->getDirectory(code));
    const std::string configuration = Joined(folders.named["DIR_CONF"], "databases.conf");
    std::vector<DatabaseAlias> aliases;
    if (!ReadConf(configuration, folders, 0, aliases))
        return std::nullopt;
    // The answer carries the configuration file it was read from along with the aliased file.
    if (const std::optional<std::string> file = AliasedFile(aliases, name))
        return AliasedDatabase{*file, configuration};
    return std::nullopt;
}

} // namespace tarsel
