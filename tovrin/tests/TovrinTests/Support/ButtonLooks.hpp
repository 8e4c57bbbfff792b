#pragma once
// How a push button looks, as drawn: its face and its ink, read from its
// pixels; the looks the application is seen in (light, dark, and a desktop's
// high-contrast palettes, black on white and white on black); and the check
// that a button with a look of its own (a destructive red) looks, disabled,
// as every disabled button does.

#include "PageTesting.hpp"
#include "Pixels.hpp"

#include "Tovrin/Look/Appearance.hpp"

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tovrin::testing {

struct ButtonInk {
    QColor ink;
    QColor face;
};

// Inside its outline: the face (the most frequent colour) and the ink (the
// pixel farthest from the face).
inline ButtonInk buttonInk(QPushButton& button)
{
    const QImage image = drawn(button);
    const QRect inside = image.rect().adjusted(5, 5, -5, -5);
    std::map<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            ++counts[image.pixel(x, y) | 0xff000000u];
        }
    }
    if (counts.empty()) {
        return {};
    }
    const QColor face(std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                          return a.second < b.second;
                      })->first);
    const auto distance = [&face](const QColor& c) {
        return std::abs(c.red() - face.red()) + std::abs(c.green() - face.green()) + std::abs(c.blue() - face.blue());
    };
    QColor farthest = face;
    for (const auto& [pixel, count] : counts) {
        if (distance(QColor(pixel)) > distance(farthest)) {
            farthest = QColor(pixel);
        }
    }
    return {farthest, face};
}

inline bool reddish(const QColor& c) { return c.red() > c.green() + 80 && c.red() > c.blue() + 80; }

inline bool near(const QColor& a, const QColor& b, int tolerance = 12)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// A desktop's high-contrast palette: black on white, or white on black, with
// its own greys for what is disabled.
inline QPalette highContrastPalette(bool inverse)
{
    const QColor ground = inverse ? Qt::black : Qt::white;
    const QColor ink = inverse ? Qt::white : Qt::black;
    QPalette palette;
    for (const auto role : {QPalette::Window, QPalette::Base, QPalette::Button, QPalette::AlternateBase,
                            QPalette::ToolTipBase}) {
        palette.setColor(role, ground);
    }
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::ToolTipText}) {
        palette.setColor(role, ink);
    }
    palette.setColor(QPalette::Highlight, inverse ? QColor(0x1a, 0xeb, 0xff) : QColor(0x00, 0x00, 0xc8));
    palette.setColor(QPalette::HighlightedText, inverse ? Qt::black : Qt::white);
    const QColor disabled = inverse ? QColor(0x8a, 0x8a, 0x8a) : QColor(0x6e, 0x6e, 0x6e);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabled);
    }
    return palette;
}

struct ButtonLook {
    std::string name;
    std::function<void()> apply;
};

// Light, dark, and the desktop's high contrast followed (the system
// appearance under a high-contrast theme's palette), both ways round.
inline std::vector<ButtonLook> buttonLooks()
{
    captureSystemAppearance();
    const auto highContrast = [](bool inverse) {
        return [inverse] {
            apply(AppAppearance::light);
            QApplication::setPalette(highContrastPalette(inverse));
        };
    };
    return {{"light", [] { apply(AppAppearance::light); }},
            {"dark", [] { apply(AppAppearance::dark); }},
            {"high contrast", highContrast(false)},
            {"high contrast, inverse", highContrast(true)}};
}

// `button`, shown enabled as `enabled`, now disabled: not red, its look
// changed, and in the ink and on the face of an ordinary push button of the
// same text beside it, disabled too.
inline void expectLooksDisabled(QPushButton& button, const QImage& enabledPicture, const std::string& what)
{
    SCOPED_TRACE(what);
    ASSERT_FALSE(button.isEnabled());
    QPushButton plain(button.text(), button.parentWidget());
    plain.setAutoDefault(button.autoDefault());
    plain.resize(button.size());
    plain.setEnabled(false);
    ASSERT_FALSE(plain.isEnabled());
    processEvents();
    const ButtonInk disabled = buttonInk(button);
    const ButtonInk ordinary = buttonInk(plain);
    EXPECT_FALSE(reddish(disabled.ink)) << "disabled, still red: " << disabled.ink.name().toStdString();
    EXPECT_FALSE(changedArea(enabledPicture, drawn(button)).isEmpty()) << "disabled, it draws as when enabled";
    EXPECT_TRUE(near(disabled.ink, ordinary.ink))
        << "ink " << disabled.ink.name().toStdString() << ", an ordinary disabled button's "
        << ordinary.ink.name().toStdString();
    EXPECT_TRUE(near(disabled.face, ordinary.face))
        << "face " << disabled.face.name().toStdString() << ", an ordinary disabled button's "
        << ordinary.face.name().toStdString();
}

}  // namespace tovrin::testing
