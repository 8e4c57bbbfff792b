// What the watcher reads of Cursor's: an agent transcript (and a sub-agent's) through the live
// pass, the history list, the search and the conversation, and read in two parts as a growing
// transcript is, which must equal one read; each of its lines through both line
// readers, which must agree; and the same bytes as a composer's "composerData:" value through
// both of its readers, which must agree too.

#include <fcntl.h>
#include <sys/stat.h>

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
#include "support/cache.hpp"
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

// Gives the file one fixed modification time: the messages carry it, and the reads compared
// below must see the same.
void fix_time(const fs::path& path) {
    const timespec times[2] = {{1'797'171'132, 0}, {1'797'171'132, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) std::abort();
}

// A transcript read up to half its bytes and continued after the rest was appended reads as one
// read whole, hash included, as the live pass reads a growing transcript. One file throughout
// (rewritten in place), so its birth time is the same for every read.
void check_resumed_read(const orvane::fuzzing::Scratch& scratch, std::string_view bytes) {
    const fs::path name = fs::path("resume") / "agent-transcripts" / SESSION / (std::string(SESSION) + ".jsonl");
    cursor::TranscriptRef ref{scratch.root() / name, std::string(SESSION), "resume", std::nullopt, false};
    const auto keep = cursor::CursorMessages::Keep::Digest;

    fix_time(scratch.write(name, bytes));
    orvane::support::cache::ContentHash whole_hash;
    const auto whole = cursor::read_transcript_range(ref.path, ref, true, 0, std::nullopt, &whole_hash, keep);
    if (!whole) std::abort();

    fix_time(scratch.write(name, bytes.substr(0, bytes.size() / 2)));
    orvane::support::cache::ContentHash hash;
    auto first = cursor::read_transcript_range(ref.path, ref, true, 0, std::nullopt, &hash, keep);
    if (!first) std::abort();
    fix_time(scratch.append(name, bytes.substr(bytes.size() / 2)));
    const auto resumed = cursor::read_transcript_range(ref.path, ref, true, first->offset, std::move(first->summary),
                                                       &hash, keep);
    if (!resumed || resumed->offset != whole->offset || !(resumed->summary == whole->summary)) std::abort();
    if (first->hashed && resumed->hashed && whole->hashed && !(hash == whole_hash)) std::abort();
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
    check_resumed_read(scratch, bytes);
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
