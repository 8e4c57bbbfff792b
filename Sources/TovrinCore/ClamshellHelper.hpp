#pragma once
// What the application and the privileged helper share: the helper's
// identity, its one request, the administrator-privilege command that does
// the same work, and the choice between the two.

#include <functional>
#include <string>
#include <string_view>

namespace tovrin {

namespace ClamshellHelper {

inline constexpr std::string_view machServiceName = "com.tovrin.clamshellhelper";
inline constexpr std::string_view daemonPlistName = "com.tovrin.clamshellhelper.plist";
// What the helper demands of every process that connects to it.
inline constexpr std::string_view appRequirement =
    R"(identifier "com.tovrin.app" and anchor apple generic and certificate leaf[subject.OU] = "K4TZ8RWM3P")";
// What the application demands of the process that answers for the helper.
inline constexpr std::string_view helperRequirement =
    R"(identifier "com.tovrin.clamshellhelper" and anchor apple generic and certificate leaf[subject.OU] = "K4TZ8RWM3P")";

// The programs the command runs. Each platform passes its own root-owned
// paths; the defaults are the original tools.
struct CommandTools {
    std::string sleepTool = "/usr/bin/pmset";
    std::string serviceTool = "/bin/launchctl";
};

// "<sleepTool> -a disablesleep 1|0", and with restartHelper
// " && { <serviceTool> kickstart -k -p system/<machServiceName> 2>&1 || true; }"
// appended: the restart runs only after a successful change, never fails the
// command, and all it prints becomes the command's output. A tool path that
// holds anything but letters, digits and "/._+-" is quoted for the shell.
std::string authorizedSleepChangeCommand(bool disabled, bool restartHelper, const CommandTools& tools = {});

}  // namespace ClamshellHelper

// The helper's one request: true asks it to switch system sleep off, false
// to switch it back on. `reply` is called exactly once, with true when the
// change was made.
class ClamshellHelperProtocol {
public:
    static constexpr std::string_view selector = "setDisableSleep:reply:";

    virtual ~ClamshellHelperProtocol() = default;
    virtual void setDisableSleep(bool disable, std::function<void(bool)> reply) = 0;
};

// The helper's registration state as the system reports it.
enum class HelperStatus {
    notRegistered,
    enabled,
    requiresApproval,
    // The system cannot find the helper, or reported a state not listed here.
    notFound,
};

std::string_view caseName(HelperStatus status);

enum class ClamshellBackend {
    helper,
    osascript,
};

struct HelperDecision {
    ClamshellBackend backend;
    // Register the helper before carrying out the change.
    bool shouldRegister;

    friend bool operator==(const HelperDecision&, const HelperDecision&) = default;
};

// The helper is used only when it is enabled; one that is not registered yet
// is registered, and the change at hand still takes the prompt.
HelperDecision clamshellDecision(HelperStatus status);

bool shouldRegisterHelperAtLaunch(bool preventClamshell, HelperStatus status);

}  // namespace tovrin
