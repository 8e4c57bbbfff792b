/*
 * Copies JSON text through a small state machine that tracks only strings and their escapes, not
 * the grammar around them. The state and counters live in the object between calls of feed, so a
 * piece may end anywhere, even inside an escape. Kept bytes go through put, which grows the buffer
 * and enforces the limit; bytes past a string's bound are only counted, and the count is written
 * when the closing quote arrives. Once the limit is hit, further input is ignored until reset.
 */
#include "support/shorten.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <simdjson.h>

namespace orvane::support::shorten {

namespace {

// The first '"' or '\\' in [p, end), or end. Eight bytes at a time: a long string is mostly
// plain bytes.
const char* find_quote_or_backslash(const char* p, const char* end) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        const std::uint64_t quote = word ^ (ones * '"');
        const std::uint64_t backslash = word ^ (ones * '\\');
        // The XOR turns a matching byte into zero, and subtracting one from a zero byte sets its
        // high bit while the inverted byte still has it. This tells only that the word holds a
        // match; the byte loop below finds which byte it is.
        if ((((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs) break;
        p += 8;
    }
    while (p < end && *p != '"' && *p != '\\') ++p;
    return p;
}

// Anything that is not a hex digit counts as 0; the byte itself is still copied as written.
unsigned hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

}  // namespace

JsonShortener::JsonShortener(std::size_t keep, std::size_t limit) : keep_(keep), limit_(limit) {}

void JsonShortener::reset() {
    size_ = 0;
    state_ = State::Outside;
    written_ = 0;
    left_out_ = 0;
    hex_left_ = 0;
    code_ = 0;
    after_high_surrogate_ = false;
    cuts_ = 0;
    overflowed_ = false;
}

std::string_view JsonShortener::text() const {
    if (out_ == nullptr) return {};
    return std::string_view(out_.get(), size_);
}

void JsonShortener::put(const char* from, std::size_t n) {
    if (overflowed_ || n == 0) return;
    // size_ never exceeds limit_, so the subtraction cannot wrap. A piece that does not fit is
    // dropped whole, not copied in part.
    if (n > limit_ - size_) {
        overflowed_ = true;
        return;
    }
    const std::size_t wanted = size_ + n + simdjson::SIMDJSON_PADDING;
    if (capacity_ < wanted) {
        // Doubling keeps repeated small appends cheap. The cap cannot fall below what is wanted,
        // because size_ + n was just found to be within the limit.
        const std::size_t grown = std::min(std::max(wanted, capacity_ * 2), limit_ + simdjson::SIMDJSON_PADDING);
        auto bigger = std::make_unique_for_overwrite<char[]>(grown);
        if (size_ > 0) std::memcpy(bigger.get(), out_.get(), size_);
        out_ = std::move(bigger);
        capacity_ = grown;
    }
    std::memcpy(out_.get() + size_, from, n);
    size_ += n;
    // Renewed after each append, since the new bytes overwrite the earlier padding.
    std::memset(out_.get() + size_, 0, simdjson::SIMDJSON_PADDING);
}

bool JsonShortener::may_cut_before(unsigned char c) const {
    // Not inside a multi-byte character, and not between the halves of a surrogate pair.
    if (c >= 0x80 && c < 0xC0) return false;
    return !(after_high_surrogate_ && c == '\\');
}

void JsonShortener::feed(std::string_view bytes) {
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p < end && !overflowed_) {
        const auto c = static_cast<unsigned char>(*p);
        switch (state_) {
            case State::Outside: {
                // Outside a string JSON has no escapes, so the next quote opens one, and all up to
                // and including it is copied in one go.
                const void* quote = std::memchr(p, '"', static_cast<std::size_t>(end - p));
                const char* stop = quote != nullptr ? static_cast<const char*>(quote) + 1 : end;
                put(p, static_cast<std::size_t>(stop - p));
                p = stop;
                if (quote != nullptr) {
                    state_ = State::String;
                    written_ = 0;
                    after_high_surrogate_ = false;
                }
                break;
            }
            case State::String:
                // Tested before the bound, so a string of exactly keep_ bytes closes without a
                // note.
                if (c == '"') {
                    put(p++, 1);
                    state_ = State::Outside;
                } else if (written_ >= keep_ && may_cut_before(c)) {
                    // The byte is not consumed here: the next round looks at it again in Skip and
                    // counts it.
                    state_ = State::Skip;
                    left_out_ = 0;
                } else if (c == '\\') {
                    put(p++, 1);
                    ++written_;
                    state_ = State::Escape;
                } else if (written_ < keep_) {
                    // The run stops at the bound even when more plain bytes follow, so the cut is
                    // decided there and not after the whole piece.
                    const char* limit = p + std::min<std::size_t>(static_cast<std::size_t>(end - p), keep_ - written_);
                    const char* stop = find_quote_or_backslash(p, limit);
                    put(p, static_cast<std::size_t>(stop - p));
                    written_ += static_cast<std::size_t>(stop - p);
                    after_high_surrogate_ = false;
                    p = stop;
                } else {
                    // The rest of a character that began before the bound.
                    put(p++, 1);
                    ++written_;
                    after_high_surrogate_ = false;
                }
                break;
            case State::Escape:
                put(p++, 1);
                ++written_;
                if (c == 'u') {
                    state_ = State::Unicode;
                    hex_left_ = 4;
                    code_ = 0;
                } else {
                    state_ = State::String;
                    after_high_surrogate_ = false;
                }
                break;
            case State::Unicode:
                put(p++, 1);
                ++written_;
                code_ = code_ * 16 + hex_value(c);
                if (--hex_left_ == 0) {
                    after_high_surrogate_ = code_ >= 0xD800 && code_ <= 0xDBFF;
                    state_ = State::String;
                }
                break;
            case State::Skip: {
                const char* stop = find_quote_or_backslash(p, end);
                left_out_ += static_cast<std::uint64_t>(stop - p);
                p = stop;
                // The piece ended inside the skipped part; the count carries on with the next
                // feed.
                if (p == end) break;
                // The backslash and the byte after it are passed over as a pair, or an escaped
                // quote would be taken for the end of the string.
                if (*p == '\\') {
                    ++left_out_;
                    ++p;
                    state_ = State::SkipEscape;
                    break;
                }
                // With a bound of 4, the string abcdef\n keeps abcd and counts e, f, the backslash
                // and n, so the note says 4. The note holds no quote or backslash and needs no
                // escaping.
                const std::string count = std::to_string(left_out_);
                put(NOTE_BEGIN.data(), NOTE_BEGIN.size());
                put(count.data(), count.size());
                put(NOTE_END.data(), NOTE_END.size());
                put(p++, 1);
                ++cuts_;
                state_ = State::Outside;
                break;
            }
            case State::SkipEscape:
                // The escaped byte; the hex digits of a \u escape are plain bytes.
                ++left_out_;
                ++p;
                state_ = State::Skip;
                break;
        }
    }
}

// Only the ending is searched for, because the count before it differs from cut to cut.
bool has_cut_note(std::string_view text) { return text.find(NOTE_END) != std::string_view::npos; }

}  // namespace orvane::support::shorten
