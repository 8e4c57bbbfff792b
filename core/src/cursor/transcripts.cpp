/*
 * Lists the transcripts under a projects directory, turns a project key back into a path, and
 * reads one JSONL transcript into a CursorTranscriptSummary. A read starts at a byte offset, cuts
 * the bytes into complete lines and hands them to apply_line, which updates turn_ended, agent_role
 * and the message list through a shared ReadState. The returned offset and summary belong
 * together: passed back as `start` and `previous`, they continue the read where it stopped. The
 * summary's modified_at has to be set before the first line is applied, because messages take
 * their timestamp from it.
 */
#include "cursor/transcripts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "support/text.hpp"
#include "support/time.hpp"

namespace orvane::cursor {

namespace fs = std::filesystem;
using claude::parser::MessageType;
using session::source::SessionDetectorError;

namespace {

// Bytes asked of one pread. It does not limit a line, since a longer one is gathered over several
// reads.
constexpr std::size_t READ_BUFFER = 8 * 1024;

// Gives none for a name that is not UTF-8, so ids and project keys are valid text from here on.
std::optional<std::string> utf8_name(const fs::path& path) {
    auto name = path.filename().string();
    if (!support::text::is_valid_utf8(name)) return std::nullopt;
    return name;
}

// Follows links. An entry that cannot be examined counts as no directory, so the walk skips it
// instead of throwing.
bool is_dir(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_directory(ec);
}

bool is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}


// Drops what is below a millisecond: 5 s and 123,456,789 ns give 5123.
std::int64_t millis_of(const struct statx_timestamp& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

std::string rfc3339_millis(std::int64_t ms) {
    // Whole milliseconds, so the fraction shows three digits or none.
    const auto t = support::time::from_unix_millis(ms);
    // RFC 3339 has four-digit years, so a time outside 0 to 9999 gives an empty string, which
    // readers of modified_at take as unknown.
    const auto year = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t)).year();
    if (!year.ok() || int(year) < 0 || int(year) > 9999) return {};
    return support::time::format_rfc3339(t);
}

SessionDetectorError io_error(int err) {
    return SessionDetectorError::directory_read(std::error_code(err, std::generic_category()));
}

// Closes the descriptor when dropped.
struct Fd {
    // Stays negative when the open failed, and the destructor then has nothing to close.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// What apply_line needs besides the line. It refers to the summary and the ref without owning
// them, so both must outlive the read loop.
struct ReadState {
    CursorTranscriptSummary& summary;
    const TranscriptRef& ref;
    bool truncate;
    // Set by a turn_ended line or a line with a string role, even when that line adds no message.
    bool seen_record = false;
};

// Applies one line, given without its newline. A line that is blank, not UTF-8, not JSON or not an
// object is passed over and the read goes on; its bytes still count in the offset.
void apply_line(ReadState& state, std::string_view line) {
    if (!support::text::is_valid_utf8(line)) return;
    const auto trimmed = support::text::trim_whitespace(line);
    if (trimmed.empty()) return;
    // With exceptions turned off, a malformed line comes back as a discarded value, tested next.
    const auto json = nlohmann::json::parse(trimmed, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return;
    auto& summary = state.summary;
    if (const auto type = json.find("type"); type != json.end() && type->is_string() && *type == "turn_ended") {
        summary.turn_ended = true;
        state.seen_record = true;
        return;
    }
    const auto role = json.find("role");
    if (role == json.end() || !role->is_string()) return;
    // A line with a role reopens the turn, whatever the role says. The last marker or role line in
    // the file therefore decides turn_ended.
    summary.turn_ended = false;
    state.seen_record = true;
    const auto& blocks = content_blocks(json);
    const auto& role_text = role->get_ref<const std::string&>();
    if (role_text == "assistant") {
        // The text blocks become one message ahead of the tool calls, so text, tool, text in one
        // line gives a single Assistant message followed by one ToolUse.
        auto text = collect_text_blocks(blocks);
        if (!text.empty()) push_monitor_message(summary, "assistant", MessageType::Assistant, std::move(text), state.truncate);
        for (const auto& block : blocks) {
            if (!block.is_object()) continue;
            const auto type = block.find("type");
            if (type == block.end() || !type->is_string() || *type != "tool_use") continue;
            const auto name_it = block.find("name");
            const std::string name = name_it != block.end() && name_it->is_string() ? name_it->get<std::string>() : "tool";
            const auto input_it = block.find("input");
            // A call without input is kept with a null value and written as "name null".
            const nlohmann::json input = input_it != block.end() ? *input_it : nlohmann::json(nullptr);
            // The first Task call with a string subagent_type names the role. A role already set,
            // also by an earlier read through `previous`, is not replaced.
            if (state.ref.is_subagent && name == "Task" && !summary.agent_role && input.is_object()) {
                const auto kind = input.find("subagent_type");
                if (kind != input.end() && kind->is_string()) summary.agent_role = kind->get<std::string>();
            }
            std::string written;
            // dump throws on a string that is not UTF-8; the call is then kept with nothing after
            // its name.
            try {
                written = input.dump();
            } catch (const nlohmann::json::exception&) {
                written.clear();
            }
            push_monitor_message(summary, "assistant", MessageType::ToolUse, name + " " + written, state.truncate);
        }
    } else if (role_text == "user") {
        auto text = extract_user_query(collect_text_blocks(blocks));
        // No message is added for an empty query, yet the turn was already reopened above.
        if (text.empty()) return;
        if (state.ref.is_subagent && !summary.agent_role) summary.agent_role = infer_subagent_role(text);
        push_monitor_message(summary, "user", MessageType::User, std::move(text), state.truncate);
    }
}

}  // namespace

// Tests the length and the four dashes, not the characters between them, so a name of 36 letters
// with dashes at 8, 13, 18 and 23 passes too.
bool is_uuid_shaped(std::string_view name) {
    return name.size() == 36 && name[8] == '-' && name[13] == '-' && name[18] == '-' && name[23] == '-';
}

std::vector<TranscriptRef> collect_transcript_refs(const fs::path& projects_dir) {
    std::vector<TranscriptRef> refs;
    std::error_code ec;
    fs::directory_iterator projects(projects_dir, ec);
    if (ec) return refs;
    for (const auto& project : projects) {
        if (!is_dir(project)) continue;
        const auto key = utf8_name(project.path());
        if (!key) continue;
        std::error_code sec;
        fs::directory_iterator sessions(project.path() / "agent-transcripts", sec);
        if (sec) continue;
        for (const auto& session : sessions) {
            if (!is_dir(session)) continue;
            const auto id = utf8_name(session.path());
            if (!id || !is_uuid_shaped(*id)) continue;
            const auto own = session.path() / (*id + ".jsonl");
            // The sub-agents are listed below even when the session's own transcript is absent.
            if (is_regular(own)) refs.push_back({own, *id, *key, std::nullopt, false});
            std::error_code aec;
            fs::directory_iterator subagents(session.path() / "subagents", aec);
            if (aec) continue;
            for (const auto& sub : subagents) {
                const auto& path = sub.path();
                if (path.extension() != ".jsonl") continue;
                const auto stem = path.stem().string();
                if (!support::text::is_valid_utf8(stem) || !is_uuid_shaped(stem)) continue;
                // The parent is the id of the enclosing session directory, not something read from
                // the transcript.
                refs.push_back({path, stem, *key, *id, true});
            }
        }
    }
    return refs;
}

// The key has a dash both where the path had a slash and where a name had a dash, so the disk
// decides. For "home-dev-my-app" it tries /home-dev-my-app, /home-dev-my, /home-dev and /home;
// once /home exists it goes on with "dev-my-app", and so reaches /home/dev/my-app.
fs::path decode_cursor_project_key(std::string_view key) {
    if (key.empty()) return "/";
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    while (true) {
        const auto dash = key.find('-', from);
        parts.push_back(key.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from));
        if (dash == std::string_view::npos) break;
        from = dash + 1;
    }
    auto join = [&](std::size_t a, std::size_t b) {
        std::string out;
        for (std::size_t i = a; i < b; ++i) {
            if (i > a) out += '-';
            out += parts[i];
        }
        return out;
    };
    fs::path current = "/";
    std::size_t next = 0;
    while (next < parts.size()) {
        bool found = false;
        // Longest candidate first: with both /home/dev/my and /home/dev/my-app on disk, the dashed
        // name wins.
        for (std::size_t end = parts.size(); end > next; --end) {
            auto candidate = current / join(next, end);
            std::error_code ec;
            if (fs::exists(candidate, ec)) {
                current = std::move(candidate);
                next = end;
                found = true;
                break;
            }
        }
        // Nothing on disk fits the rest, which is kept as one name with its dashes. The returned
        // path may therefore not exist.
        if (!found) return current / join(next, parts.size());
    }
    return current;
}

// Call it with start 0 and no previous summary for a first read, later with the offset and summary
// of the read before. A last line without its newline is left for the next read: for "A\nB" the
// offset is 2, and B is read again once it is complete.
tl::expected<TranscriptRead, SessionDetectorError> parse_transcript_range(const fs::path& path, const TranscriptRef& ref,
                                                                          bool truncate, std::uint64_t start,
                                                                          std::optional<CursorTranscriptSummary> previous) {
    // Without blocking, so a named pipe in a transcript's place cannot hang the pass.
    Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) return tl::make_unexpected(io_error(errno));
    struct statx st {};
    // The empty path makes statx describe the open descriptor, so type and times belong to the
    // very file being read even if the path is replaced meanwhile.
    if (::statx(file.fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return tl::make_unexpected(io_error(errno));
    // The non-blocking open also succeeds on a pipe, so other kinds of file are turned away here.
    if (!S_ISREG(st.stx_mode)) return tl::make_unexpected(io_error(EINVAL));
    std::optional<std::int64_t> modified_ms;
    if (st.stx_mask & STATX_MTIME) modified_ms = millis_of(st.stx_mtime);
    std::optional<std::int64_t> created_ms;
    // A birth time of zero counts as unknown even when the mask reports it; started_at_ms then
    // falls back to the modification time.
    if ((st.stx_mask & STATX_BTIME) && (st.stx_btime.tv_sec != 0 || st.stx_btime.tv_nsec != 0))
        created_ms = millis_of(st.stx_btime);

    const bool fresh = !previous.has_value();
    TranscriptRead result;
    if (previous) {
        result.summary = std::move(*previous);
    } else {
        auto& s = result.summary;
        s.started_at_ms = created_ms ? created_ms : modified_ms;
        s.session_id = ref.session_id;
        s.parent_session_id = ref.parent_session_id;
        s.is_subagent = ref.is_subagent;
        s.root_session_id = ref.is_subagent && ref.parent_session_id ? *ref.parent_session_id : ref.session_id;
        s.turn_ended = true;
    }
    // Refreshed on a continued read too. Messages carried over in `previous` keep the timestamp
    // they were given earlier.
    result.summary.modified_at = modified_ms && *modified_ms >= 0 ? rfc3339_millis(*modified_ms) : std::string();

    ReadState state{result.summary, ref, truncate};
    // `position` is where the next pread begins; `offset` is the end of the last complete line and
    // lags behind while a line is unfinished.
    std::uint64_t offset = start;
    std::uint64_t position = start;
    std::string pending;
    char buffer[READ_BUFFER];
    while (true) {
        const auto n = ::pread(file.fd, buffer, sizeof buffer, static_cast<off_t>(position));
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::make_unexpected(io_error(errno));
        }
        if (n == 0) break;
        position += static_cast<std::uint64_t>(n);
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const auto newline = chunk.find('\n');
            if (newline == std::string_view::npos) {
                // The line goes on in the next read, so its start is held here until the newline
                // comes.
                pending.append(chunk);
                break;
            }
            pending.append(chunk.substr(0, newline + 1));
            chunk.remove_prefix(newline + 1);
            // `pending` still holds the newline here, which makes the offset point at the first
            // byte of the next line.
            offset += pending.size();
            apply_line(state, std::string_view(pending).substr(0, pending.size() - 1));
            pending.clear();
        }
    }
    auto& summary = result.summary;
    summary.no_messages = summary.messages.empty();
    // A first read that met no record belongs to a session still starting, not to one waiting for
    // a prompt. A continued read keeps the state it was given.
    if (summary.messages.empty() && !state.seen_record && fresh) summary.turn_ended = false;
    result.offset = offset;
    return result;
}

void push_monitor_message(CursorTranscriptSummary& summary, std::string role, MessageType kind, std::string text,
                          bool truncate) {
    if (truncate) text = cut_chars(text, MONITOR_MESSAGE_CHARS);
    summary.messages.push_back({summary.modified_at, std::move(role), std::move(text), kind});
}

// Counts characters, not bytes, by passing over UTF-8 continuation bytes. "aéb" cut to 2 stops at
// the start of b and gives the three bytes of "aé"; a text of exactly `max` characters comes back
// whole.
std::string cut_chars(std::string_view text, std::size_t max) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == max) return std::string(text.substr(0, i));
        ++chars;
    }
    return std::string(text);
}

std::string collect_text_blocks(const nlohmann::json& blocks) {
    std::string out;
    // A flag instead of testing `out` for emptiness, so an empty first block still counts: "" and
    // "a" give "\na".
    bool first = true;
    if (!blocks.is_array()) return out;
    for (const auto& block : blocks) {
        if (!block.is_object()) continue;
        const auto type = block.find("type");
        const auto text = block.find("text");
        if (type == block.end() || !type->is_string() || *type != "text") continue;
        if (text == block.end() || !text->is_string()) continue;
        if (!first) out += '\n';
        out += text->get_ref<const std::string&>();
        first = false;
    }
    return out;
}

// Takes what stands between the first opening tag and the closing tag after it, or up to the end
// when that is absent. Without an opening tag it takes what follows the first </timestamp>, else
// the whole text; "x<user_query> hi </user_query>y" gives "hi".
std::string extract_user_query(std::string_view text) {
    constexpr std::string_view open = "<user_query>";
    constexpr std::string_view close = "</user_query>";
    constexpr std::string_view stamp = "</timestamp>";
    std::string_view kept = text;
    if (const auto at = text.find(open); at != std::string_view::npos) {
        kept = text.substr(at + open.size());
        if (const auto end = kept.find(close); end != std::string_view::npos) kept = kept.substr(0, end);
    } else if (const auto at2 = text.find(stamp); at2 != std::string_view::npos) {
        kept = text.substr(at2 + stamp.size());
    }
    return std::string(support::text::trim_whitespace(kept));
}

std::optional<std::string> infer_subagent_role(std::string_view text) {
    const auto lower = lower_case(text);
    if (lower.find("subagent_type") != std::string::npos) return std::nullopt;
    // The order of this list decides, not the order in the text: a prompt naming bugbot and then
    // explore gives "explore". Dashes are dropped, so both spellings of general-purpose give the
    // same role.
    for (std::string_view role : {"explore", "generalpurpose", "general-purpose", "bugbot"}) {
        if (lower.find(role) != std::string::npos) {
            std::string out;
            for (char c : role)
                if (c != '-') out += c;
            return out;
        }
    }
    return std::nullopt;
}

std::string lower_case(std::string_view text) {
    std::string out;
    // The root locale keeps the result independent of the machine's language settings, such as
    // Turkish rules for the letter I.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Gives 0 both when the file cannot be examined and when its time lies before 1970.
std::int64_t file_modified_ms(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Returns a reference into `line`, or to a shared empty array when the message or its content is
// missing or of another kind. The caller must keep `line` alive while using it.
const nlohmann::json& content_blocks(const nlohmann::json& line) {
    static const nlohmann::json empty = nlohmann::json::array();
    const auto message = line.find("message");
    if (message == line.end() || !message->is_object()) return empty;
    const auto content = message->find("content");
    if (content == message->end() || !content->is_array()) return empty;
    return *content;
}

}  // namespace orvane::cursor
