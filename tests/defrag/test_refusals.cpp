// Databases and paths the run must leave alone: each is refused with its own text before
// anything is written (no safety copy, no temporary file), and the database keeps its bytes.
// And the paths it must take although they look odd.

#include "DefragTestSupport.h"
#include "defrag/PlainErrors.h"
#include "defrag/Run.h"
#include "safety/DatabaseRefusals.h"
#include "safety/FilePermissions.h"
#include "services/ClientLibrary.h"
#include "services/DatabaseInspector.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarsel {
namespace {

using namespace test;
using namespace RunTexts;
using Log = std::vector<std::string>;

bool Succeeds(const std::string& command) {
    return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
}

// Its changes go to "<database>.delta" until `nbackup -N`.
bool LockForPhysicalBackup(const std::string& database) {
    return Succeeds("nbackup -U SYSDBA -L '" + database + "'");
}

// The on-disk structure's major version as this engine writes it (12 by Firebird 3, 13 by
// Firebird 4).
int EnginesOnDiskVersion(const std::string& database) {
    const IsqlResult result =
        RunIsql(database, "set list on;\nselect mon$ods_major as ods from mon$database;\n");
    const auto at = result.output.find("ODS");
    return at == std::string::npos ? 0 : std::atoi(result.output.c_str() + at + 3);
}

// What a database of another Firebird version looks like to this engine: the on-disk structure's
// major version in the header page (bytes 18-19, the version with the Firebird flag 0x8000) set
// to `major`. Returns the engine's own message about the file.
std::string MakeOnDiskVersion(const std::string& database, int major) {
    const int own = EnginesOnDiskVersion(database);
    std::string bytes = ReadAll(database);
    EXPECT_NE(own, 0);
    EXPECT_EQ(static_cast<unsigned char>(bytes[18]), own);
    bytes[18] = static_cast<char>(major);
    WriteAll(database, bytes);
    return RunIsql(database, "select 1 from rdb$database;\n").output;
}

// A database in the merge of a physical backup, as a merge cut short leaves it: the header's
// backup state (bits 0x0C00 of the flags at bytes 42-43) set from "locked" (0x0400) to "merge"
// (0x0800). An attachment would finish the merge.
void MakeMergeState(const std::string& database) {
    std::string bytes = ReadAll(database);
    ASSERT_EQ(static_cast<unsigned char>(bytes[43]) & 0x0C, 0x04);
    bytes[43] = static_cast<char>((static_cast<unsigned char>(bytes[43]) & ~0x0C) | 0x08);
    WriteAll(database, bytes);
}

// An encrypted database as the header page tells it, whose key no engine here holds: the flag
// "encrypted" (0x40 in the flags at bytes 42-43) and the crypt plugin's name, at byte 88 in on-disk
// structure 12 (Firebird 3) and at byte 84 in 13 (Firebird 4, whose header lost a field before
// it). Only the header page is written: no engine may open the file after this, as none could
// without the key.
void MakeEncryptedHeader(const std::string& database) {
    std::string bytes = ReadAll(database);
    const int onDisk = static_cast<unsigned char>(bytes[18]);
    ASSERT_TRUE(onDisk == 12 || onDisk == 13) << onDisk;
    ASSERT_EQ(static_cast<unsigned char>(bytes[42]) & 0x44, 0);
    bytes[42] = static_cast<char>(static_cast<unsigned char>(bytes[42]) | 0x40);
    const std::string plugin = "fbSampleDbCrypt";
    bytes.replace(onDisk == 12 ? 88 : 84, plugin.size() + 1, plugin + '\0');
    WriteAll(database, bytes);
}

std::string FolderOf(const std::string& path) {
    return std::filesystem::path(path).parent_path();
}

// A difference file in a folder of its own beside the database.
std::string AddDifferenceFileElsewhere(const std::string& database) {
    const std::string folder = FolderOf(database) + "/elsewhere";
    std::filesystem::create_directory(folder);
    const std::string delta = folder + "/baza.delta";
    EXPECT_EQ(
        RunIsql(database, "alter database add difference file '" + delta + "';\ncommit;\n").status,
        0);
    return delta;
}

struct Scene {
    std::string database;
    std::string temporaryFolder;
    std::vector<std::string> watched; // files that must keep their bytes
    std::string refusal;              // the expected text, where the preparation learns it
};

struct RefusalCase {
    const char* name;
    std::string (*refusal)(const Scene&); // the expected failure text
    void (*prepare)(Scene&);
    // The refusal needs the engine's look at the database, which writes its header, as every
    // attachment does; otherwise no engine attaches before it.
    bool engineLooks = false;
    void (*after)(const Scene&) = nullptr; // what else must hold of the database afterwards
};

TEST(Refusals, TheRunLeavesAloneWhatItCannotKeep) {
    const auto locked = [](const Scene& s) { return BackupLockedText(s.database); };
    const RefusalCase cases[] = {
        // A restore writes the pages in clear: refused before any engine opens the database,
        // also where its key is not at hand.
        {"encrypted",
         [](const Scene& s) { return EncryptedDatabaseText(s.database, "fbSampleDbCrypt"); },
         [](Scene& s) { MakeEncryptedHeader(s.database); }},
        {"locked for a physical backup", locked,
         [](Scene& s) {
             ASSERT_TRUE(LockForPhysicalBackup(s.database));
             s.watched.push_back(s.database + ".delta");
         }},
        {"locked for a physical backup, delta file elsewhere", locked,
         [](Scene& s) {
             const std::string delta = AddDifferenceFileElsewhere(s.database);
             ASSERT_TRUE(LockForPhysicalBackup(s.database));
             ASSERT_TRUE(Exists(delta));
             s.watched.push_back(delta);
         }},
        {"in the merge, delta file elsewhere",
         [](const Scene& s) {
             return "Baza danych jest w trakcie scalania kopii fizycznej (nbackup): zmiany z "
                    "pliku " +
                    FolderOf(s.database) +
                    "/elsewhere/baza.delta nie zostały jeszcze przeniesione do pliku bazy.\r"
                    "Dokończ scalanie (nbackup -N " +
                    s.database +
                    ") albo, jeśli plik jest kopią zrobioną w czasie blokady, zakończ ją "
                    "(nbackup -F " +
                    s.database +
                    "), a potem uruchom defragmentację ponownie. Nic nie zostało zmienione.";
         },
         [](Scene& s) {
             const std::string delta = AddDifferenceFileElsewhere(s.database);
             ASSERT_TRUE(LockForPhysicalBackup(s.database));
             MakeMergeState(s.database);
             s.watched.push_back(delta);
         }},
        {"a copy taken under the lock and never ended",
         [](const Scene& s) {
             return "Plik bazy danych jest zablokowany do kopii fizycznej (nbackup -L), ale nie "
                    "ma pliku zmian " +
                    s.database +
                    ".delta: to kopia zrobiona w czasie blokady, której nie zakończono.\r"
                    "Zakończ ją (nbackup -F " +
                    s.database +
                    "), a potem uruchom defragmentację ponownie. Nic nie zostało zmienione.";
         },
         [](Scene& s) {
             ASSERT_TRUE(LockForPhysicalBackup(s.database));
             const std::string copy = FolderOf(s.database) + "/kopia.fdb";
             std::filesystem::copy_file(s.database, copy);
             ASSERT_TRUE(Succeeds("nbackup -U SYSDBA -N '" + s.database + "'"));
             s.database = copy;
         }},
        {"a stale delta beside a database that is not locked",
         [](const Scene& s) {
             return "Obok bazy danych leży plik " + s.database +
                    ".delta pozostały po kopii fizycznej (nbackup), ale baza nie jest "
                    "zablokowana do takiej kopii ani w trakcie scalania.\rTen plik nie jest już "
                    "potrzebny: usuń go, a potem uruchom defragmentację ponownie. Nic nie zostało "
                    "zmienione.";
         },
         [](Scene& s) {
             WriteAll(s.database + ".delta", "left by a physical backup long ago");
             s.watched.push_back(s.database + ".delta");
         }},
        {"full shutdown",
         [](const Scene& s) {
             return "Baza danych jest całkowicie wyłączona (full shutdown) i żaden program jej "
                    "nie otworzy, także defragmentacja.\rWłącz ją (gfix -online " +
                    s.database +
                    ") i uruchom defragmentację ponownie; potem można ją znowu wyłączyć (gfix "
                    "-shut full -force 0 " +
                    s.database + "). Nic nie zostało zmienione.";
         },
         [](Scene& s) {
             ASSERT_TRUE(Succeeds("gfix -user SYSDBA -shut full -force 0 '" + s.database + "'"));
         }},
        {"an owner with a blank in the name",
         [](const Scene&) {
             return std::string(
                        "Właściciel bazy danych ma w nazwie odstęp (\"JAN KOWALSKI\"), a usługa "
                        "Firebirda dzieli taką nazwę na dwie: odtworzona baza nie zachowałaby "
                        "właściciela.\rZdefragmentuj ją ręcznie: gbak -b plik.fdb kopia.fbk, potem "
                        "gbak "
                        "-c -user '\"JAN KOWALSKI\"' kopia.fbk nowy.fdb. ") +
                    std::string(DataUnchanged);
         },
         [](Scene& s) {
             std::filesystem::remove(s.database);
             ASSERT_EQ(RunIsql("", "create database '" + s.database +
                                       "' user \"JAN KOWALSKI\" password 'x';\n")
                           .status,
                       0);
         },
         true},
        // As Firebird 2.5 wrote it.
        {"an older on-disk version", [](const Scene& s) { return s.refusal; },
         [](Scene& s) {
             s.refusal = OtherDiskFormatText(MakeOnDiskVersion(s.database, 11));
             EXPECT_NE(s.refusal.find("format ODS 11."), std::string::npos) << s.refusal;
         }},
        // A Firebird 3 database met by Firebird 4, or the other way round.
        {"the other Firebird series' on-disk version", [](const Scene& s) { return s.refusal; },
         [](Scene& s) {
             const int other = EnginesOnDiskVersion(s.database) == 12 ? 13 : 12;
             s.refusal = OtherDiskFormatText(MakeOnDiskVersion(s.database, other));
             EXPECT_NE(s.refusal.find("format ODS " + std::to_string(other) + "."),
                       std::string::npos)
                 << s.refusal;
         }},
        // The smallest chain the restore can't rebuild: V16 lies 17 levels over the table.
        {"views nested deeper than the restore rebuilds",
         [](const Scene&) {
             return std::string(RestoreFailed) + "\r" +
                    *NestingTooDeepCause("dependency depth greater than 16 for view V16") +
                    "\rdependency depth greater than 16 for view V16";
         },
         [](Scene& s) {
             std::string views = "create view v0 as select id from parts;\n";
             for (int level = 1; level <= 16; ++level)
                 views += "create view v" + std::to_string(level) + " as select id from v" +
                          std::to_string(level - 1) + ";\n";
             const IsqlResult made = RunIsql(s.database, views + "commit;\n");
             ASSERT_EQ(made.status, 0) << made.output;
         },
         true},
        // The engine fails the first attachment on it and drops the shadow's definition meanwhile:
        // the text says so, and the next attachment opens the database without a shadow.
        {"a shadow whose file is missing", [](const Scene& s) { return s.refusal; },
         [](Scene& s) {
             const std::string shadow = FolderOf(s.database) + "/baza.shd";
             const IsqlResult made =
                 RunIsql(s.database, "create shadow 1 '" + shadow + "';\ncommit;\n");
             ASSERT_EQ(made.status, 0) << made.output;
             std::filesystem::remove(shadow);
             s.refusal =
                 MissingShadowText(s.database, shadow,
                                   "I/O error during \"open\" operation for file \"" + shadow +
                                       "\"\r\nError while trying to open file\r\nNo such "
                                       "file or directory");
         },
         true,
         [](const Scene& s) {
             // Asked of this process's engine, which the refused run left with the database.
             EXPECT_TRUE(InspectDatabase(LoadClientLibrary(), s.database).shadowFiles.empty());
         }},
        {"\":\" in the database's folder", [](const Scene&) { return std::string(ColonInPath); },
         [](Scene& s) {
             const std::string folder = std::filesystem::path(s.database).parent_path() / "a:b";
             std::filesystem::create_directory(folder);
             std::filesystem::rename(s.database, folder + "/baza.fdb");
             s.database = folder + "/baza.fdb";
         }},
        {"\":\" in the temporary folder", [](const Scene&) { return std::string(ColonInPath); },
         [](Scene& s) {
             s.temporaryFolder += "/x:y";
             std::filesystem::create_directory(s.temporaryFolder);
         }},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder, temporary;
        Scene setup{folder / "baza.fdb", temporary.path(), {}, {}};
        ASSERT_TRUE(CreateSmallDatabase(setup.database));
        c.prepare(setup);
        if (!c.engineLooks)
            setup.watched.push_back(setup.database);
        std::vector<std::string> bytesBefore;
        for (const std::string& file : setup.watched)
            bytesBefore.push_back(ReadAll(file));
        const auto entriesBefore = FolderEntries(folder.path());

        WholeRun run(setup.database, setup.temporaryFolder, /*copy=*/true);
        const RunOutcome outcome = run.Run();
        const Log& log = run.window.log;

        const std::string text = c.refusal(setup);
        EXPECT_EQ(outcome.failureText, text);
        // The button ends enabled (the path checks come before it is disabled at all).
        EXPECT_EQ(std::count(log.begin(), log.end(), "enabled:0"),
                  std::count(log.begin(), log.end(), "enabled:1"));
        EXPECT_NE(std::find(log.begin(), log.end(), "errors:" + text), log.end());
        for (std::size_t i = 0; i < setup.watched.size(); ++i)
            EXPECT_EQ(ReadAll(setup.watched[i]), bytesBefore[i]) << setup.watched[i];
        // The bar is full only at the end of the safety copy, where the run made one: never for
        // jobs whose database was then refused.
        EXPECT_LE(std::count(run.window.progress.begin(), run.window.progress.end(), 100), 1)
            << ::testing::PrintToString(run.window.progress);
        if (c.after)
            c.after(setup);
        EXPECT_EQ(FolderEntries(folder.path()), entriesBefore); // no safety copy
        EXPECT_TRUE(FolderEntries(setup.temporaryFolder).empty());
    }
}

// A temporary folder in which another account may move the run's folder aside and plant its own
// files, or that lies in a folder where the temporary folder itself can be replaced so, is refused
// before anything is made, naming that folder; one that only the runner may change on its whole
// way, or a sticky one, is used.
TEST(Refusals, ATemporaryFolderOthersMayChangeIsRefusedAtOnce) {
    enum Culprit { None, Itself, Parent };
    const struct {
        mode_t parentMode;
        mode_t mode; // of the temporary folder, "tmp" in the parent
        Culprit culprit;
    } cases[] = {{0700, 0777, Itself}, {0700, 0770, Itself}, {0700, 0730, Itself},
                 {0777, 0700, Parent}, {0770, 0700, Parent}, {0700, 01777, None},
                 {01777, 0700, None},  {0755, 0755, None}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.parentMode) + " " + std::to_string(c.mode));
        TempFolder folder, parent;
        const std::string temporary = parent / "tmp";
        ASSERT_EQ(::mkdir(temporary.c_str(), 0700), 0);
        const std::string database = folder / "baza.fdb";
        ASSERT_TRUE(CreateSmallDatabase(database));
        ASSERT_EQ(::chmod(temporary.c_str(), c.mode), 0);
        ASSERT_EQ(::chmod(parent.path().c_str(), c.parentMode), 0);
        const std::string bytesBefore = ReadAll(database);
        WholeRun run(database, temporary, /*copy=*/true);
        const RunOutcome outcome = run.Run();
        if (c.culprit == None) {
            EXPECT_EQ(outcome.failureText, "");
        } else {
            EXPECT_EQ(outcome.failureText, std::string(SharedTemporaryFolder) + temporary + "/" +
                                               std::string(SharedTemporaryFolderMiddle) +
                                               (c.culprit == Itself ? temporary : parent.path()) +
                                               std::string(SharedTemporaryFolderEnd));
            EXPECT_EQ(ReadAll(database), bytesBefore);
            EXPECT_EQ(FolderEntries(folder.path()).size(), 1u); // no safety copy
        }
        EXPECT_TRUE(FolderEntries(temporary).empty());
        ::chmod(parent.path().c_str(), 0700);
    }
}

// A symbolic link on the way to the temporary folder is judged by its owner: another account's
// link in a sticky folder (where that account may remove it and make it lead to a folder of its
// own at any time after the check) is refused before anything is made, wherever the link stands
// on the way (TMPDIR itself, or in another link's target); links of the runner's or root's are
// followed.
TEST(Refusals, ALinkOfAnotherAccountOnTheTemporaryFoldersWayIsRefusedAtOnce) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a link to another account";
    constexpr uid_t Other = 4001;
    const struct {
        const char* name;
        uid_t firstOwner;    // of "shared/tmp", TMPDIR
        uid_t secondOwner;   // of "shared/via", the link tmp's target passes
        const char* refused; // the link named, or none
    } cases[] = {{"another account's TMPDIR", Other, 0, "tmp"},
                 {"another account's link in the target", 0, Other, "via"},
                 {"the runner's and root's", ::geteuid(), 0, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder, shared, own;
        ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
        const std::string link = shared / "tmp";
        const std::string via = shared / "via";
        ASSERT_EQ(::symlink((via + "/").c_str(), link.c_str()), 0);
        ASSERT_EQ(::symlink(own.path().c_str(), via.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), c.firstOwner, c.firstOwner), 0);
        ASSERT_EQ(::lchown(via.c_str(), c.secondOwner, c.secondOwner), 0);
        const std::string database = folder / "baza.fdb";
        ASSERT_TRUE(CreateSmallDatabase(database));
        const std::string bytesBefore = ReadAll(database);
        WholeRun run(database, link, /*copy=*/true);
        const RunOutcome outcome = run.Run();
        if (c.refused == nullptr) {
            EXPECT_EQ(outcome.failureText, "");
        } else {
            EXPECT_EQ(outcome.failureText,
                      std::string(SharedTemporaryFolder) + link + "/" +
                          std::string(SharedTemporaryLinkMiddle) + (shared / c.refused) +
                          std::string(SharedTemporaryLinkOwner) + UserText(Other) +
                          std::string(SharedTemporaryLinkEnd));
            EXPECT_EQ(ReadAll(database), bytesBefore);
            EXPECT_EQ(FolderEntries(folder.path()).size(), 1u); // no safety copy
        }
        EXPECT_TRUE(FolderEntries(own.path()).empty());
    }
}

TEST(Refusals, AnOwnerTheRestoreCannotKeepIsNamed) {
    TempFolder folder, temporary;
    const std::string database = folder / "baza.fdb";
    ASSERT_TRUE(CreateSmallDatabase(database));
    WholeRun run(database, temporary.path(), /*copy=*/true);
    // What a server answers when the account may not act under the owner's name.
    std::string askedFor;
    run.environment.restoreAccount = [&](const std::string& owner) {
        askedFor = owner;
        return std::optional<std::vector<std::string>>();
    };
    const RunOutcome outcome = run.Run();
    EXPECT_EQ(askedFor, "SYSDBA");
    EXPECT_EQ(outcome.failureText,
              std::string(OwnerCannotStay) + "SYSDBA" + std::string(OwnerCannotStayEnd));
    EXPECT_EQ(FolderEntries(folder.path()).size(), 1u); // no safety copy
    EXPECT_TRUE(FolderEntries(temporary.path()).empty());
}

ino_t InodeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The run replaces one file: a database laid out in several, or one with a shadow, is refused
// with the files named and what to do.
TEST(Refusals, DatabasesInSeveralFilesOrWithAShadowAreLeftWhole) {
    const struct {
        const char* name;
        const char* otherFile;
        const char* script; // {db} and {other} stand for the paths
        std::vector<std::string> expected;
    } cases[] = {
        {"two files",
         "baza.fd2",
         "create database '{db}' user 'SYSDBA' password 'x' page_size 4096 length 200 "
         "file '{other}' starting at page 300;\ncreate table t (id integer);\ncommit;\n",
         {"Baza danych składa się z kilku plików; oprócz głównego: {other}."}},
        {"a shadow",
         "baza.shd",
         "create database '{db}' user 'SYSDBA' password 'x';\ncreate table t (id integer);\n"
         "commit;\ncreate shadow 1 '{other}';\ncommit;\n",
         {"w pliku {other} (cień 1).", "DROP SHADOW 1", "CREATE SHADOW 1 '{other}'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder, temporary;
        const std::string database = folder / "baza.fdb";
        const std::string other = folder / c.otherFile;
        auto filled = [&](std::string text) {
            for (const auto& [mark, value] : {std::pair{"{db}", database}, {"{other}", other}})
                for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
                    text.replace(at, std::string_view(mark).size(), value);
            return text;
        };
        const IsqlResult made = RunIsql("", filled(c.script));
        ASSERT_EQ(made.status, 0) << made.output;
        // The engine writes a shadow with the database, as it writes the header of every file it
        // opens: each stays the same file of the same size.
        const auto sameFile = [](const std::string& path) {
            struct stat info {};
            ::stat(path.c_str(), &info);
            return std::pair{info.st_ino, info.st_size};
        };
        const auto otherBefore = sameFile(other);
        const ino_t inode = InodeOf(database);
        const auto entries = FolderEntries(folder.path());

        const RunOutcome outcome = WholeRun(database, temporary.path(), /*copy=*/true).Run();
        EXPECT_EQ(outcome.kind, RunOutcome::Kind::Failed);
        for (const std::string& part : c.expected)
            EXPECT_NE(outcome.failureText.find(filled(part)), std::string::npos)
                << outcome.failureText;
        EXPECT_TRUE(sameFile(other) == otherBefore) << other;
        EXPECT_EQ(InodeOf(database), inode);
        EXPECT_EQ(FolderEntries(folder.path()), entries); // no safety copy
        EXPECT_TRUE(FolderEntries(temporary.path()).empty());
        // No other name of the database reached the engine: the shadow's header still names the
        // database, and the next attachment through its name opens it.
        EXPECT_EQ(ReadAll(other).find(".tarsel-"), std::string::npos);
        const IsqlResult opened = RunIsql(database, "select count(*) from t;\n");
        EXPECT_EQ(opened.status, 0) << opened.output;
    }
}

// A unique index over a function that changed after the rows went in: the restore can't rebuild
// it. The run says which index and why, beneath a plain sentence, and keeps the original.
TEST(Refusals, ARestoreTheEngineRefusesSaysWhyAndReplacesNothing) {
    TempFolder folder, temporary;
    const std::string database = folder / "baza.fdb";
    const IsqlResult made =
        RunIsql("", "create database '" + database + R"(' user 'SYSDBA' password 'x';
set term ^;
create function key_of (x integer) returns integer as begin return x; end^
set term ;^
create table t (id integer);
create unique index t_key on t computed by (key_of(id));
insert into t values (1);
insert into t values (2);
commit;
set term ^;
alter function key_of (x integer) returns integer as begin return 0; end^
set term ;^
commit;
)");
    ASSERT_EQ(made.status, 0) << made.output;
    const ino_t inode = InodeOf(database);

    const RunOutcome outcome = WholeRun(database, temporary.path()).Run();
    const std::string& text = outcome.failureText;
    EXPECT_EQ(
        text.rfind(std::string(RestoreFailed) + "\rSilnik nie mógł odbudować indeksu T_KEY ", 0),
        0u)
        << text;
    EXPECT_NE(text.find("baza danych nie została zmieniona"), std::string::npos) << text;
    EXPECT_NE(text.find("unique index \"T_KEY\""), std::string::npos) << text;
    EXPECT_NE(text.find("Problematic key value is (<expression> = 0)"), std::string::npos) << text;
    EXPECT_EQ(InodeOf(database), inode);
    EXPECT_NE(RunIsql(database, "select count(*) from t;\n").output.find("2"), std::string::npos);
    EXPECT_TRUE(FolderEntries(temporary.path()).empty());
}

// Only the owner or an administrator may attach without the database's triggers; the run's
// attachments must, so another account is refused before anything is written.
TEST(Refusals, AnAccountThatMayNotSkipTheTriggersIsRefused) {
    TempFolder folder, temporary;
    const std::string database = folder / "baza.fdb";
    ASSERT_TRUE(CreateSmallDatabase(database));
    const ino_t inode = InodeOf(database);
    ::setenv("ISC_USER", "ANNA", 1);
    const RunOutcome outcome = WholeRun(database, temporary.path(), /*copy=*/true).Run();
    ::unsetenv("ISC_USER");
    EXPECT_EQ(outcome.failureText, TriggersNotSkippableText("ANNA"));
    EXPECT_EQ(InodeOf(database), inode);
    EXPECT_EQ(FolderEntries(folder.path()).size(), 1u); // no safety copy
    EXPECT_TRUE(FolderEntries(temporary.path()).empty());
}

// An environment variable set for one scope, removed also when an error passes out.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedVariable() { ::unsetenv(name_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
};

// A user granted RDB$ADMIN in the database is its administrator only under that role: refused
// without it, the database compacted with it (ISC_ROLE), its owner kept.
TEST(Refusals, AnAdministratorByRoleIsRefusedWithoutTheRoleAndServedWithIt) {
    TempFolder folder, temporary;
    const std::string database = folder / "baza.fdb";
    CreateFragmentedDatabase(database, 2000);
    ASSERT_EQ(RunIsql(database, "grant rdb$admin to anna;\ncommit;\n").status, 0);
    const std::string checksum = RowsChecksum(database);
    const ino_t inode = InodeOf(database);
    RunOutcome refused, served;
    {
        const ScopedVariable user("ISC_USER", "ANNA");
        refused = WholeRun(database, temporary.path()).Run();
        const ScopedVariable role("ISC_ROLE", "RDB$ADMIN");
        served = WholeRun(database, temporary.path()).Run();
    }
    EXPECT_EQ(refused.failureText, TriggersNotSkippableText("ANNA"));
    ASSERT_EQ(served.kind, RunOutcome::Kind::Succeeded) << served.failureText;
    EXPECT_NE(InodeOf(database), inode);
    EXPECT_EQ(RowsChecksum(database), checksum);
    EXPECT_NE(RunIsql(database, "select mon$owner from mon$database;\n").output.find("SYSDBA"),
              std::string::npos);
    EXPECT_TRUE(FolderEntries(temporary.path()).empty());
}

// "=" in the database's name and in the temporary folder: the run's own names reach the engine
// whole, not as "path=length".
TEST(Refusals, NamesWithEqualsSignsAreTakenWhole) {
    TempFolder folder, temporary;
    const std::string database = folder / "a=b.fdb";
    const std::string temporaryFolder = temporary / "x=1";
    std::filesystem::create_directory(temporaryFolder);
    CreateFragmentedDatabase(database, 2000);
    const std::string checksum = RowsChecksum(database);
    const RunOutcome outcome = WholeRun(database, temporaryFolder).Run();
    ASSERT_EQ(outcome.kind, RunOutcome::Kind::Succeeded) << outcome.failureText;
    EXPECT_EQ(RowsChecksum(database), checksum);
    EXPECT_TRUE(FolderEntries(temporaryFolder).empty());
}

} // namespace
} // namespace tarsel
