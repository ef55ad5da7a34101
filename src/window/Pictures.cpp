/*
 * Paints the program's pictures with QPainter from small tables of coloured rectangles, so each
 * image is built when asked for, at the requested size. The icon is laid out on a 12-unit grid
 * that is scaled to the pixel size. The emblem and the folder are drawn at fixed pixel
 * coordinates.
 */
#include "Pictures.h"

#include <QPainter>

#include <array>

namespace tarsel {

namespace {

// A block in a 12 x 12 design grid: left, top, width, height and colour.
struct Block {
    double x, y, w, h;
    QRgb colour;
};

// ARGB values with full alpha; none of them is white, which the emblem's keying below depends on.
constexpr QRgb Green = 0xff2fb34a, Blue = 0xff2f6fd6, Violet = 0xff8a3fc7, Yellow = 0xfff2c230,
               Red = 0xffd62f2f;

constexpr std::array<Block, 10> IconBlocks{{
    // packed into the corner
    {1.5, 7.0, 3.0, 3.5, Green},
    {4.5, 7.0, 2.5, 3.5, Blue},
    {7.0, 8.5, 2.5, 2.0, Violet},
    {1.5, 4.0, 2.5, 3.0, Yellow},
    {4.0, 5.0, 2.5, 2.0, Violet},
    {6.5, 6.5, 2.0, 2.0, Green},
    {1.5, 2.0, 2.0, 2.0, Blue},
    // flying off towards the upper right
    {7.5, 3.5, 1.8, 1.8, Yellow},
    {9.2, 1.8, 1.4, 1.4, Blue},
    {10.5, 0.4, 1.1, 1.1, Green},
}};

} // namespace

QImage AppIconImage(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // One grid unit in pixels; dividing by 12.0 keeps the fraction, so at size 16 a unit is about
    // 1.333 pixels.
    const double unit = size / 12.0;
    for (const auto& b : IconBlocks) {
        const QRectF r(b.x * unit, b.y * unit, b.w * unit, b.h * unit);
        painter.fillRect(r, QColor::fromRgba(b.colour));
        // The outline is at least one pixel wide: at size 96 it would be 8 × 0.12 = 0.96, so it
        // becomes 1.
        painter.setPen(QPen(QColor(0, 0, 0, 90), std::max(1.0, unit * 0.12)));
        painter.drawRect(r);
    }
    // The red corner frame: left and bottom edges.
    const double thick = std::max(1.0, unit * 1.0);
    // The left bar runs from y = 1 unit to 10.7 units plus its thickness, ending exactly where the
    // bottom bar ends, so the two bars meet in a solid corner.
    painter.fillRect(QRectF(0.3 * unit, 1.0 * unit, thick, 10.7 * unit - 1.0 * unit + thick),
                     QColor::fromRgba(Red));
    painter.fillRect(QRectF(0.3 * unit, 10.7 * unit, 10.0 * unit, thick), QColor::fromRgba(Red));
    return image;
}

QIcon AppIcon() {
    QIcon icon;
    // QIcon picks the closest of these pixmaps for each size it is asked to draw at.
    for (int size : {96, 72, 64, 48, 32, 24, 16})
        icon.addPixmap(QPixmap::fromImage(AppIconImage(size)));
    return icon;
}

QImage ActionEmblem() {
    QImage image(18, 19, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    const std::array<Block, 6> blocks{{
        {1, 11, 5, 6, Green},
        {6, 11, 5, 6, Blue},
        {11, 13, 5, 4, Violet},
        {1, 6, 5, 5, Yellow},
        {7, 6, 4, 4, Violet},
        {12, 2, 4, 4, Blue},
    }};
    for (const auto& b : blocks)
        painter.fillRect(QRectF(b.x, b.y, b.w, b.h), QColor::fromRgba(b.colour));
    // Painting is finished before the pixels are read and rewritten below.
    painter.end();
    // The bottom-left pixel's colour, white, shows the button's face through the picture.
    const QRgb transparentColour = image.pixel(0, image.height() - 1);
    // Each pixel equal to the white key becomes 0, fully transparent; block pixels keep their
    // colour because no block colour is white.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) == transparentColour)
                image.setPixel(x, y, 0);
    return image;
}

QImage OpenFolderPicture() {
    QImage image(14, 12, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // The back panel with its tab is drawn first, then the lighter front flap slanting over it.
    const QColor outline(0x80, 0x60, 0x00), back(0xe0, 0xb0, 0x30), front(0xf8, 0xd8, 0x60);
    painter.setPen(outline);
    painter.setBrush(back);
    painter.drawPolygon(QPolygon({{0, 1}, {4, 1}, {5, 2}, {11, 2}, {11, 10}, {0, 10}}));
    painter.setBrush(front);
    painter.drawPolygon(QPolygon({{0, 10}, {3, 5}, {13, 5}, {11, 10}}));
    return image;
}

} // namespace tarsel
