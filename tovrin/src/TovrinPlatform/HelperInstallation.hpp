#pragma once
// What the privileged helper, its sleep switch tool and the application agree
// on at build time: where the installed pieces live, the systemd units, the
// sleep targets, and the one-line request and reply on the helper's socket.
// Free of Qt, so the helper and the tool include it without linking the
// platform library.

#include <array>
#include <string_view>

namespace tovrin::HelperInstallation {

// The four paths fixed by the build are defined in HelperInstallation.cpp
// alone (library TovrinInstallPaths), so a new install prefix recompiles that
// one file and relinks, rather than everything that includes this header.

// The only program the installed helper serves.
extern const std::string_view applicationPath;
// The root-owned switch the helper and the administrator prompt run, with
// "off" or "on" (see ClamshellHelper::authorizedSleepChangeCommand). It reads
// nothing from its environment.
extern const std::string_view sleepSwitchPath;
// A different program with the same words, for tests and the simulated world
// only: it runs unprivileged and writes the simulated state in
// $TOVRIN_SIM_DIR.
extern const std::string_view simulatedSleepSwitchPath;

// The helper's socket, in a folder only root may write.
extern const std::string_view socketPath;
// The socket's name in the simulated world's folder.
inline constexpr std::string_view simulatedSocketName = "clamshell-helper.sock";

inline constexpr std::string_view socketUnit = "tovrin-clamshell-helper.socket";
inline constexpr std::string_view serviceUnit = "tovrin-clamshell-helper.service";

inline constexpr std::string_view systemctlPath = "/usr/bin/systemctl";
inline constexpr std::string_view pkexecPath = "/usr/bin/pkexec";

// Exists exactly when systemd manages this machine.
inline constexpr std::string_view systemdRuntimeFolder = "/run/systemd/system";
// Masked at run time (links to /dev/null in systemdRuntimeFolder) while
// system sleep is switched off.
inline constexpr std::array<std::string_view, 5> sleepTargets = {
    "sleep.target", "suspend.target", "hibernate.target", "hybrid-sleep.target", "suspend-then-hibernate.target",
};
// In the simulated world: "1" while system sleep is switched off.
inline constexpr std::string_view simulatedSleepStateName = "sleep-disabled";

// The exchange: once it has checked the peer, the helper sends one byte,
// helperReady; only then does the client send its request, so nothing the
// peer sent before it was checked can count. A connection that has sent
// anything before helperReady is closed unanswered. The request is one line,
// "1" (switch system sleep off) or "0" (on), written by the checked process
// itself; the request without its line break is accepted when the client
// then closes its sending side. The reply is one line, "1" when the change
// was made, "0" when not; then the helper closes the connection. Anything
// else is closed without running anything.
inline constexpr char helperReady = 'R';
inline constexpr char disableSleepRequest = '1';
inline constexpr char enableSleepRequest = '0';
inline constexpr char successReply = '1';
inline constexpr char failureReply = '0';
// How many connections the helper serves at once for one user, and for all
// users together. A connection over either bound is closed at once, so no
// one can hold connections that make another user's request wait.
inline constexpr int connectionsPerUser = 4;
inline constexpr int connectionLimit = 64;
// The polkit action the helper asks about for every peer: granted without a
// password to the user of an active local session, to no one else. The
// pkexec fallback (the switch's own action) is where a password is asked.
inline constexpr std::string_view polkitAction = "org.tovrin.clamshell-helper";
// How long the helper waits for polkit's answer before closing unanswered.
inline constexpr int polkitTimeoutSeconds = 3;
// How long the helper waits for a request after accepting a connection.
inline constexpr int requestTimeoutSeconds = 5;

}  // namespace tovrin::HelperInstallation
