/*
 * Runs an outside program with one word as its argument and turns its exit status into a yes or
 * no. The calling thread blocks until the program ends, and the outcome reaches the callback
 * before setDisableSleep returns.
 */
#include "TovrinClamshellHelper/HelperService.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

namespace tovrin {

namespace {

bool runTool(const HelperService::Tool& tool, bool disable)
{
    // Local copies, because argv and envp need writable, null-terminated strings that stay alive
    // until the spawn call returns.
    std::string program = tool.path;
    std::string word(disable ? ClamshellHelper::switchOff : ClamshellHelper::switchOn);
    char* argv[] = {program.data(), word.data(), nullptr};

    std::vector<std::string> environment = tool.environment;
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    // With no entries the list is just this null, so the tool gets an empty environment, not ours.
    envp.push_back(nullptr);

    // The tool reads nothing from us; what it prints goes where ours goes.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    // The tool starts with SIGPIPE at its default, not ignored as here.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    // The error comes back as the result, not in errno, and PATH is not searched.
    int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        std::fprintf(stderr, "tovrin_clamshell_helper: spawn %s: %s\n", program.c_str(), std::strerror(error));
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "tovrin_clamshell_helper: wait for %s: %s\n", program.c_str(), std::strerror(errno));
            return false;
        }
    }
    // Exit code 0 gives true; exit code 1, or death by a signal, gives false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

HelperService::HelperService(const Tool& tool) : tool_(tool) {}

void HelperService::setDisableSleep(bool disable, std::function<void(bool)> reply)
{
    reply(runTool(tool_, disable));
}

}  // namespace tovrin
