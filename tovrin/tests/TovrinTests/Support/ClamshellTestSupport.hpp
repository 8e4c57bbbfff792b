#pragma once
// What the clamshell tests share: running a task to its end on an event
// loop, a temporary folder with small files, and the real helper program on
// a socket in that folder, asking a polkit of its own.

#include <QCoreApplication>
#include <QCoroTask>

#include "Common/CoroutineTesting.hpp"
#include "Common/PolkitWorld.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tovrin::clamshelltesting {

namespace fs = std::filesystem;

using tovrin::testing::ensureCoreApplication;
using tovrin::testing::Outcome;
using tovrin::testing::runToEnd;

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const fs::path& path, const std::string& text, bool executable = false)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

class TemporaryFolder {
public:
    TemporaryFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "tovrin-clamshell-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TemporaryFolder() { fs::remove_all(path_); }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// A sleep switch stand-in: notes each call's arguments in "calls", waits the
// seconds in "delay" and while a file "hold" exists, notes them again in
// "done", exits with the status in "exit-code" (0 without it).
inline std::string fakeSleepTool(const fs::path& folder)
{
    const std::string f = folder.string();
    return "#!/bin/sh\n"
           "echo \"$*\" >> '" + f + "/calls'\n"
           "[ -f '" + f + "/delay' ] && sleep \"$(cat '" + f + "/delay')\"\n"
           "while [ -f '" + f + "/hold' ]; do sleep 0.05; done\n"
           "echo \"$*\" >> '" + f + "/done'\n"
           "exit $(cat '" + f + "/exit-code' 2>/dev/null || echo 0)\n";
}

// The real helper, serving this test program on a socket in `folder`, with
// its own polkit that grants this test's user.
class RunningHelper {
public:
    RunningHelper(const fs::path& socket, const fs::path& allowed, const fs::path& tool)
    {
        EXPECT_TRUE(polkit_.startGranting(geteuid())) << polkit_.failure();
        std::vector<std::string> words = {TOVRIN_HELPER_BINARY, "--socket",   socket.string(), "--allow-exe",
                                          allowed.string(),     "--sleep-tool", tool.string()};
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> environment = {"DBUS_SYSTEM_BUS_ADDRESS=" + polkit_.address()};
        for (char** variable = environ; *variable != nullptr; ++variable) {
            if (std::string_view(*variable).substr(0, 24) != "DBUS_SYSTEM_BUS_ADDRESS=") {
                environment.emplace_back(*variable);
            }
        }
        std::vector<char*> envp;
        for (auto& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
        // Ready once the socket listens: it exists a moment earlier (bound, not yet
        // listening), when a connection would be refused.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!listening(socket) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Whether a Unix socket at `path` accepts connections (the kernel's table
    // marks listening sockets with __SO_ACCEPTCON).
    static bool listening(const fs::path& path)
    {
        std::ifstream table("/proc/net/unix");
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, references, protocol, flags, type, state, inode, name;
            fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> name;
            if (name == path.string() && flags == "00010000") {
                return true;
            }
        }
        return false;
    }
    ~RunningHelper()
    {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

private:
    tovrin::testing::PolkitWorld polkit_;
    pid_t pid_ = 0;
};

inline fs::path selfExecutable()
{
    return fs::read_symlink("/proc/self/exe");
}

}  // namespace tovrin::clamshelltesting
