#pragma once
// Provider summaries carried by a detected session. Each provider fills in its own; the
// session model only stores them.

namespace orvane::session::codex {
struct CodexRolloutSummary {};
}  // namespace orvane::session::codex

namespace orvane::session::cursor {
struct CursorTranscriptSummary {};
}  // namespace orvane::session::cursor

namespace orvane::session::pi {
struct PiTranscriptSummary {};
}  // namespace orvane::session::pi

namespace orvane::session::opencode {
struct OpenCodeSummary {};
}  // namespace orvane::session::opencode
