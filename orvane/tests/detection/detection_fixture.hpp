#pragma once
// The world of the detection tests: a private folder used as HOME, environment variables set for
// one test, real helper processes with a chosen name, arguments and working folder, a fake
// `claude` tool on a private PATH, and transcript lines.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/fixture.hpp"

namespace orvane::detection_testing {

using namespace orvane::testing;

namespace fs = std::filesystem;

inline std::int64_t now_secs() { return now_ms() / 1000; }

// Sets a file's modification time to `seconds_ago` before now (fractions allowed).
inline void set_age(const fs::path& path, double seconds_ago) {
    const auto now = std::chrono::system_clock::now();
    const auto then = now - std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::duration<double>(seconds_ago));
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(then.time_since_epoch()).count();
    struct timeval times[2];
    for (auto& t : times) {
        t.tv_sec = static_cast<time_t>(us / 1'000'000);
        t.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    }
    if (::utimes(path.c_str(), times) != 0) throw std::runtime_error("utimes failed: " + path.string());
}

// A private folder, removed with everything in it. Its path is canonical, so working folders
// that the kernel reports read back exactly as built here.
// A fake `claude` in its own folder: "--version" prints the file `version`; "agents --json"
// prints `agents.json`, first sleeping for the seconds in `sleep` when that file exists. Exits
// with the code in `exit_code` (0 when absent). Every run appends its arguments to `calls`.
class FakeClaude {
public:
    explicit FakeClaude(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_);
        const std::string d = dir_.string();
        write_file(dir_ / "claude",
                   "#!/bin/sh\n"
                   "echo \"$*\" >> '" + d + "/calls'\n"
                   "if [ \"$1\" = --version ]; then /bin/cat '" + d + "/version' 2>/dev/null; else\n"
                   "if [ -f '" + d + "/sleep' ]; then exec /bin/sleep \"$(/bin/cat '" + d + "/sleep')\"; fi\n"
                   "/bin/cat '" + d + "/agents.json' 2>/dev/null; fi\n"
                   "if [ -f '" + d + "/exit_code' ]; then exit \"$(/bin/cat '" + d + "/exit_code')\"; fi\n"
                   "exit 0\n");
        fs::permissions(dir_ / "claude", fs::perms::owner_all);
        set_version("2.1.346 (Claude Code)\n");
        set_listing("[]");
    }

    const fs::path& dir() const { return dir_; }
    void set_version(std::string_view text) const { write_file(dir_ / "version", text); }
    void set_listing(std::string_view json) const { write_file(dir_ / "agents.json", json); }
    void set_exit_code(int code) const { write_file(dir_ / "exit_code", std::to_string(code)); }
    void set_sleep(int seconds) const { write_file(dir_ / "sleep", std::to_string(seconds)); }

    // The argument texts of every run, in order.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(dir_ / "calls"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    fs::path dir_;
};

// ---- transcript lines ----------------------------------------------------------------------

inline std::string iso_time(std::int64_t ms) {
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03dZ", buffer, static_cast<int>(ms % 1000));
    return out;
}

inline std::string user_line(std::string_view text, std::int64_t ms, std::string_view uuid = "u1") {
    return std::string(R"({"type":"user","uuid":")") + std::string(uuid) + R"(","timestamp":")" + iso_time(ms) +
           R"(","message":{"role":"user","content":")" + std::string(text) + "\"}}\n";
}

inline std::string assistant_text_line(std::string_view text, std::int64_t ms, std::string_view model = "claude-x",
                                       std::string_view stop = "end_turn", std::string_view uuid = "a1") {
    return std::string(R"({"type":"assistant","uuid":")") + std::string(uuid) + R"(","timestamp":")" + iso_time(ms) +
           R"(","message":{"model":")" + std::string(model) + R"(","id":"m-)" + std::string(uuid) +
           R"(","role":"assistant","stop_reason":")" + std::string(stop) +
           R"(","content":[{"type":"text","text":")" + std::string(text) + "\"}]}}\n";
}

inline std::string assistant_tool_line(std::string_view tool, std::string_view tool_id, std::string_view input_json,
                                       std::int64_t ms, std::string_view uuid = "a2") {
    return std::string(R"({"type":"assistant","uuid":")") + std::string(uuid) + R"(","timestamp":")" + iso_time(ms) +
           R"(","message":{"model":"claude-x","id":"m-)" + std::string(uuid) +
           R"(","role":"assistant","stop_reason":"tool_use","content":[{"type":"tool_use","id":")" +
           std::string(tool_id) + R"(","name":")" + std::string(tool) + R"(","input":)" + std::string(input_json) +
           "}]}}\n";
}

}  // namespace orvane::detection_testing
