#pragma once
// Runs the real `orvane` binary with chosen arguments and exactly the environment given, and
// a fixture home for it: a private HOME with a fake `claude` on PATH, live `claude` processes
// (copies of /bin/sleep) in their working folders, their registry records and transcripts.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <deque>
#include <vector>

#include "detection/detection_fixture.hpp"
#include "testing/fixture.hpp"
#include "testing/process_group.hpp"

namespace orvane::cli_testing {

namespace fs = std::filesystem;

struct Ran {
    int code = -1;  // exit status; 128 + the signal when killed
    std::string out;
    std::string err;
};

// Standard input is the null device; standard output and error are captured apart.
inline Ran run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
    detection_testing::TempDir capture;
    const std::string out_path = (capture / "out").string();
    const std::string err_path = (capture / "err").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    const auto argv = testing::c_strings(argv_text);
    const auto envp = testing::c_strings(env);

    pid_t pid = -1;
    const int spawned = testing::spawn_in_group(&pid, program.c_str(), &actions, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + program);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // Nothing it started outlives it to write into the home the test removes.
    testing::end_group(pid);
    Ran ran;
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ran.out = detection_testing::read_file(out_path);
    ran.err = detection_testing::read_file(err_path);
    return ran;
}

// A home folder for `orvane`: the registry backend asked through a fake `claude` whose agents
// listing starts empty, no other agent's files, nothing inherited from the test's environment.
class OrvaneHome {
public:
    OrvaneHome() : claude_(home_ / "tool") { fs::create_directories(claude_dir_); }

    // Claude Code's folder moved out of the home folder by CLAUDE_CONFIG_DIR.
    struct MovedConfig {};
    explicit OrvaneHome(MovedConfig) : OrvaneHome() {
        claude_dir_ = home_ / "config";
        moved_ = true;
        fs::create_directories(claude_dir_);
    }

    const fs::path& path() const { return home_.path(); }
    // Claude Code's folder: ".claude" in the home folder, or where CLAUDE_CONFIG_DIR moved it.
    const fs::path& claude_dir() const { return claude_dir_; }
    const detection_testing::FakeClaude& claude() const { return claude_; }

    // The environment of every run; `backend` is ORVANE_DETECTOR_BACKEND ("" leaves it unset).
    std::vector<std::string> env(const std::string& backend = "cli") const {
        std::vector<std::string> env{"HOME=" + home_.path().string(),
                                     "PATH=" + claude_.dir().string() + ":/usr/bin:/bin", "LANG=C.UTF-8"};
        if (!backend.empty()) env.push_back("ORVANE_DETECTOR_BACKEND=" + backend);
        if (moved_) env.push_back("CLAUDE_CONFIG_DIR=" + claude_dir_.string());
        env.insert(env.end(), extra_env_.begin(), extra_env_.end());
        return env;
    }

    // One more variable of every run, as "NAME=value".
    void add_env(std::string assignment) { extra_env_.push_back(std::move(assignment)); }

    Ran run(const std::vector<std::string>& args, const std::string& backend = "cli") const {
        return run_program(ORVANE_BINARY, args, env(backend));
    }

    // A live `claude` process (a renamed copy of /bin/sleep) working in `cwd`, with its
    // registry record, and a transcript holding one prompt and one finished answer.
    struct Agent {
        std::string session_id;
        fs::path cwd;
        std::int64_t started_ms = 0;
        std::optional<detection_testing::Helper> process;
        std::uint32_t pid() const { return process->pid(); }
    };

    // `program` is what runs as `claude` (the first agent's choice holds for the home).
    Agent& start_agent(const std::string& session_id, const std::string& folder, const std::string& prompt,
                       const std::string& answer, double transcript_age_secs = 600,
                       const fs::path& program_source = "/bin/sleep") {
        using namespace detection_testing;
        Agent agent;
        agent.session_id = session_id;
        agent.cwd = home_ / folder;
        fs::create_directories(agent.cwd);
        const fs::path transcript = project_folder(agent.cwd) / (session_id + ".jsonl");
        const std::int64_t written = now_ms() - static_cast<std::int64_t>(transcript_age_secs * 1000);
        write_file(transcript, user_line(prompt, written - 1000) + assistant_text_line(answer, written));
        set_age(transcript, transcript_age_secs);
        const fs::path program = home_ / "bin" / "claude";
        if (!fs::exists(program)) install_copy(program_source, program);
        agent.process.emplace(program, std::vector<std::string>{"claude", "300"}, agent.cwd);
        agent.started_ms = now_ms();
        write_file(claude_dir_ / "sessions" / fmt::format("{}.json", agent.pid()),
                   fmt::format(R"({{"pid":{},"sessionId":"{}","cwd":"{}","startedAt":{},"kind":"interactive",)"
                               R"("entrypoint":"cli","status":"idle"}})",
                               agent.pid(), session_id, agent.cwd.string(), agent.started_ms));
        agents_.push_back(std::move(agent));
        return agents_.back();
    }

    // The agents listing names every started agent with the given statuses ("busy", "idle",
    // "waiting"), in order.
    void list_agents(const std::vector<std::string>& statuses) const {
        std::string listing = "[";
        for (std::size_t i = 0; i < agents_.size(); ++i) {
            const auto& a = agents_[i];
            if (i) listing += ",";
            listing += fmt::format(
                R"({{"pid":{},"cwd":"{}","kind":"interactive","startedAt":{},"sessionId":"{}","name":"{}","status":"{}"}})",
                a.pid(), a.cwd.string(), a.started_ms, a.session_id, a.cwd.filename().string(), statuses.at(i));
        }
        claude_.set_listing(listing + "]");
    }

    // Where Claude Code keeps the transcripts of a working folder: every character that is not
    // an ASCII letter or digit becomes "-".
    fs::path project_folder(const fs::path& cwd) const {
        std::string name = cwd.string();
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
        return claude_dir_ / "projects" / name;
    }

private:
    detection_testing::TempDir home_;
    fs::path claude_dir_ = home_ / ".claude";
    bool moved_ = false;
    std::vector<std::string> extra_env_;
    detection_testing::FakeClaude claude_;
    std::deque<Agent> agents_;
};

}  // namespace orvane::cli_testing
