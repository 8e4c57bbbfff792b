#include "TovrinClamshellHelper/HelperService.hpp"

#include <cerrno>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

namespace tovrin {

namespace {

bool runTool(const HelperService::Tool& tool, bool disable)
{
    std::string program = tool.path;
    std::string word(disable ? ClamshellHelper::switchOff : ClamshellHelper::switchOn);
    char* argv[] = {program.data(), word.data(), nullptr};

    std::vector<std::string> environment = tool.environment;
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    // The tool reads nothing from us; what it prints goes where ours goes.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    pid_t pid = 0;
    int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

HelperService::HelperService(const Tool& tool) : tool_(tool) {}

void HelperService::setDisableSleep(bool disable, std::function<void(bool)> reply)
{
    reply(runTool(tool_, disable));
}

}  // namespace tovrin
