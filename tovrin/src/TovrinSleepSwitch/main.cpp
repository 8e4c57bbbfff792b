// tovrin_sleep_switch: switches system sleep off and on for the clamshell
// helper and for the administrator prompt (pkexec), and restarts the helper
// when asked to.
//
//   tovrin_sleep_switch off|on [--restart-helper]
//
// Sleep is switched off by masking systemd's sleep targets at run time (gone
// at the next boot) and on again by unmasking them. Installed root-owned and
// run as root, so it takes no orders from its environment: it reads none of
// it, and its children get a fixed one.

#include "TovrinPlatform/HelperInstallation.hpp"
#include "TovrinSleepSwitch/SwitchCommand.hpp"
#include "support/environment.hpp"
#include "support/inherited_signals.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace install = tovrin::HelperInstallation;

bool systemdRuns()
{
    struct stat st {};
    return lstat(std::string(install::systemdRuntimeFolder).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs systemctl with a fixed environment and waits for it. With
// errorsToOutput, both its streams go to our standard output.
int systemctl(const std::vector<std::string>& arguments, bool errorsToOutput = false)
{
    std::vector<std::string> words{std::string(install::systemctlPath)};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {path, nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (errorsToOutput) {
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    pid_t pid = 0;
    int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(errorsToOutput ? stdout : stderr, "tovrin_sleep_switch: cannot run %s: %s\n", argv[0],
                     std::strerror(error));
        return 1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(errorsToOutput ? stdout : stderr, "tovrin_sleep_switch: cannot wait for %s: %s\n", argv[0],
                         std::strerror(errno));
            return 1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int switchSleep(bool disable)
{
    std::vector<std::string> arguments{"--runtime", "--no-ask-password", disable ? "mask" : "unmask"};
    for (auto target : install::sleepTargets) {
        arguments.emplace_back(target);
    }
    return systemctl(arguments);
}

// Restarts the helper's socket and service. Its failure is reported on
// standard output but does not fail the change that came before it.
void restartHelper()
{
    std::fflush(stdout);
    int status = systemctl({"--no-ask-password", "restart", std::string(install::socketUnit),
                            std::string(install::serviceUnit)},
                           true);
    if (status == 0) {
        std::printf("restarted %.*s\n", static_cast<int>(install::serviceUnit.size()), install::serviceUnit.data());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // systemctl is waited for, and starts with our signal mask.
    orvane::support::take_inherited_signals({});
    orvane::support::hold_closed_standard_descriptors();
    // It reads nothing of its environment, but keeps the rule of every program.
    orvane::support::environment::forget_unset_variables();
    auto command = tovrin::parseSwitchCommand(argc, argv);
    if (!command) {
        return tovrin::switchUsage("tovrin_sleep_switch");
    }
    if (!systemdRuns()) {
        std::fprintf(stderr, "tovrin_sleep_switch: systemd does not run this machine, so there are no sleep "
                             "targets to mask and no helper service to restart\n");
        return 1;
    }
    if (int status = switchSleep(command->disable); status != 0) {
        return status;
    }
    if (command->restartHelper) {
        restartHelper();
    }
    return 0;
}
