#pragma once
// What the Cursor provider learnt of one transcript, carried by its detected session.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session/message.hpp"
#include "support/text.hpp"

namespace orvane::cursor {

struct CursorMessage {
    // The transcript's modification time when the message was read (lines carry no time).
    std::string timestamp;
    // "user" or "assistant".
    std::string role;
    std::string text;
    // User, Assistant or ToolUse.
    session::MessageType kind = session::MessageType::User;

    bool operator==(const CursorMessage&) const = default;
};

// The messages of a transcript, kept one of two ways. Every message in file order, for the
// readers of one whole transcript (search, the conversation). Or a digest, for the session source,
// which holds a summary of every transcript of the last day and whose readers (the session list)
// use only the count, the first user message, the newest user or assistant message and the
// assistant's reply after the last user message: keeping every message there cost about 70 MB of
// small allocations for a day of busy transcripts. Both answer those four the same way.
class CursorMessages {
public:
    enum class Keep { Every, Digest };

    using value_type = CursorMessage;
    using size_type = std::size_t;
    using const_iterator = std::vector<CursorMessage>::const_iterator;
    using iterator = const_iterator;

    CursorMessages() = default;
    explicit CursorMessages(Keep keep) : keep_(keep) {}
    CursorMessages(std::initializer_list<CursorMessage> messages) : all_(messages) {}
    explicit CursorMessages(std::vector<CursorMessage> messages) : all_(std::move(messages)) {}
    CursorMessages& operator=(std::initializer_list<CursorMessage> messages) {
        *this = CursorMessages(messages);
        return *this;
    }

    Keep keep() const { return keep_; }
    // Whether a pushed message of this kind keeps its text (a digest keeps no tool call's).
    bool keeps_text(session::MessageType kind) const {
        return keep_ == Keep::Every || kind != session::MessageType::ToolUse;
    }

    // Every message pushed, whichever way they are kept.
    size_type size() const { return keep_ == Keep::Every ? all_.size() : count_; }
    bool empty() const { return size() == 0; }

    // The first message whose role is "user".
    const CursorMessage* first_user() const {
        if (keep_ == Keep::Digest) return first_user_ ? &*first_user_ : nullptr;
        for (const auto& m : all_)
            if (m.role == "user") return &m;
        return nullptr;
    }
    // The newest message of kind User or Assistant.
    const CursorMessage* latest() const {
        if (keep_ == Keep::Digest) return latest_ ? &*latest_ : nullptr;
        for (auto m = all_.rbegin(); m != all_.rend(); ++m)
            if (is_said(m->kind)) return &*m;
        return nullptr;
    }
    // The newest Assistant message with text that is not blank, unless a User message follows it.
    const CursorMessage* reply() const {
        if (keep_ == Keep::Digest) return reply_ ? &*reply_ : nullptr;
        for (auto m = all_.rbegin(); m != all_.rend(); ++m) {
            if (m->kind == session::MessageType::User) return nullptr;
            if (is_reply(*m)) return &*m;
        }
        return nullptr;
    }

    // Every message in file order; none for a digest.
    const std::vector<CursorMessage>& all() const { return all_; }
    const_iterator begin() const { return all_.begin(); }
    const_iterator end() const { return all_.end(); }
    const CursorMessage& operator[](size_type i) const { return all_[i]; }
    const CursorMessage& at(size_type i) const { return all_.at(i); }
    const CursorMessage& front() const { return all_.front(); }
    const CursorMessage& back() const { return all_.back(); }

    void push_back(CursorMessage message) {
        if (keep_ == Keep::Every) {
            all_.push_back(std::move(message));
            return;
        }
        push(message.timestamp, message.role, message.kind, message.text);
    }
    // The same without a message built first: a digest copies only what it keeps, into storage
    // it already has.
    void push(std::string_view timestamp, std::string_view role, session::MessageType kind,
              std::string_view text) {
        if (keep_ == Keep::Every) {
            all_.push_back({std::string(timestamp), std::string(role), std::string(text), kind});
            return;
        }
        ++count_;
        if (role == "user" && !first_user_) first_user_ = make(timestamp, role, kind, text);
        if (!is_said(kind)) return;
        assign(latest_, timestamp, role, kind, text);
        if (kind == session::MessageType::User) {
            reply_.reset();
        } else if (!is_blank(text)) {
            assign(reply_, timestamp, role, kind, text);
        }
    }

    // The messages as a vector of their own (none for a digest).
    std::vector<CursorMessage> take() && { return std::move(all_); }

    bool operator==(const CursorMessages&) const = default;

private:
    static bool is_said(session::MessageType kind) {
        return kind == session::MessageType::User || kind == session::MessageType::Assistant;
    }
    static bool is_blank(std::string_view text) {
        // The session list's own test: Unicode white space trimmed away leaves nothing.
        return support::text::trim_whitespace(text).empty();
    }
    static bool is_reply(const CursorMessage& m) {
        return m.kind == session::MessageType::Assistant && !is_blank(m.text);
    }
    static CursorMessage make(std::string_view timestamp, std::string_view role, session::MessageType kind,
                              std::string_view text) {
        return {std::string(timestamp), std::string(role), std::string(text), kind};
    }
    static void assign(std::optional<CursorMessage>& slot, std::string_view timestamp, std::string_view role,
                       session::MessageType kind, std::string_view text) {
        if (!slot) slot.emplace();
        slot->timestamp.assign(timestamp);
        slot->role.assign(role);
        slot->text.assign(text);
        slot->kind = kind;
    }

    Keep keep_ = Keep::Every;
    std::vector<CursorMessage> all_;
    // The digest.
    size_type count_ = 0;
    std::optional<CursorMessage> first_user_;
    std::optional<CursorMessage> latest_;
    std::optional<CursorMessage> reply_;
};

struct CursorTranscriptSummary {
    // Milliseconds since the epoch: the file's birth time, else its modification time.
    std::optional<std::int64_t> started_at_ms;
    std::string session_id;
    // Filled by the session source, not by the reader.
    std::string project_path;
    CursorMessages messages;
    // The transcript's modification time as RFC 3339; empty when unknown.
    std::string modified_at;
    std::optional<std::string> parent_session_id;
    // The parent's id for a sub-agent, else the session's own.
    std::optional<std::string> root_session_id;
    // The composer's own name.
    std::optional<std::string> title;
    std::optional<std::string> nickname;
    std::optional<std::string> agent_role;
    // The agent's turn is over: the session waits for the next prompt.
    bool turn_ended = false;
    // Nothing said yet: the session is still connecting.
    bool no_messages = false;
    bool is_subagent = false;

    bool operator==(const CursorTranscriptSummary&) const = default;
};

}  // namespace orvane::cursor
