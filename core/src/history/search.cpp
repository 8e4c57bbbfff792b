/*
 * Searches the stored transcripts of Claude Code, Codex, Cursor and Pi for one phrase and returns
 * hits with a snippet, ordered by provider and session id. deep_search_under folds the query once
 * and builds a Plan that the Claude workers share read-only. For a Claude file, TranscriptScan
 * streams blocks into a buffer, region picks candidate lines by their raw bytes, and test parses a
 * candidate and has the final say. The raw-byte step may let through lines that do not match but
 * must not drop one that does, so its conditions have to stay in step with phrase_match and the
 * lower-casing.
 */
#include "history/search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <simdjson.h>

#include "cursor/history.hpp"
#include "history/phrase_match.hpp"
#include "history/files.hpp"
#include "history/pool.hpp"
#include "history/snippet.hpp"
#include "pi/summary.hpp"
#include "pi/transcript.hpp"
#include "pi/tree.hpp"
#include "session/source.hpp"
#include "support/cache.hpp"
#include "support/json.hpp"
#include "support/lines.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace orvane::history {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

// Bytes asked of one read. The buffer grows past this when a line does not end within the block.
constexpr std::size_t READ_BLOCK = 256 * 1024;
// A longer line is skipped (its bytes are still checked to be UTF-8), as every JSONL reader here does.
constexpr std::size_t MAX_LINE = support::lines::MAX_LINE_BYTES;
constexpr std::size_t CODEX_WORKERS = 4;

// ---- the raw-byte prefilter ----------------------------------------------------------------
//
// A line whose bytes cannot hold the needle is never parsed. The needle's longest run without a
// space must then stand in the line as it is (an assistant line's text blocks are joined with
// spaces, so a run never spans two blocks), letters compared in either case when case is ignored.
// That holds unless a needle character may stand escaped in the JSON text (quote, backslash,
// slash, control characters), the file holds a \u escape of a printable character, or, ignoring
// case, the needle is not ASCII or the file holds a character whose lower case is ASCII (the
// Kelvin sign, the capital I with dot above). Those cases take the full path: every line parsed.

struct Finder {
    // Must already be lower case when `fold` is set, because the comparison folds the text's byte
    // and leaves the key's as it is.
    std::string key;
    bool fold = false;
    // Offsets within the key of its two rarest bytes, which are compared before the whole key.
    // They are equal for a key of one byte.
    std::size_t first = 0;
    std::size_t second = 0;
};

// Rough frequency of bytes in transcripts, most frequent first; others count as rare.
int rarity(unsigned char b) {
    static constexpr std::string_view common = " \"e:t,a\\o{}inrs_lhdcum/pfgy.b-wv0123456789kTSx[]CAIERNjqz";
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
    const auto at = common.find(static_cast<char>(b));
    return at == std::string_view::npos ? 1000 : static_cast<int>(at);
}

// Picks the two bytes least likely to turn up by chance, so few places need the full comparison.
// For "size" these are z at offset 2 and s at offset 0; among equally rare bytes the earlier one
// is kept.
Finder make_finder(std::string key, bool fold) {
    Finder f;
    f.key = std::move(key);
    f.fold = fold;
    std::size_t best = 0;
    for (std::size_t i = 1; i < f.key.size(); ++i)
        if (rarity(static_cast<unsigned char>(f.key[i])) > rarity(static_cast<unsigned char>(f.key[best]))) best = i;
    // While `next` equals `best`, no second byte has been chosen yet; the loop then takes the
    // first other offset, however common its byte.
    std::size_t next = best;
    for (std::size_t i = 0; i < f.key.size(); ++i) {
        if (i == best) continue;
        if (next == best || rarity(static_cast<unsigned char>(f.key[i])) > rarity(static_cast<unsigned char>(f.key[next])))
            next = i;
    }
    f.first = best;
    f.second = next;
    return f;
}

bool is_letter(unsigned char b) { return (b | 0x20) >= 'a' && (b | 0x20) <= 'z'; }

bool same_byte(unsigned char hay, unsigned char key, bool fold) {
    // Setting bit 0x20 maps a capital to its small letter. It is limited to letters because it
    // would also turn [ into {, which are different characters.
    if (fold && is_letter(key)) return (hay | 0x20) == key;
    return hay == key;
}

// The caller must make sure that the key's full length is readable at `at`.
bool key_at(const char* at, const Finder& f) {
    if (!f.fold) return std::memcmp(at, f.key.data(), f.key.size()) == 0;
    for (std::size_t i = 0; i < f.key.size(); ++i)
        if (!same_byte(static_cast<unsigned char>(at[i]), static_cast<unsigned char>(f.key[i]), true)) return false;
    return true;
}

// The offset of the key's first occurrence, or npos.
std::size_t find_key(const char* hay, std::size_t n, const Finder& f) {
    const std::size_t m = f.key.size();
    if (m == 0 || n < m) return std::string_view::npos;
    // The last offset at which the key still fits: with 20 bytes and a key of 4 it is 16, which
    // makes 17 possible starts.
    const std::size_t last = n - m;
    const auto k1 = static_cast<unsigned char>(f.key[f.first]);
    const auto k2 = static_cast<unsigned char>(f.key[f.second]);
    // Zero leaves the text's byte as it is, so a key byte that is no letter is compared exactly.
    const unsigned char or1 = f.fold && is_letter(k1) ? 0x20 : 0;
    const unsigned char or2 = f.fold && is_letter(k2) ? 0x20 : 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i t1 = _mm_set1_epi8(static_cast<char>(k1));
    const __m128i t2 = _mm_set1_epi8(static_cast<char>(k2));
    const __m128i m1 = _mm_set1_epi8(static_cast<char>(or1));
    const __m128i m2 = _mm_set1_epi8(static_cast<char>(or2));
    // Takes sixteen starts at once and runs while all sixteen lie at or before `last`, which also
    // keeps both loads inside the text. With `last` at 16, one round covers 0 to 15 and the plain
    // loop below tests 16.
    for (; i + 16 <= last + 1; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + f.first));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + f.second));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, m1), t1), _mm_cmpeq_epi8(_mm_or_si128(b, m2), t2))));
        // The lowest bit is the earliest start, so the first full match is the first occurrence.
        // Clearing the lowest bit moves on to the next candidate.
        while (mask != 0) {
            const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
            if (key_at(hay + i + bit, f)) return i + bit;
            mask &= mask - 1;
        }
    }
#endif
    // Finishes the starts left over by the vector loop, or does the whole search where SSE2 is not
    // available.
    for (; i <= last; ++i) {
        if ((static_cast<unsigned char>(hay[i + f.first]) | or1) != k1) continue;
        if (key_at(hay + i, f)) return i;
    }
    return std::string_view::npos;
}

bool contains(const char* hay, std::size_t n, const Finder& f) { return find_key(hay, n, f) != std::string_view::npos; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct Plan {
    std::string needle;
    bool case_sensitive = false;
    bool whole_word = false;
    // Unset when raw bytes cannot rule a line out; region then parses its lines one by one.
    std::optional<Finder> key;
    Finder escape = make_finder("\\u", false);
    Finder kelvin = make_finder("\xE2\x84\xAA", false);
    Finder dotted_i = make_finder("\xC4\xB0", false);
};

// Expects a needle that is already lower-cased unless case_sensitive is set, as both the key and
// phrase_match rely on it.
Plan make_plan(std::string needle, bool case_sensitive, bool whole_word) {
    Plan plan;
    plan.case_sensitive = case_sensitive;
    plan.whole_word = whole_word;
    bool ascii = true;
    bool escapable = false;
    for (const char c : needle) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) ascii = false;
        if (b < 0x20 || b == 0x7f || c == '"' || c == '\\' || c == '/') escapable = true;
    }
    if (!escapable && (case_sensitive || ascii)) {
        std::string_view longest;
        std::string_view rest = needle;
        while (!rest.empty()) {
            const auto space = rest.find(' ');
            const auto run = rest.substr(0, space);
            // Strictly longer, so the first of equal runs stays: "open the file" gives "open".
            if (run.size() > longest.size()) longest = run;
            rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
        }
        // A needle made up of spaces has no run and leaves the key unset.
        if (!longest.empty()) plan.key = make_finder(std::string(longest), !case_sensitive);
    }
    plan.needle = std::move(needle);
    return plan;
}

// Whether a region holds something that may hide the needle from the raw bytes.
bool hides_needle(const char* p, std::size_t n, const Plan& plan) {
    std::size_t at = 0;
    while (at < n) {
        const auto found = find_key(p + at, n - at, plan.escape);
        if (found == std::string_view::npos) break;
        const std::size_t u = at + found;
        // An escape needs six bytes, so one cut off by the end of the region is not looked at.
        if (u + 6 <= n) {
            int value = 0;
            bool hex = true;
            for (std::size_t i = 2; i < 6; ++i) {
                const int digit = hex_value(p[u + i]);
                if (digit < 0) hex = false;
                value = value * 16 + digit;
            }
            if (hex && value >= 0x20) return true;
        }
        at = u + 2;
    }
    if (!plan.case_sensitive && (contains(p, n, plan.kelvin) || contains(p, n, plan.dotted_i))) return true;
    return false;
}

// ---- one Claude Code transcript ------------------------------------------------------------

// How many leading bytes of a piece of a stream hold whole characters: the last character is
// left to the next piece (a run of four continuation bytes is invalid anyway).
std::size_t whole_characters(const char* p, std::size_t n) {
    // Steps back over continuation bytes and then over the byte that leads them. For "a" followed
    // by the two bytes of é it returns 1; a complete last character is held back too, as the next
    // piece simply begins with it.
    std::size_t k = n;
    int back = 0;
    while (k > 0 && back < 4 && (static_cast<unsigned char>(p[k - 1]) & 0xC0) == 0x80) {
        --k;
        ++back;
    }
    // No character has four continuation bytes, so the piece is passed on whole and fails the
    // UTF-8 check.
    if (back == 4) return n;
    return k > 0 ? k - 1 : 0;
}

// Scans one file. The buffer and the parser belong to the thread, not to the object, so two scans
// must not be interleaved on one thread. The plan is held by reference and must outlive the scan.
// Reading goes on after a match, because a malformed byte further down still discards the result.
class TranscriptScan {
public:
    explicit TranscriptScan(const Plan& plan) : plan_(plan) {}

    // The first matching text of the file and its snippet; nothing on no match or a bad file.
    std::optional<std::string> run(int fd) {
        // Bytes at the front of the buffer that are not dealt with yet: the start of an unfinished
        // line, or the held-back character of one being skipped.
        std::size_t have = 0;
        bool skipping = false;
        for (;;) {
            // Done before `p` is taken, since growing moves the buffer. The padding is room behind
            // the data that simdjson may read past the end of a line.
            reserve(have + READ_BLOCK + simdjson::SIMDJSON_PADDING);
            ssize_t n = 0;
            do {
                n = ::read(fd, buffer_.get() + have, READ_BLOCK);
            } while (n < 0 && errno == EINTR);
            // A failed read drops the snippet as well, even when an earlier block held a match.
            if (n < 0) return std::nullopt;
            const bool eof = n == 0;
            have += static_cast<std::size_t>(n);
            char* p = buffer_.get();
            std::size_t start = 0;
            if (skipping) {
                const auto* newline = static_cast<const char*>(std::memchr(p, '\n', have));
                if (newline == nullptr && !eof) {
                    // Still inside the long line. The last character is kept so that one split
                    // between two reads is checked in one piece.
                    const auto whole = whole_characters(p, have);
                    if (!simdjson::validate_utf8(p, whole)) return std::nullopt;
                    std::memmove(p, p + whole, have - whole);
                    have -= whole;
                    continue;
                }
                // The long line ends here and normal reading resumes right after its newline; at
                // the end of the file without a newline nothing is left to test.
                start = newline == nullptr ? have : static_cast<std::size_t>(newline - p) + 1;
                if (!simdjson::validate_utf8(p, start)) return std::nullopt;
                skipping = false;
            }
            // At the end of the file the last line is taken even without a newline. Before that,
            // the region stops after the last newline and the rest waits for more bytes.
            std::size_t end = have;
            if (!eof) {
                const auto* newline = static_cast<const char*>(memrchr(p + start, '\n', have - start));
                end = newline == nullptr ? start : static_cast<std::size_t>(newline - p) + 1;
            }
            if (end > start && !region(p + start, end - start)) return std::nullopt;
            if (eof) break;
            if (have - end > MAX_LINE) {
                // A runaway line: check its bytes as they pass, never hold them.
                const auto whole = end + whole_characters(p + end, have - end);
                if (!simdjson::validate_utf8(p + end, whole - end)) return std::nullopt;
                end = whole;
                skipping = true;
            }
            // Moves the unfinished line to the front, so the next read continues right behind it.
            if (end > 0) std::memmove(p, p + end, have - end);
            have -= end;
        }
        return std::move(snippet_);
    }

private:
    void reserve(std::size_t size) {
        if (size <= capacity_) return;
        // Growing at least twofold keeps the repeated copying of a long line in proportion to its
        // length.
        size = std::max(size, capacity_ * 2);
        auto bigger = std::make_unique_for_overwrite<char[]>(size);
        // Copies the whole old buffer, since the number of bytes in use is not known here.
        if (buffer_) std::memcpy(bigger.get(), buffer_.get(), capacity_);
        buffer_ = std::move(bigger);
        capacity_ = size;
    }

    // False when the region is not UTF-8. Tests its lines until the first match.
    bool region(const char* p, std::size_t n) {
        if (!simdjson::validate_utf8(p, n)) return false;
        if (snippet_) return true;
        // Decided anew for each region, so a single escape slows down its own block and not the
        // rest of the file.
        if (!plan_.key || hides_needle(p, n, plan_)) {
            std::size_t at = 0;
            while (at < n && !snippet_) {
                const auto* newline = static_cast<const char*>(std::memchr(p + at, '\n', n - at));
                const std::size_t line_end = newline == nullptr ? n : static_cast<std::size_t>(newline - p);
                test(std::string_view(p + at, line_end - at));
                at = line_end + 1;
            }
            return true;
        }
        std::size_t at = 0;
        while (at < n && !snippet_) {
            // The key holds no newline, as control characters rule out a key, so a hit lies within
            // one line. The newlines around it give that line's limits.
            const auto found = find_key(p + at, n - at, *plan_.key);
            if (found == std::string_view::npos) break;
            const std::size_t hit = at + found;
            const auto* before = static_cast<const char*>(memrchr(p + at, '\n', hit - at));
            const std::size_t line_start = before == nullptr ? at : static_cast<std::size_t>(before - p) + 1;
            const auto* after = static_cast<const char*>(std::memchr(p + hit, '\n', n - hit));
            const std::size_t line_end = after == nullptr ? n : static_cast<std::size_t>(after - p);
            test(std::string_view(p + line_start, line_end - line_start));
            // Continues after the line, so several hits in one line lead to a single parse, and
            // `at` stays at the start of a line.
            at = line_end + 1;
        }
        return true;
    }

    void test(std::string_view line) {
        if (line.empty()) return;
        // The buffer holds padding behind every line, so the parse needs no copy.
        auto parsed = parser_.parse_padded(line);
        // A line that does not parse, or has no message text, is passed over without ending the
        // scan.
        if (!parsed) return;
        auto text = message_text_of(*parsed);
        if (!text) return;
        // Folding is done on the extracted text, not the raw line. The original is kept beside it
        // because the snippet is made from both.
        const std::string folded = plan_.case_sensitive ? std::string() : lower_case(*text);
        const std::string_view tested = plan_.case_sensitive ? std::string_view(*text) : std::string_view(folded);
        if (!phrase_match(tested, plan_.needle, plan_.whole_word)) return;
        auto snippet = extract_snippet(*text, tested, plan_.needle);
        // The first passing text ends the testing, with or without a snippet.
        snippet_ = std::move(snippet);
    }

    const Plan& plan_;
    // Kept per thread: one worker reads many files.
    static thread_local json::Parser parser_;
    // Outlives the scan, so the room gained for one file serves the next file on the same thread.
    static thread_local std::unique_ptr<char[]> buffer_;
    static thread_local std::size_t capacity_;
    // Being set means that a text matched, even if the string is empty; claude_hit then reports no
    // hit.
    std::optional<std::string> snippet_;
};

thread_local json::Parser TranscriptScan::parser_;
thread_local std::unique_ptr<char[]> TranscriptScan::buffer_;
thread_local std::size_t TranscriptScan::capacity_ = 0;

// Gives nothing for a file that cannot be opened or read, has no match or yields an empty snippet.
// The session id is the file name without its extension.
std::optional<DeepSearchHit> claude_hit(const fs::path& path, const Plan& plan) {
    auto file = open_regular_following(path);
    if (!file) return std::nullopt;
    TranscriptScan scan(plan);
    auto snippet = scan.run(file->fd());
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
    // simdjson's get returns an error code, so a true result means the value is missing or of
    // another type.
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
            // A block of the wrong shape is left out and the blocks after it are still searched.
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
                    // The arguments are written back out as JSON text, so a phrase can match keys
                    // and values inside a tool call. For a repeated key the last value counts.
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
    auto file = open_regular_following(path);
    if (!file) return std::nullopt;
    json::Parser parser;
    std::optional<std::string> snippet;
    std::string pending;
    // Returns false just for a line that is not UTF-8, which ends the whole file without a result.
    // A line that does not parse returns true and is skipped.
    auto line = [&](std::string_view text) {
        if (!support::text::is_valid_utf8(text)) return false;
        // After a match the remaining lines are still checked for UTF-8, but no longer parsed.
        if (snippet) return true;
        auto parsed = parser.parse(text);
        if (!parsed) return true;
        for (const auto& candidate : pi_search_texts(*parsed)) {
            if (pi_text_matches(candidate, needle, case_sensitive, whole_word)) {
                // Made from the query as typed, while the match above used the needle, which is
                // lower-cased when case is ignored.
                snippet = pi_snippet(candidate, query);
                break;
            }
        }
        return true;
    };
    char buffer[8 * 1024];
    for (;;) {
        const auto n = ::read(file->fd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const auto newline = chunk.find('\n');
            if (newline == std::string_view::npos) {
                pending.append(chunk);
                break;
            }
            pending.append(chunk.substr(0, newline));
            chunk.remove_prefix(newline + 1);
            if (!line(pending)) return std::nullopt;
            pending.clear();
        }
    }
    // The last line may lack a newline and is tested all the same.
    if (!pending.empty() && !line(pending)) return std::nullopt;
    return snippet;
}

std::vector<DeepSearchHit> search_pi(const fs::path& home, std::string_view needle, std::string_view query,
                                     bool case_sensitive, bool whole_word) {
    std::vector<DeepSearchHit> hits;
    for (const auto& transcript : pi::pi_transcripts(pi::pi_sessions_root(home))) {
        auto snippet = pi_transcript_match(transcript.transcript, needle, query, case_sensitive, whole_word);
        if (!snippet) continue;
        auto id = pi::pi_session_id_from_filename(transcript.transcript);
        // A matching file whose name yields no session id gives no hit.
        if (!id) continue;
        DeepSearchHit hit;
        // The project path and time come from the conversation file found for the id. When there
        // is none, the hit is still returned with both unset.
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

// Follows links, and gives none when the file cannot be examined.
std::optional<std::string> file_modified_rfc3339(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const auto ns = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return support::time::format_rfc3339(support::time::Timestamp(ns));
}

std::pair<std::optional<std::string>, std::optional<std::string>> codex_snapshot_metadata(
    const codex::archive::CodexRolloutSnapshot& thread) {
    std::optional<std::string> cwd;
    if (!thread.cwd.empty()) cwd = thread.cwd;
    // Uses the later of the two times: 1000 and 5000 give 5000. When both are 0, the value does
    // not fit a signed 64-bit number or its text comes out empty, the file's modification time is
    // used instead.
    const auto m = std::max(thread.created_at_ms, thread.updated_at_ms);
    if (m != 0 && m <= static_cast<std::uint64_t>(INT64_MAX)) {
        auto text = pi::millis_to_rfc3339(static_cast<std::int64_t>(m));
        if (!text.empty()) return {cwd, std::move(text)};
    }
    return {cwd, file_modified_rfc3339(thread.path)};
}

// Looks at the files directly inside each project directory and does not go deeper. A directory
// that cannot be listed is skipped, leaving the others to be searched.
std::vector<fs::path> claude_search_files(const fs::path& home) {
    std::vector<fs::path> files;
    std::error_code error;
    fs::directory_iterator projects(home / ".claude" / "projects", error);
    if (error) return files;
    for (const auto& project : projects) {
        std::error_code kind_error;
        if (!project.is_directory(kind_error)) continue;
        std::error_code list_error;
        fs::directory_iterator entries(project.path(), list_error);
        if (list_error) continue;
        for (const auto& entry : entries) {
            const auto& path = entry.path();
            if (path.extension() != ".jsonl") continue;
            const auto stem = path.stem().native();
            // Leaves out names such as agent-1f.jsonl, and names without a dash such as
            // notes.jsonl.
            if (!support::text::is_valid_utf8(stem) || stem.starts_with("agent-") ||
                stem.find('-') == std::string::npos)
                continue;
            files.push_back(path);
        }
    }
    return files;
}

// Searches a single file. The needle is used as given, so the caller lower-cases it when case is
// to be ignored.
std::optional<DeepSearchHit> search_claude_transcript(const fs::path& path, std::string_view needle,
                                                      bool case_sensitive, bool whole_word) {
    const Plan plan = make_plan(std::string(needle), case_sensitive, whole_word);
    return claude_hit(path, plan);
}

tl::expected<std::vector<DeepSearchHit>, std::string> deep_search_under(const fs::path& home, std::string_view query,
                                                                        bool case_sensitive, bool whole_word) {
    std::string needle = case_sensitive ? std::string(query) : lower_case(query);
    // An empty query is answered with no hits, before a file is opened.
    if (needle.empty()) return std::vector<DeepSearchHit>{};
    const Plan plan = make_plan(needle, case_sensitive, whole_word);

    // Claude Code: a bounded pool over the transcripts, each read as a stream up to its end.
    const auto files = claude_search_files(home);
    // One slot per file, so workers write to separate elements without a lock and the hits keep
    // the order of `files`.
    std::vector<std::optional<DeepSearchHit>> claude(files.size());
    for_each_index(files.size(), [&](std::size_t i) { claude[i] = claude_hit(files[i], plan); });
    std::vector<DeepSearchHit> hits;
    for (auto& hit : claude)
        if (hit) hits.push_back(std::move(*hit));

    // Codex: at most four workers over the archived threads.
    auto threads = codex::archive::load_default_snapshots(home);
    // Internal threads are removed before the slots are sized, so they are neither searched nor
    // reported.
    std::erase_if(threads, [](const auto& t) { return t.agent_kind == session::source::AgentKind::Internal; });
    std::vector<std::optional<DeepSearchHit>> codex_hits(threads.size());
    for_each_index(
        threads.size(),
        [&](std::size_t i) {
            const auto& thread = threads[i];
            auto text = codex::archive::search_rollout(thread, needle, case_sensitive, whole_word);
            if (!text) return;
            // The matching text comes back in its original case and is folded again here, because
            // extract_snippet takes both forms.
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

    // Passes the matching and snippet functions in, so Cursor texts are judged by the same rules
    // as the Claude ones.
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

    // Pi gets both forms: the needle decides the match and the original query shapes the snippet.
    for (auto& hit : search_pi(home, needle, query, case_sensitive, whole_word)) hits.push_back(std::move(hit));

    // Orders by plain byte comparison, so "claudeCode" comes before "codex" and "codex" before
    // "pi". Being stable, it leaves hits with the same provider and session id in the order they
    // were gathered.
    std::stable_sort(hits.begin(), hits.end(), [](const DeepSearchHit& a, const DeepSearchHit& b) {
        if (a.provider != b.provider) return a.provider < b.provider;
        return a.session_id < b.session_id;
    });
    return hits;
}

}  // namespace orvane::history
