// The real `orvane` over a home of Pi transcripts, with real processes standing in for Pi: a copy
// of /bin/sh named "pi", and one named "node" running a script named "pi".

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pi_fixture.hpp"
#include "support/process.hpp"
#include "testing/process_group.hpp"

namespace orvane::pi {
namespace {

using namespace pi_testing;
using nlohmann::json;

class Spawned {
public:
    Spawned(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& out) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const auto argv = testing::c_strings(args);
        const auto envp = testing::c_strings(env);
        const int rc = testing::spawn_in_group(&pid_, argv[0], &actions, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start orvane");
        group_ = pid_;
    }
    // Ends the run with all it started.
    ~Spawned() {
        testing::end_group(group_);
        if (pid_ > 0) wait();
    }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
        }
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    pid_t group_ = -1;
};

std::string ms_text(std::int64_t ms) { return std::to_string(ms); }

class PiList : public ::testing::Test {
protected:
    PiList() {
        for (const char* p : {"project-a", "project-b", "statuses"}) fs::create_directories(dir_ / p);
    }

    std::vector<std::string> env() const {
        return {"HOME=" + home().string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    }
    fs::path home() const { return dir_ / "home"; }
    fs::path folder_of(const fs::path& cwd) const {
        std::string name = cwd.string();
        std::replace(name.begin(), name.end(), '/', '-');
        return home() / ".pi/agent/sessions" / ("-" + name + "-");
    }
    // A transcript of `cwd` written at `mtime_ms`.
    fs::path transcript(const fs::path& cwd, const std::string& name, const std::vector<std::string>& records,
                        std::int64_t mtime_ms) {
        const auto path = folder_of(cwd) / name;
        write_file(path, lines(records));
        set_mtime_ms(path, mtime_ms);
        return path;
    }
    std::string header(const fs::path& cwd) const {
        return R"({"type":"session","version":3,"id":"x","timestamp":)" + ms_text(now_ - 600'000) + R"(,"cwd":")" +
               cwd.string() + "\"}";
    }
    std::string message(std::string_view role, std::string_view text, std::int64_t ms) const {
        return R"({"type":"message","timestamp":)" + ms_text(ms) + R"(,"message":{"role":")" + std::string(role) +
               R"(","content":[{"type":"text","text":")" + std::string(text) + R"("}]}})";
    }

    json list() {
        const auto out = dir_ / "list.json";
        Spawned run({ORVANE_BINARY, "list"}, env(), out);
        const int status = run.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return json::parse(read_file(out));
    }
    static std::map<std::string, json> by_id(const json& document) {
        std::map<std::string, json> out;
        for (const auto& s : document.at("sessions")) {
            if (s.at("provider") == "pi") out[s.at("id").get<std::string>()] = s;
        }
        return out;
    }
    // Start of a process in ms, whole seconds as the process table gives them.
    static std::int64_t start_ms(std::uint32_t pid) {
        const auto secs = support::process::Process(pid).start_secs();
        if (!secs) throw std::runtime_error("no start time");
        return static_cast<std::int64_t>(*secs) * 1000;
    }

    PiProcessLock lock_;
    TempDir dir_{"orvane-pi"};
    std::int64_t now_ = testing::now_ms();
};

template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST_F(PiList, ListsTheRunningPiSessions) {
    const auto a = dir_ / "project-a";
    const auto b = dir_ / "project-b";
    const auto statuses = dir_ / "statuses";
    auto pi = testing::Helper::shell_named(dir_ / "bin", "pi", {}, a);
    const auto script = dir_ / "lib" / "pi";
    write_file(script, "read x\n");
    testing::Helper node(testing::install_copy("/bin/sh", dir_ / "bin" / "node"), {"node", script.string()}, b);

    // Project A: the pi process keeps the newer transcript (last written 10 s before it
    // started); the older one, hours old, is no longer served.
    const std::int64_t pi_start = start_ms(pi.pid());
    transcript(a, "2026-01-01T10-00-00-000Z_a-new.jsonl", {header(a), message("user", "build it", pi_start - 10'000)},
               pi_start - 10'000);
    transcript(a, "2026-01-01T06-00-00-000Z_a-old.jsonl", {header(a), message("user", "old work", now_ - 12'600'000)},
               now_ - 12'600'000);
    // Project B: served by the node process.
    const std::int64_t node_start = start_ms(node.pid());
    transcript(b, "2026-01-01T10-00-00-000Z_b-new.jsonl", {header(b), message("user", "test it", node_start - 10'000)},
               node_start - 10'000);

    // Statuses, written just now (alive for ten seconds without a process). The waiting one
    // holds a line that is not UTF-8, which must not hide it.
    const std::int64_t fresh = now_ - 1'000;
    transcript(statuses, "2026-01-01T10-00-00-000Z_only-header.jsonl",
               {R"({"type":"session","session":{"cwd":")" + statuses.string() + R"(","timestamp":)" + ms_text(now_) + "}}"},
               fresh);
    transcript(statuses, "2026-01-01T10-00-00-000Z_waiting.jsonl",
               {header(statuses), message("user", "question", now_ - 300'000), "{\"type\":\"message\",\"x\":\"\xff\"}",
                message("assistant", "answer", now_ - 299'000)},
               fresh);
    const std::string captured_open = read_file(captured("interactive-open-tool.jsonl"));
    write_file(folder_of(statuses) / "2026-12-13T12-50-27-740Z_open-tool.jsonl", captured_open);
    set_mtime_ms(folder_of(statuses) / "2026-12-13T12-50-27-740Z_open-tool.jsonl", fresh);
    transcript(statuses, "plain-name.jsonl", {header(statuses), message("user", "no underscore", now_ - 5'000)}, fresh);
    transcript(statuses, "2026-01-01T06-00-00-000Z_four-hours.jsonl", {header(statuses), message("user", "x", now_)},
               now_ - 14'401'000);

    auto sessions = by_id(list());
    std::vector<std::string> ids;
    for (const auto& [id, s] : sessions) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a-new", "b-new", "only-header", "open-tool", "plain-name", "waiting"}));

    const auto status = [&](const std::string& id) { return sessions[id].value("status", ""); };
    EXPECT_EQ(status("a-new"), "Working");
    EXPECT_EQ(sessions["a-new"].value("projectPath", ""), a.string());
    EXPECT_EQ(sessions["a-new"].value("sessionName", ""), "project-a");
    EXPECT_EQ(sessions["a-new"].value("firstPrompt", ""), "build it");
    EXPECT_EQ(sessions["a-new"].value("sessionKey", ""), "pi:a-new");
    EXPECT_EQ(status("b-new"), "Working");
    // A finished turn and no turn at all both wait for the next prompt.
    EXPECT_EQ(status("only-header"), "WaitingForInput");
    EXPECT_EQ(sessions["only-header"].value("messageCount", -1), 0);
    EXPECT_EQ(status("waiting"), "WaitingForInput");
    EXPECT_EQ(sessions["waiting"].value("latestMessage", ""), "answer");
    EXPECT_EQ(status("open-tool"), "Working");
    EXPECT_EQ(sessions["open-tool"].value("pendingToolName", ""), "bash");
    EXPECT_EQ(sessions["open-tool"].value("projectPath", ""), "/home/dev/project-a");
    EXPECT_EQ(status("plain-name"), "Working");

    // `watch` sees the sessions start, and one stop when its process goes.
    const auto events = dir_ / "watch.jsonl";
    Spawned watch({ORVANE_BINARY, "watch", "-i", "1", "--compact"}, env(), events);
    const auto has_event = [&](std::string_view event, std::string_view key) {
        const std::string text = read_file(events);
        std::size_t start = 0;
        while (start < text.size()) {
            const auto end = text.find('\n', start);
            if (end == std::string::npos) break;  // a line still being written
            const auto line = json::parse(text.substr(start, end - start), nullptr, false);
            start = end + 1;
            if (line.is_discarded()) continue;
            if (line.value("event", "") == event && line.dump().find(key) != std::string::npos) return true;
        }
        return false;
    };
    ASSERT_TRUE(eventually([&] { return has_event("started", "pi:b-new"); }));
    node.stop();
    EXPECT_TRUE(eventually([&] { return has_event("stopped", "pi:b-new"); }));

    // Without its process a session is gone from the list too.
    pi.stop();
    sessions = by_id(list());
    EXPECT_FALSE(sessions.contains("a-new"));
    EXPECT_FALSE(sessions.contains("b-new"));
}

// Pi has ended but its parent has not collected it yet: a zombie has neither working folder nor
// arguments, and must not make every recent transcript look alive.
TEST_F(PiList, APiThatEndedUnreapedKeepsNoSessionAlive) {
    const auto a = dir_ / "project-a";
    const auto script = dir_ / "lib" / "pi";
    write_file(script, "read x\n");
    for (const std::string name : {"pi", "node"}) {
        SCOPED_TRACE(name);
        std::optional<testing::Helper> pi;
        if (name == "pi") {
            pi.emplace(testing::Helper::shell_named(dir_ / "bin", "pi", {}, a));
        } else {
            pi.emplace(testing::install_copy("/bin/sh", dir_ / "bin" / "node"), std::vector<std::string>{"node", script.string()}, a);
        }
        const std::int64_t start = start_ms(pi->pid());
        const auto file = transcript(a, "2026-01-01T10-00-00-000Z_" + name + ".jsonl",
                                     {header(a), message("user", "hi", start - 11'000), message("assistant", "hello", start - 10'000)},
                                     start - 10'000);
        EXPECT_TRUE(by_id(list()).contains(name)) << "while Pi runs";

        pi->end_unreaped();
        EXPECT_FALSE(by_id(list()).contains(name)) << "once Pi has ended";
        pi.reset();
        fs::remove(file);
    }
}

// Pi whose main thread has ended while another thread runs on: its folder and arguments are read
// through that thread, so its own folder's recent transcript is alive and another folder's is
// not; it must not make every recent transcript look alive by being unreadable.
TEST_F(PiList, APiWhoseMainThreadEndedKeepsItsOwnSessionAliveOnly) {
    const auto a = dir_ / "project-a";
    const auto b = dir_ / "project-b";
    const auto script = dir_ / "lib" / "pi";
    write_file(script, "");
    for (const std::string name : {"pi", "node"}) {
        SCOPED_TRACE(name);
        const auto program = testing::install_copy(ORVANE_LEADER_EXITS_BINARY, dir_ / "bin" / name);
        testing::Helper pi(program, {name, script.string()}, a);
        pi.end_main_thread();
        const std::int64_t start = start_ms(pi.pid());
        std::vector<fs::path> files;
        for (const auto& [folder, id] : {std::pair{a, name + "-a"}, std::pair{b, name + "-b"}}) {
            files.push_back(transcript(folder, "2026-01-01T10-00-00-000Z_" + id + ".jsonl",
                                       {header(folder), message("user", "hi", start - 11'000),
                                        message("assistant", "hello", start - 10'000)},
                                       start - 10'000));
        }
        const auto sessions = by_id(list());
        EXPECT_TRUE(sessions.contains(name + "-a")) << "its own folder's session";
        EXPECT_FALSE(sessions.contains(name + "-b")) << "another folder's session";
        for (const auto& file : files) fs::remove(file);
    }
}

}  // namespace
}  // namespace orvane::pi
