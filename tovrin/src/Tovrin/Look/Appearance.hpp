#pragma once
// Light, dark, or the desktop's own look, stored under "appearanceMode".
// Qt has no colour-scheme switch: "system" puts back the style and palette
// found at start; light and dark use Fusion with a palette of their own.

#include "TovrinModel/UserDefaults.hpp"

#include <QPalette>
#include <QString>

#include <array>
#include <optional>
#include <string_view>

namespace tovrin {

enum class AppAppearance { system, light, dark };

inline constexpr std::array<AppAppearance, 3> allAppAppearances{AppAppearance::system, AppAppearance::light,
                                                                 AppAppearance::dark};
inline constexpr std::string_view appearanceModeKey = "appearanceMode";

std::string_view rawValue(AppAppearance appearance);
// Exact match only.
std::optional<AppAppearance> appAppearanceFromRawValue(std::string_view text);
QString title(AppAppearance appearance);

// The stored choice; absent or unknown text is "system".
AppAppearance storedAppearance(const UserDefaults& defaults);

// Remembers the style and palette the application started with; call once
// before the first apply.
void captureSystemAppearance();
void apply(AppAppearance appearance);
// Stores the choice and applies it at once.
void choose(AppAppearance appearance, UserDefaults& defaults);

// The desktop's own palette, as found at start, whatever Tovrin's choice:
// what lies outside Tovrin's windows (the panel with the tray) is drawn in
// it. The application's palette before the first capture.
QPalette systemPalette();

QPalette lightPalette();
QPalette darkPalette();
// Whether the palette in use is a dark one.
bool isDark(const QPalette& palette);

}  // namespace tovrin
