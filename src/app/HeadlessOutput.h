#pragma once

// What a run without a display writes to standard error. Under cron every line there is mailed,
// often for several databases at once: so each line the program writes names the database first,
// and nothing but the program's own texts gets there.

#include "window/MessageBoxes.h"

#include <string>

namespace tarsel {

// "<database>: <text>"; the text alone when there is no database name.
std::string NamedByDatabase(const std::string& database, const std::string& text);

// Message boxes as lines on standard error, each named by the database the run works on
// (DbFileName at the moment the box comes up); they count as answered with OK.
class DatabaseNamedMessageBoxes : public MessageBoxes {
public:
    void Show(QWidget* owner, Kind kind, const std::string& caption,
              const std::string& text) override;
};

// An error's plain Polish sentence (PlainCause), when it has one, as a line on standard error named
// by the database: written before the error's box, so that an administrator reads the reason
// first and the engine's English beneath it. True when there was one.
bool WritePlainCauseFirst(const std::string& message);

// Qt's own diagnostics (a platform plugin that would not start, a size hint the minimal platform
// ignores) concern a window nobody sees: they are dropped, a critical or fatal one goes to the
// system log, and a fatal one, which ends the process, also to standard error as the program's
// own line. Call before the application object exists.
void KeepQtMessagesOffStandardError();

} // namespace tarsel
