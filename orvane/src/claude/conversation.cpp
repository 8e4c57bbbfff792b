#include "claude/conversation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>

#include <simdjson.h>

#include "claude/files.hpp"
#include "support/cache.hpp"
#include "support/expected.hpp"
#include "support/lines.hpp"
#include "support/shorten.hpp"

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

// The session's transcript below `home`, or the error every reader of a session gives.
tl::expected<fs::path, std::string> find_session(const fs::path& home, std::string_view session_id) {
    auto path = files::find_claude_session_file_under(home, session_id);
    if (!path)
        return tl::make_unexpected("Claude Code session " + std::string(session_id) +
                                   " not found in any project directory");
    return std::move(*path);
}

tl::expected<support::cache::File, std::string> open_transcript(const fs::path& path) {
    auto file = support::cache::open_regular(path);
    if (!file) return claude_parse_failure("Failed to open JSONL file: " + file.error().message);
    return std::move(*file);
}

using support::lines::LineReader;
enum class BadText { Fails, Skipped };

// Hands each piece `next` gives (a line, or a run of lines) to `each` until the end. A read error
// ends it with its message; a piece that is not UTF-8 ends it too, or is passed over.
template <class Each>
tl::expected<void, std::string> each_piece(LineReader& lines, LineReader::Step (LineReader::*next)(std::string_view&),
                                           BadText bad, Each&& each) {
    std::string_view piece;
    while (true) {
        const auto step = (lines.*next)(piece);
        if (step == LineReader::Step::Error)
            return claude_parse_failure("Failed to read JSONL file: " + lines.error().message());
        if (step == LineReader::Step::End) return {};
        if (!simdjson::validate_utf8(piece.data(), piece.size())) {
            if (bad == BadText::Fails)
                return claude_parse_failure("Failed to read JSONL file: stream did not contain valid UTF-8");
            continue;
        }
        each(piece);
    }
}

// The line's messages, read straight from the parsed line without building its record (the line
// reader's lines are padded for the parser). Blank lines give none. A line the reader shortened
// marks the messages whose text was cut.
void append_messages(std::string_view line, bool shortened, std::vector<parser::ExtractedMessage>& messages) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (is_blank_line(line)) return;
    const std::size_t before = messages.size();
    parser::append_line_messages_padded(line, messages);
    if (!shortened) return;
    for (std::size_t i = before; i < messages.size(); ++i) {
        auto& message = messages[i];
        message.truncated = support::shorten::has_cut_note(message.content) ||
                            std::any_of(message.images.begin(), message.images.end(), [](const auto& image) {
                                return support::shorten::has_cut_note(image.data);
                            });
    }
}

// A transcript line holds a whole message, however long (pasted images): lines over the reader's
// bound are read shortened, their runaway strings cut, rather than skipped.
LineReader message_lines(int fd, std::uint64_t end = UINT64_MAX) {
    LineReader lines(fd, 0, support::lines::MAX_LINE_BYTES, support::lines::READ_BLOCK, end);
    lines.long_lines(LineReader::Long::Shorten);
    return lines;
}

// The length of the file's text when all of it is UTF-8, read a block at a time: a line of any
// length is checked without being held.
tl::expected<std::uint64_t, std::string> checked_utf8_length(int fd) {
    constexpr std::size_t BLOCK = 1024 * 1024;
    auto buffer = std::make_unique_for_overwrite<char[]>(BLOCK + 4);
    std::size_t carried = 0;
    std::uint64_t at = 0;
    const auto invalid = [] { return claude_parse_failure("Failed to read JSONL file: stream did not contain valid UTF-8"); };
    while (true) {
        ssize_t got;
        do {
            got = ::pread(fd, buffer.get() + carried, BLOCK, static_cast<off_t>(at));
        } while (got < 0 && errno == EINTR);
        if (got < 0) return claude_parse_failure("Failed to read JSONL file: " + std::system_category().message(errno));
        if (got == 0) break;
        at += static_cast<std::uint64_t>(got);
        const std::size_t have = carried + static_cast<std::size_t>(got);
        // A character the block ends inside waits for the next block.
        std::size_t cut = have;
        for (std::size_t back = 1; back <= 3 && back <= have; ++back) {
            const auto c = static_cast<unsigned char>(buffer[have - back]);
            if (c < 0x80) break;
            if (c >= 0xC0) {
                const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
                if (length > back) cut = have - back;
                break;
            }
        }
        if (!simdjson::validate_utf8(buffer.get(), cut)) return invalid();
        carried = have - cut;
        std::memmove(buffer.get(), buffer.get() + cut, carried);
    }
    if (carried > 0 && !simdjson::validate_utf8(buffer.get(), carried)) return invalid();
    return at;
}

}  // namespace

tl::expected<std::vector<parser::ExtractedMessage>, std::string> read_conversation_file(const fs::path& path,
                                                                                        const Progress& progress) {
    auto file = open_transcript(path);
    if (!file) return support::forward_error(file);

    struct stat st {};
    const std::uint64_t total = ::fstat(file->fd(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (progress) progress(0, total);

    // Each line gives its messages on its own, as the lines come: the whole text is never held.
    std::vector<parser::ExtractedMessage> messages;
    LineReader lines = message_lines(file->fd());
    auto read = each_piece(lines, &LineReader::next, BadText::Fails, [&](std::string_view line) {
        if (progress) progress(lines.consumed() + (lines.terminated() || lines.shortened() ? 0 : line.size()), total);
        append_messages(line, lines.shortened(), messages);
    });
    if (!read) return support::forward_error(read);
    if (progress) progress(total, total);
    file->close();
    return messages;
}

tl::expected<std::vector<parser::ExtractedMessage>, std::string> read_conversation_under(
    const fs::path& home, std::string_view session_id, const Progress& progress) {
    auto path = find_session(home, session_id);
    if (!path) return support::forward_error(path);
    return read_conversation_file(*path, progress);
}

tl::expected<void, std::string> for_each_message_under(const fs::path& home, std::string_view session_id,
                                                       const MessageVisitor& each) {
    auto path = find_session(home, session_id);
    if (!path) return support::forward_error(path);
    auto file = open_transcript(*path);
    if (!file) return support::forward_error(file);

    // The whole text is checked before anything is handed over, as reading it whole would fail.
    // Lines end at a line feed, which no UTF-8 sequence holds, so blocks check as lines do.
    auto checked = checked_utf8_length(file->fd());
    if (!checked) return support::forward_error(checked);

    // Only the bytes checked are read again: what the agent appends meanwhile waits for the next view.
    // A line rewritten since it was checked counts as not read.
    LineReader lines = message_lines(file->fd(), *checked);
    std::vector<parser::ExtractedMessage> messages;
    auto read = each_piece(lines, &LineReader::next, BadText::Skipped, [&](std::string_view line) {
        append_messages(line, lines.shortened(), messages);
        for (auto& message : messages) each(message);
        messages.clear();
    });
    if (!read) return read;
    file->close();
    return {};
}

}  // namespace orvane::claude::conversation
