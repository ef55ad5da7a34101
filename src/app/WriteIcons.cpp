// Build-time tool: writes the application icon as PNG files for the desktop entry, one per size,
// into the folder given as its argument (hicolor/<n>x<n>/apps/tarsel.png).
#include "window/Pictures.h"

#include <QDir>
#include <QString>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <icon folder>\n", argv[0]);
        return 2;
    }
    for (int size : {96, 72, 64, 48, 32, 24, 16}) {
        const QString folder =
            QString("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[1])).arg(size);
        if (!QDir().mkpath(folder) || !tarsel::AppIconImage(size).save(folder + "/tarsel.png")) {
            std::fprintf(stderr, "cannot write the %dx%d icon into %s\n", size, size,
                         folder.toLocal8Bit().constData());
            return 1;
        }
    }
    return 0;
}
