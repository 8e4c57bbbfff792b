#pragma once
// Colours and fonts the card's views share, read from the palette each time
// they draw so a change of appearance restyles them.

#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QPalette>

namespace tovrin::CardLook {

inline bool dark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }
inline QColor primary(const QPalette& palette) { return palette.color(QPalette::WindowText); }
inline QColor withOpacity(QColor color, qreal opacity)
{
    color.setAlphaF(color.alphaF() * opacity);
    return color;
}
// The secondary label colour: the primary one, faded.
inline QColor secondary(const QPalette& palette) { return withOpacity(primary(palette), 0.55); }
inline QColor green(const QPalette& palette) { return dark(palette) ? QColor(0x30, 0xd1, 0x58) : QColor(0x28, 0xa7, 0x45); }
inline QColor blue(const QPalette& palette) { return dark(palette) ? QColor(0x0a, 0x84, 0xff) : QColor(0x00, 0x7a, 0xff); }

// Text styles, in pixels.
enum class TextStyle { title2, title3, headline, subheadline, callout, caption, caption2 };

inline QFont font(TextStyle style, QFont::Weight weight = QFont::Normal)
{
    QFont result = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    int pixels = 13;
    switch (style) {
    case TextStyle::title2:
        pixels = 20;
        break;
    case TextStyle::title3:
        pixels = 17;
        break;
    case TextStyle::headline:
        pixels = 13;
        weight = weight == QFont::Normal ? QFont::DemiBold : weight;
        break;
    case TextStyle::subheadline:
        pixels = 12;
        break;
    case TextStyle::callout:
        pixels = 12;
        break;
    case TextStyle::caption:
        pixels = 11;
        break;
    case TextStyle::caption2:
        pixels = 10;
        break;
    }
    result.setPixelSize(pixels);
    result.setWeight(weight);
    return result;
}

// Qt 6.4 has no tabular figures: clocks use a fixed-pitch font.
inline QFont clockFont(TextStyle style, QFont::Weight weight = QFont::Normal)
{
    QFont result = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    result.setPixelSize(font(style).pixelSize());
    result.setWeight(weight);
    return result;
}

}  // namespace tovrin::CardLook
