// What the watcher reads of Cursor's: an agent transcript (and a sub-agent's) through the live
// pass, the history list, the search and the conversation; each of its lines through both line
// readers, which must agree; and the same bytes as a composer's "composerData:" value through
// both of its readers, which must agree too.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cursor/composer.hpp"
#include "cursor/history.hpp"
#include "cursor/provider.hpp"
#include "cursor/transcripts.hpp"
#include "fuzz_files.hpp"

namespace cursor = orvane::cursor;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view SESSION = "11111111-1111-1111-1111-111111111111";
constexpr std::string_view SUBAGENT = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

void check_lines_agree(std::string_view bytes) {
    for (const bool subagent : {false, true}) {
        for (const bool truncate : {false, true}) {
            cursor::CursorTranscriptSummary fast, plain;
            std::string_view rest = bytes;
            while (!rest.empty()) {
                const auto end = rest.find('\n');
                const auto line = rest.substr(0, end);
                rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
                if (cursor::read_transcript_line(fast, subagent, truncate, line) !=
                    cursor::read_transcript_line_plain(plain, subagent, truncate, line))
                    std::abort();
                if (!(fast == plain)) std::abort();
            }
        }
    }
}

bool contains(std::string_view text, std::string_view query, bool) { return text.find(query) != std::string_view::npos; }
std::string whole(std::string_view message, std::string_view, std::string_view) { return std::string(message); }
void ignore_progress(std::uint64_t, std::uint64_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_lines_agree(bytes);
    if (cursor::parse_composer_data(bytes) != cursor::parse_composer_data_plain(bytes)) std::abort();

    const auto& scratch = orvane::fuzzing::scratch();
    const fs::path home = scratch.root() / "home";
    const fs::path chats = fs::path("home") / ".cursor" / "projects" / "home-dev-app" / "agent-transcripts" / SESSION;
    scratch.write(chats / (std::string(SESSION) + ".jsonl"), bytes);
    scratch.write(chats / "subagents" / (std::string(SUBAGENT) + ".jsonl"), bytes);

    cursor::CursorSessionSource source(home, std::nullopt, nullptr);
    const auto now = std::chrono::system_clock::now();
    (void)source.detect_at(now);
    (void)source.detect_at(now);  // the second pass answers from its cache

    (void)cursor::cursor_history_entries_with(home, {});
    (void)cursor::search_cursor_transcripts(home, "a", false, false, contains, whole);
    for (const bool tools : {false, true}) (void)cursor::find_cursor_conversation_in_home(home, SESSION, tools, ignore_progress);
    return 0;
}
