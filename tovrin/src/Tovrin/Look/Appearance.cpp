/*
 * Switches the look of the whole application and converts the choice to and from its stored text.
 * choose() stores the text and hands over to apply(), which records the starting style and palette
 * before it replaces them. That record is one value shared by the process: apply() restores from
 * it and systemPalette() reads it. The light and dark palettes are built anew on request and keep
 * no state.
 */
#include "Tovrin/Look/Appearance.hpp"

#include "Tovrin/Look/WorkspaceControls.hpp"

#include "Tovrin/Look/CardLook.hpp"

#include "Tovrin/Look/Strings.hpp"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>

namespace tovrin {

namespace {

// The look before the first change. Until `taken` is set, the other two fields hold nothing
// usable.
struct Captured {
    bool taken = false;
    QString style;
    QPalette palette;
};

Captured& captured()
{
    // Created on the first call rather than during static initialisation, and kept until the
    // program ends.
    static Captured value;
    return value;
}

}  // namespace

// The text that goes into the settings, not the one shown to the user. Renaming a value here makes
// settings already stored under the old name read as the system look.
std::string_view rawValue(AppAppearance appearance)
{
    switch (appearance) {
    case AppAppearance::system:
        return "system";
    case AppAppearance::light:
        return "light";
    case AppAppearance::dark:
        return "dark";
    }
    // Reached only by a value outside the enumeration, for instance from a cast.
    return "system";
}

std::optional<AppAppearance> appAppearanceFromRawValue(std::string_view text)
{
    // Compares against rawValue() itself, so the two directions cannot drift apart. Case counts:
    // "Dark" finds nothing, "dark" does.
    for (auto appearance : allAppAppearances) {
        if (rawValue(appearance) == text) {
            return appearance;
        }
    }
    return std::nullopt;
}

QString title(AppAppearance appearance)
{
    switch (appearance) {
    case AppAppearance::system:
        return QString::fromStdString(Strings::text("wifi.Follow system"));
    case AppAppearance::light:
        return QString::fromStdString(Strings::text("wifi.Light"));
    case AppAppearance::dark:
        return QString::fromStdString(Strings::text("wifi.Dark"));
    }
    return {};
}

AppAppearance storedAppearance(const UserDefaults& defaults)
{
    const auto text = defaults.stringValue(appearanceModeKey);
    return appAppearanceFromRawValue(text.value_or("")).value_or(AppAppearance::system);
}

void captureSystemAppearance()
{
    auto& start = captured();
    // Only the first call records. A later one, after apply() has set Fusion and a palette of
    // ours, would save that as the system look and the original would be lost.
    if (start.taken) {
        return;
    }
    start.taken = true;
    // The name is kept instead of the pointer because setStyle() destroys the application's
    // previous style; apply() creates a new one from the name.
    start.style = QApplication::style()->name();
    start.palette = QApplication::palette();
}

void apply(AppAppearance appearance)
{
    // Has to come before the switch, which overwrites the style and palette to be recorded. After
    // the first time it does nothing.
    captureSystemAppearance();
    const auto& start = captured();
    switch (appearance) {
    case AppAppearance::system:
        // In each case the style goes first and the palette second, so the palette set here is the
        // one that stays.
        QApplication::setStyle(applicationStyle(QStyleFactory::create(start.style)));
        QApplication::setPalette(start.palette);
        break;
    case AppAppearance::light:
        // Fusion ships with Qt and paints from the palette, whereas a native style may ignore
        // parts of it.
        QApplication::setStyle(applicationStyle(QStyleFactory::create("Fusion")));
        QApplication::setPalette(lightPalette());
        break;
    case AppAppearance::dark:
        QApplication::setStyle(applicationStyle(QStyleFactory::create("Fusion")));
        QApplication::setPalette(darkPalette());
        break;
    }
}

void choose(AppAppearance appearance, UserDefaults& defaults)
{
    defaults.setString(appearanceModeKey, std::string(rawValue(appearance)));
    apply(appearance);
}

QPalette systemPalette()
{
    // Reads without capturing, so asking early does not fix the starting look.
    const auto& start = captured();
    return start.taken ? start.palette : QApplication::palette();
}

QPalette lightPalette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0xec, 0xec, 0xec));
    palette.setColor(QPalette::WindowText, QColor(0x1d, 0x1d, 0x1f));
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::AlternateBase, QColor(0xf5, 0xf5, 0xf5));
    palette.setColor(QPalette::Text, QColor(0x1d, 0x1d, 0x1f));
    palette.setColor(QPalette::Button, QColor(0xf7, 0xf7, 0xf7));
    palette.setColor(QPalette::ButtonText, QColor(0x1d, 0x1d, 0x1f));
    palette.setColor(QPalette::PlaceholderText, QColor(0x63, 0x63, 0x66));
    // The selection: a list's row, a menu's or drop-down's entry, a day
    // that is on. White reads on the accent; on the brighter focus blue it
    // would not.
    palette.setColor(QPalette::Highlight, CardLook::accent(palette));
    // The palette passed in is still half built; that works because accent() and onAccent() ignore
    // it. If they come to depend on it, the roles they read must be set above.
    palette.setColor(QPalette::HighlightedText, CardLook::onAccent(palette));
    palette.setColor(QPalette::ToolTipBase, Qt::white);
    palette.setColor(QPalette::ToolTipText, QColor(0x1d, 0x1d, 0x1f));
    palette.setColor(QPalette::Mid, QColor(0xc8, 0xc8, 0xc8));
    // setColor() without a group writes the active, inactive and disabled colours together. The
    // disabled greys therefore come after the general ones: set earlier, they would be overwritten
    // by 0x1d1d1f.
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xa0, 0xa0, 0xa0));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0xa0, 0xa0, 0xa0));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0xa0, 0xa0, 0xa0));
    return palette;
}

QPalette darkPalette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0x2a, 0x2a, 0x2c));
    palette.setColor(QPalette::WindowText, QColor(0xf2, 0xf2, 0xf7));
    palette.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x20));
    palette.setColor(QPalette::AlternateBase, QColor(0x32, 0x32, 0x34));
    palette.setColor(QPalette::Text, QColor(0xf2, 0xf2, 0xf7));
    palette.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3c));
    palette.setColor(QPalette::ButtonText, QColor(0xf2, 0xf2, 0xf7));
    palette.setColor(QPalette::PlaceholderText, QColor(0x98, 0x98, 0x9d));
    // The selection: a list's row, a menu's or drop-down's entry, a day
    // that is on. White reads on the accent; on the brighter focus blue it
    // would not.
    palette.setColor(QPalette::Highlight, CardLook::accent(palette));
    palette.setColor(QPalette::HighlightedText, CardLook::onAccent(palette));
    palette.setColor(QPalette::ToolTipBase, QColor(0x3a, 0x3a, 0x3c));
    palette.setColor(QPalette::ToolTipText, QColor(0xf2, 0xf2, 0xf7));
    // Roles for the edges and shadows of raised and sunken shapes. The light palette sets only Mid
    // of these.
    palette.setColor(QPalette::Light, QColor(0x4a, 0x4a, 0x4c));
    palette.setColor(QPalette::Midlight, QColor(0x40, 0x40, 0x42));
    palette.setColor(QPalette::Mid, QColor(0x50, 0x50, 0x52));
    palette.setColor(QPalette::Dark, QColor(0x1a, 0x1a, 0x1c));
    palette.setColor(QPalette::Shadow, Qt::black);
    // As in the light palette, these must follow the general text colours, or disabled text would
    // look like enabled text.
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x70, 0x70, 0x74));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x70, 0x70, 0x74));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x70, 0x70, 0x74));
    return palette;
}

// Judges the window colour alone, not the stored choice, so it also works for the desktop's
// palette. The dark window (0x2a, 0x2a, 0x2c) has lightness (42 + 44) / 2 = 43, the light one 236.
// CardLook::dark() uses the same limit; keep the two equal.
bool isDark(const QPalette& palette)
{
    return palette.color(QPalette::Window).lightness() < 128;
}

}  // namespace tovrin
