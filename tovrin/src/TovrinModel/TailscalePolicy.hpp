#pragma once
// The Tailscale keeper's values: the mode the user picks, the client's state
// as the application sees it, and what a mode asks for in a state.

#include <array>
#include <optional>
#include <string_view>

namespace tovrin {

enum class TailscaleMode {
    monitor,
    keepOn,
    keepOff,
};

inline constexpr std::array<TailscaleMode, 3> allTailscaleModes{TailscaleMode::monitor, TailscaleMode::keepOn,
                                                                TailscaleMode::keepOff};

std::string_view rawValue(TailscaleMode mode);
// Exact, case-sensitive match of a raw value; none for anything else.
std::optional<TailscaleMode> tailscaleModeFromRawValue(std::string_view text);

enum class TailscaleState {
    checking,
    connected,
    disconnected,
    connecting,
    offline,
    needsLogin,
    needsApproval,
    clientClosed,
    unavailable,
    notInstalled,
};

inline constexpr std::array<TailscaleState, 10> allTailscaleStates{
    TailscaleState::checking,      TailscaleState::connected,    TailscaleState::disconnected,
    TailscaleState::connecting,    TailscaleState::offline,      TailscaleState::needsLogin,
    TailscaleState::needsApproval, TailscaleState::clientClosed, TailscaleState::unavailable,
    TailscaleState::notInstalled,
};

std::string_view caseName(TailscaleState state);

enum class TailscaleAction {
    connect,
    disconnect,
    launch,
};

// The state told by the output of `tailscale status --json --peers=false`;
// none when it is not a JSON object with a string "BackendState", a "Self"
// that is an object (or null) and, in it, an "Online" that is a Boolean (or
// null). Of a key given twice in one object the last one counts.
std::optional<TailscaleState> decodeTailscaleState(std::string_view data);

// The corrective action the mode asks for in the state; none when nothing is
// to be done.
std::optional<TailscaleAction> action(TailscaleMode mode, TailscaleState state);

}  // namespace tovrin
