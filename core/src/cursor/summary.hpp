#pragma once
// What the Cursor provider learnt of one transcript, carried by its detected session.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "claude/parser.hpp"

namespace orvane::cursor {

struct CursorMessage {
    // The transcript's modification time when the message was read (lines carry no time).
    std::string timestamp;
    // "user" or "assistant".
    std::string role;
    std::string text;
    // User, Assistant or ToolUse.
    claude::parser::MessageType kind = claude::parser::MessageType::User;

    bool operator==(const CursorMessage&) const = default;
};

// The messages of a transcript in file order, read like a vector. A summary is copied on every
// pass (into the cache, into each detected session) and may hold thousands of messages, so copies
// share them; appending to one copy never changes another (the list is copied first when shared).
class CursorMessages {
public:
    using value_type = CursorMessage;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using const_reference = const CursorMessage&;
    using reference = const_reference;
    using const_iterator = std::vector<CursorMessage>::const_iterator;
    using iterator = const_iterator;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;
    using reverse_iterator = const_reverse_iterator;

    CursorMessages() = default;
    CursorMessages(std::initializer_list<CursorMessage> messages) { assign(std::vector<CursorMessage>(messages)); }
    explicit CursorMessages(std::vector<CursorMessage> messages) { assign(std::move(messages)); }
    CursorMessages& operator=(std::initializer_list<CursorMessage> messages) {
        assign(std::vector<CursorMessage>(messages));
        return *this;
    }

    size_type size() const { return list_ ? list_->size() : 0; }
    bool empty() const { return size() == 0; }
    const_iterator begin() const { return list().begin(); }
    const_iterator end() const { return list().end(); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
    const CursorMessage& operator[](size_type i) const { return (*list_)[i]; }
    const CursorMessage& at(size_type i) const { return list().at(i); }
    const CursorMessage& front() const { return list_->front(); }
    const CursorMessage& back() const { return list_->back(); }

    void push_back(CursorMessage message) { own().push_back(std::move(message)); }
    void clear() { list_.reset(); }

    // The messages as a vector of their own: moved out when this copy is the only one.
    std::vector<CursorMessage> take() && {
        if (!list_) return {};
        if (unshared()) return std::move(*std::exchange(list_, nullptr));
        return *std::exchange(list_, nullptr);
    }

    bool operator==(const CursorMessages& other) const {
        return list_ == other.list_ || list() == other.list();
    }

private:
    const std::vector<CursorMessage>& list() const {
        static const std::vector<CursorMessage> none;
        return list_ ? *list_ : none;
    }
    void assign(std::vector<CursorMessage> messages) {
        list_ = messages.empty() ? nullptr : std::make_shared<std::vector<CursorMessage>>(std::move(messages));
    }
    bool unshared() const {
        if (list_.use_count() != 1) return false;
        // Whatever another thread read through a copy it has since dropped happened before this.
        std::atomic_thread_fence(std::memory_order_acquire);
        return true;
    }
    std::vector<CursorMessage>& own() {
        if (!list_) {
            list_ = std::make_shared<std::vector<CursorMessage>>();
        } else if (!unshared()) {
            list_ = std::make_shared<std::vector<CursorMessage>>(*list_);
        }
        return *list_;
    }

    std::shared_ptr<std::vector<CursorMessage>> list_;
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
