#include "claude/conversation.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <limits>

#include <simdjson.h>

#include "claude/files.hpp"
#include "support/cache.hpp"
#include "support/lines.hpp"

namespace orvane::claude::conversation {
namespace {

namespace fs = std::filesystem;

tl::unexpected<std::string> claude_parse_failure(std::string_view inner) {
    return tl::make_unexpected("Failed to parse session file: " + std::string(inner));
}

bool is_blank_line(std::string_view line) {
    for (const char c : line)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    return true;
}

}  // namespace

tl::expected<std::vector<parser::ExtractedMessage>, std::string> read_conversation_file(const fs::path& path,
                                                                                        const Progress& progress) {
    auto file = support::cache::open_regular(path);
    if (!file) return claude_parse_failure("Failed to open JSONL file: " + file.error().message);

    struct stat st {};
    const std::uint64_t total = ::fstat(file->fd(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (progress) progress(0, total);

    // Each line gives its messages on its own, read straight from the parsed line without building
    // its record, as the lines come: the whole text is never held. A transcript line holds a whole
    // message, however long (pasted images), so no line is too long.
    std::vector<parser::ExtractedMessage> messages;
    support::lines::LineReader lines(file->fd(), 0, std::numeric_limits<std::size_t>::max());
    std::string_view line;
    while (true) {
        const auto step = lines.next(line);
        if (step == support::lines::LineReader::Step::Error)
            return claude_parse_failure("Failed to read JSONL file: " + lines.error().message());
        if (step == support::lines::LineReader::Step::End) break;
        if (!simdjson::validate_utf8(line.data(), line.size()))
            return claude_parse_failure("Failed to read JSONL file: stream did not contain valid UTF-8");
        if (progress) progress(lines.consumed() + (lines.terminated() ? 0 : line.size()), total);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        if (is_blank_line(line)) continue;
        // The line reader's lines are padded for the parser.
        parser::append_line_messages_padded(line, messages);
    }
    if (progress) progress(total, total);
    file->close();
    return messages;
}

tl::expected<std::vector<parser::ExtractedMessage>, std::string> read_conversation_under(
    const fs::path& home, std::string_view session_id, const Progress& progress) {
    const auto path = files::find_claude_session_file_under(home, session_id);
    if (!path)
        return tl::make_unexpected("Claude Code session " + std::string(session_id) +
                                   " not found in any project directory");
    return read_conversation_file(*path, progress);
}

tl::expected<void, std::string> for_each_message_under(const fs::path& home, std::string_view session_id,
                                                       const MessageVisitor& each) {
    const auto path = files::find_claude_session_file_under(home, session_id);
    if (!path)
        return tl::make_unexpected("Claude Code session " + std::string(session_id) +
                                   " not found in any project directory");
    auto file = support::cache::open_regular(*path);
    if (!file) return claude_parse_failure("Failed to open JSONL file: " + file.error().message);

    // The whole text is checked before anything is handed over, as reading it whole would fail.
    // Lines end at a line feed, which no UTF-8 sequence holds, so runs of lines check as lines do.
    std::uint64_t checked = 0;
    {
        support::lines::LineReader lines(file->fd(), 0, std::numeric_limits<std::size_t>::max());
        std::string_view run;
        while (true) {
            const auto step = lines.next_run(run);
            if (step == support::lines::LineReader::Step::Error)
                return claude_parse_failure("Failed to read JSONL file: " + lines.error().message());
            if (step == support::lines::LineReader::Step::End) break;
            if (!simdjson::validate_utf8(run.data(), run.size()))
                return claude_parse_failure("Failed to read JSONL file: stream did not contain valid UTF-8");
            checked = lines.consumed() + (lines.terminated() ? 0 : run.size());
        }
    }

    // Only the bytes checked are read again: what the agent appends meanwhile waits for the next view.
    support::lines::LineReader lines(file->fd(), 0, std::numeric_limits<std::size_t>::max(),
                                     support::lines::READ_BLOCK, checked);
    std::vector<parser::ExtractedMessage> messages;
    std::string_view line;
    while (true) {
        const auto step = lines.next(line);
        if (step == support::lines::LineReader::Step::Error)
            return claude_parse_failure("Failed to read JSONL file: " + lines.error().message());
        if (step == support::lines::LineReader::Step::End) break;
        // Rewritten since it was checked: the line counts as not read.
        if (!simdjson::validate_utf8(line.data(), line.size())) continue;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        if (is_blank_line(line)) continue;
        parser::append_line_messages_padded(line, messages);
        for (auto& message : messages) each(message);
        messages.clear();
    }
    file->close();
    return {};
}

}  // namespace orvane::claude::conversation
