/*
 * Walks a two-level folder tree of session transcripts and answers questions about it: which
 * transcripts exist, which session ids their names carry, and which working folder a project
 * folder belongs to. Both id lookups run the full listing afresh from the root on each call, so
 * their answers follow its order and no listing is kept between calls. Ids come from file names
 * alone; only the search for a header's working folder opens transcripts. Entries that do not fit
 * are passed over, so one odd file does not end a walk.
 */
#include "pi/tree.hpp"

#include <sys/stat.h>

#include <unordered_set>

#include "support/lines.hpp"
#include "support/cache.hpp"
#include "support/json.hpp"
#include "support/partial_answer.hpp"
#include "support/text.hpp"

namespace orvane::pi {

namespace {

namespace text = support::text;
namespace json = support::json;
using support::lines::LineReader;

constexpr std::size_t HEADER_LINES = 50;

// What a folder of Pi's sessions that cannot be listed takes from the answer.
constexpr std::string_view UNLISTED_SESSIONS = "the Pi sessions it holds are missing from this answer";

// The entries of a folder that `keep` keeps, in listing order. A folder that is there but cannot
// be listed, or only in part, is said with what the answer lacks.
template <class Keep>
std::vector<fs::path> list_folder(const fs::path& folder, Keep keep, std::string_view lacks = UNLISTED_SESSIONS) {
    std::vector<fs::path> out;
    support::partial_answer::each_listed(folder, lacks, [&](const fs::directory_entry& entry) {
        if (keep(entry)) out.push_back(entry.path());
    });
    return out;
}

// With the error code overload a failed check does not throw; it reads as "not a folder" and the
// entry is left out.
bool is_folder(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_directory(ec);  // follows links
}

// Judges the name alone, case included: "a.JSONL" is refused, and the type of the entry is not
// looked at.
bool is_jsonl(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    const auto dot = name.rfind('.');
    // A name that is only ".jsonl" has no extension.
    return dot != std::string::npos && dot != 0 && std::string_view(name).substr(dot + 1) == "jsonl";
}

std::optional<std::string> header_cwd_of_file(const fs::path& path) {
    auto file = support::cache::open_regular(path);
    if (!file) return std::nullopt;
    LineReader lines(file->fd());
    json::Parser parser;
    std::string_view line;
    for (std::size_t n = 0; n < HEADER_LINES; ++n) {
        // Running out of lines and a failed read end the search in this file alike. Blank,
        // malformed and unrelated lines are skipped further down, but each still uses up one of
        // the 50.
        if (lines.next(line) != LineReader::Step::Line) return std::nullopt;
        const std::string_view trimmed = text::trim_whitespace(line);
        if (trimmed.empty()) continue;
        auto root = parser.parse_padded(trimmed);
        if (!root || !root->is_object()) continue;
        auto fields = json::find_fields<3>(root->get_object().value_unsafe(), {"type", "session", "cwd"},
                                           json::Duplicates::LastWins);
        if (!fields) continue;
        const auto& [type, session, cwd] = *fields;
        if (!type.value || !type.value->is_string() || type.value->get_string().value_unsafe() != "session") continue;
        // A working folder inside "session" wins over one at the top level:
        // {"type":"session","session":{"cwd":"/a"},"cwd":"/b"} gives "/a". If the inner one is
        // absent or not a string, the outer one is tried, and if that fails too the next line is
        // read.
        if (session.value && session.value->is_object()) {
            auto inner = session.value->get_object().value_unsafe()["cwd"];
            if (!inner.error() && inner.value_unsafe().is_string()) {
                return std::string(inner.value_unsafe().get_string().value_unsafe());
            }
        }
        if (cwd.value && cwd.value->is_string()) return std::string(cwd.value->get_string().value_unsafe());
    }
    return std::nullopt;
}

}  // namespace

fs::path pi_sessions_root(const fs::path& home) { return home / ".pi" / "agent" / "sessions"; }

std::vector<PiTranscriptPath> pi_transcripts(const fs::path& root) {
    std::vector<PiTranscriptPath> out;
    for (const auto& dir : list_folder(root, is_folder)) {
        for (auto& file : list_folder(dir, is_jsonl)) {
            out.push_back({dir, std::move(file)});
        }
    }
    return out;
}

std::optional<std::string> pi_session_id_from_filename(const fs::path& path) {
    const std::string stem = path.stem().string();
    if (!text::is_valid_utf8(stem)) return std::nullopt;
    std::string_view id = stem;
    // "a_b_c1" gives "c1", and "a_" leaves nothing after the cut, so it has no id.
    if (const auto cut = id.rfind('_'); cut != std::string_view::npos) id = id.substr(cut + 1);
    id = text::trim_whitespace(id);
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

// The result is only approximate because a "-" that belonged to a folder's own name becomes "/" as
// well: "--my-app--" gives "/my/app". A name that is all dashes or not UTF-8 gives "/".
std::string decode_pi_cwd_dir(const fs::path& folder) {
    const std::string whole = folder.string();
    std::string_view name = text::file_name(whole);
    if (!text::is_valid_utf8(name)) name = {};
    while (!name.empty() && name.front() == '-') name.remove_prefix(1);
    while (!name.empty() && name.back() == '-') name.remove_suffix(1);
    std::string out = "/";
    for (const char c : name) out.push_back(c == '-' ? '/' : c);
    return out;
}

std::optional<std::string> pi_dir_header_cwd(const fs::path& folder) {
    // Without it the working folder is read from the folder's name.
    constexpr std::string_view UNREAD_HEADERS = "the working folder of the Pi sessions it holds is taken from its name";
    // Files are opened one at a time in listing order, and those after the first usable header are
    // not opened.
    for (const auto& file : list_folder(folder, is_jsonl, UNREAD_HEADERS)) {
        if (auto cwd = header_cwd_of_file(file)) return cwd;
    }
    return std::nullopt;
}

std::optional<std::int64_t> file_mtime_ms(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Before 1970 too: tv_nsec is never negative, so this rounds down like the seconds.
    std::int64_t ms = 0;
    // For 250 ms after second -1 this computes -1000 + 250 = -750. A time too large for 64 bits
    // gives nothing rather than a wrapped number.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(st.st_mtim.tv_sec), std::int64_t{1000}, &ms) ||
        __builtin_add_overflow(ms, static_cast<std::int64_t>(st.st_mtim.tv_nsec / 1'000'000), &ms)) {
        return std::nullopt;
    }
    return ms;
}

std::vector<std::string> pi_session_ids(const fs::path& home, std::string_view prefix) {
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (const auto& entry : pi_transcripts(pi_sessions_root(home))) {
        auto id = pi_session_id_from_filename(entry.transcript);
        if (!id || !id->starts_with(prefix)) continue;
        // The set takes its own copy first, so the id can then be moved into the list; the list
        // alone keeps the order found.
        if (seen.insert(*id).second) ids.push_back(std::move(*id));
    }
    return ids;
}

std::optional<fs::path> pi_conversation_path_for_session(const fs::path& home, std::string_view id) {
    for (auto& found : pi_transcripts(pi_sessions_root(home))) {
        // A file without an id compares unequal to every `id`, the empty one included.
        if (pi_session_id_from_filename(found.transcript) == id) return std::move(found.transcript);
    }
    return std::nullopt;
}

}  // namespace orvane::pi
