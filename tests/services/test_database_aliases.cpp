/*
 * Tests ParseDatabasesConf and AliasedFile on databases.conf text. The first suite resolves one
 * name per case and expects nullopt both when the name is not an alias and when any line makes the
 * whole file invalid. The second suite checks the include paths collected and the valid flag. Both
 * parse against the same fixed set of folders.
 */
#include "services/DatabaseAliases.h"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

// $(root) becomes /opt/fb, $(install) becomes /usr/lib/fb, and the named folders match in any
// case. $(dir_sampleDb)/employee.fdb gives /var/lib/fb/data/employee.fdb, so the trailing slash of
// DIR_SAMPLEDB is not doubled.
const ConfigurationFolders Folders{"/opt/fb",
                                   "/usr/lib/fb",
                                   {{"DIR_CONF", "/etc/fb"},
                                    {"DIR_SECDB", "/var/lib/fb/system"},
                                    {"DIR_SAMPLEDB", "/var/lib/fb/data/"}}};

// What a name resolves to in one databases.conf, as the engine reads it (isql-fb <name>).
TEST(DatabaseAliases, ResolveANameAsTheEngineDoes) {
    // A nullopt file covers both a name with no alias and a file the parser rejects, so the cases
    // cannot tell those two apart. TellIncludesAndRejectedFiles checks the valid flag for that.
    const struct {
        const char* what;
        std::string text;
        const char* name;
        std::optional<std::string> file;
    } cases[] = {
        {"plain", "kadry = /srv/kadry.fdb\n", "kadry", "/srv/kadry.fdb"},
        {"names keep their case", "Kadry = /srv/kadry.fdb\n", "kadry", std::nullopt},
        {"the name asked for is trimmed", "kadry = /srv/kadry.fdb\n", " kadry ", "/srv/kadry.fdb"},
        {"blanks, tabs and a DOS line end", "  kadry\t=\t/srv/kadry.fdb \r\n", "kadry",
         "/srv/kadry.fdb"},
        {"a blank inside a name", "kadry 2024 = /srv/k24.fdb\n", "kadry 2024", "/srv/k24.fdb"},
        {"another alias", "płace = /srv/place.fdb\nkadry = /srv/kadry.fdb\n", "płace",
         "/srv/place.fdb"},
        {"a comment line", "# kadry = /srv/stare.fdb\nkadry = /srv/kadry.fdb\n", "kadry",
         "/srv/kadry.fdb"},
        {"a comment after the file", "kadry = /srv/kadry.fdb # kadry i płace\n", "kadry",
         "/srv/kadry.fdb"},
        {"quotes keep a # and blanks", "kadry = \"/srv/dział #1/kadry.fdb\"\n", "kadry",
         "/srv/dział #1/kadry.fdb"},
        {"an = in the file", "kadry = /srv/a=b.fdb\n", "kadry", "/srv/a=b.fdb"},
        {"a doubled brace is a brace", "kadry = /srv/{{x}}.fdb\n", "kadry", "/srv/{x}.fdb"},
        {"backslashes are slashes", "kadry = \\srv\\kadry.fdb\n", "kadry", "/srv/kadry.fdb"},
        {"settings in a block", "kadry = /srv/kadry.fdb\n{\n  RemoteAccess = false\n}\n", "kadry",
         "/srv/kadry.fdb"},
        {"a block opened on the alias's line",
         "kadry = /srv/kadry.fdb {\n  DefaultDbCachePages = 50 }\nx = /srv/x.fdb\n", "x",
         "/srv/x.fdb"},
        {"a setting in a block is no alias",
         "kadry = /srv/kadry.fdb\n{\n  SecurityDatabase = /srv/konta.fdb\n}\n", "SecurityDatabase",
         std::nullopt},
        {"nested blocks", "kadry = /srv/kadry.fdb\n{\n a = b\n {\n c = d\n }\n}\nx = /srv/x.fdb\n",
         "x", "/srv/x.fdb"},
        {"root", "kadry = $(root)/kadry.fdb\n", "kadry", "/opt/fb/kadry.fdb"},
        {"install", "kadry = $(install)/kadry.fdb\n", "kadry", "/usr/lib/fb/kadry.fdb"},
        {"this", "kadry = $(this)/kadry.fdb\n", "kadry", "/etc/firebird/kadry.fdb"},
        {"a standard folder, any case", "employee = $(dir_sampleDb)/employee.fdb\n", "employee",
         "/var/lib/fb/data/employee.fdb"},
        {"a relative file is ignored", "kadry = kadry.fdb\n", "kadry", std::nullopt},
        {"an empty file is ignored", "kadry =\n", "kadry", std::nullopt},
        {"another host's database", "kadry = serwer:/srv/kadry.fdb\n", "kadry",
         "serwer:/srv/kadry.fdb"},
        {"not an alias", "kadry = /srv/kadry.fdb\n", "place", std::nullopt},
        // A line the engine rejects makes it reject the whole file.
        {"a quoted name", "kadry = /srv/kadry.fdb\n\"płace\" = /srv/place.fdb\n", "kadry",
         std::nullopt},
        {"text after a quoted file", "kadry = \"/srv/kadry.fdb\" x\n", "kadry", std::nullopt},
        {"an unknown macro", "kadry = /srv/kadry.fdb\nx = $(nowhere)/x.fdb\n", "kadry",
         std::nullopt},
        {"a block never closed", "kadry = /srv/kadry.fdb\n{\n a = b\n", "kadry", std::nullopt},
        {"a block without an alias", "{\n a = b\n}\nkadry = /srv/kadry.fdb\n", "kadry",
         std::nullopt},
        {"a stray closing brace", "kadry = /srv/kadry.fdb\n}\n", "kadry", std::nullopt},
        {"a line without a name", "= /srv/x.fdb\nkadry = /srv/kadry.fdb\n", "kadry", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The third argument is what $(this) becomes: "/etc/firebird" in the "this" case.
        const DatabasesConf conf =
            ParseDatabasesConf(c.text, "/usr/lib/fb", "/etc/firebird", Folders);
        // Per the cases, {{ becomes {, backslashes become slashes, and a host-prefixed path such
        // as serwer:/srv/kadry.fdb is kept. A bare relative file or an empty one is dropped. Lines
        // inside a block, however deep it is nested, are never aliases.
        EXPECT_EQ(AliasedFile(conf.aliases, c.name), c.file);
    }
}

// Includes are read against the including file's folder; whether the engine rejects a file is
// told apart from a file without the alias.
TEST(DatabaseAliases, TellIncludesAndRejectedFiles) {
    // includes lists the resolved include targets in order. valid is false once any line is
    // rejected, and an unknown macro in an include line counts as rejected.
    const struct {
        std::string text;
        std::vector<std::string> includes;
        bool valid;
    } cases[] = {
        {"include bazy.conf\n", {"/usr/lib/fb/bazy.conf"}, true},
        {"INCLUDE\t/etc/fb/*.conf\n", {"/etc/fb/*.conf"}, true},
        {"include $(dir_conf)/bazy.conf\n", {"/etc/fb/bazy.conf"}, true},
        {"include $(unknown)/bazy.conf\n", {}, false},
        {"included = /srv/x.fdb\n", {}, true},
        {"", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Here a bare include name resolves against the second argument: "include bazy.conf" gives
        // /usr/lib/fb/bazy.conf. A wildcard is kept as written, and the keyword matches in any
        // case after a blank or tab. "included = ..." is an alias, not an include. Empty text is
        // valid and has no includes.
        const DatabasesConf conf = ParseDatabasesConf(c.text, "/usr/lib/fb", "/etc/fb", Folders);
        EXPECT_EQ(conf.includes, c.includes);
        EXPECT_EQ(conf.valid, c.valid);
    }
}

} // namespace
} // namespace tarsel
