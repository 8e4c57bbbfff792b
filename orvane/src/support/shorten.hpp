#pragma once
// A JSON text of any length read in bounded memory: a copy in which every string longer than a
// bound keeps its beginning and says how much of it was left out. A runaway message (a pasted
// gigabyte) then still reads as its record, with a text of a size a reader can hold.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace orvane::support::shorten {

// Far above any real message: a string written longer than this is cut.
inline constexpr std::size_t KEEP_STRING_BYTES = 4 * 1024 * 1024;
// The copy may not grow beyond this (a text whose other parts are this long is given up).
inline constexpr std::size_t COPY_LIMIT = 16 * 1024 * 1024;

// Ends the kept part of a cut string; the count is of the bytes of the string left out, as they
// are written in the text (escapes counted as written).
inline constexpr std::string_view NOTE_BEGIN = " [\xE2\x80\xA6 ";
inline constexpr std::string_view NOTE_END = " bytes left out]";

// Copies a JSON text fed in pieces. Strings of at most `keep` bytes (as written, between their
// quotes) and everything outside strings are copied as they are. A longer string keeps its first
// `keep` bytes, or the few more that end the character or escape under way (a surrogate pair
// stays whole), followed by NOTE_BEGIN, the count of bytes left out and NOTE_END. A valid text
// stays valid; an invalid one gives some text no longer than the limit.
class JsonShortener {
public:
    explicit JsonShortener(std::size_t keep = KEEP_STRING_BYTES, std::size_t limit = COPY_LIMIT);

    // Starts a new text; the memory is kept.
    void reset();
    void feed(std::string_view bytes);

    // The copy so far, followed by SIMDJSON_PADDING readable bytes (it parses without a copy).
    std::string_view text() const;
    // Strings cut so far.
    std::uint64_t cuts() const { return cuts_; }
    // The copy would have grown past the limit: what was fed is not all in text().
    bool overflowed() const { return overflowed_; }

private:
    enum class State : std::uint8_t { Outside, String, Escape, Unicode, Skip, SkipEscape };

    void put(const char* from, std::size_t n);
    // The character or escape starting at `c` may begin after the cut.
    bool may_cut_before(unsigned char c) const;

    std::size_t keep_;
    std::size_t limit_;
    std::unique_ptr<char[]> out_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    State state_ = State::Outside;
    std::size_t written_ = 0;     // bytes of the current string so far
    std::uint64_t left_out_ = 0;  // bytes of the current string passed over
    unsigned hex_left_ = 0;
    unsigned code_ = 0;
    bool after_high_surrogate_ = false;
    std::uint64_t cuts_ = 0;
    bool overflowed_ = false;
};

// Whether a text holds the note a cut string ends with.
bool has_cut_note(std::string_view text);

}  // namespace orvane::support::shorten
