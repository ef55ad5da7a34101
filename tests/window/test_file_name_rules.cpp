#include "services/Errors.h"
#include "support/TempFolder.h"
#include "window/FileDialog.h"
#include "window/FileNameRules.h"

#include <gtest/gtest.h>

using namespace tarsel;
using tarsel::test::TempFolder;

TEST(FileNameRules, NameTestRefusesOnlyEmptyNamesAndSixCharacters) {
    EXPECT_FALSE(PassesNameTest(""));
    for (char c : std::string("<>\"[]|"))
        EXPECT_FALSE(PassesNameTest(std::string("/dane/a") + c + "b.fdb")) << c;
    for (const char* name : {"/dane/baza.fdb", " ", "a*b?", "/moje dane/ż.fdb", "C:\\x:y"})
        EXPECT_TRUE(PassesNameTest(name)) << name;
}

TEST(FileNameRules, ReadingTakesAnExistingFileWholeAndOtherwiseTheFirstItem) {
    TempFolder folder;
    const std::string spaced = folder.MakeFile("moje dane/baza.fdb");
    const std::string plain = folder.MakeFile("dane/baza.fdb");
    const std::string missingSpaced = folder.path() + "/inne dane/baza.fdb";
    const struct {
        std::string text, name;
    } cases[] = {
        {plain, plain},
        {folder.path() + "/dane/brak.fdb", folder.path() + "/dane/brak.fdb"},
        {'"' + spaced + '"', spaced},
        {spaced, spaced},
        {missingSpaced, folder.path() + "/inne"},
        {"  " + plain + "  ", plain},
        {"/a\"b c\"d.fdb", "/ab cd.fdb"},
        // a folder is no file: its text is read as items
        {folder.path() + "/moje dane", folder.path() + "/moje"},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FirstItemRule(c.text), c.name) << c.text;
}

TEST(FileNameRules, WritingQuotesNamesWithBlanksAndRefusesUnfitNames) {
    TempFolder folder;
    const std::string bracketed = folder.MakeFile("dane[2]/baza.fdb");
    const struct {
        std::string name, text;
    } accepted[] = {
        {"", ""},
        {"/srv/dane/baza.fdb", "/srv/dane/baza.fdb"},
        {"/srv/moje dane/baza.fdb", "\"/srv/moje dane/baza.fdb\""},
        {"\"/srv/moje dane/baza.fdb\"", "\"/srv/moje dane/baza.fdb\""},
        // only the first item is tested: what follows a blank may hold anything
        {"/srv/a b[1].fdb", "\"/srv/a b[1].fdb\""},
        {"/A", "/A"},
    };
    for (const auto& c : accepted)
        EXPECT_EQ(FieldTextForName(c.name), c.text) << c.name;

    // a bracket refuses the name whether the file exists or not
    for (const std::string& name :
         {bracketed, std::string("/srv/dane[2]/baza.fdb"), std::string("a<b"), std::string("a>b"),
          std::string("a|b"), std::string("   ")}) {
        try {
            FieldTextForName(name);
            ADD_FAILURE() << "accepted " << name;
        } catch (const EComboEditError& e) {
            EXPECT_EQ(e.Message(), "Invalid file name - " + name);
        }
    }
}

TEST(FileNameRules, FolderAndFileParts) {
    const struct {
        const char *path, *folder, *file;
    } cases[] = {
        {"/srv/dane/baza.fdb", "/srv/dane/", "baza.fdb"},
        {"baza.fdb", "", "baza.fdb"},
        {"/srv/dane/", "/srv/dane/", ""},
        {"/", "/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FolderPart(c.path), c.folder) << c.path;
        EXPECT_EQ(FilePart(c.path), c.file) << c.path;
    }
}

TEST(FileNameRules, ANameTypedInTheDialogOpensTheFileTheUserSaw) {
    const struct {
        std::string typed;
        std::vector<std::string> files; // in the typed name's folder
        std::string opened;
    } cases[] = {
        // the completion showed frag.fdb: that file, not a frag.GDB nobody has
        {"/dane/frag", {"frag.fdb", "inna.fdb"}, "/dane/frag.fdb"},
        // the default extension where its file exists, whatever its case
        {"/dane/frag", {"frag.gdb", "frag.fdb"}, "/dane/frag.gdb"},
        {"/dane/frag", {"FRAG.GDB"}, "/dane/FRAG.GDB"},
        // a file of the typed name itself, and a name with an extension, stay as typed
        {"/dane/frag", {"frag", "frag.fdb"}, "/dane/frag"},
        {"/dane/frag.fb", {"frag.fdb"}, "/dane/frag.fb"},
        // two completions, or only longer ones: nothing is guessed
        {"/dane/frag", {"frag.fdb", "frag.fb"}, "/dane/frag"},
        {"/dane/frag", {"frag.old.fdb", "fragment.fdb", "frag."}, "/dane/frag"},
        {"/dane/frag", {}, "/dane/frag"},
        // a dot in a folder name is not the file's extension
        {"/dane.old/frag", {"frag.fdb"}, "/dane.old/frag.fdb"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TypedFileToOpen(c.typed, ".GDB", c.files), c.opened)
            << c.typed << " among " << c.files.size() << " files";
}
