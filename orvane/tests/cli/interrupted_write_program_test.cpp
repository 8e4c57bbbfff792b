// The real `orvane cost` killed while it writes its cost cache, then run to the end: nothing of the
// killed run is left beside the cache, and the next run keeps every record the cache held. What an
// older version left beside its kept files goes once it is old.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "claude/title_store.hpp"
#include "cli/orvane_run.hpp"
#include "codex/archive.hpp"
#include "cost/cache.hpp"
#include "cost/cost_fixture.hpp"
#include "testing/program.hpp"

namespace orvane::cli_testing::interrupted_write {
namespace {

namespace fs = std::filesystem;
using orvane::testing::Program;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Whether `pid` has a file open directly in `folder` that is none of `known`: a temporary being
// written, named or not ("#<inode> (deleted)").
bool writing_into(pid_t pid, const fs::path& folder, const std::set<std::string>& known) {
    const std::string prefix = folder.string() + "/";
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const auto target = fs::read_symlink(fd.path(), error);
        if (error) continue;
        const std::string text = target.string();
        if (!text.starts_with(prefix)) continue;
        const std::string rest = text.substr(prefix.size());
        if (rest.find('/') != std::string::npos || known.contains(rest)) continue;
        return true;
    }
    return false;
}

void age(const fs::path& path, int seconds) {
    const timespec then[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), then, 0), 0) << path;
}

class InterruptedCostCache : public ::testing::Test {
protected:
    InterruptedCostCache() {
        claude_ = home_.path() / ".claude";
        fs::create_directories(claude_);
        planted_ = cost_testing::large_cache(20'000);
        orvane::testing::write_file(claude_ / "cost-cache.json", cost::encode_cost_cache(planted_));
        // A transcript the cache does not know yet: every run rescans it and stores the cache.
        cost_testing::Reply reply;
        reply.session = "aaaaaaaa-0000-4000-8000-000000000001";
        reply.usage = {1000, 10};
        reply.timestamp = "2026-12-01T10:00:01.000Z";
        reply.message_id = "msg_1";
        reply.request_id = "req_1";
        reply.model = "claude-sonnet-4-5-20250929";
        reply.cwd = "/home/dev/alpha";
        orvane::testing::write_file(home_.project_folder("/home/dev/alpha") / (reply.session + ".jsonl"),
                                    cost_testing::claude_reply(reply));
    }

    std::vector<std::string> env() const {
        auto env = home_.env("");
        env.push_back("TZ=UTC");
        return env;
    }

    // Every record the cache was planted with is in the cache at its path.
    void expect_planted_records_kept() const {
        const auto stored = cost::read_cost_cache(claude_ / "cost-cache.json");
        ASSERT_EQ(stored.found, cost::CostCacheFile::Found::Usable) << stored.problem;
        std::set<std::string> ids;
        for (const auto& record : stored.cache.sessions) ids.insert(record.sessionId);
        for (const auto& record : planted_.sessions) {
            ASSERT_TRUE(ids.contains(record.sessionId)) << record.sessionId;
        }
        for (const auto& [transcript, mtime] : planted_.file_mtimes) {
            ASSERT_NE(stored.cache.file_mtimes.find(transcript), stored.cache.file_mtimes.end()) << transcript;
        }
    }

    OrvaneHome home_;
    fs::path claude_;
    cost::CostCache planted_;
};

TEST_F(InterruptedCostCache, AKilledRunLeavesNothingBesideTheCacheAndTheNextKeepsEveryRecord) {
    const auto initial = names_in(claude_);
    for (const int signal : {SIGKILL, SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        const auto before = names_in(claude_);
        // The write is caught by watching the program's open files; a run that ends first is
        // started again (it stored nothing new: the cache holds the same records).
        bool caught = false;
        for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
            Program run({"cost"}, env(), Program::Stderr::Dropped);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (std::chrono::steady_clock::now() < deadline) {
                if (writing_into(run.pid(), claude_, before)) {
                    run.signal(signal);
                    caught = true;
                    break;
                }
                siginfo_t ended{};
                if (::waitid(P_PID, static_cast<id_t>(run.pid()), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                    ended.si_pid != 0) {
                    break;
                }
            }
            run.close_stdout();
            run.wait(std::chrono::seconds(120));
        }
        ASSERT_TRUE(caught) << "no run was seen writing its cache";
        EXPECT_EQ(names_in(claude_), before);
        expect_planted_records_kept();
    }

    // A complete run after the killed ones.
    Program run({"cost"}, env(), Program::Stderr::Dropped);
    run.all_output(std::chrono::seconds(120));
    ASSERT_EQ(run.wait(std::chrono::seconds(120)), 0);
    EXPECT_EQ(names_in(claude_), initial);
    expect_planted_records_kept();
}

// Temporaries an older version left beside each kept file: removed by the next write once they
// are old, kept while they may still be written.
TEST(OlderVersionsTemporaries, GoOnceOldWhenTheirFileIsWrittenNext) {
    orvane::testing::TempDir dir;
    struct Writer {
        std::string name;
        fs::path folder;
        std::vector<std::string> old_names;
        std::vector<std::string> other_names;
        void (*write)(const fs::path& folder);
    };
    const Writer writers[] = {
        {"cost cache", dir / "claude", {".cost-cache.json.aB3xYz", ".cost-cache.json.000000"},
         {".cost-cache.json.aB3xY", "cost-cache.json.aB3xYz", ".cost-cache.json.aB3x-z"},
         [](const fs::path& folder) {
             cost::CostCacheFile loaded;
             loaded.cache = cost_testing::large_cache(3);
             ASSERT_TRUE(cost::store_cost_cache(folder / "cost-cache.json", loaded));
         }},
        {"Codex archive", dir / "codex", {"orvane-archive-cache.json.Qw3rTy.tmp"},
         {"orvane-archive-cache.json.Qw3rT.tmp", ".orvane-archive-cache.json.Qw3rTy.tmp",
          "orvane-archive-cache.json.Qw3rTy.tmp.keep"},
         [](const fs::path& folder) { codex::archive::write_cache_file(folder / "orvane-archive-cache.json", {}); }},
        {"title store", dir / "cache", {".titles.json.4242.0badf00d", ".titles.json.1.00000000"},
         {".titles.json.4242.0badf00", ".titles.json..0badf00d", ".titles.json.42x2.0badf00d",
          ".history-titles.json.4242.0badf00d"},
         [](const fs::path& folder) { ASSERT_TRUE(claude::title_store::save(folder, claude::title_store::Store(claude::title_store::LIST_STORE.entries))); }},
    };
    for (const Writer& writer : writers) {
        SCOPED_TRACE(writer.name);
        fs::create_directories(writer.folder);
        for (const auto& name : writer.old_names) {
            orvane::testing::write_file(writer.folder / name, "left by a killed run");
            age(writer.folder / name, 2 * 3600);
        }
        for (const auto& name : writer.other_names) {
            orvane::testing::write_file(writer.folder / name, "not ours");
            age(writer.folder / name, 2 * 3600);
        }
        // The same name, young: its writer may still be at work.
        const std::string young = writer.old_names.front();
        writer.write(writer.folder);
        for (const auto& name : writer.old_names) EXPECT_FALSE(fs::exists(writer.folder / name)) << name;
        for (const auto& name : writer.other_names) EXPECT_TRUE(fs::exists(writer.folder / name)) << name;

        orvane::testing::write_file(writer.folder / young, "being written");
        writer.write(writer.folder);
        EXPECT_TRUE(fs::exists(writer.folder / young));
    }
}

}  // namespace
}  // namespace orvane::cli_testing::interrupted_write
