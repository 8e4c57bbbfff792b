#pragma once
// What a widget draws, as pixels: its picture, and where two pictures of it
// differ.

#include <QImage>
#include <QRect>
#include <QWidget>

namespace tovrin::testing {

// The widget as it paints itself now.
inline QImage drawn(QWidget& widget) { return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32); }

// The smallest rectangle holding every pixel where two pictures of one size
// differ; empty when they are alike, or the whole of the larger when their
// sizes differ.
inline QRect changedArea(const QImage& before, const QImage& after)
{
    if (before.size() != after.size()) {
        return QRect(QPoint(), before.size().expandedTo(after.size()));
    }
    QRect area;
    for (int y = 0; y < before.height(); ++y) {
        for (int x = 0; x < before.width(); ++x) {
            if (before.pixel(x, y) != after.pixel(x, y)) {
                area |= QRect(x, y, 1, 1);
            }
        }
    }
    return area;
}

// How many pixels of `image` inside `area` are near `colour` (each channel
// within `tolerance`), opaque ones only.
inline int pixelsNear(const QImage& image, const QRect& area, const QColor& colour, int tolerance = 24)
{
    int found = 0;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            found += qAlpha(pixel) == 255 && qAbs(qRed(pixel) - colour.red()) <= tolerance &&
                             qAbs(qGreen(pixel) - colour.green()) <= tolerance &&
                             qAbs(qBlue(pixel) - colour.blue()) <= tolerance
                         ? 1
                         : 0;
        }
    }
    return found;
}

// Where a mode picker's button draws its badge: inside its top-trailing
// corner, clear of the rounding, where the window shows through.
inline QRect badgePlace(const QWidget& button) { return QRect(button.width() - 13, 3, 10, 10); }

}  // namespace tovrin::testing
