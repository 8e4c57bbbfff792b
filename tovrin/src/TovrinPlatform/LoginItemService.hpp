#pragma once
// The application's registration as a login item. On Linux it is an XDG
// autostart entry, $XDG_CONFIG_HOME/autostart/tovrin.desktop: registered
// means the file exists and says neither Hidden=true nor
// X-GNOME-Autostart-enabled=false (the ways a desktop switches an entry off
// without deleting it).

#include "TovrinModel/SystemLog.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <string_view>

#include <filesystem>
#include <memory>
#include <string>

namespace tovrin {

class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    virtual bool isEnabled() = 0;
    // On failure, a description of what went wrong.
    virtual tl::expected<void, std::string> registerService() = 0;
    virtual tl::expected<void, std::string> unregisterService() = 0;
};

class XdgAutostartLoginItem final : public LoginItemService {
public:
    // `program` is the absolute path written into Exec=; `log` hears of an
    // entry kept aside.
    XdgAutostartLoginItem(std::filesystem::path entryFile, std::string program,
                          std::shared_ptr<SystemLog> log = nullptr);
    // tovrin.desktop in the autostart folder of $XDG_CONFIG_HOME (.config of
    // the home folder when unset or not absolute).
    static std::filesystem::path standardPath();

    // An entry that cannot be read (a folder, a named pipe, no permission)
    // is not enabled, and the log is told why.
    bool isEnabled() override;
    // Written atomically, through a link to its target. What is at the path
    // and is not an autostart entry (a file of another kind put there, a
    // damaged one) is kept aside first as "tovrin.desktop.unreadable" (and
    // the log told); what cannot be read is left alone and the registration
    // fails.
    tl::expected<void, std::string> registerService() override;
    tl::expected<void, std::string> unregisterService() override;

    const std::filesystem::path& path() const { return file_; }

private:
    // Far above any entry: a larger file is no entry of ours.
    static constexpr std::uint64_t entryReadLimit = 1 << 20;

    std::filesystem::path file_;
    std::string program_;
    std::shared_ptr<SystemLog> log_;
};

// Whether `text` is a desktop entry file: text with a [Desktop Entry] group.
bool isAutostartEntry(std::string_view text);

// One argument of an Exec= line: always quoted, with the quoting escapes
// (backslash, quote, backquote, dollar), `%` doubled so it is no field code,
// then the escapes of a desktop-file string value.
std::string desktopExecArgument(const std::string& argument);

// The whole entry for `program`.
std::string autostartEntry(const std::string& program);

class FakeLoginItemService final : public LoginItemService {
public:
    bool enabled = false;
    // What a registration leaves: enabled, or (approval pending) still off.
    bool registrationEnables = true;
    std::string failure;
    int registrations = 0;
    int unregistrations = 0;

    bool isEnabled() override { return enabled; }
    tl::expected<void, std::string> registerService() override
    {
        ++registrations;
        if (!failure.empty()) {
            return tl::unexpected(failure);
        }
        enabled = registrationEnables;
        return {};
    }
    tl::expected<void, std::string> unregisterService() override
    {
        ++unregistrations;
        if (!failure.empty()) {
            return tl::unexpected(failure);
        }
        enabled = false;
        return {};
    }
};

}  // namespace tovrin
