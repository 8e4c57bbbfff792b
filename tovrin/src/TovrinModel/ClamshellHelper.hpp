#pragma once
// What the application and the privileged helper share: the sleep switch's
// command line, the helper's one request, and the choice between the helper
// and the administrator prompt.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin {

namespace ClamshellHelper {

// The sleep switch's words: it takes exactly one of the first two, and may
// be told to restart the helper afterwards.
inline constexpr std::string_view switchOff = "off";
inline constexpr std::string_view switchOn = "on";
inline constexpr std::string_view restartHelperFlag = "--restart-helper";

// The argument list (program first) that makes the change with
// administrator rights: `sleepSwitch` with "off" or "on", and with
// restartHelper "--restart-helper" after it. The switch restarts the helper
// only after a successful change, a failed restart never fails it, and all
// the restart prints comes out on its standard output. No shell is involved.
std::vector<std::string> authorizedSleepChangeCommand(bool disabled, bool restartHelper, std::string_view sleepSwitch);

}  // namespace ClamshellHelper

// The helper's one request: true asks it to switch system sleep off, false
// to switch it back on. `reply` is called exactly once, with true when the
// change was made.
class ClamshellHelperProtocol {
public:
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
    // pkexec running the sleep switch after asking for the password.
    administratorPrompt,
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
