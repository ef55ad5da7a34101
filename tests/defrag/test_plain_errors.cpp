// The plain Polish sentences put ahead of the usual engine and system texts.

#include "defrag/PlainErrors.h"
#include "safety/Names.h"
#include "services/LoginFile.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace tarsel {
namespace {

const std::string FullTemporaryFolder =
    "Zabrakło miejsca na dysku w folderze tymczasowym /tmp/;\rbaza danych nie została zmieniona.";

TEST(PlainErrors, TheUsualCausesGetTheirSentenceAndOthersNone) {
    const struct {
        const char* message; // as the engine or the system gives it
        std::optional<std::string> cause;
    } cases[] = {
        {"Cannot open file \"/srv/baza.fdb\". Resource temporarily unavailable",
         PlainTexts::OpenElsewhere},
        {"I/O error during \"lock\" operation for file \"/srv/baza.fdb\"\n"
         "Database already opened with engine instance, incompatible with current",
         PlainTexts::OpenElsewhere},
        {"file /srv/notes.fdb is not a valid database", PlainTexts::NotADatabase},
        {"I/O error during \"read\" operation for file \"/srv/empty.fdb\"\n"
         "File size is less than expected",
         PlainTexts::NotADatabase},
        {"database file appears corrupt (/srv/baza.fdb)\nwrong page type",
         PlainTexts::NotADatabase},
        {"Missing crypt plugin, but page appears encrypted", PlainTexts::DamagedPages},
        {"I/O error during \"write\" operation for file \"/tmp/tarsel-a1b2c3/baza.fdb "
         "14-5-07.fbk\"\n"
         "Error while trying to write to file\nNo space left on device",
         FullTemporaryFolder},
        {"Cannot create a temporary folder in \"/tmp/\". Disk quota exceeded", FullTemporaryFolder},
        {"Cannot open file \"/srv/baza.fdb\". Permission denied", std::nullopt},
        {"unavailable database", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PlainCause(c.message, "/tmp/"), c.cause) << c.message;
        EXPECT_EQ(WithPlainCause(c.message, "/tmp/"),
                  c.cause ? *c.cause + "\r" + c.message : std::string(c.message));
    }
}

// What no backup and restore can move: the restore's own limit and the first object beyond it
// are named, and that gbak fails alike.
TEST(PlainErrors, ANestingDeeperThanTheRestoreRebuildsIsSaidPlainly) {
    const std::string views = PlainCause("dependency depth greater than 16 for view V16\n"
                                         "dependency depth greater than 16 for view V17",
                                         "/tmp/")
                                  .value_or("");
    EXPECT_EQ(views, "Widoki tej bazy danych są zbudowane jeden na drugim głębiej, niż "
                     "odtwarzanie z kopii potrafi odbudować: Firebird przyjął je, ale odtwarza "
                     "najwyżej 16 poziomów takiego zagnieżdżenia, a widok V16 leży głębiej. "
                     "Narzędzia samego Firebirda (gbak -b, a potem gbak -c) też jej nie "
                     "przeniosą.\r" +
                         std::string(RunTexts::DataUnchanged));
    const std::string calls =
        PlainCause("unsuccessful metadata update\nrequest depth exceeded. (Recursive definition?)",
                   "/tmp/")
            .value_or("");
    EXPECT_EQ(calls.rfind("Obiekty tej bazy danych (widoki, procedury) odwołują się", 0), 0u)
        << calls;
    EXPECT_TRUE(calls.ends_with(RunTexts::DataUnchanged)) << calls;
    EXPECT_EQ(NestingTooDeepCause("dependency depth greater than x for view V1"), std::nullopt);
    EXPECT_EQ(NestingTooDeepCause("attempt to store duplicate value"), std::nullopt);
}

// A login the server refused says where its password came from and how to give one, whichever
// way it came; the engine's English stays beneath.
TEST(PlainErrors, ARefusedLoginNamesTheVariablesAndDebiansFile) {
    const std::string engine = "Your user name and password are not defined. Ask your database "
                               "administrator to set up a Firebird login.";
    const std::string file = "/etc/firebird/" + FirebirdSeries() + "/SYSDBA.password";
    const std::string end = " i uruchom defragmentację ponownie. Nic nie zostało zmienione.\r";
    const struct {
        LoginSource source;
        std::string text;
    } cases[] = {
        {LoginSource::Environment,
         "Serwer Firebird nie przyjął logowania jako SYSDBA z hasłem z ISC_PASSWORD.\rPodaj w "
         "ISC_USER i ISC_PASSWORD konto i hasło, które zna serwer," +
             end + engine},
        {LoginSource::LoginFile,
         "Serwer Firebird nie przyjął logowania jako SYSDBA z hasłem z pliku " + file +
             ", którego serwer nie zna.\rUstaw hasło SYSDBA ponownie (dpkg-reconfigure firebird" +
             FirebirdSeries() +
             "-server zapisuje je też w tym pliku) albo podaj konto w ISC_USER i ISC_PASSWORD," +
             end + engine},
        {LoginSource::Stored,
         "Serwer Firebird nie przyjął logowania jako SYSDBA z hasłem wbudowanym w program: nie "
         "podano ISC_PASSWORD, a z pliku " +
             file +
             " nie można było go wziąć (nie ma go, ten użytkownik nie może go czytać albo ISC_USER "
             "wskazuje inne konto).\rPodaj konto w ISC_USER i ISC_PASSWORD albo uruchom program "
             "jako root, który czyta hasło SYSDBA z tego pliku (usługa tarsel@ dostaje je od "
             "systemd)," +
             end + engine},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoginRefusedText("SYSDBA", c.source, file, engine), c.text);
    // The run names the file it looked at; without one, Debian's of the build's series.
    EXPECT_EQ(LoginRefusedText("SYSDBA", LoginSource::LoginFile, "", engine), cases[1].text);
    EXPECT_NE(LoginRefusedText("SYSDBA", LoginSource::LoginFile, "/tmp/x/SYSDBA.password", engine)
                  .find("z pliku /tmp/x/SYSDBA.password,"),
              std::string::npos);
}

// The client's configuration asks for the embedded engine first, which did not load: the server
// the client turned to instead is not the cause, and the text says which is.
TEST(PlainErrors, AnEngineThatDoesNotLoadIsNamedBeforeTheServersAnswer) {
    const std::string package = "firebird" + FirebirdSeries() + "-server-core";
    const std::string tail =
        "\rZainstaluj silnik (pakiet " + package +
        ") albo, jeśli bazę ma obsługiwać serwer, ustaw Providers = Loopback "
        "i podaj konto w ISC_USER i ISC_PASSWORD. Nic nie zostało zmienione.\r";
    EXPECT_EQ(
        EngineNotLoadedText({"Engine12"}, true, "Your user name and password are not defined"),
        "Biblioteka klienta Firebird nie może załadować silnika wbudowanego (Engine12 wśród "
        "Providers w firebird.conf), więc przekazała bazę danych serwerowi na tym komputerze, "
        "który nie przyjął logowania." +
            tail + "Your user name and password are not defined");
    EXPECT_EQ(EngineNotLoadedText({"Engine13", "Engine12"}, false, "Failed to establish"),
              "Biblioteka klienta Firebird nie może załadować silnika wbudowanego (Engine13, "
              "Engine12 wśród Providers w firebird.conf), więc szukała serwera na tym komputerze, "
              "a żaden nie odpowiedział." +
                  tail + "Failed to establish");
}

TEST(PlainErrors, ACopyBackOnAFullDiskSaysWhereAndKeepsTheUsualTextAndTheReason) {
    EXPECT_EQ(CopyBackFailureText(ENOSPC, "/srv/dane/baza.fdb"),
              "Zabrakło miejsca na nowy plik obok bazy danych, w folderze /srv/dane,\r"
              "baza danych nie została zmieniona.\r"
              "Nie powiodło się kopiowanie pliku. No space left on device");
    EXPECT_NE(CopyBackFailureText(EDQUOT, "/srv/dane/baza.fdb").find("Disk quota exceeded"),
              std::string::npos);
    // Any other failure keeps the usual text and says why.
    const struct {
        int error;
        const char* text;
    } others[] = {{EPERM, "Nie powiodło się kopiowanie pliku. Operation not permitted"},
                  {EIO, "Nie powiodło się kopiowanie pliku. Input/output error"},
                  {EXDEV, "Nie powiodło się kopiowanie pliku. Invalid cross-device link"},
                  {0, "Nie powiodło się kopiowanie pliku."}};
    for (const auto& other : others)
        EXPECT_EQ(CopyBackFailureText(other.error, "/srv/dane/baza.fdb"), other.text);
}

TEST(PlainErrors, TooLittleRoomInTheTemporaryFolderGivesBothFigures) {
    EXPECT_EQ(TemporarySpaceShortage("/tmp/", 1024 * 1024, 30523392),
              "Za mało miejsca w folderze tymczasowym /tmp/:\r"
              "wolne 1 024 KB, a baza danych zajmuje 29 808 KB.\r" +
                  std::string(RunTexts::DataUnchanged));
    EXPECT_EQ(TemporarySpaceShortage("/tmp/", 0, 100 * 1024),
              "Za mało miejsca w folderze tymczasowym /tmp/:\r"
              "wolne 0 KB, a baza danych zajmuje 100 KB.\r" +
                  std::string(RunTexts::DataUnchanged));
    EXPECT_EQ(TemporarySpaceShortage("/srv/dane/", 1024 * 1024, 30523392, /*besideDatabase=*/true),
              "Za mało miejsca obok bazy danych, w folderze /srv/dane/:\r"
              "wolne 1 024 KB, a baza danych zajmuje 29 808 KB.\r" +
                  std::string(RunTexts::DataUnchanged));
    EXPECT_EQ(TemporarySpaceShortage("/tmp/", 30523392, 30523392), std::nullopt);
    EXPECT_EQ(TemporarySpaceShortage("/tmp/", INT64_MAX, 30523392), std::nullopt);
}

} // namespace
} // namespace tarsel
