// `orvane view`: the conversation of a large Claude Code transcript (read, records, messages,
// system blocks stripped, JSON written), and the resolution of a session prefix among many
// stored transcripts, from file names alone.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cli/session_ref.hpp"
#include "cli/view.hpp"
#include "session/conversation.hpp"
#include "support/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

// Names the transcript file that BigHome writes and equals the sessionId inside the sample
// records, so the two have to change together.
constexpr const char* SESSION = "8c5c2f0e-1d2b-4c1a-9b7e-0a1b2c3d4e5f";

// Claude Code's record kinds in a repeating mix: prompt, thinking, tool call, tool result, answer.
std::vector<std::string> sample_lines() {
    const std::string base =
        R"("parentUuid":"0b6f2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b","isSidechain":false,"userType":"external","cwd":"/home/ann/projects/web-app","sessionId":"8c5c2f0e-1d2b-4c1a-9b7e-0a1b2c3d4e5f","version":"2.1.346","gitBranch":"main","timestamp":"2026-05-01T10:11:12.345Z")";
    const std::string prose(420, 'p');
    // The prompt carries a system-reminder block, which gives the stripping step something to
    // remove. The tool result repeats the id of the tool call before it, and the closing snapshot
    // record has none of the shared base fields.
    return {
        R"({)" + base + R"(,"type":"user","message":{"role":"user","content":"Please refactor the handler. <system-reminder>keep tests</system-reminder> )" +
            prose + R"("},"uuid":"11111111-2222-4333-8444-555555555555"})",
        R"({)" + base + R"(,"message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-opus-4","content":[{"type":"thinking","thinking":")" +
            std::string(600, 't') + R"(","signature":"c2ln"}],"usage":{"input_tokens":1234,"output_tokens":321}},"type":"assistant","uuid":"22222222-2222-4333-8444-555555555555"})",
        R"({)" + base + R"(,"message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-opus-4","content":[{"type":"tool_use","id":"toolu_01XYZ","name":"Edit","input":{"file_path":"/src/handler.ts","old_string":")" +
            std::string(700, 'o') + R"(","new_string":")" + std::string(800, 'n') +
            R"("}}],"stop_reason":"tool_use"},"type":"assistant","uuid":"33333333-2222-4333-8444-555555555555"})",
        R"({)" + base + R"(,"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_01XYZ","type":"tool_result","content":")" +
            std::string(2500, 'r') + R"("}]},"uuid":"44444444-2222-4333-8444-555555555555","toolUseResult":{"stdout":")" +
            std::string(1200, 's') + R"(","stderr":"","interrupted":false}})",
        R"({)" + base + R"(,"message":{"id":"msg_02","type":"message","role":"assistant","model":"claude-opus-4","content":[{"type":"text","text":"Done. )" +
            prose + R"("}],"stop_reason":"end_turn"},"type":"assistant","uuid":"55555555-2222-4333-8444-555555555555"})",
        R"({"type":"file-history-snapshot","messageId":"66666666","snapshot":{"messageId":"66666666","trackedFileBackups":{},"timestamp":"2026-05-01T10:11:13.000Z"},"isSnapshotUpdate":false})",
    };
}

// A temporary home holding one large transcript, written by the constructor and deleted with the
// object. The folder name depends only on the process id, so just one may exist at a time: a
// second would overwrite the first one's transcript, and whichever died first would delete it for
// both.
struct BigHome {
    fs::path home;
    // Bytes really written, newlines included. It can end slightly above the requested size, so
    // throughput is computed from it.
    std::uint64_t bytes = 0;
    explicit BigHome(std::uint64_t size) {
        home = fs::temp_directory_path() / ("orvane-view-bench-" + std::to_string(::getpid()));
        // The project folder is the records' cwd with each slash turned into a dash.
        const auto path = home / ".claude" / "projects" / "-home-ann-projects-web-app" / (std::string(SESSION) + ".jsonl");
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        const auto lines = sample_lines();
        for (std::size_t i = 0; bytes < size; ++i) {
            const auto& line = lines[i % lines.size()];
            out << line << '\n';
            bytes += line.size() + 1;
        }
    }
    ~BigHome() { fs::remove_all(home); }
};

// What `orvane view` does: the text written while the transcript is read.
void BM_ViewClaudeTranscript(benchmark::State& state) {
    ::unsetenv("CLAUDE_CONFIG_DIR");
    // The shift turns the argument into binary megabytes: 200 becomes 209,715,200 bytes. The file
    // is written once, outside the timed loop.
    BigHome big(static_cast<std::uint64_t>(state.range(0)) << 20);
    for (auto _ : state) {
        std::uint64_t written = 0;
        // The sink only adds up the length of each piece and keeps no text, so the output is never
        // gathered into one string here.
        auto done = cli::view::write_claude_view(big.home, SESSION, std::nullopt, false, [&](std::string_view piece) {
            written += piece.size();
            benchmark::DoNotOptimize(piece.data());
        });
        // SkipWithError does not leave the loop by itself, hence the break; the destructor of big
        // still removes the home.
        if (!done) {
            state.SkipWithError(done.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big.bytes));
}
// Iterations(3) fixes the number of passes over this large file instead of letting the library
// choose it.
BENCHMARK(BM_ViewClaudeTranscript)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(3);

// The conversation held whole (as the lookup across agents gives it), cleaned and written.
void BM_ConversationClaudeTranscript(benchmark::State& state) {
    ::unsetenv("CLAUDE_CONFIG_DIR");
    BigHome big(static_cast<std::uint64_t>(state.range(0)) << 20);
    for (auto _ : state) {
        // The callback does nothing, so no progress display is timed.
        session::conversation::ProgressReporter reporter([](std::uint64_t, std::uint64_t) {});
        auto conversation = session::conversation::get_conversation_data_in(
            big.home, SESSION, session::source::SessionProvider::ClaudeCode, true, reporter);
        if (!conversation) {
            state.SkipWithError(conversation.error().c_str());
            break;
        }
        // Works on the conversation in place, so each pass has to load a new one; a second
        // cleaning of the same object would find its work already done.
        cli::view::trim_and_clean(*conversation, std::nullopt);
        const std::string text = conversation->write(false);
        benchmark::DoNotOptimize(text.data());
    }
    // Counts transcript bytes read, not JSON bytes written, so the rate compares directly with the
    // streaming benchmark above.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big.bytes));
}
BENCHMARK(BM_ConversationClaudeTranscript)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ResolvePrefixAmongTranscripts(benchmark::State& state) {
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("ORVANE_OPENCODE_URL");
    const auto home = fs::temp_directory_path() / ("orvane-ref-bench-" + std::to_string(::getpid()));
    const auto count = state.range(0);
    for (std::int64_t i = 0; i < count; ++i) {
        const auto folder = home / ".claude" / "projects" / ("-home-ann-p" + std::to_string(i % 100));
        // For i below 100 the folder number is i itself, so each of the 100 folders exists before
        // its first file is written. With 10,000 files each folder gets 100.
        if (i < 100) fs::create_directories(folder);
        char id[64];
        // The index fills the first eight hex digits, so each id has its own prefix: 5000 gives
        // 00001388-0000-4000-8000-000000000000.jsonl, 42 characters that fit the buffer with their
        // terminator.
        std::snprintf(id, sizeof id, "%08llx-0000-4000-8000-000000000000.jsonl", static_cast<unsigned long long>(i));
        // The file holds a lone newline and no record, so the session can be told only by its
        // name.
        std::ofstream(folder / id).put('\n');
    }
    char wanted[16];
    // Asks for the middle id: 10,000 / 2 = 5000 gives 00001388, which matches exactly one file, in
    // folder -home-ann-p0.
    std::snprintf(wanted, sizeof wanted, "%08llx", static_cast<unsigned long long>(count / 2));
    for (auto _ : state) {
        auto resolved = cli::session_ref::resolve_session_reference_lightweight_under(home, wanted);
        if (!resolved) {
            state.SkipWithError(resolved.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(resolved->session_id.data());
    }
    // Also reached after the break on an error, so the generated files go either way.
    fs::remove_all(home);
}
BENCHMARK(BM_ResolvePrefixAmongTranscripts)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
