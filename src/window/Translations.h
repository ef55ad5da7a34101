#pragma once

namespace tarsel {

// Makes Qt's own widgets (the file dialog, the field's context menu, standard buttons) speak
// Polish, as the rest of the window does, from Qt's translations installed with the system.
// False when they cannot be found; the widgets then keep their English texts.
bool LoadQtPolishTranslations();

} // namespace tarsel
