#pragma once

#include "window/FileDialog.h"
#include "window/MessageBoxes.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// Message boxes that are answered at once and remembered.
struct RecordedBox {
    tarsel::MessageBoxes::Kind kind;
    std::string caption, text;
    bool hadOwner;
};
class RecordingBoxes : public tarsel::MessageBoxes {
public:
    RecordingBoxes() { tarsel::InstallBoxes(this); }
    ~RecordingBoxes() override { tarsel::InstallBoxes(nullptr); }
    void Show(QWidget* owner, Kind kind, const std::string& caption,
              const std::string& text) override {
        shown.push_back({kind, caption, text, owner != nullptr});
    }
    std::vector<RecordedBox> shown;
};

// A file dialog that remembers what it was asked and gives the prepared answer.
class AnsweringFileDialog : public tarsel::FileDialog {
public:
    std::optional<tarsel::FileDialogAnswer> Open(QWidget*,
                                                 const tarsel::FileDialogRequest& r) override {
        requests.push_back(r);
        return answer;
    }
    std::optional<tarsel::FileDialogAnswer> answer;
    std::vector<tarsel::FileDialogRequest> requests;
};
