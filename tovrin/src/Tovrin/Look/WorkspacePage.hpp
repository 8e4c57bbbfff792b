#pragma once
// The pages of the workspace window, in sidebar order, and the tabs of its
// Wi-Fi page.

#include <array>

#include <QString>

namespace tovrin {

enum class WorkspacePage {
    scenes,
    rules,
    sleep,
    wifi,
    plugins,
    settings,
    log,
};

inline constexpr std::array<WorkspacePage, 7> allWorkspacePages{
    WorkspacePage::scenes,  WorkspacePage::rules,    WorkspacePage::sleep, WorkspacePage::wifi,
    WorkspacePage::plugins, WorkspacePage::settings, WorkspacePage::log};

// The sidebar title; "Wi-Fi" is never translated.
QString title(WorkspacePage page);
// The symbol drawn before the title.
QString symbol(WorkspacePage page);
// The case name, used in object names.
QString key(WorkspacePage page);

enum class WiFiWorkspaceTab {
    overview,
    starred,
};

}  // namespace tovrin
