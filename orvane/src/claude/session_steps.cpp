#include "claude/session_steps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "claude/enrichment_caches.hpp"
#include "claude/files.hpp"
#include "support/debug_log.hpp"
#include "support/lines.hpp"
#include "support/partial_answer.hpp"
#include "support/safe_open.hpp"
#include "support/sanitize.hpp"
#include "support/text.hpp"

namespace orvane::claude::steps {
namespace {

namespace fs = std::filesystem;
namespace json = support::json;
using parser::SessionEntry;
using status::SessionStatus;

template <std::size_t N>
std::optional<std::array<json::Field, N>> fields_of(simdjson::dom::element value,
                                                    const std::array<std::string_view, N>& keys) {
    if (!value.is_object()) return std::nullopt;
    // A repeated key counts with its last value, as a whole-value reading of the line would.
    const simdjson::dom::object object = value.get_object().value_unsafe();
    auto fields = json::find_fields(object, keys, json::Duplicates::LastWins);
    if (!fields) return std::nullopt;
    return *fields;
}

std::optional<std::string_view> string_of(const json::Field& field) {
    if (!field.value || !field.value->is_string()) return std::nullopt;
    return field.value->get_string().value_unsafe();
}

// The prompt a transcript line holds, if it is a user line with one.
std::optional<std::string> prompt_of_line(simdjson::dom::element root) {
    const auto top = fields_of(root, std::array<std::string_view, 2>{"type", "message"});
    if (!top || string_of((*top)[0]) != "user" || !(*top)[1].value) return std::nullopt;
    const auto message = fields_of(*(*top)[1].value, std::array<std::string_view, 1>{"content"});
    if (!message || !(*message)[0].value) return std::nullopt;
    const simdjson::dom::element content = *(*message)[0].value;
    if (content.is_string()) {
        const std::string_view text = content.get_string().value_unsafe();
        if (parser::is_system_content(text)) return std::nullopt;
        // Claude Code writes reminders of its own as user lines (a session renamed before its
        // first prompt starts with one); a text that is nothing but such blocks is no prompt.
        if (support::sanitize::strip_system_tags(text).empty()) return std::nullopt;
        return std::string(text);
    }
    if (content.is_array()) {
        const simdjson::dom::array blocks = content.get_array().value_unsafe();
        for (simdjson::dom::element block : blocks) {
            const auto parts = fields_of(block, std::array<std::string_view, 2>{"type", "text"});
            if (!parts || string_of((*parts)[0]) != "text") continue;
            if (auto text = string_of((*parts)[1])) return std::string(*text);
        }
    }
    return std::nullopt;
}

bool is_blank(std::string_view text) { return support::text::trim_whitespace(text).empty(); }

// A duplicate of an open transcript, rewound to its start: every step reads from the beginning,
// whatever the step before left of the shared position.
std::optional<support::cache::File> rewound(const support::cache::File& file) {
    const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    support::cache::File copy(fd);
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    return copy;
}

std::optional<support::time::Timestamp> modification_time(const struct stat& st) {
    // A time the time type cannot hold cannot be compared; such a file has no time.
    return support::time::from_unix_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Agent ids name a sub-agent transcript file: anything else is never joined to a path.
bool is_plain_agent_id(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

bool is_message(const SessionEntry& entry) {
    return entry.as<SessionEntry::User>() != nullptr || entry.as<SessionEntry::Assistant>() != nullptr;
}

bool has_message(std::span<const SessionEntry> records) {
    return std::any_of(records.begin(), records.end(), is_message);
}

// Claude Code writes many bookkeeping records (attachments, request and title records) beside
// its messages; right after a prompt more of them than the tail holds can follow it. When the
// tail holds no message, read further back and keep the newest message and what follows it, so
// that the decision sees the session's latest turn instead of nothing.
template <typename ReadTail>
void reach_newest_message(std::vector<SessionEntry>& records, const ReadTail& read_tail) {
    auto wider = read_tail(TAIL_SEARCH_RECORDS);
    if (!wider) return;
    const auto newest = std::find_if(wider->rbegin(), wider->rend(), is_message);
    if (newest == wider->rend()) return;
    wider->erase(wider->begin(), std::prev(newest.base()));
    records = std::move(*wider);
}

// Without the transcript of the agent a permission prompt was given to, the prompt cannot be seen
// answered.
constexpr std::string_view UNREAD_AGENT_TRANSCRIPT =
    "the permission prompt of its agent shows as waiting, whether answered or not";

// A sub-agent's transcript, opened as the hook states are (no link anywhere on the way, a regular
// file of one link); one that is there but cannot be opened is said.
std::optional<support::cache::File> open_agent_transcript(const fs::path& path) {
    const auto unused = [&](std::string_view reason) -> std::optional<support::cache::File> {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 && support::partial_answer::is_absent(std::error_code(errno, std::system_category()))) {
            return std::nullopt;
        }
        support::partial_answer::say(path, "cannot be read (" + std::string(reason) + ")", UNREAD_AGENT_TRANSCRIPT);
        return std::nullopt;
    };
    auto folder = support::safe_open::safe_directory(path.parent_path(), false);
    if (!folder) return unused(folder.error());
    support::cache::File file(::openat(folder->fd(), path.filename().c_str(),
                                       O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat st{};
    if (!file.is_open() || ::fstat(file.fd(), &st) != 0) return unused(std::error_code(errno, std::system_category()).message());
    if (!S_ISREG(st.st_mode)) return unused(support::cache::not_regular_error(st.st_mode).message());
    if (st.st_nlink != 1) return unused("more than one link");
    support::partial_answer::readable(path);
    return file;
}

// Transcripts count_ahead opened, by path, until the pass locates their sessions.
struct Opened {
    support::cache::File file;
    std::optional<support::time::Timestamp> modified;
};
constexpr std::size_t MAX_OPENED_AHEAD = 256;

constexpr std::string_view FIRST_PROMPT_KEY = "first-prompt:";

std::unordered_map<std::string, Opened>& opened_ahead() {
    thread_local std::unordered_map<std::string, Opened> opened;
    return opened;
}

}  // namespace

std::optional<Transcript> locate_transcript(const fs::path& project_dir, const std::string& id,
                                            const std::optional<teammates::TranscriptFile>& teammate) {
    Transcript out;
    out.project_dir = project_dir;
    out.projects_dir = project_dir.parent_path();
    if (files::is_safe_session_id(id)) out.path = project_dir / (id + ".jsonl");
    if (teammate) {
        if (!out.path) return std::nullopt;
        out.open = teammates::still_names(*out.path, out.projects_dir, *teammate);
        if (!out.open) return std::nullopt;
    } else if (out.path) {
        auto& ahead = opened_ahead();
        if (auto found = ahead.find(out.path->native()); found != ahead.end()) {
            out.held = std::move(found->second.file);
            out.held_modified = found->second.modified;
            ahead.erase(found);
            return out;
        }
        struct stat st{};
        if (auto file = support::cache::open_regular(*out.path, st)) {
            out.held = std::move(*file);
            out.held_modified = modification_time(st);
            support::partial_answer::readable(*out.path);
        } else {
            // A session before its first prompt has no transcript yet: nothing to say then.
            support::partial_answer::say_unopened(*out.path, file.error(),
                                                  "the session's messages and what they tell are not shown");
        }
    }
    return out;
}

std::optional<IndexedFacts> indexed_facts(const Transcript& transcript, std::string_view id) {
    if (transcript.open) return std::nullopt;
    auto index = parser::parse_sessions_index(transcript.project_dir / "sessions-index.json");
    if (!index) return std::nullopt;
    for (auto& entry : index->entries) {
        if (entry.sessionId != id) continue;
        return IndexedFacts{std::move(entry.firstPrompt), std::move(entry.summary), entry.messageCount,
                            std::move(entry.modified), std::move(entry.gitBranch)};
    }
    return std::nullopt;
}

std::optional<std::string> first_prompt_from(support::cache::File file) { return first_prompt_in(file); }

std::optional<std::string> first_prompt_in(const support::cache::File& file) {
    // The prompt stands in the first lines: reads start small (the buffer grows for a long line),
    // since `history` reads the head of every transcript it lists.
    constexpr std::size_t FIRST_READ = 16 * 1024;
    support::lines::LineReader reader(file.fd(), 0, support::lines::MAX_LINE_BYTES, FIRST_READ);
    // A prompt over the line bound (`claude -p` takes 10 MB on its input) is read cut, not passed over.
    reader.long_lines(support::lines::LineReader::Long::Shorten);
    json::Parser parser;
    std::string_view line;
    for (std::size_t count = 0; count < FIRST_PROMPT_LINES; ++count) {
        if (reader.next(line) != support::lines::LineReader::Step::Line) break;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A line that is not UTF-8 ends the search.
        if (!support::text::is_valid_utf8(line)) break;
        auto root = parser.parse_padded(line);
        if (!root) continue;
        if (auto prompt = prompt_of_line(*root)) return prompt;
    }
    return std::nullopt;
}

std::optional<std::string> first_prompt(const Transcript& transcript) {
    if (transcript.open) {
        auto copy = rewound(*transcript.open);
        if (!copy) return std::nullopt;
        return first_prompt_from(std::move(*copy));
    }
    if (transcript.held) {
        auto prompt = first_prompt_in(*transcript.held);
        // The full document looks the prompt up again by the session's id.
        if (auto* pass = support::safe_open::FolderPass::current()) {
            pass->remember(std::string(FIRST_PROMPT_KEY) + transcript.path->native(),
                           prompt ? tl::expected<std::string, std::string>(*prompt) : tl::make_unexpected(std::string()));
        }
        return prompt;
    }
    if (!transcript.path) return std::nullopt;
    auto file = support::cache::open_regular(*transcript.path);
    if (!file) return std::nullopt;
    return first_prompt_from(std::move(*file));
}

std::uint32_t message_count(const Transcript& transcript) {
    if (transcript.open) return enrichment::count_messages_cached(*transcript.open, *transcript.path);
    if (transcript.held) return enrichment::count_messages_in(*transcript.held, *transcript.path);
    if (transcript.path) return enrichment::count_messages_in_jsonl(*transcript.path);
    return 0;
}

namespace {

// Locates the sessions' transcripts (those the sessions index answers for only when
// `with_indexed`), lets `read` read them side by side, and keeps the files opened for the pass.
// A polling process reads ahead only the transcripts it has not counted yet (its first pass, and
// sessions that start later); the others are brought up to date by the pass.
template <class Read>
void read_ahead(std::span<const std::pair<fs::path, std::string>> sessions, bool with_indexed, const Read& read) {
    const bool once = enrichment::counting_for_one_pass();
    auto& kept = opened_ahead();
    kept.clear();
    std::vector<Transcript> located;
    std::vector<bool> counted;
    for (const auto& [project_dir, id] : sessions) {
        auto transcript = locate_transcript(project_dir, id, std::nullopt);
        if (!transcript || !transcript->path) continue;
        const bool known = !once && enrichment::count_known(*transcript->path);
        if (!known && !with_indexed && indexed_facts(*transcript, id)) continue;
        // Beyond what may stay open, a transcript is read by its path and opened again later.
        if (located.size() >= MAX_OPENED_AHEAD) transcript->held.reset();
        located.push_back(std::move(*transcript));
        counted.push_back(!known);
    }
    std::vector<enrichment::AheadTranscript> transcripts;
    transcripts.reserve(located.size());
    for (std::size_t i = 0; i < located.size(); ++i) {
        if (!counted[i]) continue;
        const auto& transcript = located[i];
        transcripts.push_back({*transcript.path, transcript.held ? &*transcript.held : nullptr});
    }
    read(std::span<const enrichment::AheadTranscript>(transcripts));
    // The pass locates these sessions again: it takes the files opened here instead of opening
    // them anew, as many as may stay open meanwhile.
    for (auto& transcript : located) {
        if (!transcript.held) continue;
        kept.insert_or_assign(transcript.path->native(), Opened{std::move(*transcript.held), transcript.held_modified});
    }
}

}  // namespace

void count_ahead(std::span<const std::pair<fs::path, std::string>> sessions) {
    read_ahead(sessions, false, [](std::span<const enrichment::AheadTranscript> t) { enrichment::count_ahead(t); });
}

void titles_ahead(std::span<const std::pair<fs::path, std::string>> sessions) {
    // Only a one-shot pass reads titles ahead: a polling process keeps its titles in memory.
    if (!enrichment::counting_for_one_pass()) return;
    read_ahead(sessions, true, [](std::span<const enrichment::AheadTranscript> t) { enrichment::titles_ahead(t); });
}

void forget_counted_ahead() { opened_ahead().clear(); }

void forget_unread_transcripts(std::chrono::steady_clock::time_point since) {
    enrichment::forget_unused_transcripts(since);
}

std::optional<std::optional<std::string>> first_prompt_read_in_pass(const fs::path& path) {
    const auto* pass = support::safe_open::FolderPass::current();
    if (pass == nullptr) return std::nullopt;
    const auto* prompt = pass->remembered(std::string(FIRST_PROMPT_KEY) + path.native());
    if (prompt == nullptr) return std::nullopt;
    return *prompt ? std::optional<std::string>(**prompt) : std::nullopt;
}

bool has_messages(const Transcript& transcript) {
    if (transcript.open) return enrichment::has_messages(*transcript.open);
    if (transcript.held) return enrichment::has_messages(*transcript.held);
    if (!transcript.path) return false;
    auto file = support::cache::open_regular(*transcript.path);
    return file && enrichment::has_messages(*file);
}

std::optional<support::time::Timestamp> last_change(const Transcript& transcript) {
    if (transcript.held) return transcript.held_modified;
    struct stat st{};
    if (transcript.open) {
        if (::fstat(transcript.open->fd(), &st) != 0) return std::nullopt;
    } else if (!transcript.path || ::stat(transcript.path->c_str(), &st) != 0) {
        return std::nullopt;
    }
    return modification_time(st);
}

LastRecords last_records(const Transcript& transcript, std::string_view id) {
    LastRecords out;
    const auto read_tail = [&](std::size_t n) -> tl::expected<std::vector<SessionEntry>, std::string> {
        if (transcript.held) return parser::parse_last_n_entries_in(*transcript.held, n);
        if (!transcript.open) return parser::parse_last_n_entries(*transcript.path, n);
        auto copy = rewound(*transcript.open);
        if (!copy) return tl::make_unexpected(std::string("unreadable"));
        return parser::parse_last_n_entries_from(std::move(*copy), n);
    };
    std::error_code ec;
    if (!transcript.open && !transcript.held && !(transcript.path && fs::is_regular_file(*transcript.path, ec))) return out;
    out.read = true;
    auto parsed = read_tail(TAIL_RECORDS);
    if (parsed) {
        out.records = std::move(*parsed);
        if (!has_message(out.records)) reach_newest_message(out.records, read_tail);
    } else {
        support::debug_log::debug_log(support::LogLevel::Warning,
                                      fmt::format("Failed to parse session file for {}: {}", id, parsed.error()));
    }
    return out;
}

HookContext hook_context(std::string_view id, const fs::path& cwd) {
    return {hooks::session_state(id),
            permissions::PermissionChecker::cached_for(std::optional<fs::path>(cwd), std::chrono::steady_clock::now())};
}

std::optional<hooks::PendingPermission> open_prompt(const Transcript& transcript, const HookContext& context,
                                                    const std::string& id) {
    if (!context.hooks) return std::nullopt;
    const auto& path = transcript.path;
    for (const auto& pending : context.hooks->pending) {
        bool is_open = true;
        if (!transcript.open) {
            if (!pending.agent_id) {
                is_open = !path || hooks::prompt_is_open(pending, *path);
            } else if (is_plain_agent_id(*pending.agent_id) && path && pending.tool_use_id) {
                const fs::path subagent =
                    fs::path(*path).replace_extension() / "subagents" / fmt::format("agent-{}.jsonl", *pending.agent_id);
                if (auto file = open_agent_transcript(subagent)) is_open = hooks::prompt_is_open_in(pending, std::move(*file));
            }
        } else if (!pending.agent_id) {
            if (auto copy = rewound(*transcript.open)) is_open = hooks::prompt_is_open_in(pending, std::move(*copy));
        } else if (pending.tool_use_id) {
            std::error_code unopened;
            if (auto subagent = teammates::open_subagent_transcript(transcript.project_dir, transcript.projects_dir,
                                                                    *transcript.open, id, *pending.agent_id, &unopened)) {
                is_open = hooks::prompt_is_open_in(pending, std::move(*subagent));
            } else if (unopened) {
                support::partial_answer::say_unreadable(
                    transcript.project_dir / id / "subagents" / fmt::format("agent-{}.jsonl", *pending.agent_id), unopened,
                    UNREAD_AGENT_TRANSCRIPT);
            }
        }
        if (is_open) return pending;
    }
    return std::nullopt;
}

TranscriptStatus transcript_status(const Transcript& transcript, const std::optional<hooks::PendingPermission>& prompt,
                                   const std::vector<SessionEntry>& records,
                                   const permissions::PermissionChecker& checker) {
    TranscriptStatus out;
    if (prompt) {
        out.status = SessionStatus::NeedsAttention;
        out.pending_tool = prompt->tool_name;
        return out;
    }
    out.pending_tool = status::get_pending_tool_name_with(records, checker);
    if (!records.empty()) {
        out.status = status::determine_status_with(records, checker, support::time::now());
        // A transcript still being written means the turn is not over yet.
        if (out.status == SessionStatus::WaitingForInput && changed_within(transcript, RECENT_WRITE_SECS)) {
            out.status = SessionStatus::Working;
        }
    }
    return out;
}

SessionStatus fused_status(SessionStatus transcript, const std::optional<std::string>& pending,
                           std::optional<session::source::CliActivity> activity, bool trusted) {
    using session::source::CliActivity;
    if (!activity) return transcript;
    switch (*activity) {
        case CliActivity::Waiting:
            return SessionStatus::NeedsAttention;
        case CliActivity::Busy:
            if ((transcript == SessionStatus::NeedsAttention && trusted) || transcript == SessionStatus::WaitingForInput) {
                return SessionStatus::Working;
            }
            return transcript;
        case CliActivity::Idle:
            if (transcript == SessionStatus::NeedsAttention && trusted && pending != "Question") {
                return SessionStatus::WaitingForInput;
            }
            if (transcript == SessionStatus::Working && !pending) return SessionStatus::WaitingForInput;
            return transcript;
    }
    return transcript;
}

std::optional<std::string> model_of(std::span<const SessionEntry> records) {
    for (auto entry = records.rbegin(); entry != records.rend(); ++entry) {
        const auto* assistant = entry->as<SessionEntry::Assistant>();
        if (assistant == nullptr) continue;
        const std::string& model = assistant->message.model;
        if (!is_blank(model) && model != "<synthetic>") return model;
    }
    return std::nullopt;
}

std::optional<std::string> notification_preview_of(std::span<const SessionEntry> records) {
    for (auto entry = records.rbegin(); entry != records.rend(); ++entry) {
        if (const auto* assistant = entry->as<SessionEntry::Assistant>()) {
            std::string joined;
            bool any = false;
            for (const auto& block : assistant->message.content) {
                const auto* text = block.as<parser::MessageContent::Text>();
                if (text == nullptr || is_blank(text->text)) continue;
                if (any) joined += ' ';
                joined += text->text;
                any = true;
            }
            if (any) return joined;
            continue;
        }
        if (const auto* user = entry->as<SessionEntry::User>()) {
            if (user->message.is_tool_result || parser::is_system_content(user->message.content)) continue;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<json::Value> pending_input(const Transcript& transcript, const std::optional<hooks::PendingPermission>& prompt,
                                         const std::vector<SessionEntry>& records,
                                         const permissions::PermissionChecker& checker) {
    if (!prompt) return status::get_pending_tool_input_with(records, checker);
    if (prompt->agent_id) return std::nullopt;
    if (transcript.open) {
        auto copy = rewound(*transcript.open);
        if (!copy) return std::nullopt;
        return hooks::prompt_input_in(*prompt, std::move(*copy));
    }
    if (transcript.path) return hooks::prompt_input(*prompt, *transcript.path);
    return std::nullopt;
}

bool changed_within(const Transcript& transcript, std::uint64_t bound_secs) {
    if (!transcript.open && !transcript.held) {
        return transcript.path && enrichment::is_file_recently_modified(*transcript.path, bound_secs);
    }
    const auto modified = last_change(transcript);
    if (!modified) return false;
    if (*modified > support::time::now()) return false;
    return static_cast<std::uint64_t>(support::time::seconds_between(*modified, support::time::now())) < bound_secs;
}

parser::NativeTitles native_titles(const Transcript& transcript) {
    if (transcript.open) return enrichment::get_cached_native_titles(*transcript.open, *transcript.path);
    if (transcript.held) return enrichment::native_titles_in(*transcript.held, *transcript.path);
    if (transcript.path) return enrichment::get_cached_native_titles(*transcript.path);
    return {};
}

}  // namespace orvane::claude::steps
