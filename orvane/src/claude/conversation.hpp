#pragma once
// The conversation of one Claude Code session, read whole from its transcript for `orvane view`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "claude/parser.hpp"

namespace orvane::claude::conversation {

// (bytes read, file length).
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Every message of the session's transcript below `home`, in transcript order, tool calls and
// results included. Reports (0, length) first, then after every line, then (length, length).
// Blank lines are skipped and lines that are no transcript record are dropped, but a line that
// is not UTF-8 fails the whole load. An id that could leave the projects folder is not found.
tl::expected<std::vector<parser::ExtractedMessage>, std::string> read_conversation_under(
    const std::filesystem::path& home, std::string_view session_id, const Progress& progress);

// The same over one transcript file (the errors then leave out "not found").
tl::expected<std::vector<parser::ExtractedMessage>, std::string> read_conversation_file(
    const std::filesystem::path& path, const Progress& progress);

// For a conversation too large to hold: the session's transcript below `home` is first checked
// whole (failing as read_conversation_under fails, before any message), then read again up to
// where it was checked, each message handed to `each` in order. A read error in the second
// reading ends it with that error after the messages before it.
using MessageVisitor = std::function<void(parser::ExtractedMessage& message)>;
tl::expected<void, std::string> for_each_message_under(const std::filesystem::path& home, std::string_view session_id,
                                                       const MessageVisitor& each);

}  // namespace orvane::claude::conversation
