/*
 * Routes what a run without a display puts on standard error through lines that begin with the
 * database's name, taken from the global DbFileName at the moment each line is written. Message
 * boxes and an error's plain cause go straight there, flushed at once. Qt's own diagnostics go
 * through the handler installed here: anything below critical is dropped, critical and fatal ones
 * go to the system log, and only a fatal one also reaches standard error.
 */
#include "HeadlessOutput.h"

#include "Journal.h"
#include "defrag/Globals.h"
#include "defrag/PlainErrors.h"
#include "safety/FileFunctions.h"

#include <QString>
#include <QtGlobal>

#include <cstdio>

namespace tarsel {

namespace {

void QtMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtCriticalMsg && type != QtFatalMsg)
        return;
    QString line = message;
    // Qt messages may span lines; joining them keeps each one a single log line.
    line.replace('\n', ' ');
    WriteSystemLog(true, std::string("Qt: ").append(line.toStdString()));
    if (type == QtFatalMsg) {
        const std::string text =
            NamedByDatabase(DbFileName, std::string("tarsel: ").append(line.toStdString()));
        std::fprintf(stderr, "%s\n", text.c_str());
        // Flushed here because a fatal message ends the process right after the handler returns.
        std::fflush(stderr);
    }
}

} // namespace

std::string NamedByDatabase(const std::string& database, const std::string& text) {
    return database.empty() ? text : database + ": " + text;
}

void DatabaseNamedMessageBoxes::Show(QWidget*, Kind, const std::string& caption,
                                     const std::string& text) {
    const std::string line = NamedByDatabase(DbFileName, caption + ": " + WithLineFeeds(text));
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

bool WritePlainCauseFirst(const std::string& message) {
    const std::optional<std::string> cause = PlainCause(message, GetTempDir());
    if (!cause)
        return false;
    const std::string line = NamedByDatabase(DbFileName, WithLineFeeds(*cause));
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    return true;
}

void KeepQtMessagesOffStandardError() {
    qInstallMessageHandler(QtMessageHandler);
}

} // namespace tarsel
