// tovrin_sleep_switch: switches system sleep off and on for the clamshell
// helper and the administrator prompt, and restarts the helper.
//
//   tovrin_sleep_switch -a disablesleep 1|0
//   tovrin_sleep_switch kickstart -k -p system/com.tovrin.clamshellhelper
//
// On a machine run by systemd, sleep is switched off by masking the sleep
// targets at run time (gone at the next boot) and on again by unmasking them.
// With TOVRIN_SIM_DIR set it only writes the simulated state there. Installed
// root-owned; it reads nothing else from its environment.

#include "TovrinCore/ClamshellHelper.hpp"
#include "TovrinPlatform/HelperInstallation.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace install = tovrin::HelperInstallation;

const std::string serviceLabel = "system/" + std::string(tovrin::ClamshellHelper::machServiceName);

int usage()
{
    std::fprintf(stderr,
                 "usage: tovrin_sleep_switch -a disablesleep 1|0\n"
                 "       tovrin_sleep_switch kickstart -k -p %s\n",
                 serviceLabel.c_str());
    return 2;
}

bool systemdRuns()
{
    struct stat st {};
    return lstat(std::string(install::systemdRuntimeFolder).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs systemctl with a fixed environment; its output goes where ours goes.
int systemctl(const std::vector<std::string>& arguments)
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

    pid_t pid = 0;
    int error = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp);
    if (error != 0) {
        std::fprintf(stderr, "tovrin_sleep_switch: cannot run %s: %s\n", argv[0], std::strerror(error));
        return 1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 1;
}

int switchSystemd(bool disable)
{
    std::vector<std::string> arguments{"--runtime", "--no-ask-password", disable ? "mask" : "unmask"};
    for (auto target : install::sleepTargets) {
        arguments.emplace_back(target);
    }
    return systemctl(arguments);
}

int restartSystemd()
{
    int status = systemctl({"--no-ask-password", "restart", std::string(install::socketUnit),
                            std::string(install::serviceUnit)});
    if (status == 0) {
        std::printf("restarted %.*s\n", static_cast<int>(install::serviceUnit.size()), install::serviceUnit.data());
    }
    return status;
}

// Replaces the simulated state file in one step.
int switchSimulated(const std::string& folder, bool disable)
{
    std::string target = folder + "/" + std::string(install::simulatedSleepStateName);
    std::string temporary = target + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) {
        std::fprintf(stderr, "tovrin_sleep_switch: cannot write in %s: %s\n", folder.c_str(), std::strerror(errno));
        return 1;
    }
    const char* text = disable ? "1\n" : "0\n";
    bool written = write(fd, text, 2) == 2;
    written = (fchmod(fd, 0644) == 0) && written;
    written = (close(fd) == 0) && written;
    if (!written || rename(temporary.c_str(), target.c_str()) != 0) {
        std::fprintf(stderr, "tovrin_sleep_switch: cannot write %s: %s\n", target.c_str(), std::strerror(errno));
        unlink(temporary.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string_view> args(argv + 1, argv + argc);
    bool isSwitch = args.size() == 3 && args[0] == "-a" && args[1] == "disablesleep" && (args[2] == "1" || args[2] == "0");
    bool isRestart = args.size() == 4 && args[0] == "kickstart" && args[1] == "-k" && args[2] == "-p" &&
                     args[3] == serviceLabel;
    if (!isSwitch && !isRestart) {
        return usage();
    }

    const char* simulated = std::getenv("TOVRIN_SIM_DIR");
    if (simulated != nullptr && *simulated != '\0') {
        if (isRestart) {
            std::printf("no helper service to restart in the simulated world\n");
            return 0;
        }
        return switchSimulated(simulated, args[2] == "1");
    }

    if (!systemdRuns()) {
        std::fprintf(stderr, "tovrin_sleep_switch: systemd does not run this machine, so there are no sleep "
                             "targets to mask and no helper service to restart\n");
        return 1;
    }
    return isRestart ? restartSystemd() : switchSystemd(args[2] == "1");
}
