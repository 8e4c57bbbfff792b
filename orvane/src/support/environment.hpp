#pragma once
// Environment variables as the conventions behind them read them. A unit, a remote shell or a
// sandbox often leaves a variable set but empty; for the display variables, the bus addresses,
// HOME and the agents' folders that means unset, and an XDG base directory counts only when it
// is an absolute path. Every reader of such a variable in both halves goes through here, and
// every program calls `forget_unset_variables` first, for the libraries that read them on
// their own (GLib, for one, tries to connect to an empty bus address and fails). Header only,
// as the sleep switches link no library.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace orvane::support::environment {

// The variable's value; none when it is unset or empty.
inline std::optional<std::string> value(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    return std::string(text);
}

// An XDG base directory (XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME, XDG_STATE_HOME,
// XDG_RUNTIME_DIR): its value when that is an absolute path; none when it is unset, empty or
// relative, which the base-directory convention says to ignore.
inline std::optional<std::filesystem::path> base_directory(const char* name) {
    auto text = value(name);
    if (!text || text->front() != '/') return std::nullopt;
    return std::filesystem::path(std::move(*text));
}

// The user's home folder: $HOME when it is an absolute path, else the password database's entry
// for this user; none when neither names one.
inline std::optional<std::filesystem::path> home() {
    if (auto home = base_directory("HOME")) return home;
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

// What counts as unset for the libraries too: the display and bus variables when empty, the
// base directories when not absolute paths.
inline constexpr std::string_view unset_when_empty[] = {
    "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "HOME",
    "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"};
inline constexpr std::string_view base_directories[] = {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                                                        "XDG_STATE_HOME", "XDG_RUNTIME_DIR"};

// Unsets each variable above that counts as unset, so that every library reads it as this
// program does, and so do the programs this one starts. First thing in main, before any thread.
inline void forget_unset_variables() {
    for (const std::string_view name : unset_when_empty) {
        const std::string key(name);
        if (!value(key.c_str())) ::unsetenv(key.c_str());
    }
    for (const std::string_view name : base_directories) {
        const std::string key(name);
        if (!base_directory(key.c_str())) ::unsetenv(key.c_str());
    }
}

}  // namespace orvane::support::environment
