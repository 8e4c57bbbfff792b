#include "history/search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <simdjson.h>

#include "claude/files.hpp"
#include "cursor/history.hpp"
#include "history/files.hpp"
#include "history/phrase_match.hpp"
#include "history/pool.hpp"
#include "history/prefilter.hpp"
#include "history/snippet.hpp"
#include "pi/summary.hpp"
#include "pi/transcript.hpp"
#include "pi/tree.hpp"
#include "session/source.hpp"
#include "support/cache.hpp"
#include "support/json.hpp"
#include "support/lines.hpp"
#include "support/partial_answer.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace orvane::history {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

constexpr std::size_t READ_BLOCK = 128 * 1024;
// A longer line is skipped (its bytes are still checked to be UTF-8), as every JSONL reader here does.
constexpr std::size_t MAX_LINE = support::lines::MAX_LINE_BYTES;
constexpr std::size_t CODEX_WORKERS = 4;

using prefilter::make_plan;
using prefilter::next_event;
using prefilter::Plan;

// A transcript that is there but cannot be read leaves the search without it: said once.
void say_not_searched(const fs::path& path, const std::error_code& error) {
    support::partial_answer::say_unreadable(path, error, "a match in it is missing from this answer");
}

// ---- one Claude Code transcript ------------------------------------------------------------

// How many leading bytes of a piece of a stream hold whole characters: the last character is
// left to the next piece (a run of four continuation bytes is invalid anyway).
std::size_t whole_characters(const char* p, std::size_t n) {
    std::size_t k = n;
    int back = 0;
    while (k > 0 && back < 4 && (static_cast<unsigned char>(p[k - 1]) & 0xC0) == 0x80) {
        --k;
        ++back;
    }
    if (back == 4) return n;
    return k > 0 ? k - 1 : 0;
}

// A file gives a hit only when it is UTF-8 throughout. Most files hold no match, and for them
// that check changes nothing: the bytes are checked only once a match is found (those already
// passed are read again then) and from there on as they pass.
class TranscriptScan {
public:
    explicit TranscriptScan(const Plan& plan) : plan_(plan) {}

    // The first matching text of the file and its snippet; nothing on no match or a bad file.
    std::optional<std::string> run(int fd) {
        fd_ = fd;
        // Bytes [start, have) of the buffer are read but not yet taken: the unfinished line. Blocks
        // are appended behind it; it moves to the front only when the buffer is full. `base` is
        // the file offset of the buffer's first byte.
        std::uint64_t base = 0;
        std::size_t start = 0;
        std::size_t have = 0;
        bool skipping = false;
        for (;;) {
            if (have + READ_BLOCK + simdjson::SIMDJSON_PADDING > capacity_) {
                if (start > 0) std::memmove(buffer_.get(), buffer_.get() + start, have - start);
                base += start;
                have -= start;
                start = 0;
                reserve(have, have + READ_BLOCK + simdjson::SIMDJSON_PADDING);
            }
            ssize_t n = 0;
            do {
                n = ::read(fd, buffer_.get() + have, READ_BLOCK);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                read_error_ = errno;
                return std::nullopt;
            }
            const bool eof = n == 0;
            have += static_cast<std::size_t>(n);
            char* p = buffer_.get();
            if (skipping) {
                const auto* newline = static_cast<const char*>(std::memchr(p + start, '\n', have - start));
                const std::size_t upto = newline != nullptr ? static_cast<std::size_t>(newline - p) + 1
                                         : eof            ? have
                                                          : start + whole_characters(p + start, have - start);
                if (snippet_ && !simdjson::validate_utf8(p + start, upto - start)) return std::nullopt;
                start = upto;
                if (newline == nullptr && !eof) continue;
                skipping = false;
            }
            std::size_t end = have;
            if (!eof) {
                const auto* newline = static_cast<const char*>(memrchr(p + start, '\n', have - start));
                end = newline == nullptr ? start : static_cast<std::size_t>(newline - p) + 1;
            }
            if (end > start && !region(p + start, end - start, base + start)) return std::nullopt;
            start = end;
            if (eof) break;
            if (have - start > MAX_LINE) {
                // A runaway line: check its bytes as they pass, never hold them.
                const auto whole = start + whole_characters(p + start, have - start);
                if (snippet_ && !simdjson::validate_utf8(p + start, whole - start)) return std::nullopt;
                start = whole;
                skipping = true;
            }
        }
        return std::move(snippet_);
    }

    // The errno of a read that failed, or 0.
    int read_error() const { return read_error_; }

private:
    // Room for `size` bytes, keeping the first `keep`.
    void reserve(std::size_t keep, std::size_t size) {
        if (size <= capacity_) return;
        size = std::max({size, capacity_ * 2, 4 * READ_BLOCK + simdjson::SIMDJSON_PADDING});
        auto bigger = std::make_unique_for_overwrite<char[]>(size);
        if (keep > 0) std::memcpy(bigger.get(), buffer_.get(), keep);
        buffer_ = std::move(bigger);
        capacity_ = size;
    }

    // Whether the file's first `end` bytes (ending at a line's end) are UTF-8, read again.
    bool prefix_is_utf8(std::uint64_t end) {
        if (end == 0) return true;
        if (!scratch_) scratch_ = std::make_unique_for_overwrite<char[]>(READ_BLOCK);
        std::uint64_t at = 0;
        std::size_t carried = 0;
        while (at < end) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(READ_BLOCK - carried, end - at));
            ssize_t n = 0;
            do {
                n = ::pread(fd_, scratch_.get() + carried, want, static_cast<off_t>(at));
            } while (n < 0 && errno == EINTR);
            // A file cut shorter meanwhile cannot be vouched for.
            if (n < 0) read_error_ = errno;
            if (n <= 0) return false;
            at += static_cast<std::uint64_t>(n);
            const std::size_t held = carried + static_cast<std::size_t>(n);
            const std::size_t whole = at == end ? held : whole_characters(scratch_.get(), held);
            if (!simdjson::validate_utf8(scratch_.get(), whole)) return false;
            carried = held - whole;
            if (carried > 0) std::memmove(scratch_.get(), scratch_.get() + whole, carried);
        }
        return true;
    }

    // False when a match is known and the file is not UTF-8 up to the region's end. Tests the
    // region's lines until the first match; `offset` is the file offset of `p`.
    bool region(const char* p, std::size_t n, std::uint64_t offset) {
        if (snippet_) return simdjson::validate_utf8(p, n);
        if (plan_.key.empty()) {
            std::size_t at = 0;
            while (at < n && !snippet_) {
                const auto* newline = static_cast<const char*>(std::memchr(p + at, '\n', n - at));
                const std::size_t line_end = newline == nullptr ? n : static_cast<std::size_t>(newline - p);
                test(std::string_view(p + at, line_end - at));
                at = line_end + 1;
            }
        } else {
            // Lines between two events cannot hold the needle: they are skipped unread.
            std::size_t at = 0;
            while (at < n && !snippet_) {
                const auto found = next_event(p + at, n - at, plan_);
                if (found == std::string_view::npos) break;
                const std::size_t hit = at + found;
                const auto* before = static_cast<const char*>(memrchr(p + at, '\n', hit - at));
                const std::size_t line_start = before == nullptr ? at : static_cast<std::size_t>(before - p) + 1;
                const auto* after = static_cast<const char*>(std::memchr(p + hit, '\n', n - hit));
                const std::size_t line_end = after == nullptr ? n : static_cast<std::size_t>(after - p);
                test(std::string_view(p + line_start, line_end - line_start));
                at = line_end + 1;
            }
        }
        if (!snippet_) return true;
        return simdjson::validate_utf8(p, n) && prefix_is_utf8(offset);
    }

    void test(std::string_view line) {
        if (line.empty()) return;
        // The buffer holds padding behind every line, so the parse needs no copy.
        auto parsed = parser_.parse_padded(line);
        if (!parsed) return;
        auto text = message_text_of(*parsed);
        if (!text) return;
        const std::string folded = plan_.case_sensitive ? std::string() : lower_case(*text);
        const std::string_view tested = plan_.case_sensitive ? std::string_view(*text) : std::string_view(folded);
        if (!phrase_match(tested, plan_.needle, plan_.whole_word)) return;
        auto snippet = extract_snippet(*text, tested, plan_.needle);
        // The first passing text ends the testing, with or without a snippet.
        snippet_ = std::move(snippet);
    }

    const Plan& plan_;
    int fd_ = -1;
    int read_error_ = 0;
    // Kept per thread: one worker reads many files.
    static thread_local json::Parser parser_;
    static thread_local std::unique_ptr<char[]> buffer_;
    static thread_local std::size_t capacity_;
    static thread_local std::unique_ptr<char[]> scratch_;
    std::optional<std::string> snippet_;
};

thread_local json::Parser TranscriptScan::parser_;
thread_local std::unique_ptr<char[]> TranscriptScan::buffer_;
thread_local std::size_t TranscriptScan::capacity_ = 0;
thread_local std::unique_ptr<char[]> TranscriptScan::scratch_;

std::optional<DeepSearchHit> claude_hit(const fs::path& path, const Plan& plan) {
    auto file = open_regular_following(path);
    if (!file) {
        say_not_searched(path, file.error());
        return std::nullopt;
    }
    TranscriptScan scan(plan);
    auto snippet = scan.run(file->fd());
    if (scan.read_error() != 0) say_not_searched(path, std::error_code(scan.read_error(), std::system_category()));
    if (!snippet || snippet->empty()) return std::nullopt;
    DeepSearchHit hit;
    hit.session_id = path.stem().string();
    hit.snippet = std::move(*snippet);
    hit.provider = "claudeCode";
    hit.surface = "claudeCode";
    hit.agent_kind = "root";
    return hit;
}

// ---- Pi ------------------------------------------------------------------------------------

// The texts of one Pi record that the search tests, in order.
std::vector<std::string> pi_search_texts(simdjson::dom::element record) {
    std::vector<std::string> texts;
    simdjson::dom::object object;
    if (record.get_object().get(object)) return texts;
    std::string_view type;
    if (object["type"].get_string().get(type) || type != "message") return texts;
    simdjson::dom::object message;
    if (object["message"].get_object().get(message)) return texts;
    for (const auto text : pi::message_texts(message)) texts.emplace_back(text);
    std::string_view role;
    if (message["role"].get_string().get(role)) return texts;
    if (role == "assistant") {
        simdjson::dom::array content;
        if (message["content"].get_array().get(content)) return texts;
        for (const auto element : content) {
            simdjson::dom::object block;
            if (element.get_object().get(block)) continue;
            std::string_view block_type;
            if (block["type"].get_string().get(block_type)) continue;
            std::string_view text;
            if (block_type == "text") {
                if (!block["text"].get_string().get(text)) texts.emplace_back(text);
            } else if (block_type == "thinking") {
                if (auto thinking = pi::pi_thinking_text(block)) texts.emplace_back(*thinking);
            } else if (block_type == "toolCall") {
                if (!block["name"].get_string().get(text)) texts.emplace_back(text);
                simdjson::dom::element arguments;
                if (!block["arguments"].get(arguments)) {
                    if (auto value = json::to_value(arguments, json::Duplicates::LastWins)) texts.push_back(json::write(*value));
                }
            }
        }
    } else if (role == "toolResult") {
        auto text = pi::tool_result_text(message);
        if (!text.empty()) texts.push_back(std::move(text));
    }
    return texts;
}

// The Pi snippet of a transcript's first matching text; nothing when none matches, the file
// cannot be read or any of its lines is not UTF-8.
std::optional<std::string> pi_transcript_match(const fs::path& path, std::string_view needle, std::string_view query,
                                               bool case_sensitive, bool whole_word) {
    json::Parser parser;
    std::optional<std::string> snippet;
    // Read to the end even after a hit: a file with a line that is not UTF-8 gives none.
    std::error_code failed;
    const bool read = read_lines_utf8(path, failed, [&](std::string_view text) {
        if (snippet) return true;
        auto parsed = parser.parse(text);
        if (!parsed) return true;
        for (const auto& candidate : pi_search_texts(*parsed)) {
            if (pi_text_matches(candidate, needle, case_sensitive, whole_word)) {
                snippet = pi_snippet(candidate, query);
                break;
            }
        }
        return true;
    });
    if (failed) say_not_searched(path, failed);
    if (!read) return std::nullopt;
    return snippet;
}

std::vector<DeepSearchHit> search_pi(const fs::path& home, std::string_view needle, std::string_view query,
                                     bool case_sensitive, bool whole_word) {
    std::vector<DeepSearchHit> hits;
    for (const auto& transcript : pi::pi_transcripts(pi::pi_sessions_root(home))) {
        auto snippet = pi_transcript_match(transcript.transcript, needle, query, case_sensitive, whole_word);
        if (!snippet) continue;
        auto id = pi::pi_session_id_from_filename(transcript.transcript);
        if (!id) continue;
        DeepSearchHit hit;
        if (auto path = pi::pi_conversation_path_for_session(home, *id)) {
            if (auto summary = pi::summarize_pi_transcript(*path); summary && !summary->cwd.empty())
                hit.project_path = summary->cwd;
            hit.modified = file_modified_rfc3339(*path);
        }
        hit.session_id = std::move(*id);
        hit.snippet = std::move(*snippet);
        hit.provider = "pi";
        hit.surface = "cli";
        hit.agent_kind = "root";
        hits.push_back(std::move(hit));
    }
    return hits;
}

}  // namespace

std::optional<std::string> file_modified_rfc3339(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const auto modified = support::time::from_unix_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (!modified) return std::nullopt;
    return support::time::format_rfc3339(*modified);
}

std::pair<std::optional<std::string>, std::optional<std::string>> codex_snapshot_metadata(
    const codex::archive::CodexRolloutSnapshot& thread) {
    std::optional<std::string> cwd;
    if (!thread.cwd.empty()) cwd = thread.cwd;
    const auto m = std::max(thread.created_at_ms, thread.updated_at_ms);
    if (m != 0 && m <= static_cast<std::uint64_t>(INT64_MAX)) {
        auto text = pi::millis_to_rfc3339(static_cast<std::int64_t>(m));
        if (!text.empty()) return {cwd, std::move(text)};
    }
    return {cwd, file_modified_rfc3339(thread.path)};
}

std::vector<fs::path> claude_search_files(const fs::path& home) {
    constexpr std::string_view UNSEARCHED = "a match in the transcripts it holds is missing from this answer";
    std::vector<fs::path> files;
    std::error_code error;
    const fs::path projects_dir = claude::files::claude_dir_under(home) / "projects";
    fs::directory_iterator projects(projects_dir, error);
    if (error) {
        support::partial_answer::say_unreadable(projects_dir, error, UNSEARCHED);
        return files;
    }
    // Listed with the error kept, never thrown: a read that fails part-way ends a listing as its
    // end would, and is said.
    for (const fs::directory_iterator end; projects != end; projects.increment(error)) {
        std::error_code kind_error;
        if (!projects->is_directory(kind_error)) continue;
        const fs::path project = projects->path();
        std::error_code list_error;
        fs::directory_iterator entries(project, list_error);
        if (list_error) {
            support::partial_answer::say_unreadable(project, list_error, UNSEARCHED);
            continue;
        }
        for (; entries != end; entries.increment(list_error)) {
            const auto& path = entries->path();
            if (path.extension() != ".jsonl") continue;
            const auto stem = path.stem().native();
            if (!support::text::is_valid_utf8(stem) || stem.starts_with("agent-") ||
                stem.find('-') == std::string::npos)
                continue;
            files.push_back(path);
        }
        if (list_error) support::partial_answer::say_cut_short(project, list_error, UNSEARCHED);
    }
    if (error) support::partial_answer::say_cut_short(projects_dir, error, UNSEARCHED);
    return files;
}

std::optional<DeepSearchHit> search_claude_transcript(const fs::path& path, std::string_view needle,
                                                      bool case_sensitive, bool whole_word) {
    const Plan plan = make_plan(std::string(needle), case_sensitive, whole_word);
    return claude_hit(path, plan);
}

std::optional<DeepSearchHit> search_claude_transcript(const fs::path& path, std::string_view needle,
                                                      bool case_sensitive, bool whole_word, prefilter::Level level) {
    Plan plan = make_plan(std::string(needle), case_sensitive, whole_word);
    plan.level = level;
    return claude_hit(path, plan);
}

tl::expected<std::vector<DeepSearchHit>, std::string> deep_search_under(const fs::path& home, std::string_view query,
                                                                        bool case_sensitive, bool whole_word) {
    std::string needle = case_sensitive ? std::string(query) : lower_case(query);
    if (needle.empty()) return std::vector<DeepSearchHit>{};
    const Plan plan = make_plan(needle, case_sensitive, whole_word);

    // Claude Code: a bounded pool over the transcripts, each read as a stream up to its end.
    const auto files = claude_search_files(home);
    std::vector<std::optional<DeepSearchHit>> claude(files.size());
    for_each_index(files.size(), [&](std::size_t i) { claude[i] = claude_hit(files[i], plan); });
    std::vector<DeepSearchHit> hits;
    for (auto& hit : claude)
        if (hit) hits.push_back(std::move(*hit));

    // Codex: at most four workers over the archived threads.
    auto threads = codex::archive::load_default_snapshots(home);
    std::erase_if(threads, [](const auto& t) { return t.agent_kind == session::source::AgentKind::Internal; });
    std::vector<std::optional<DeepSearchHit>> codex_hits(threads.size());
    for_each_index(
        threads.size(),
        [&](std::size_t i) {
            const auto& thread = threads[i];
            auto text = codex::archive::search_rollout(thread, needle, case_sensitive, whole_word);
            if (!text) return;
            const std::string folded = case_sensitive ? *text : lower_case(*text);
            auto snippet = extract_snippet(*text, folded, needle);
            if (snippet.empty()) return;
            auto [cwd, modified] = codex_snapshot_metadata(thread);
            DeepSearchHit hit;
            hit.session_id = thread.thread_id;
            hit.snippet = std::move(snippet);
            hit.project_path = std::move(cwd);
            hit.modified = std::move(modified);
            hit.provider = "codex";
            hit.surface = std::string(session::source::json_name(thread.surface));
            hit.agent_kind = std::string(session::source::json_name(thread.agent_kind));
            codex_hits[i] = std::move(hit);
        },
        CODEX_WORKERS);
    for (auto& hit : codex_hits)
        if (hit) hits.push_back(std::move(*hit));

    for (auto& c : cursor::search_cursor_transcripts(home, needle, case_sensitive, whole_word, &phrase_match,
                                                     &extract_snippet)) {
        DeepSearchHit hit;
        hit.session_id = std::move(c.session_id);
        hit.snippet = std::move(c.snippet);
        hit.project_path = std::move(c.project_path);
        hit.modified = std::move(c.modified);
        hit.provider = std::move(c.provider);
        hit.surface = std::move(c.surface);
        hit.agent_kind = std::move(c.agent_kind);
        hits.push_back(std::move(hit));
    }

    for (auto& hit : search_pi(home, needle, query, case_sensitive, whole_word)) hits.push_back(std::move(hit));

    std::stable_sort(hits.begin(), hits.end(), [](const DeepSearchHit& a, const DeepSearchHit& b) {
        if (a.provider != b.provider) return a.provider < b.provider;
        return a.session_id < b.session_id;
    });
    return hits;
}

}  // namespace orvane::history
