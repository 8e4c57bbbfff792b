#pragma once
// Pi's transcripts: one JSON record per line ("session", "message", "model_change",
// "thinking_level_change"), and the summary of one transcript that the session source, the
// enrichment and the search read. Nothing here writes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "pi/summary.hpp"

namespace orvane::pi {

// Texts are cut to these many characters while reading, so a summary stays small.
inline constexpr std::size_t PROMPT_CHARS = 400;
inline constexpr std::size_t ASSISTANT_TEXT_CHARS = 240;
// A finished turn counts as waiting for input after this much quiet.
inline constexpr std::int64_t QUIET_MS = 120'000;

// A JSON timestamp as milliseconds since the epoch: RFC 3339 text (any offset); an integer in the
// signed 64-bit range as milliseconds; any other number as seconds (truncated, saturating).
// Nothing for text that does not parse and for any other kind.
std::optional<std::int64_t> parse_pi_timestamp_ms(simdjson::dom::element value);

// "YYYY-MM-DDTHH:MM:SS[.mmm]+00:00" in UTC; the fraction only when the milliseconds are not zero.
// Empty for an instant outside the years 0000 to 9999.
std::string millis_to_rfc3339(std::int64_t ms);

// The first n characters (code points) of a text; no ellipsis.
std::string truncate_chars(std::string_view text, std::size_t n);

// The texts of a message's "content": the text itself, or the "text" of every "text" block.
std::vector<std::string_view> message_texts(simdjson::dom::object message);

// A tool result's "content" as one text: the text itself, or the "text" of every block joined
// with line feeds.
std::string tool_result_text(simdjson::dom::object message);

// A thinking block's "thinking", else its "text".
std::optional<std::string_view> pi_thinking_text(simdjson::dom::object block);

// Adds a message's "usage" (token counts and "cost" "total") to the summary's usage fields.
void apply_pi_usage(PiTranscriptSummary& target, simdjson::dom::object message);

// A message record's timestamp text: an integer timestamp as RFC 3339, text as it is.
std::optional<std::string> pi_timestamp_text(simdjson::dom::element record);

// Turn over and quiet: no open tool call, the last word not the user's, and the last activity
// at least two minutes before now (or in the future, or unknown).
bool pi_waiting_for_input(const PiTranscriptSummary& summary, std::int64_t now_ms);

// The whole transcript read into a summary, with `now_ms` deciding waiting_for_input. Nothing
// when the file cannot be opened or read, its name gives no session id, or it holds neither a
// working folder, nor a start time, nor a message. A line that is not JSON (or not UTF-8) is
// skipped: one damaged line must not hide a running session.
std::optional<PiTranscriptSummary> summarize_pi_transcript(const std::filesystem::path& path, std::int64_t now_ms);
std::optional<PiTranscriptSummary> summarize_pi_transcript(const std::filesystem::path& path);

}  // namespace orvane::pi
