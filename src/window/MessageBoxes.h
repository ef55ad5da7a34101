#pragma once

#include <string>

class QWidget;

namespace tarsel {

// Every message box the program shows goes through this seam, so that tests can answer them and
// a run without a display can write them to standard error instead.
class MessageBoxes {
public:
    enum class Kind { Error, Plain };
    virtual ~MessageBoxes() = default;
    // Shows a modal box with one OK button and returns when it is closed. A null owner makes the
    // box modal to the whole program.
    virtual void Show(QWidget* owner, Kind kind, const std::string& caption,
                      const std::string& text) = 0;
    // The same box, but the call returns at once and the box stays until the user closes it: a
    // box opened by a window event must never hold a run that waits beneath that event. Boxes
    // that are answered at once show it as Show does.
    virtual void Open(QWidget* owner, Kind kind, const std::string& caption,
                      const std::string& text) {
        Show(owner, kind, caption, text);
    }
    // A modal question with Yes and No, No the default; true for Yes. Boxes that can't ask (no
    // display) answer No: nothing the user did not confirm is done.
    virtual bool Ask(QWidget* owner, const std::string& caption, const std::string& text) {
        (void)owner, (void)caption, (void)text;
        return false;
    }
};

// Real boxes on the screen.
class ScreenMessageBoxes : public MessageBoxes {
public:
    void Show(QWidget* owner, Kind kind, const std::string& caption,
              const std::string& text) override;
    void Open(QWidget* owner, Kind kind, const std::string& caption,
              const std::string& text) override;
    bool Ask(QWidget* owner, const std::string& caption, const std::string& text) override;
};

// Whether a box opened with Open on this owner is still on the screen.
bool BoxOpenOn(const QWidget* owner);

// Without a display: the caption and text go to standard error and count as answered with OK.
class StandardErrorMessageBoxes : public MessageBoxes {
public:
    void Show(QWidget* owner, Kind kind, const std::string& caption,
              const std::string& text) override;
};

// The boxes the program uses; screen boxes until a caller installs others. Not owned.
MessageBoxes& Boxes();
void InstallBoxes(MessageBoxes* boxes);

// Carriage returns alone and CR LF pairs become line feeds, the breaks the toolkit draws.
std::string WithLineFeeds(const std::string& text);

} // namespace tarsel
