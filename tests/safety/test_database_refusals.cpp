// What the run says about databases laid out in several files or with a shadow, about a physical
// backup that is not at rest, about an account that may not skip the triggers, and about a restore
// that could not rebuild the database; and what it sets again in a restored database.

#include "defrag/OriginalState.h"
#include "safety/DatabaseRefusals.h"
#include "safety/Names.h"
#include "services/DatabaseInspector.h"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

// Substring check behind every expectation here, so each test pins only a fragment of a longer
// message and leaves the rest of its wording free to change.
bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(FileLayoutRefusal, NamesEveryOtherFileAndWhatToDo) {
    DatabaseFacts plain;
    // Default-constructed facts have no secondary and no shadow files, and that single-file layout
    // gives no refusal at all (nullopt).
    EXPECT_EQ(FileLayoutRefusal(plain), std::nullopt);

    DatabaseFacts multiFile;
    // Secondary files are listed in the order given, comma-separated, after the main-file phrase,
    // with a period after the last one.
    multiFile.secondaryFiles = {"/srv/db.fd2", "/srv/db.fd3"};
    const auto files = FileLayoutRefusal(multiFile);
    ASSERT_TRUE(files);
    EXPECT_TRUE(Has(*files, "oprócz głównego: /srv/db.fd2, /srv/db.fd3.")) << *files;
    // The engine's look that found the files wrote its counters, as every attachment does.
    EXPECT_TRUE(files->ends_with(RunTexts::DataUnchanged)) << *files;

    DatabaseFacts shadowed;
    // The shadow text lists each file with its own shadow number, but the DROP statements name
    // each number once, in first-seen order. Shadow 1 with two files gives one DROP SHADOW 1, then
    // DROP SHADOW 3.
    shadowed.shadowFiles = {{1, "/srv/db.shd"}, {1, "/srv/db.sh2"}, {3, "/mnt/copy.shd"}};
    const auto shadow = FileLayoutRefusal(shadowed);
    ASSERT_TRUE(shadow);
    EXPECT_TRUE(Has(
        *shadow, "w plikach /srv/db.shd (cień 1), /srv/db.sh2 (cień 1), /mnt/copy.shd (cień 3)."))
        << *shadow;
    EXPECT_TRUE(Has(*shadow, "(DROP SHADOW 1; DROP SHADOW 3)")) << *shadow;
    // With one shadow file left, a fresh call must switch from the plural "w plikach" to the
    // singular "w pliku". The check after it looks again at the three-file text held in shadow.
    shadowed.shadowFiles.resize(1);
    EXPECT_TRUE(Has(*FileLayoutRefusal(shadowed), "w pliku /srv/db.shd (cień 1).")) << *shadow;
    // Re-creation names each shadow number once with its first file. Shadow 1 is rebuilt on
    // /srv/db.shd, not /srv/db.sh2.
    EXPECT_TRUE(Has(*shadow, "(CREATE SHADOW 1 '/srv/db.shd'; CREATE SHADOW 3 '/mnt/copy.shd')"))
        << *shadow;
}

// The header report's lines as the custody keeps them.
TEST(PhysicalBackupState, IsReadFromTheHeaderReport) {
    // Each row pairs a header report text with the backup state and difference file both parsers
    // must read from it. The file path runs to the end of its line, spaces included ("x y.delta").
    // A difference file may be present while the state is still Normal.
    const struct {
        const char* settings;
        PhysicalBackupState state;
        const char* differenceFile;
    } cases[] = {
        {"Page buffers\t\t0\nAttributes\t\tforce write\nSweep interval:\t20000\n",
         PhysicalBackupState::Normal, ""},
        {"Attributes\t\tforce write, backup lock\n", PhysicalBackupState::Locked, ""},
        {"Attributes\t\tbackup merge\nBackup difference file:\t/mnt/b/x.delta\n",
         PhysicalBackupState::Merge, "/mnt/b/x.delta"},
        {"Attributes\t\tforce write\nBackup difference file:\t/mnt/b/x y.delta\n",
         PhysicalBackupState::Normal, "/mnt/b/x y.delta"},
        // Only the attributes say what the state is.
        {"Backup difference file:\t/srv/backup lock.delta\nAttributes\t\tforce write\n",
         PhysicalBackupState::Normal, "/srv/backup lock.delta"},
        {"", PhysicalBackupState::Normal, ""},
    };
    // Both parsers read the same text. An empty report gives Normal and an empty path, not an
    // error.
    for (const auto& c : cases) {
        EXPECT_EQ(PhysicalBackupStateIn(c.settings), c.state) << c.settings;
        EXPECT_EQ(DifferenceFileIn(c.settings), c.differenceFile) << c.settings;
    }
}

// The header report says an encrypted database's plugin, also while it is being encrypted; the
// refusal names the database and the plugin, in Polish, and says nothing was changed.
TEST(CryptPlugin, IsReadFromTheHeaderReportAndRefused) {
    // nullopt means the report shows no encryption. An empty string means encrypted with no plugin
    // named, as in the bare "encrypted" row. "crypt process" counts as encrypted and still yields
    // the plugin.
    const struct {
        const char* settings;
        std::optional<std::string> plugin;
    } cases[] = {
        {"Attributes\t\tforce write, encrypted, plugin fbSampleDbCrypt\n", "fbSampleDbCrypt"},
        {"Attributes\t\tencrypted, plugin DbCrypt, multi-user maintenance\n", "DbCrypt"},
        {"Attributes\t\tforce write, crypt process, plugin fbSampleDbCrypt\n", "fbSampleDbCrypt"},
        {"Attributes\t\tencrypted\n", ""},
        {"Attributes\t\tforce write\nDatabase file:\t/srv/encrypted, plugin x.fdb\n", std::nullopt},
        {"Page buffers\t\t0\nAttributes\t\tforce write, no reserve\n", std::nullopt},
        {"", std::nullopt},
    };
    // In the fifth row "encrypted, plugin x.fdb" sits only in the Database file line, so it must
    // yield nullopt: words outside the Attributes line don't make a database encrypted.
    for (const auto& c : cases)
        EXPECT_EQ(CryptPluginIn(c.settings), c.plugin) << c.settings;
    // The refusal names the path and plugin, gives the decrypt statement, and says nothing was
    // changed.
    const std::string text = EncryptedDatabaseText("/srv/baza.fdb", "fbSampleDbCrypt");
    for (const char* part : {"/srv/baza.fdb jest zaszyfrowana (wtyczka fbSampleDbCrypt)",
                             "ALTER DATABASE DECRYPT", "Nic nie zostało zmienione."})
        EXPECT_TRUE(Has(text, part)) << text;
}

TEST(PhysicalBackupRefusal, SaysWhatIsTrueOfTheStateAndTheDeltaFile) {
    using State = PhysicalBackupState;
    const std::string db = "/srv/baza.fdb", delta = "/mnt/b/baza.delta";
    // Normal state with no delta file on disk is the one combination here that lets the run go on.
    EXPECT_EQ(PhysicalBackupRefusal(State::Normal, db, delta, false), std::nullopt);
    // Locked with its delta present gives exactly BackupLockedText(db), so that case shares one
    // text with other callers of it.
    EXPECT_EQ(PhysicalBackupRefusal(State::Locked, db, delta, true), BackupLockedText(db));
    // Each row lists fragments that must appear for one state and delta-file combination. Merge
    // names the delta only in the row where it exists. Locked without its delta names the missing
    // file and offers only nbackup -F. Normal with a leftover delta says the database isn't locked
    // and asks for the file's removal.
    const struct {
        State state;
        bool deltaExists;
        std::vector<std::string> parts;
    } cases[] = {
        {State::Locked, true, {"zablokowana do kopii fizycznej", "nbackup -N " + db}},
        {State::Merge, true, {"w trakcie scalania", delta, "nbackup -N " + db, "nbackup -F " + db}},
        {State::Merge, false, {"w trakcie scalania", "nbackup -N " + db, "nbackup -F " + db}},
        {State::Locked, false, {"nie ma pliku zmian " + delta, "nbackup -F " + db}},
        {State::Normal, true, {"leży plik " + delta, "nie jest zablokowana", "usuń go"}},
    };
    for (const auto& c : cases) {
        const auto text = PhysicalBackupRefusal(c.state, db, delta, c.deltaExists);
        ASSERT_TRUE(text);
        for (const std::string& part : c.parts)
            EXPECT_TRUE(Has(*text, part)) << *text;
        // Every refusal, whatever the state, ends with the nothing-changed sentence.
        EXPECT_TRUE(text->ends_with("Nic nie zostało zmienione.")) << *text;
    }
}

// Only what differs is set, with names and texts that reach the engine as they are.
TEST(StatementsKeepingWhatTheRestoreDrops, SetWhatDiffersAndNothingElse) {
    // Restored lacks the difference file, so it is re-added, and single quotes are doubled (it's
    // becomes it''s). The ROLE comment matches and yields nothing. UTF8's comment is missing and
    // is set. RDB$FUNCTIONS differs and gets the original "Funkcje". RDB$PROCEDURES exists only in
    // restored and is set to NULL. Original's comments come first in their order, then
    // restored-only ones.
    DatabaseFacts original;
    original.differenceFile = "/mnt/b/it's.delta";
    original.systemComments = {{"CHARACTER SET", "UTF8", "Zestaw 'A'"},
                               {"ROLE", "RDB$ADMIN", "Rola"},
                               {"SEQUENCE", "RDB$FUNCTIONS", "Funkcje"}};
    DatabaseFacts restored;
    restored.systemComments = {{"SEQUENCE", "RDB$FUNCTIONS", "Functions"},
                               {"SEQUENCE", "RDB$PROCEDURES", "Procedures"},
                               {"ROLE", "RDB$ADMIN", "Rola"}};
    EXPECT_EQ(StatementsKeepingWhatTheRestoreDrops(original, restored),
              (std::vector<std::string>{
                  "ALTER DATABASE ADD DIFFERENCE FILE '/mnt/b/it''s.delta'",
                  "COMMENT ON CHARACTER SET UTF8 IS 'Zestaw ''A'''",
                  "COMMENT ON SEQUENCE RDB$FUNCTIONS IS 'Funkcje'",
                  "COMMENT ON SEQUENCE RDB$PROCEDURES IS NULL",
              }));
    // Comparing facts with themselves yields no statements, so a run over an unchanged database
    // issues nothing.
    EXPECT_TRUE(StatementsKeepingWhatTheRestoreDrops(original, original).empty());

    DatabaseFacts oddName;
    // A name that isn't a plain upper-case identifier is double-quoted with inner quotes doubled:
    // a"b becomes "a""b". Compared against empty facts, every original comment is set.
    oddName.systemComments = {{"COLLATION", "a\"b", "x"}};
    EXPECT_EQ(StatementsKeepingWhatTheRestoreDrops(oddName, {}),
              std::vector<std::string>{"COMMENT ON COLLATION \"a\"\"b\" IS 'x'"});

    // A routine of a package and a parameter are named part by part; a name of another kind with
    // a dot in it is one name.
    DatabaseFacts paths;
    // Each dot-separated part is quoted on its own only when it needs it. In P.f.A only the
    // lower-case f gets quotes, giving P."f".A, while ROLE "A.B" is quoted whole because a role
    // name has no parts.
    paths.systemComments = {
        {"PACKAGE", "RDB$TIME_ZONE_UTIL", "Strefy"},
        {"PROCEDURE", "RDB$TIME_ZONE_UTIL.TRANSITIONS", "Zmiany"},
        {"FUNCTION", "DATABASE_VERSION", "Wersja"},
        {"PROCEDURE PARAMETER", "RDB$TIME_ZONE_UTIL.TRANSITIONS.RDB$TIME_ZONE_NAME", "Strefa"},
        {"FUNCTION PARAMETER", "P.f.A", "a"},
        {"ROLE", "A.B", "r"}};
    EXPECT_EQ(StatementsKeepingWhatTheRestoreDrops(paths, {}),
              (std::vector<std::string>{
                  "COMMENT ON PACKAGE RDB$TIME_ZONE_UTIL IS 'Strefy'",
                  "COMMENT ON PROCEDURE RDB$TIME_ZONE_UTIL.TRANSITIONS IS 'Zmiany'",
                  "COMMENT ON FUNCTION DATABASE_VERSION IS 'Wersja'",
                  "COMMENT ON PROCEDURE PARAMETER "
                  "RDB$TIME_ZONE_UTIL.TRANSITIONS.RDB$TIME_ZONE_NAME IS 'Strefa'",
                  "COMMENT ON FUNCTION PARAMETER P.\"f\".A IS 'a'",
                  "COMMENT ON ROLE \"A.B\" IS 'r'",
              }));
}

TEST(TriggersNotSkippable, NamesTheAccountAndWhoMay) {
    // The text names the login, says it gives neither owner nor administrator rights in this
    // database, mentions mapping, and names who may skip triggers, including holders of RDB$ADMIN.
    const std::string text = TriggersNotSkippableText("ANNA");
    EXPECT_TRUE(Has(text, "Logowanie jako ANNA nie daje w tej bazie danych praw jej właściciela "
                          "ani administratora (mapowanie"))
        << text;
    EXPECT_TRUE(Has(text, "właściciela bazy danych lub administratora")) << text;
    EXPECT_TRUE(Has(text, "z rolą RDB$ADMIN")) << text;
}

// The grant must reach the account that the privilege is checked for (the mapped one), in a
// statement that can be run as written.
TEST(NoCreateDatabasePrivilegeText, GrantsTheAccountTheServerChecks) {
    // Each row holds the login, the account the server checks, the wording that must describe
    // them, and the grantee as the GRANT must spell it. A login equal to its account gives "Konto
    // X". A different account is named as reached through mapping. Lower-case, spaced and
    // quote-containing names are double-quoted, so O"K becomes "O""K".
    const struct {
        std::string login, account, who, grantee;
    } cases[] = {
        {"PIOTR", "PIOTR", "Konto PIOTR nie ma na serwerze prawa tworzenia", "PIOTR) i uruchom"},
        {"ANNA", "PIOTR",
         "Logowanie jako ANNA daje na serwerze konto PIOTR (mapowanie użytkowników), które nie ma "
         "prawa tworzenia",
         "PIOTR) i uruchom"},
        {"anna", "anna", "Konto anna nie ma", "\"anna\") i"},
        {"JAN KOWALSKI", "JAN KOWALSKI", "Konto JAN KOWALSKI nie ma", "\"JAN KOWALSKI\") i"},
        {"X", "O\"K", "konto O\"K (mapowanie", "\"O\"\"K\") i"},
        // The engine did not tell the account: the login's own, and what a mapping would change.
        {"ANNA", "",
         "Logowanie jako ANNA nie daje na serwerze prawa tworzenia baz danych, a defragmentacja "
         "odtwarza bazę w nowym pliku.\rNadaj je kontu ANNA",
         "ANNA) albo, jeśli mapowanie użytkowników na serwerze przypisuje to logowanie innemu "
         "kontu, temu kontu,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.login + " " + c.account);
        // The third argument is appended verbatim after a \r that follows the closing
        // nothing-changed sentence.
        const std::string text = NoCreateDatabasePrivilegeText(c.login, c.account, "engine says");
        EXPECT_TRUE(Has(text, c.who)) << text;
        EXPECT_TRUE(Has(text, "(jako SYSDBA: GRANT CREATE DATABASE TO USER " + c.grantee)) << text;
        EXPECT_TRUE(Has(text, " i uruchom defragmentację ponownie. Nic nie zostało zmienione.\r"
                              "engine says"))
            << text;
        // Refused by the restore, after the backup's attachment wrote the engine's counters.
        const std::string afterTheBackup =
            NoCreateDatabasePrivilegeText(c.login, c.account, "engine says", true);
        EXPECT_TRUE(Has(afterTheBackup, " i uruchom defragmentację ponownie. " +
                                            std::string(RunTexts::DataUnchanged) + "\rengine says"))
            << afterTheBackup;
    }
}

// The engine names the file it could not open; only a file that is neither the database nor one
// it continues in is a shadow's.
TEST(MissingShadow, IsToldFromTheEnginesMessageAndTheHeaderReport) {
    const std::string missing = "I/O error during \"open\" operation for file \"/srv/b.shd\"\n"
                                "-Error while trying to open file\n-No such file or directory";
    // Only an "open" failure with "No such file or directory" on a file other than the database
    // yields that file. The database's own path, a permission error, a "read" failure and
    // unrelated messages all yield nullopt.
    const struct {
        std::string message;
        std::optional<std::string> file;
    } cases[] = {
        {missing, "/srv/b.shd"},
        {"I/O error during \"open\" operation for file \"/srv/b.fdb\"\n-No such file or directory",
         std::nullopt}, // the database itself
        {"I/O error during \"open\" operation for file \"/srv/b.shd\"\n-Permission denied",
         std::nullopt},
        {"I/O error during \"read\" operation for file \"/srv/b.shd\"\n-No such file or directory",
         std::nullopt},
        {"no permission for read-write access to database /srv/b.fdb", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MissingFileIn(c.message, "/srv/b.fdb"), c.file) << c.message;
    // The match is on the whole path: /srv/b.fd is a prefix of the listed /srv/b.fd2 yet must not
    // count.
    const std::string header = "Page buffers\t\t0\nContinuation file:\t\t/srv/b.fd2\n";
    EXPECT_TRUE(NamesContinuationFile(header, "/srv/b.fd2"));
    EXPECT_FALSE(NamesContinuationFile(header, "/srv/b.shd"));
    EXPECT_FALSE(NamesContinuationFile(header, "/srv/b.fd"));

    // An automatic shadow's definition went with the failed attachment; a manual one's stays, and
    // keeps every attachment out until it is dropped.
    const std::string dropped = MissingShadowText("/srv/b.fdb", "/srv/b.shd", missing);
    // For an automatic shadow, the text says the engine removed the shadow's definition and ends
    // with the CREATE SHADOW hint, a \r and the engine's message unchanged.
    EXPECT_TRUE(Has(dropped, "Brak pliku /srv/b.shd cienia (shadow)")) << dropped;
    EXPECT_TRUE(Has(dropped, "usunął z niej definicję tego cienia")) << dropped;
    EXPECT_TRUE(dropped.ends_with("(CREATE SHADOW).\r" + missing)) << dropped;
    // An extra line naming manual shadow 3 switches the text. It names shadow 3 as manual, gives
    // gfix -kill on the database path, and no longer claims the definition was removed.
    const std::string manual = MissingShadowText("/srv/b.fdb", "/srv/b.shd",
                                                 missing + "\n-a file in manual shadow 3 is "
                                                           "unavailable");
    EXPECT_TRUE(Has(manual, "cienia (shadow) 3 bazy danych, a to cień ręczny")) << manual;
    EXPECT_TRUE(Has(manual, "(gfix -kill /srv/b.fdb)")) << manual;
    EXPECT_FALSE(Has(manual, "usunął")) << manual;
}

TEST(RestoreFailureText, CarriesTheRestoresOwnReasonBeneathAPlainSentence) {
    // usual is RunTexts::RestoreFailed; output with no error lines, empty or only progress notes,
    // returns it unchanged.
    const std::string usual(RunTexts::RestoreFailed);
    // Index names come from "cannot commit index" lines. ERROR lines are kept as the reason, while
    // the closing lines about the database not being online are left out of the expected text.
    const std::string indexOutput =
        "gbak:cannot commit index UX_T_F\n"
        "gbak: ERROR:attempt to store duplicate value (visible to active transactions) in unique "
        "index \"UX_T_F\"\n"
        "gbak: ERROR:    Problematic key value is (<expression> = 0)\n"
        "gbak:Database is not online due to failure to activate one or more indices.\n"
        "gbak:Run gfix -online to bring database online without active indices.\n";
    const struct {
        const char* name;
        std::string output;
        std::string expected;
        // The default initializer lets rows without an engine error omit this member.
        std::string engineMessage = {}; // the error the restore job ended with, when it did
    } cases[] = {
        {"no output", "", usual},
        {"only notes", "gbak:finishing, closing, and going home\n", usual},
        {"an index that can't be rebuilt", indexOutput,
         usual +
             "\rSilnik nie mógł odbudować indeksu UX_T_F z danych bazy; baza danych nie została "
             "zmieniona. Powód:\rgbak:cannot commit index UX_T_F\rgbak: ERROR:attempt to store "
             "duplicate value (visible to active transactions) in unique index \"UX_T_F\"\r"
             "gbak: ERROR:    Problematic key value is (<expression> = 0)"},
        {"two indexes", "gbak:cannot commit index A\r\ngbak:cannot commit index B\r\n",
         usual + "\rSilnik nie mógł odbudować indeksów A, B z danych bazy; baza danych nie "
                 "została zmieniona. Powód:\rgbak:cannot commit index A\rgbak:cannot commit "
                 "index B"},
        {"another error", "gbak: ERROR:validation error for column X, value \"*** null ***\"\n",
         usual + "\rOdtwarzanie bazy danych nie powiodło się; baza danych nie została zmieniona. "
                 "Powód:\rgbak: ERROR:validation error for column X, value \"*** null ***\""},
        {"the engine's error alone", "gbak:committing metadata\n",
         usual + "\rOdtwarzanie bazy danych nie powiodło się; baza danych nie została zmieniona. "
                 "Powód:\rviolation of PRIMARY or UNIQUE KEY constraint \"INTEG_2\" on table "
                 "\"T\"\rProblematic key value is (\"ID\" = 1)",
         "violation of PRIMARY or UNIQUE KEY constraint \"INTEG_2\" on table \"T\"\n"
         "Problematic key value is (\"ID\" = 1)\n"},
        {"the output's reasons before the engine's", "gbak:cannot commit index B\n",
         usual + "\rSilnik nie mógł odbudować indeksu B z danych bazy; baza danych nie została "
                 "zmieniona. Powód:\rgbak:cannot commit index B",
         "violation of PRIMARY or UNIQUE KEY constraint"},
    };
    // Kept lines are joined with \r whether the output ended lines with \n or \r\n. Two indexes
    // switch to the plural and list names comma-separated (A, B). With no reason lines, the
    // engine's message is used with its line breaks as \r and its trailing newline dropped. When
    // the output has reasons, the engine's message is left out.
    for (const auto& c : cases)
        EXPECT_EQ(RestoreFailureText(c.output, c.engineMessage), c.expected) << c.name;

    // A thousand ERROR lines check the length cap, and the single-argument call relies on the
    // engine message's default.
    std::string flood;
    for (int i = 0; i < 1000; ++i)
        flood += "gbak: ERROR:duplicate " + std::to_string(i) + "\n";
    const std::string text = RestoreFailureText(flood);
    // "duplicate 11" must appear and "duplicate 12" must not, which pins where the kept reason is
    // cut.
    EXPECT_TRUE(Has(text, "duplicate 11\r") || text.ends_with("duplicate 11")) << text;
    EXPECT_FALSE(Has(text, "duplicate 12")) << "the text stays short enough to read";
}

// The engine's message names the file's format and its own; the text says both, what made the
// file and what the administrator can do, and offers the run's move (/U) only where the run can
// make it: a Firebird 3 file under Firebird 4.
TEST(OtherDiskFormatText, NamesBothFormatsAndTheWayOut) {
    // plain is the text returned when the message carries no found/support versions.
    const std::string plain(RunTexts::OtherDiskFormat);
    const struct {
        const char* name;
        std::string message;
        std::vector<std::string> has;
        std::vector<std::string> hasNot;
    } cases[] = {
        {"a Firebird 3 database met by Firebird 4",
         "unsupported on-disk structure for file /srv/baza.fdb; found 12.0, support 13.0",
         {"format ODS 12.0 (Firebird 3), a zainstalowany Firebird otwiera tylko format ODS 13.0 "
          "(Firebird 4). Plik nie został zmieniony.",
          "firebird3.0-server", "kopia programem gbak", "tego kroku nie da się cofnąć", "opcja /U",
          "kopia .bak"},
         {}},
        {"a Firebird 2.5 database met by Firebird 3",
         "unsupported on-disk structure for file /srv/baza.fdb; found 11.2, support 12.2",
         {"format ODS 11.2 (Firebird 2.5)", "ODS 12.2 (Firebird 3)", "w wersji, która go zapisała",
          "kopia programem gbak"},
         {"firebird3.0-server", "/U"}},
        {"a Firebird 4 database met by Firebird 3",
         "unsupported on-disk structure for file /srv/baza.fdb; found 13.0, support 12.2",
         {"format ODS 13.0 (Firebird 4)", "w wersji, która go zapisała"},
         {"gbak", "firebird3.0-server", "/U"}},
        {"a Firebird 5 database met by Firebird 4",
         "unsupported on-disk structure for file /srv/baza.fdb; found 13.1, support 13.0",
         {"format ODS 13.1 (Firebird 5 lub nowszy)"},
         {"gbak"}},
        // The path is the user's: only the engine's own words after it count.
        {"a path that looks like a version",
         "unsupported on-disk structure for file /srv/found 9.9/baza.fdb; found 12.0, support 13.0",
         {"format ODS 12.0 (Firebird 3)"},
         {"9.9"}},
        {"no versions in the message",
         "unsupported on-disk structure for file /srv/baza.fdb",
         {plain},
         {"ODS"}},
    };
    // Found 12.0 under support 13.0 is the only pair here offering /U, the firebird3.0-server
    // package, the irreversibility warning and the .bak copy. 11.2 under 12.2 offers the gbak
    // route without /U. A file newer than the engine (13.0 under 12.2) gets no gbak advice at all.
    // 13.1 is named "Firebird 5 lub nowszy", and the 9.9 inside the path must never show.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = OtherDiskFormatText(c.message);
        for (const std::string& part : c.has)
            EXPECT_TRUE(Has(text, part)) << part << "\n" << text;
        for (const std::string& part : c.hasNot)
            EXPECT_FALSE(Has(text, part)) << part << "\n" << text;
    }
}

} // namespace
} // namespace tarsel
