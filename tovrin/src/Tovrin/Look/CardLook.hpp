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
// The workspace's sidebar, a shade off the window.
inline QColor sidebar(const QPalette& palette)
{
    const QColor window = palette.color(QPalette::Window);
    return dark(palette) ? window.lighter(112) : window.darker(104);
}
// Colours of shapes: dots, switches, symbols, the focus frame.
inline QColor green(const QPalette& palette) { return dark(palette) ? QColor(0x30, 0xd1, 0x58) : QColor(0x28, 0xa7, 0x45); }
inline QColor blue(const QPalette& palette) { return dark(palette) ? QColor(0x0a, 0x84, 0xff) : QColor(0x00, 0x7a, 0xff); }

// Colours of text. Each reads at 4.5:1 at least on every ground it is put
// on, in both appearances (WorkspaceTextContrastTests): the page, a text field, the
// fills of rows and cards, a selected row.
// The secondary label colour: the primary one, faded.
inline QColor secondary(const QPalette& palette) { return withOpacity(primary(palette), 0.7); }
// A link, or a button that looks like one.
inline QColor link(const QPalette& palette) { return dark(palette) ? QColor(0x70, 0xb6, 0xff) : QColor(0x00, 0x50, 0xbf); }
// Something that works: connected, verified.
inline QColor positive(const QPalette& palette) { return dark(palette) ? QColor(0x30, 0xd1, 0x58) : QColor(0x0f, 0x63, 0x27); }
// Something that needs the user: a password missing, a rule that cannot match.
inline QColor warning(const QPalette& palette) { return dark(palette) ? QColor(0xff, 0x9f, 0x0a) : QColor(0x8f, 0x44, 0x00); }
// Gives `role` a colour of its own while the widget can be used (the active
// and inactive groups). The disabled group keeps the palette's own colour, so
// a control that cannot be used looks like every other one that cannot,
// whatever colour it has when it can.
inline void setEnabledColor(QPalette& palette, QPalette::ColorRole role, const QColor& colour)
{
    palette.setColor(QPalette::Active, role, colour);
    palette.setColor(QPalette::Inactive, role, colour);
}
// The text of a button that removes something, on the face makeDestructive gives it.
inline QColor destructive(const QPalette& palette) { return dark(palette) ? QColor(0xff, 0x7b, 0x72) : QColor(0xb3, 0x00, 0x0f); }
// A destructive push button's palette: its text, and in the dark a face dark
// enough for that red to read on it (the style lightens a button's face
// further under the mouse). Disabled, it is an ordinary disabled button.
inline void makeDestructive(QPalette& palette)
{
    setEnabledColor(palette, QPalette::ButtonText, destructive(palette));
    if (dark(palette)) {
        setEnabledColor(palette, QPalette::Button, QColor(0x1e, 0x1e, 0x20));
    }
}
// The fill behind white text and that text: a selected segment, row or
// menu entry, a day that is on (the palettes' Highlight and HighlightedText).
inline QColor accent(const QPalette& /*palette*/) { return {0x00, 0x66, 0xd6}; }
inline QColor onAccent(const QPalette& /*palette*/) { return Qt::white; }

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
