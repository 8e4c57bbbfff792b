#pragma once
// The pages of the workspace window, in sidebar order, and the tabs of its
// Wi-Fi page.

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

enum class WiFiWorkspaceTab {
    overview,
    starred,
};

}  // namespace tovrin
