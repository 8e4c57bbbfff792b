// tovrin_clamshell_helper: the privileged helper that switches system sleep
// off and on for the Tovrin application.
//
// Installed, it takes no arguments: systemd hands it its socket, or it binds
// the installed socket itself; it serves only the installed application and
// runs only the installed sleep switch tool, for a peer polkit authorises
// (the user at the machine). Tests run it with their own socket, allowed
// program and tool named on the command line, and their own system bus.

#include "TovrinClamshellHelper/HelperListener.hpp"
#include "TovrinPlatform/HelperInstallation.hpp"
#include "support/environment.hpp"
#include "support/inherited_signals.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace install = tovrin::HelperInstallation;

struct Options {
    std::optional<std::string> socketPath;
    std::string allowedExecutable{install::applicationPath};
    std::string sleepTool{install::sleepSwitchPath};
};

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view flag = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        std::string value = argv[++i];
        if (flag == "--socket") {
            options.socketPath = value;
        } else if (flag == "--allow-exe") {
            options.allowedExecutable = value;
        } else if (flag == "--sleep-tool") {
            options.sleepTool = value;
        } else {
            return false;
        }
    }
    return true;
}

// The switch runs as root: it gets a fixed search path and nothing of ours.
std::vector<std::string> toolEnvironment()
{
    return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
}

}  // namespace

int main(int argc, char** argv)
{
    // The service manager stops us with SIGTERM; the sleep tool is waited for.
    orvane::support::take_inherited_signals({SIGTERM});
    orvane::support::hold_closed_standard_descriptors();
    orvane::support::environment::forget_unset_variables();
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: tovrin_clamshell_helper [--socket PATH] [--allow-exe PATH] [--sleep-tool PATH]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    std::optional<int> listener;
    if (!options.socketPath) {
        listener = tovrin::activatedListeningSocket();
    }
    if (!listener) {
        std::string error;
        listener = tovrin::bindListeningSocket(options.socketPath.value_or(std::string(install::socketPath)), error);
        if (!listener) {
            std::fprintf(stderr, "tovrin_clamshell_helper: %s\n", error.c_str());
            return 1;
        }
    }

    // Both live for the whole process: every connection's thread uses them.
    static const tovrin::ListenerDelegate delegate(
        options.allowedExecutable,
        tovrin::PolkitAuthority(std::string(install::polkitAction), std::chrono::seconds(install::polkitTimeoutSeconds)));
    static const tovrin::HelperService::Tool tool{options.sleepTool, toolEnvironment()};
    tovrin::serveForever(*listener, delegate, tool);
}
