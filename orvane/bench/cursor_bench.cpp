// The Cursor source: the composer database load, a cold pass (new source, as every `orvane list`
// process has) and a warm pass over unchanged transcripts.

#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "cursor/composer.hpp"
#include "cursor/provider.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::cursor::CursorSessionSource;

// Times session detection against one generated home folder, which fixture() builds on first use
// and the benchmarks then share without changing it. session_id() numbers both the transcripts and
// the composer records, so transcripts 0 to 49 each have a matching record among composers 0 to
// 1999. The cold benchmarks construct their source inside the timed loop, while the warm one keeps
// a single source and fills it before timing starts. The error checks rely on the counts and ids
// written by the constructor, so change the two together.
std::string session_id(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08d-0000-4000-8000-%012d", n, n);
    return text;
}

// 50 transcripts of about 2 MB modified today, and a 50 MB state.vscdb with 2,000 composers.
class CursorHome {
public:
    CursorHome() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer; home_ is
        // taken from the pointer it returns.
        std::string pattern = (fs::temp_directory_path() / "orvane-cursor-bench-XXXXXX").string();
        home_ = fs::path(::mkdtemp(pattern.data()));
        const std::string user =
            R"({"role":"user","message":{"content":[{"type":"text","text":"<timestamp>Sunday</timestamp>\n<user_query>Please look at the failing test in src/parser and fix the off-by-one error.</user_query>"}]}})";
        const std::string assistant =
            R"({"role":"assistant","message":{"content":[{"type":"text","text":")" + std::string(1200, 'a') +
            R"("},{"type":"tool_use","name":"Shell","input":{"command":"make test 2>&1 | tail -40","cwd":"/work/app"}}]}})";
        for (int n = 0; n < 50; ++n) {
            const auto id = session_id(n);
            const auto dir = home_ / ".cursor/projects/work-app" / "agent-transcripts" / id;
            fs::create_directories(dir);
            std::ofstream out(dir / (id + ".jsonl"));
            std::size_t written = 0;
            // The size is checked before each three-line round, so a file ends at the first total
            // of 2 MiB or more. The 24 stands for the 21 bytes of the turn_ended record and the
            // three line feeds.
            while (written < 2 * 1024 * 1024) {
                out << user << '\n' << assistant << '\n' << R"({"type":"turn_ended"})" << '\n';
                written += user.size() + assistant.size() + 24;
            }
        }
        db_ = home_ / ".config/Cursor/User/globalStorage/state.vscdb";
        fs::create_directories(db_.parent_path());
        sqlite3* db = nullptr;
        sqlite3_open(db_.c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE cursorDiskKV (key TEXT UNIQUE, value BLOB);",
                     nullptr, nullptr, nullptr);
        // One transaction around all 2,000 inserts; without it each insert would commit by itself
        // and building the fixture would take far longer.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO cursorDiskKV VALUES (?, ?)", -1, &insert, nullptr);
        // 24,000 bytes in each of 2,000 rows gives 48,000,000 bytes of filler, nearly all of the
        // database's size.
        const std::string bubbles(24000, 'b');
        for (int n = 0; n < 2000; ++n) {
            const auto key = "composerData:" + session_id(n);
            const auto value = R"({"name":"Composer )" + std::to_string(n) +
                               R"(","workspaceIdentifier":{"uri":{"fsPath":"/work/app"}},"generatingBubbleIds":[],"text":")" +
                               bubbles + "\"}";
            // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so key and value may go
            // out of scope at the end of each round.
            sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, value.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(insert);
            // A stepped statement must be reset before new values can be bound to it for the next
            // row.
            sqlite3_reset(insert);
        }
        // The statement has to be finalized before sqlite3_close, which refuses to close a
        // connection that still has one open.
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    ~CursorHome() {
        // With an error code, a failed removal is reported there and ignored, rather than thrown
        // out of a destructor.
        std::error_code ec;
        fs::remove_all(home_, ec);
    }
    const fs::path& home() const { return home_; }
    const fs::path& db() const { return db_; }

private:
    fs::path home_;
    fs::path db_;
};

const CursorHome& fixture() {
    // A function-local static is built once, by whichever benchmark asks first. Each caller does
    // so before its timed loop, so the cost of writing the files stays out of the figures.
    static const CursorHome home;
    return home;
}

void BM_CursorComposerLoad(benchmark::State& state) {
    const auto& home = fixture();
    for (auto _ : state) {
        auto loaded = orvane::cursor::load_composer_snapshot(home.db());
        if (!loaded || loaded->overlays.size() != 2000) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_CursorComposerLoad)->Unit(benchmark::kMillisecond);

// A new source without composer data: what reading the transcripts costs a fresh process.
void BM_CursorColdPass(benchmark::State& state) {
    const auto& home = fixture();
    for (auto _ : state) {
        // The source is built and destroyed within the iteration, so both count in the time and
        // nothing it holds passes to the next round.
        CursorSessionSource source(home.home(), std::nullopt, nullptr);
        auto detected = source.detect_at(std::chrono::system_clock::now());
        benchmark::DoNotOptimize(detected);
    }
}
BENCHMARK(BM_CursorColdPass)->Unit(benchmark::kMillisecond);

// A new source with the database: the pass plus starting the load and waiting for it.
void BM_CursorColdPassWithComposers(benchmark::State& state) {
    const auto& home = fixture();
    for (auto _ : state) {
        CursorSessionSource source(home.home(), home.db(), nullptr);
        auto detected = source.detect_at(std::chrono::system_clock::now());
        // The generated transcripts hold no title, but each one's composer record has a name such
        // as "Composer 7". A missing title on the first session is therefore taken to mean that
        // the overlay had not arrived.
        if (!detected || detected->sessions.empty() || !detected->sessions[0].cursor_summary->title)
            state.SkipWithError("no composer overlay within the wait");
        benchmark::DoNotOptimize(detected);
    }
}
BENCHMARK(BM_CursorColdPassWithComposers)->Unit(benchmark::kMillisecond);

void BM_CursorWarmPass(benchmark::State& state) {
    const auto& home = fixture();
    CursorSessionSource source(home.home(), home.db(), nullptr);
    // Runs untimed passes until composer overlays appear, 20 at most, so that the first load is
    // kept out of the warm figure. These passes also let the source see every transcript once.
    for (int i = 0; i < 20 && !source.composer_overlays()->size(); ++i) source.detect_at(std::chrono::system_clock::now());
    for (auto _ : state) {
        auto detected = source.detect_at(std::chrono::system_clock::now());
        benchmark::DoNotOptimize(detected);
    }
}
BENCHMARK(BM_CursorWarmPass)->Unit(benchmark::kMillisecond);

}  // namespace
