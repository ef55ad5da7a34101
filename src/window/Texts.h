#pragma once

namespace tarsel {

// The application title: the task-bar text and the caption of the window error display.
inline constexpr const char* ApplicationTitle = "Program do defragmentacji plików Firebird.";

} // namespace tarsel
