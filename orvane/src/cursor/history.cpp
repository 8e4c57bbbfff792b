/*
 * Answers three kinds of request from the transcripts below a home folder's .cursor/projects: the
 * session list, text search and one whole conversation. They all start from
 * collect_transcript_refs. The list reads a transcript just far enough to find its first user
 * request and adds what the composer overlays know, while search and conversation lookup go
 * through parse_transcript_range. The list and search pass over sub-agent transcripts; lookup by
 * id and list_session_ids do not. Nothing is kept here between calls; the overlay map comes from a
 * process-wide cache.
 */
#include "cursor/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include <unicode/locid.h>

#include <nlohmann/json.hpp>

#include "cursor/transcripts.hpp"
#include "support/cache.hpp"
#include "support/home.hpp"
#include "support/lines.hpp"
#include "support/partial_answer.hpp"
#include "support/text.hpp"

namespace orvane::cursor {

namespace fs = std::filesystem;

namespace {

fs::path projects_of(const fs::path& home) { return home / ".cursor" / "projects"; }

// The first user request of a transcript, read line by line; nothing when there is none.
std::optional<std::string> first_request(const fs::path& path) {
    const auto file = support::cache::open_regular_following(path);
    if (!file) {
        support::partial_answer::say_unreadable(path, file.error(), "its first request is not shown");
        return std::nullopt;
    }
    const int fd = file->fd();
    std::optional<std::string> found;
    // Any line of another shape leaves `found` unset, so the loop moves on to the next one. A user
    // line whose extracted query is empty is passed over in the same way.
    auto test = [&](std::string_view text) {
        if (!support::text::is_valid_utf8(text)) return;
        // With exceptions turned off, malformed JSON comes back as a discarded value, so one
        // broken line costs only itself.
        const auto json = nlohmann::json::parse(support::text::trim_whitespace(text), nullptr, false);
        if (json.is_discarded() || !json.is_object()) return;
        const auto role = json.find("role");
        if (role == json.end() || !role->is_string() || *role != "user") return;
        const auto message = json.find("message");
        if (message == json.end() || !message->is_object()) return;
        const auto content = message->find("content");
        if (content == message->end() || !content->is_array()) return;
        auto query = extract_user_query(collect_text_blocks(*content));
        if (!query.empty()) found = std::move(query);
    };
    // One line at a time, an over-long one skipped without being held.
    support::lines::LineReader lines(fd);
    std::string_view line;
    while (!found && lines.next(line) == support::lines::LineReader::Step::Line) test(line);
    return found;
}

// Falls back to "Cursor" when the path has no last component or when that component is not valid
// UTF-8.
std::string project_name_of(const std::string& path) {
    const auto last = support::text::file_name(path);
    return last.empty() || !support::text::is_valid_utf8(last) ? std::string("Cursor") : std::string(last);
}

}  // namespace

std::vector<HistoryEntry> cursor_history_entries(const fs::path& home) {
    // This shared pointer keeps the map alive for the whole call, even if another thread makes the
    // cache install a newer one meanwhile.
    const auto overlays = history_composer_overlays(home);
    return cursor_history_entries_with(home, *overlays);
}

// Gives one entry per session id, in the order the ids were first met, not by time. `by_id` holds
// positions in `entries`, which stay valid when the vector grows.
std::vector<HistoryEntry> cursor_history_entries_with(const fs::path& home, const OverlayMap& overlays) {
    std::vector<HistoryEntry> entries;
    std::unordered_map<std::string, std::size_t> by_id;
    for (const auto& ref : collect_transcript_refs(projects_of(home))) {
        if (ref.is_subagent) continue;
        HistoryEntry entry;
        entry.session_id = ref.session_id;
        entry.display = first_request(ref.path).value_or(std::string(NO_CONVERSATION_YET));
        const auto overlay = overlays.find(ref.session_id);
        // The folder recorded by the editor wins; decoding the project key is the fallback when
        // there is no overlay or it names no folder.
        if (overlay != overlays.end() && overlay->second.workspace_path) {
            entry.project_path = support::text::lossy_utf8(*overlay->second.workspace_path);
        } else {
            entry.project_path = support::text::lossy_utf8(decode_cursor_project_key(ref.project_key).native());
        }
        entry.project_name = project_name_of(entry.project_path);
        entry.provider = "cursor";
        if (overlay != overlays.end()) entry.cursor_title = overlay->second.name;
        entry.surface = "cursor";
        entry.agent_kind = "root";
        entry.timestamp = file_modified_ms(ref.path);
        entry.closing = false;
        // Only a strictly newer transcript replaces the one held, and it takes over that slot.
        // With times 100, 300 and 200 for one id, the entry of 300 ends up in the first position;
        // on a tie the earlier one stays.
        if (const auto seen = by_id.find(entry.session_id); seen != by_id.end()) {
            if (entry.timestamp > entries[seen->second].timestamp) entries[seen->second] = std::move(entry);
            continue;
        }
        // Must come before the push: the size is still the index the entry is about to get, and
        // its id has not been moved away yet.
        by_id.emplace(entry.session_id, entries.size());
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Yields at most one hit per transcript, from the first message that both matches and gives a
// non-empty snippet. Ids are not merged, so two transcripts sharing one can each give a hit.
std::vector<DeepSearchHit> search_cursor_transcripts(const fs::path& home, std::string_view query, bool case_sensitive,
                                                     bool whole_word, const PhraseTest& phrase_test,
                                                     const SnippetMaker& snippet) {
    std::vector<DeepSearchHit> hits;
    for (const auto& ref : collect_transcript_refs(projects_of(home))) {
        if (ref.is_subagent) continue;
        auto read = parse_transcript_range(ref.path, ref, true, 0, std::nullopt);
        if (!read) {
            // Only this kind of error is reported to the user; a transcript that fails in another
            // way is left out silently.
            if (read.error().kind() == session::source::SessionDetectorError::Kind::DirectoryRead)
                support::partial_answer::say_unreadable(ref.path, read.error().os_error(),
                                                        "a match in it is missing from this answer");
            continue;
        }
        // Taken from the project key alone, without the overlays, so the folder can differ from
        // the one the session list shows.
        const auto project = support::text::lossy_utf8(decode_cursor_project_key(ref.project_key).native());
        for (const auto& message : read->summary.messages) {
            // Only the message is lowered here; the query reaches both callbacks as given.
            // `snippet` receives both forms because lower-casing Unicode text can change its byte
            // length, so an offset in one need not fit the other.
            const auto tested = case_sensitive ? message.text : lower_case(message.text);
            if (!phrase_test(tested, query, whole_word)) continue;
            auto text = snippet(message.text, tested, query);
            if (text.empty()) continue;
            hits.push_back({ref.session_id, std::move(text), "cursor", "root", project, read->summary.modified_at,
                            "cursor"});
            break;
        }
    }
    return hits;
}

tl::expected<std::vector<CursorMessage>, std::string> find_cursor_conversation_with_progress(
    std::string_view session_id, bool include_tools, const Progress& progress) {
    const auto home = support::home_dir();
    if (!home) return tl::make_unexpected(std::string("Failed to get home directory"));
    return find_cursor_conversation_under(projects_of(*home), session_id, include_tools, progress);
}

// Takes the first transcript with this id, not the newest as the session list does. Progress is
// called with 0 before parsing and with the full size after it; when parsing fails the second call
// never comes.
tl::expected<std::vector<CursorMessage>, std::string> find_cursor_conversation_under(const fs::path& projects_dir,
                                                                                     std::string_view session_id,
                                                                                     bool include_tools,
                                                                                     const Progress& progress) {
    const auto refs = collect_transcript_refs(projects_dir);
    const auto ref = std::find_if(refs.begin(), refs.end(), [&](const auto& r) { return r.session_id == session_id; });
    if (ref == refs.end()) return tl::make_unexpected("Cursor session " + std::string(session_id) + " not found");
    std::error_code ec;
    auto size = fs::file_size(ref->path, ec);
    // The size serves progress alone, so failing to get it is no error here; progress then reports
    // 0 of 0.
    if (ec) size = 0;
    progress(0, size);
    auto read = parse_transcript_range(ref->path, *ref, false, 0, std::nullopt);
    if (!read) return tl::make_unexpected(read.error().display());
    progress(size, size);
    auto messages = std::move(read->summary.messages).take();
    if (!include_tools)
        std::erase_if(messages, [](const auto& m) { return m.kind == session::MessageType::ToolUse; });
    return messages;
}

tl::expected<std::vector<CursorMessage>, std::string> find_cursor_conversation_in_home(const fs::path& home,
                                                                                      std::string_view session_id,
                                                                                      bool include_tools,
                                                                                      const Progress& progress) {
    return find_cursor_conversation_under(projects_of(home), session_id, include_tools, progress);
}

// An empty prefix matches every id. An id found in several transcripts is listed once for each.
std::vector<std::string> list_session_ids(const fs::path& home, std::string_view prefix) {
    std::vector<std::string> ids;
    for (const auto& ref : collect_transcript_refs(projects_of(home)))
        if (ref.session_id.starts_with(prefix)) ids.push_back(ref.session_id);
    return ids;
}

}  // namespace orvane::cursor
