/*
 * Turns keys into the texts shown to the user and puts values into those that are patterns. `text`
 * looks a key up in one constant table and falls back on the key itself; `format` passes the
 * result through `fill`, and `wifi` builds its key from the English text before asking `text`.
 * Results are strings of the caller's own, so nobody holds on to the table.
 */
#include "Tovrin/Look/Strings.hpp"

#include <map>

namespace tovrin::Strings {

namespace {

// Built on the first call, which C++ makes safe across threads, and not changed afterwards. Being
// local, it is also ready for a caller that runs during static initialisation.
const std::map<std::string_view, std::string_view>& table()
{
    // Keys and texts are views of string literals, which last as long as the program; a view of a
    // temporary string put here would dangle. A key listed twice keeps one of its texts with no
    // warning. Singular and plural have keys of their own, such as `panel.duration.hour` and
    // `panel.duration.hours`, and the caller picks between them. A Wi-Fi entry changes what is
    // shown only where its text differs from its key: "wifi.Application bundle ID" gives
    // "Application ID".
    static const std::map<std::string_view, std::string_view> entries{
        {"menu.quit", "Quit Tovrin"},
        {"menu.edit", "Edit"},
        {"menu.edit.cut", "Cut"},
        {"menu.edit.copy", "Copy"},
        {"menu.edit.paste", "Paste"},
        {"menu.edit.selectAll", "Select All"},
        {"notify.recovered.title", "Sleep settings restored"},
        {"notify.recovered.body",
         "Tovrin did not quit normally last time and left system sleep switched off. It has been switched back on."},
        {"panel.status.off", "Sleeps normally"},
        {"panel.status.agentMode", "Awake while agents work"},
        {"panel.status.remaining", "Awake · %@ left"},
        {"panel.status.indefinite", "Awake until turned off"},
        {"panel.keepAwake", "Keep awake"},
        {"panel.mode.off", "Off"},
        {"panel.mode.agentOnly", "Agents"},
        {"panel.mode.always", "Always"},
        {"panel.duration.title", "Duration"},
        {"panel.duration.unlimited", "Until turned off"},
        {"panel.duration.minute", "%d minute"},
        {"panel.duration.minutes", "%d minutes"},
        {"panel.duration.hour", "%d hour"},
        {"panel.duration.hours", "%d hours"},
        {"panel.quit", "Quit Tovrin"},
        {"panel.quit.short", "Quit"},
        {"panel.agent.runningOne", "%d agent working"},
        {"panel.agent.running", "%d agents working"},
        {"panel.agent.graceLine", "%@ · %@"},
        {"panel.agent.taskLine", "%@  %@"},
        {"panel.agent.grace", "Grace period"},
        {"panel.agent.standby", "Waiting for agents"},
        {"panel.agent.unavailable", "Agent monitoring unavailable"},
        {"panel.agent.standbySub", "Stays awake while a coding agent works"},
        {"panel.agent.unavailableSub", "The orvane watcher could not be run"},
        {"agentSettings.title", "Agent Settings"},
        {"agentSettings.lede",
         "Tovrin keeps the computer awake while these coding agents work, and for the grace period after the last one "
         "stops."},
        {"agentSettings.cli", "Command-line agents"},
        {"agentSettings.grace", "Grace period"},
        {"agentSettings.graceOff", "Off"},
        {"agentSettings.graceMinutes", "%d min"},
        {"agentSettings.done", "Done"},
        {"workspace.sleep", "Sleep"},
        {"workspace.displayAndLid", "Display and lid"},
        {"workspace.pageUnavailable", "This page is not part of this build yet."},
        {"mobile.title", "Phone link"},
        {"mobile.paired", "Paired phone"},
        {"mobile.reconnecting", "Reconnecting…"},
        {"mobile.revoke", "Revoke pairing"},
        {"mobile.provider", "Relay service"},
        {"mobile.official", "Built-in"},
        {"mobile.custom", "Custom"},
        {"mobile.address", "Relay address"},
        {"mobile.unpublished", "This build has no built-in relay. Choose a custom one."},
        {"mobile.scanHint",
         "Scan this code with the phone. It works once, for 5 minutes, and whoever scans it can control this "
         "computer."},
        {"mobile.cancel", "Cancel"},
        {"mobile.generate", "Show pairing code"},
        {"mobile.revoking", "Revoking… waiting for the secret store."},
        {"mobile.saving", "Keeping the pairing… waiting for the secret store."},
        {"mobile.looking", "Looking for a paired phone… waiting for the secret store."},
        {"mobile.storeMissing", "Pairing needs the secret store, which keeps the paired phone. %@"},
        {"panel.displaySleep.title", "Allow display sleep"},
        {"panel.displaySleep.subtitle", "The screen may turn off while the computer stays awake"},
        {"panel.clamshell.title", "Stay awake with the lid closed"},
        {"panel.clamshell.needsAdmin", "Switches system sleep through the privileged helper"},
        {"panel.helper.approve", "Enable the privileged helper"},
        {"panel.helper.enableTitle", "Enable the privileged helper with this command:"},
        {"panel.agent.settings", "Agent settings"},
        {"panel.loginItem.title", "Open at login"},
        {"wifi.Checking…", "Checking…"},
        {"wifi.Connected", "Connected"},
        {"wifi.Connecting", "Connecting"},
        {"wifi.Default", "Default"},
        {"wifi.Plugin disabled", "Plugin disabled"},
        {"wifi.New set", "New set"},
        {"wifi.New rule", "New rule"},
        {"wifi.Could not read Wi-Fi networks.", "Could not read Wi-Fi networks."},
        {"wifi.Wi-Fi is off.", "Wi-Fi is off."},
        {"wifi.Manual until scene ends", "Manual until scene ends"},
        {"wifi.Waiting for scene conditions", "Waiting for scene conditions"},
        {"wifi.Automatic switching paused", "Automatic switching paused"},
        {"wifi.Preferred network unavailable", "Preferred network unavailable"},
        {"wifi.Waiting for Agent status", "Waiting for Agent status"},
        {"wifi.Pending", "Pending"},
        {"wifi.No matching network", "No matching network"},
        {"wifi.No match. Keeping this connection.", "No match. Keeping this connection."},
        {"wifi.Verified", "Verified"},
        {"wifi.Waiting to verify", "Waiting to verify"},
        {"wifi.Not nearby", "Not nearby"},
        // The key keeps the platform the text was first written for.
        {"wifi.Join this network in macOS Wi-Fi settings, then verify again.",
         "Join this network in the system's Wi-Fi settings, then verify again."},
        // Linux applications are named by their desktop-file ids, not bundle ids.
        {"wifi.Application bundle ID", "Application ID"},
        {"tailscale.disconnected", "Disconnected"},
        {"tailscale.offline", "Offline"},
        {"tailscale.needsLogin", "Needs login"},
        {"tailscale.needsApproval", "Needs approval"},
        {"tailscale.clientClosed", "Tailscale daemon stopped"},
        {"tailscale.unavailable", "Unavailable"},
        {"tailscale.notInstalled", "Not installed"},
        {"tailscale.actionFailed", "The last Tailscale action failed"},
        {"tailscale.monitor", "Monitor"},
        {"tailscale.keepOn", "Keep on"},
        {"tailscale.keepOff", "Keep off"},
    };
    return entries;
}

// The type held decides how an argument is written, not the letter in the pattern: a string given
// for `%d` goes in as it is. An integer comes out in plain decimal without grouping, so 1500 gives
// "1500".
std::string toText(const Argument& argument)
{
    if (const auto* text = std::get_if<std::string>(&argument)) {
        return *text;
    }
    return std::to_string(std::get<std::int64_t>(argument));
}

}  // namespace

std::string text(std::string_view key)
{
    const auto& entries = table();
    // The lookup is exact, including case, spaces and the "…" character; a key that differs in any
    // of these falls through to the lines below.
    if (auto found = entries.find(key); found != entries.end()) {
        return std::string(found->second);
    }
    // The Wi-Fi texts are keyed by their English text.
    constexpr std::string_view wifiPrefix = "wifi.";
    // `substr` stops at the end of a shorter key, so a key such as "ab" merely compares unequal
    // and does not throw.
    if (key.substr(0, wifiPrefix.size()) == wifiPrefix) {
        // Without its prefix the key is readable English: "wifi.Signal lost" shows as "Signal
        // lost". Any other unknown key comes back whole.
        return std::string(key.substr(wifiPrefix.size()));
    }
    return std::string(key);
}

// One pass from left to right, with `next` counting the arguments used. Text put in is not scanned
// again, so a name containing "%d" appears as it is. Arguments left over are ignored. Working byte
// by byte is sound for UTF-8, because no byte of a multi-byte character such as "·" can equal "%".
std::string fill(std::string_view pattern, const std::vector<Argument>& arguments)
{
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A "%" at the very end is copied like any other character, which also keeps the read of
        // the next one within the pattern.
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            out += pattern[i];
            continue;
        }
        const char code = pattern[i + 1];
        // Gives one percent sign and uses up no argument. A text fetched through `text` alone does
        // not come this way and would show both signs.
        if (code == '%') {
            out += '%';
            ++i;
        } else if ((code == '@' || code == 'd') && next < arguments.size()) {
            // The letter is stepped over here and the loop then moves past it. "%d agents working"
            // with 3 gives "3 agents working"; "%@ · %@" with "A" and "B" gives "A · B".
            out += toText(arguments[next++]);
            ++i;
        } else {
            // Copies the percent sign alone; the character after it is copied on the next round,
            // so "50% off" stays unchanged. With a single argument "A", "%@ · %@" becomes "A ·
            // %@".
            out += pattern[i];
        }
    }
    return out;
}

std::string format(std::string_view key, const std::vector<Argument>& arguments)
{
    // The string from `text` is a temporary that lives until `fill` has returned, and `fill`
    // returns a string of its own, so no view outlives it. A key missing from the table serves as
    // the pattern itself, with its placeholders filled.
    return fill(text(key), arguments);
}

// Accepts English text that has no entry: the prefix added here is taken off again by `text`, and
// the caller gets the same words back.
std::string wifi(std::string_view english) { return text("wifi." + std::string(english)); }

}  // namespace tovrin::Strings
