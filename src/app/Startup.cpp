#include "Startup.h"

#include "HeadlessOutput.h"
#include "Information.h"
#include "Journal.h"
#include "LastResort.h"
#include "Options.h"
#include "Platform.h"
#include "RunClockEcho.h"
#include "RuntimeFolder.h"
#include "defrag/Globals.h"
#include "defrag/PlainErrors.h"
#include "safety/FileFunctions.h"
#include "safety/Names.h"
#include "services/Errors.h"
#include "window/FileNameRules.h"
#include "window/FilenameEdit.h"
#include "window/MainWindow.h"
#include "window/MessageBoxes.h"
#include "window/Pictures.h"
#include "window/StatusLabel.h"
#include "window/Texts.h"
#include "window/Translations.h"

#include <QApplication>
#include <QCheckBox>

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>
#include <unistd.h>

namespace tarsel {

namespace {

// Without a display every label change is also one line on standard output; a cleared label
// prints nothing.
void EchoLabelsToStandardOutput(TfrmBackup& window) {
    for (StatusLabel* label : {window.Infolbl, window.BledyLbl, window.rozmlbl}) {
        QObject::connect(label, &StatusLabel::TextChanged, label, [](const QString& text) {
            if (text.isEmpty())
                return;
            QString line = text;
            line.replace("\r\n", " ").replace('\r', ' ').replace('\n', ' ');
            std::fprintf(stdout, "%s\n", line.toUtf8().constData());
            std::fflush(stdout);
        });
    }
}

// Every run of the window, the automatic one included, goes into the program's journal.
void RecordRunsInJournal(TfrmBackup& window, Journal& journal) {
    QObject::connect(&window, &TfrmBackup::RunStarted, &window, [&window, &journal] {
        // The file the run will take: the same rule for quotes as the run's.
        journal.RunStarted(NamedFile(window.DatabaseFileName(), IsExistingFile));
    });
    QObject::connect(&window, &TfrmBackup::RunEnded, &window,
                     [&window, &journal](const QString& errorText) {
                         const std::optional<RunOutcome>& outcome = window.LastOutcome();
                         std::string failure = errorText.toStdString();
                         if (outcome && outcome->kind == RunOutcome::Kind::Failed)
                             failure = outcome->failureText;
                         else if (!outcome && failure.empty())
                             failure = "error"; // an error without a message of its own
                         else if (!outcome)     // the reason in Polish first, as the window says it
                             failure = WithPlainCause(failure, GetTempDir());
                         journal.RunEnded(window.Sizes(), failure);
                     });
}

std::string DemangledName(const std::type_info& type) {
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string result = status == 0 && name ? name : type.name();
    std::free(name);
    return result;
}

int ShowLastResort(const std::string& text, TfrmBackup* window) {
    // Every window of the program takes no input while the box is open.
    if (window)
        window->setEnabled(false);
    Boxes().Show(nullptr, MessageBoxes::Kind::Error, LastResortCaption, text);
    return ExitLastResort;
}

} // namespace

bool RunningWithoutDisplay() {
    const QString platform = QGuiApplication::platformName();
    return platform == "offscreen" || platform == "minimal";
}

std::optional<RunOutcome> RunMainWindow(std::unique_ptr<TfrmBackup>& window) {
    window = std::make_unique<TfrmBackup>();
    RecordRunsInJournal(*window, ProcessJournal());
    if (RunningWithoutDisplay()) {
        EchoRunClock(*window, ::isatty(STDOUT_FILENO) == 1); // first: it clears its own line
        EchoLabelsToStandardOutput(*window);
    }
    window->BazaEd->SetFileName(DbFileName);
    window->KopiaCb->setChecked(MakeCopy);
    std::optional<RunOutcome> outcome;
    if (AutoStart) {
        // Nobody can see it: the window gets its show event and runs, but is never painted.
        if (RunningWithoutDisplay())
            window->setAttribute(Qt::WA_DontShowOnScreen);
        window->show();
        window->ArchiwBtnClick(nullptr);
        outcome = window->LastOutcome();
    } else {
        window->ShowModal();
    }
    // A box opened during the run outlives it; the program ends once the user has closed it.
    window->WaitForOpenBoxes();
    window.reset();
    return outcome;
}

int Tarsel(int argc, char** argv) {
    const bool automatic = EvaluateArguments(ArgumentsOf(argc, argv)).autoStart;
    const PlatformChoice platform = ChoosePlatformForStart(automatic);
    if (automatic || platform.platforms == "minimal")
        KeepQtMessagesOffStandardError();
    RuntimeFolderForStart runtimeFolder(SessionRuntimeFolder(::geteuid()));
    QApplication application(argc, argv);
    runtimeFolder.Done();
    QApplication::setApplicationName("tarsel");
    QApplication::setApplicationVersion(ApplicationVersion);
    QGuiApplication::setDesktopFileName("tarsel");
    QApplication::setWindowIcon(AppIcon());
    LoadQtPolishTranslations();
    // The program ends when start-up says so, never because its one window was closed.
    QApplication::setQuitOnLastWindowClosed(false);

    DatabaseNamedMessageBoxes standardErrorBoxes;
    if (RunningWithoutDisplay())
        InstallBoxes(&standardErrorBoxes);

    // Qt may have taken its own options out of argv; what is left is ours.
    StoreCommandLine(EvaluateArguments(ArgumentsOf(argc, argv)));
    Journal& journal = ProcessJournal();
    journal.Begin(AutoStart, DbFileName);

    if (RunningWithoutDisplay() && !AutoStart) {
        journal.Failed("no display");
        const std::string text = NoWindowText(
            ArgumentsOf(argc, argv), DbFileName,
            platform.displayUnavailable ? platform.unavailableDisplay : "", EntryExists);
        std::fprintf(stderr, "%s\n", text.c_str());
        return ExitLastResort;
    }

    // A quote stays in the name only when it is part of an existing file's name, which the
    // file-name field can't hold; a nightly job gets the reason and the way out in Polish.
    if (AutoStart && DbFileName.find('"') != std::string::npos) {
        const std::string text(RunTexts::QuoteInFileName);
        journal.Failed(text);
        std::fprintf(stderr, "%s\n", NamedByDatabase(DbFileName, text).c_str());
        return ExitRunFailed;
    }

    std::unique_ptr<TfrmBackup> window;
    try {
        const std::optional<RunOutcome> outcome = RunMainWindow(window);
        if (outcome && outcome->kind == RunOutcome::Kind::Failed) {
            const std::string line =
                NamedByDatabase(DbFileName, WithLineFeeds(outcome->failureText));
            std::fprintf(stderr, "%s\n", line.c_str());
            return ExitRunFailed;
        }
        return ExitNormal;
    } catch (const Exception& error) {
        journal.Failed(WithPlainCause(error.Message(), GetTempDir()));
        // Without a display the reason goes first, on its own line; the window's box keeps its
        // form.
        const bool causeWritten = RunningWithoutDisplay() && WritePlainCauseFirst(error.Message());
        const int code = ShowLastResort(LastResortText(error, !causeWritten), window.get());
        // A script may retry a busy database later; every other error needs a person.
        return IsOpenElsewhere(error.Message()) ? ExitBusy : code;
    } catch (const std::exception& error) {
        journal.Failed(error.what());
        const CodeLocation where = LocateCode(nullptr);
        return ShowLastResort(
            LastResortText(DemangledName(typeid(error)), where.moduleFileName, 0, error.what()),
            window.get());
    }
}

} // namespace tarsel
