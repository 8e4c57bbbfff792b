#pragma once
// The world of the registry tests: a private temporary folder, environment variables set for one
// test, real helper processes with a chosen name, working folder and environment, and a fake
// `claude` tool that prints a chosen agents listing.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/fixture.hpp"

namespace orvane::registry_testing {

using namespace orvane::testing;

namespace fs = std::filesystem;

// The team lead's session id of the team fixtures.
inline constexpr const char* LEAD = "0123abcd-0123-0123-0123-0123456789ab";

// A fake `claude` in its own folder: prints `agents.json` of that folder, then exits with the
// code in `exit_code` (0 when absent), first sleeping for the seconds in `sleep` when that file
// exists; every run appends its arguments to `calls` and writes its pid to `pid`.
class FakeClaude {
public:
    explicit FakeClaude(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_);
        const std::string d = dir_.string();
        write_file(dir_ / "claude",
                   "#!/bin/sh\n"
                   "echo \"$*\" >> '" + d + "/calls'\n"
                   "echo $$ > '" + d + "/pid'\n"
                   "if [ -f '" + d + "/sleep' ]; then /bin/sleep \"$(/bin/cat '" + d + "/sleep')\"; fi\n"
                   "/bin/cat '" + d + "/agents.json' 2>/dev/null\n"
                   "if [ -f '" + d + "/exit_code' ]; then exit \"$(/bin/cat '" + d + "/exit_code')\"; fi\n"
                   "exit 0\n");
        fs::permissions(dir_ / "claude", fs::perms::owner_all);
        set_output("[]");
    }

    const fs::path& dir() const { return dir_; }
    void set_output(std::string_view json) const { write_file(dir_ / "agents.json", json); }
    void set_exit_code(int code) const { write_file(dir_ / "exit_code", std::to_string(code)); }
    void set_sleep(int seconds) const { write_file(dir_ / "sleep", std::to_string(seconds)); }
    // How many times the tool was run.
    int calls() const {
        const std::string text = read_file(dir_ / "calls");
        int n = 0;
        for (char c : text) n += c == '\n';
        return n;
    }
    // The process id of the last run.
    pid_t last_pid() const { return static_cast<pid_t>(std::stol(read_file(dir_ / "pid"))); }
    std::string last_arguments() const {
        std::string text = read_file(dir_ / "calls");
        if (!text.empty()) text.pop_back();
        return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    }

private:
    fs::path dir_;
};

}  // namespace orvane::registry_testing
