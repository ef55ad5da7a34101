#pragma once

#include <QIcon>
#include <QImage>

namespace tarsel {

// The pictures are drawn in code, so no image files have to travel with the program.

// The application icon at one square size: coloured blocks packed into a red corner frame,
// a few flying off towards the upper right. Transparent background.
QImage AppIconImage(int size);
// Every size the icon comes in: 96, 72, 64, 48, 32, 24 and 16 pixels.
QIcon AppIcon();

// The action button's 18 x 19 emblem; its white background is made transparent.
QImage ActionEmblem();
// The browse button's 14 x 12 open folder.
QImage OpenFolderPicture();

} // namespace tarsel
