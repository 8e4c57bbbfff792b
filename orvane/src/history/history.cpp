/*
 * Builds one list of past sessions from four sources. Claude Code's part goes through
 * parse_history_jsonl, which folds prompt lines into one entry per session, and then
 * filter_and_enrich, which drops sessions without a transcript and adds titles. Codex, Cursor and
 * Pi entries are built separately and appended, and the whole is sorted once at the end. Title
 * scans and Pi transcripts are spread over the pool, where each job writes only to the slot of its
 * own index, so the results need no lock.
 */
#include "history/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <system_error>
#include <unordered_map>

#include "claude/detector.hpp"
#include "claude/files.hpp"
#include "claude/parser.hpp"
#include "codex/titles.hpp"
#include "cursor/history.hpp"
#include "history/files.hpp"
#include "history/pool.hpp"
#include "pi/transcript.hpp"
#include "pi/tree.hpp"
#include "session/source.hpp"
#include "support/cache.hpp"
#include "support/home.hpp"
#include "support/json.hpp"
#include "support/lines.hpp"
#include "support/partial_answer.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace orvane::history {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

// The sort must be stable: get_history_in relies on it to keep its order of sources among equal
// timestamps.
void sort_newest_first(std::vector<HistoryEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const HistoryEntry& a, const HistoryEntry& b) { return a.timestamp > b.timestamp; });
}

// Claude Code's history lines and the Codex archive hold times as unsigned numbers; beyond the
// entry's range (hundreds of millions of years) they count as its largest time.
std::int64_t entry_time(std::uint64_t ms) {
    // A plain cast of a value above INT64_MAX would come out negative and put the session at the
    // end of the list; the clamp keeps it at the front.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(INT64_MAX)));
}

// One line of history.jsonl. A field absent from the line keeps its default here: an empty string,
// or time 0.
struct RawHistoryLine {
    std::string display;
    std::uint64_t timestamp = 0;
    std::string project;
    std::string session_id;
};

// Gives nothing for a line that is not a JSON object or that has one of the four fields with the
// wrong type; an absent field is accepted.
std::optional<RawHistoryLine> read_history_line(json::Parser& parser, std::string_view line) {
    auto parsed = parser.parse(line);
    if (!parsed) return std::nullopt;
    simdjson::dom::object object;
    if (parsed->get_object().get(object)) return std::nullopt;
    auto fields = json::find_fields<4>(object, {"display", "timestamp", "project", "sessionId"});
    if (!fields) return std::nullopt;
    RawHistoryLine raw;
    // False only for a field that is present but cannot be read as a string; an absent one leaves
    // `out` untouched and passes.
    auto text = [](const json::Field& field, std::string& out) {
        if (!field.value) return true;
        auto value = json::get<std::string_view>(*field.value, field.key);
        if (!value) return false;
        // simdjson's strings live in the parser's buffer until its next parse, so the text is
        // copied out.
        out = std::string(*value);
        return true;
    };
    if (!text((*fields)[0], raw.display) || !text((*fields)[2], raw.project) || !text((*fields)[3], raw.session_id))
        return std::nullopt;
    if ((*fields)[1].value) {
        auto value = json::get<std::uint64_t>(*(*fields)[1].value, "timestamp");
        if (!value) return std::nullopt;
        raw.timestamp = *value;
    }
    return raw;
}

// Reads a file to its end into memory. The failure is given as text because get_history_in puts it
// straight into its own message.
tl::expected<std::string, std::string> read_whole(const fs::path& path) {
    auto file = open_regular_following(path);
    if (!file) return tl::make_unexpected(file.error().message());
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
        const auto n = ::read(file->fd(), buffer, sizeof buffer);
        // A signal may interrupt the read before any byte arrives; that is no failure, so it is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tl::make_unexpected(std::error_code(errno, std::system_category()).message());
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // Checked over the whole text rather than per read, as a character may be split between two
    // fillings of the buffer.
    if (!support::text::is_valid_utf8(text)) return tl::make_unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

// A Pi session's start as the history dates one: a time written as text only within what an
// instant holds, as a Codex session's; beyond that it is an unknown time.
std::optional<std::int64_t> pi_start_ms(simdjson::dom::element value) {
    std::string_view text;
    // simdjson's get returns an error code, so a true condition means the value is not a string;
    // it then goes to Pi's own timestamp parser.
    if (value.get_string().get(text)) return pi::parse_pi_timestamp_ms(value);
    const auto parsed = support::time::parse_rfc3339(text);
    if (!parsed) return std::nullopt;
    // floor rounds toward the past before 1970 too: half a millisecond before the epoch gives -1,
    // where a duration_cast would give 0.
    return std::chrono::floor<std::chrono::milliseconds>(*parsed).time_since_epoch().count();
}

// Reads a transcript only up to its first user message with text that is not blank. Session
// records met before that give the folder and the start time, and the fallbacks at the end fill
// what they leave out. A transcript without such a message still gives an entry, with an empty
// display; one whose file name yields no id gives none.
std::optional<HistoryEntry> pi_entry(const fs::path& project_dir, const fs::path& transcript) {
    auto id = pi::pi_session_id_from_filename(transcript);
    if (!id || id->empty()) return std::nullopt;
    std::optional<std::string> cwd;
    std::optional<std::int64_t> start;
    std::string display;
    json::Parser parser;
    std::error_code failed;
    // Returning true asks for the next line, so a line that is blank, not JSON or of another shape
    // is passed over. Returning false ends the reading early, which read_lines_utf8 still counts
    // as success.
    const bool read = read_lines_utf8(transcript, failed, [&](std::string_view raw) {
        const auto line = support::text::trim_whitespace(raw);
        if (line.empty()) return true;
        auto parsed = parser.parse(line);
        if (!parsed) return true;
        simdjson::dom::object record;
        if (parsed->get_object().get(record)) return true;
        std::string_view type;
        if (record["type"].get_string().get(type)) return true;
        if (type == "session") {
            simdjson::dom::object session;
            // Two shapes of session record are accepted: the fields inside a nested `session`
            // object, or directly in the record.
            if (!record["session"].get_object().get(session)) {
                std::string_view text;
                // A later nested record replaces the folder, while the start keeps the first time
                // that could be parsed.
                if (!session["cwd"].get_string().get(text)) cwd = std::string(text);
                simdjson::dom::element stamp;
                if (!start && !session["timestamp"].get(stamp)) start = pi_start_ms(stamp);
            } else {
                // A flat record does not replace a folder already set. One without a readable cwd
                // sets it to empty, which keeps later flat records from setting it and, unless a
                // nested record does, leads to the fallbacks below.
                if (!cwd) {
                    std::string_view text;
                    cwd = record["cwd"].get_string().get(text) ? std::string() : std::string(text);
                }
                simdjson::dom::element stamp;
                if (!start && !record["timestamp"].get(stamp)) start = pi_start_ms(stamp);
            }
        } else if (type == "message") {
            simdjson::dom::object message;
            if (record["message"].get_object().get(message)) return true;
            std::string_view role;
            if (message["role"].get_string().get(role) || role != "user") return true;
            for (const auto text : pi::message_texts(message)) {
                // A message holding only blank texts is passed over, and the reading goes on to
                // the next user message.
                if (support::text::trim_whitespace(text).empty()) continue;
                display = pi::truncate_chars(text, pi::PROMPT_CHARS);
                return false;
            }
        }
        return true;
    }, support::lines::LineReader::Long::Shorten);  // a prompt of megabytes is still the entry's text
    // Only a failed open or read is reported; a line that is not UTF-8 leaves `failed` clear, and
    // the session is left out without a message.
    if (failed) support::partial_answer::say_unreadable(transcript, failed, "its session is missing from this history");
    if (!read) return std::nullopt;
    HistoryEntry entry;
    entry.session_id = std::move(*id);
    entry.display = std::move(display);
    // The transcript's own folder comes first, then what pi_dir_header_cwd finds, then the one
    // decoded from the directory. An empty value counts as none in the first two.
    if (cwd && !cwd->empty()) entry.project = std::move(*cwd);
    else if (auto header = pi::pi_dir_header_cwd(project_dir); header && !header->empty()) entry.project = std::move(*header);
    else entry.project = pi::decode_pi_cwd_dir(project_dir);
    // A start at or before the epoch counts as unknown, and the file's modification time stands in
    // for it; without that either, the timestamp stays 0.
    if (start && *start > 0) entry.timestamp = *start;
    else if (auto mtime = pi::file_mtime_ms(transcript)) entry.timestamp = *mtime;
    entry.project_name = project_name_of(entry.project);
    entry.provider = "pi";
    entry.surface = "cli";
    entry.agent_kind = "root";
    return entry;
}

// Takes its argument by value, so a caller that moves its entry in has the strings handed over
// rather than copied.
HistoryEntry from_cursor(cursor::HistoryEntry c) {
    HistoryEntry entry;
    entry.session_id = std::move(c.session_id);
    entry.display = std::move(c.display);
    entry.timestamp = c.timestamp;
    entry.project = std::move(c.project_path);
    entry.project_name = std::move(c.project_name);
    entry.custom_title = std::move(c.custom_title);
    entry.codex_title = std::move(c.codex_title);
    entry.cursor_title = std::move(c.cursor_title);
    entry.ai_title = std::move(c.ai_title);
    entry.provider = std::move(c.provider);
    entry.surface = std::move(c.surface);
    entry.agent_kind = std::move(c.agent_kind);
    entry.truncated = c.closing;
    return entry;
}

}  // namespace

std::string project_name_of(std::string_view project) {
    const auto name = support::text::file_name(project);
    if (name.empty() || !support::text::is_valid_utf8(name)) return "unknown";
    return std::string(name);
}

std::vector<HistoryEntry> parse_history_jsonl(std::string_view text) {
    struct Accum {
        RawHistoryLine earliest;
        RawHistoryLine latest;
    };
    std::unordered_map<std::string, Accum> sessions;
    json::Parser parser;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        auto line = text.substr(0, newline);
        // The last line may lack a newline; the rest of the text is then removed whole, which ends
        // the loop.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = support::text::trim_whitespace(line);
        if (line.empty()) continue;
        auto raw = read_history_line(parser, line);
        if (!raw || raw->session_id.empty()) continue;
        // The Accum is built from copies of `raw` even when the id is already in the map, so `raw`
        // is still whole for the comparisons below.
        auto [it, inserted] = sessions.try_emplace(raw->session_id, Accum{*raw, *raw});
        if (inserted) continue;
        auto& accum = it->second;
        // Among equal times the first line read stays the earliest and the last one read becomes
        // the latest. Times 5, 3, 5 in file order give the project of the 3 and the display of the
        // second 5. The `else` misses nothing, because the earliest time is at most the latest: a
        // line below the first cannot reach the second.
        if (raw->timestamp < accum.earliest.timestamp) accum.earliest = std::move(*raw);
        else if (raw->timestamp >= accum.latest.timestamp) accum.latest = std::move(*raw);
    }
    std::vector<HistoryEntry> entries;
    entries.reserve(sessions.size());
    for (auto& [id, accum] : sessions) {
        HistoryEntry entry;
        entry.session_id = accum.earliest.session_id;
        // The two lines are separate copies, so moving from one leaves the other whole even for a
        // session of a single line.
        entry.display = std::move(accum.latest.display);
        entry.project = std::move(accum.earliest.project);
        entry.project_name = project_name_of(entry.project);
        entry.timestamp = entry_time(accum.latest.timestamp);
        entry.provider = "claudeCode";
        entries.push_back(std::move(entry));
    }
    sort_newest_first(entries);
    return entries;
}

// Works in phases: find the transcripts, split the title store, scan in parallel, gather the store
// again, then drop the entries not kept. `transcripts`, `keep` and `parts` are matched to
// `entries` by position, so `entries` must keep its size and order until the last phase.
std::vector<HistoryEntry> filter_and_enrich(std::vector<HistoryEntry> entries, const fs::path& projects_dir,
                                            claude::title_store::Store* titles) {
    std::map<std::string, fs::path> folders;
    std::vector<fs::path> transcripts(entries.size());
    // Written by the calling thread before the pool starts and only read by the workers. A
    // vector<bool> packs its flags into shared words, so workers writing different indices would
    // race.
    std::vector<bool> keep(entries.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // A session id becomes part of a path only when it cannot leave the project folder.
        if (!claude::files::is_safe_session_id(entries[i].session_id)) continue;
        // The encoded folder is worked out once per project and reused for its other sessions.
        auto [it, inserted] = folders.try_emplace(entries[i].project);
        if (inserted) it->second = projects_dir / claude::detector::encode_path_for_matching(entries[i].project);
        transcripts[i] = it->second / (entries[i].session_id + ".jsonl");
        std::error_code error;
        keep[i] = fs::exists(transcripts[i], error) && !error;
        // A transcript that is merely absent sets no error, so only a lookup that failed is
        // reported.
        if (error) support::partial_answer::say_unreadable(transcripts[i], error, "its session is missing from this history");
    }
    // Each transcript gets its own part of the store, so the pool's workers share nothing.
    std::vector<claude::title_store::Store> parts(titles ? entries.size() : 0);
    if (titles) {
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (keep[i]) parts[i] = titles->take(transcripts[i].native());
    }
    // Every kept transcript is scanned for its titles (or only its new lines): spread over the pool.
    for_each_index(entries.size(), [&](std::size_t i) {
        if (!keep[i]) return;
        auto file = support::cache::open_regular(transcripts[i]);
        // The entry stays in the list when its transcript cannot be opened here; it only lacks the
        // titles.
        if (!file) {
            support::partial_answer::say_unopened(transcripts[i], file.error(), "its session's titles are not shown");
            return;
        }
        std::optional<claude::parser::NativeTitles> found;
        if (titles) {
            found = parts[i].titles(*file, transcripts[i].native());
        } else if (auto scanned = claude::parser::native_titles_from(std::move(*file))) {
            found = std::move(*scanned);
        }
        if (!found) return;
        // Without a custom title in the transcript the entry keeps the one it had, while the AI
        // title is replaced even by none.
        if (found->custom_title) entries[i].custom_title = std::move(found->custom_title);
        entries[i].ai_title = std::move(found->ai_title);
    });
    if (titles) {
        // Transcripts gone or no longer listed leave the store.
        claude::title_store::Store kept(claude::title_store::HISTORY_STORE.entries);
        // The pool has joined its workers by now, so no part is still being written.
        for (auto& part : parts) kept.merge(std::move(part));
        *titles = std::move(kept);
    }
    std::vector<HistoryEntry> kept;
    kept.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (keep[i]) kept.push_back(std::move(entries[i]));
    return kept;
}

std::vector<HistoryEntry> codex_history_entries(const std::vector<codex::archive::CodexRolloutSnapshot>& snapshots) {
    std::vector<HistoryEntry> entries;
    for (const auto& thread : snapshots) {
        if (thread.agent_kind == session::source::AgentKind::Internal) continue;
        HistoryEntry entry;
        entry.session_id = thread.thread_id;
        entry.display = thread.display;
        // The later of the two times is chosen before the clamp, so a thread whose update time is
        // 0 is still dated by its creation.
        entry.timestamp = entry_time(std::max(thread.created_at_ms, thread.updated_at_ms));
        entry.project = thread.cwd;
        entry.project_name = project_name_of(entry.project);
        entry.codex_title = codex::get_cached_codex_thread_title(thread.thread_id);
        entry.provider = "codex";
        entry.surface = std::string(session::source::json_name(thread.surface));
        entry.agent_kind = std::string(session::source::json_name(thread.agent_kind));
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<HistoryEntry> pi_history_entries(const fs::path& home) {
    const auto transcripts = pi::pi_transcripts(pi::pi_sessions_root(home));
    // One slot per transcript: workers may finish in any order, yet the entries come out in the
    // order of the transcripts, and a slot left empty is skipped.
    std::vector<std::optional<HistoryEntry>> found(transcripts.size());
    for_each_index(transcripts.size(), [&](std::size_t i) {
        found[i] = pi_entry(transcripts[i].project_dir, transcripts[i].transcript);
    });
    std::vector<HistoryEntry> entries;
    for (auto& entry : found)
        if (entry) entries.push_back(std::move(*entry));
    return entries;
}

tl::expected<std::vector<HistoryEntry>, std::string> get_history() {
    const auto home = support::home_dir();
    if (!home) return tl::make_unexpected(std::string("Failed to get home directory"));
    return get_history_in(*home, claude::title_store::store_folder());
}

tl::expected<std::vector<HistoryEntry>, std::string> get_history_in(const fs::path& home,
                                                                    const std::optional<fs::path>& title_folder) {
    std::vector<HistoryEntry> entries;
    const fs::path claude_dir = claude::files::claude_dir_under(home);
    const fs::path history_file = claude_dir / "history.jsonl";
    struct stat st {};
    // A failed lookup costs only Claude Code's entries; the other three sources are still gathered
    // below.
    if (::stat(history_file.c_str(), &st) != 0) {
        // No history yet is no fault; a folder on the way that cannot be looked into is said.
        support::partial_answer::say_unreadable(history_file, std::error_code(errno, std::system_category()),
                                                "Claude Code's sessions are missing from this history");
    } else {
        auto text = read_whole(history_file);
        if (!text) return tl::make_unexpected("Failed to read history.jsonl: " + text.error());
        namespace store = claude::title_store;
        if (title_folder) {
            // Kept to compare with the serialized store after the scan, so a store that did not
            // change is not written again.
            std::string loaded;
            auto titles = store::load(*title_folder, &loaded, store::HISTORY_STORE);
            entries = filter_and_enrich(parse_history_jsonl(*text), claude_dir / "projects", &titles);
            // The store is a cache: a failure to write it costs the next run time, nothing else.
            if (titles.serialize() != loaded) store::save(*title_folder, titles, store::HISTORY_STORE);
        } else {
            entries = filter_and_enrich(parse_history_jsonl(*text), claude_dir / "projects");
        }
    }
    // The order of these three loops, after Claude Code's entries, is what decides between equal
    // timestamps in the final sort. Each returned vector lives until its loop ends, so its entries
    // can be moved from.
    for (auto& entry : codex_history_entries(codex::archive::load_default_listing(home))) entries.push_back(std::move(entry));
    for (auto& entry : cursor::cursor_history_entries(home)) entries.push_back(from_cursor(std::move(entry)));
    for (auto& entry : pi_history_entries(home)) entries.push_back(std::move(entry));
    sort_newest_first(entries);
    return entries;
}

}  // namespace orvane::history
