/*
 * Splits a rollout into lines by searching a fixed window for line feeds, keeping a running offset
 * and FNV-1a hash over the lines finished so far. A caller loops: next_head finds a line, head
 * shows its first bytes so that a capture can be chosen, and finish_line consumes it. A line that
 * fits the window is handed out as views into it; a longer one is streamed through it in chunks.
 * Both paths refill through fill, which moves unread bytes to the front, so one line's views must
 * be used before next_head is called again.
 */
#pragma once
// The rollout line reader as it was before it was built on support::lines: a splitter of its own
// over a fixed 1 MiB window. Kept here only as the reference the current reader is held to, line
// by line; the program never uses it.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "codex/rollout_reader.hpp"
#include "support/buffer.hpp"
#include "support/cache.hpp"

namespace orvane::codex::reference {

namespace cache = support::cache;

// One line as the reference hands it over; `head` and `whole` include the line feed.
struct ReferenceLine {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::string_view head;
    std::optional<std::string_view> whole;
    bool overflowed = false;
};

class ReferenceRolloutReader {
public:
    ReferenceRolloutReader(const cache::File& file, std::uint64_t offset, std::uint64_t hash,
                           support::ByteBuffer& window);

    static constexpr std::size_t WINDOW_BYTES = 1024 * 1024;

    cache::Result<bool> next_head();
    std::string_view head() const;
    cache::Result<bool> finish_line(Capture capture, std::size_t limit, ReferenceLine& line);

    std::uint64_t offset() const { return offset_; }
    std::uint64_t hash() const { return hash_; }

private:
    cache::Result<std::size_t> fill();

    const cache::File& file_;
    std::uint64_t offset_;
    std::uint64_t hash_;
    support::ByteBuffer& buffer_;
    // The unread bytes are [begin_, end_) in the buffer, and buffer_pos_ is the file position of
    // the buffer's first byte.
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t buffer_pos_ = 0;
    bool eof_ = false;
    // Counted from begin_, not from the start of the buffer, so it stays right when fill moves the
    // bytes down.
    std::size_t searched_ = 0;
    // Index of the line feed in the buffer. If it is empty after next_head returned true, the line
    // is longer than the window and long_head_ holds its head.
    std::optional<std::size_t> line_end_;
    std::string long_head_;
    std::string long_capture_;
};

inline ReferenceRolloutReader::ReferenceRolloutReader(const cache::File& file, std::uint64_t offset,
                                                      std::uint64_t hash, support::ByteBuffer& window)
    : file_(file), offset_(offset), hash_(hash), buffer_(window), buffer_pos_(offset) {
    // simdjson may read past the end of its input, so a line that ends on the window's last byte
    // still needs the padding behind it.
    if (buffer_.size() < WINDOW_BYTES + simdjson::SIMDJSON_PADDING) {
        buffer_.resize(WINDOW_BYTES + simdjson::SIMDJSON_PADDING);
    }
}

inline cache::Result<std::size_t> ReferenceRolloutReader::fill() {
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        buffer_pos_ += begin_;
        end_ -= begin_;
        begin_ = 0;
    }
    if (eof_ || end_ >= WINDOW_BYTES) return 0;
    ssize_t got;
    do {
        // pread leaves the descriptor's own position alone, so several readers can work on one
        // open file.
        got = ::pread(file_.fd(), buffer_.data() + end_, WINDOW_BYTES - end_, static_cast<off_t>(buffer_pos_ + end_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return tl::make_unexpected(cache::Error::from_errno(errno));
    // End of file is remembered: bytes appended afterwards are not seen by this reader.
    if (got == 0) eof_ = true;
    end_ += static_cast<std::size_t>(got);
    return static_cast<std::size_t>(got);
}

inline cache::Result<bool> ReferenceRolloutReader::next_head() {
    line_end_.reset();
    long_head_.clear();
    for (;;) {
        if (searched_ < end_ - begin_) {
            const char* from = buffer_.data() + begin_ + searched_;
            const void* found = std::memchr(from, '\n', end_ - begin_ - searched_);
            if (found != nullptr) {
                line_end_ = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
                return true;
            }
            searched_ = end_ - begin_;
        }
        // Checked only after the search has failed, so a line of exactly WINDOW_BYTES with its
        // line feed still takes the short path, and one byte more is streamed.
        if (end_ - begin_ >= WINDOW_BYTES) {
            // Longer than the window: hand over its head and stream the rest.
            long_head_.assign(buffer_.data() + begin_, HEADER_SCAN_BYTES);
            return true;
        }
        if (eof_) return false;  // nothing left, or a line still being written
        auto got = fill();
        if (!got) return tl::make_unexpected(std::move(got.error()));
    }
}

inline std::string_view ReferenceRolloutReader::head() const {
    if (line_end_) {
        const std::size_t length = *line_end_ + 1 - begin_;
        return {buffer_.data() + begin_, std::min(length, HEADER_SCAN_BYTES)};
    }
    return long_head_;
}

// Offset and hash move only once the whole line is consumed. On false or an error they still stand
// at the line's start, where a new reader can resume, but this one has already let go of the bytes
// it streamed.
inline cache::Result<bool> ReferenceRolloutReader::finish_line(Capture capture, std::size_t limit,
                                                           ReferenceLine& line) {
    line = ReferenceLine{};
    line.start = offset_;
    if (line_end_) {
        const std::size_t length = *line_end_ + 1 - begin_;
        const std::string_view bytes(buffer_.data() + begin_, length);
        hash_ = fnv1a(hash_, bytes);
        line.length = length;
        line.head = bytes.substr(0, std::min(length, HEADER_SCAN_BYTES));
        switch (capture) {
            case Capture::Head: line.overflowed = length > HEADER_SCAN_BYTES; break;
            case Capture::Whole: line.whole = bytes; break;
            case Capture::Upto:
                if (length <= limit) {
                    line.whole = bytes;
                } else {
                    line.overflowed = true;
                }
                break;
        }
        offset_ += length;
        begin_ += length;
        searched_ = 0;
        line_end_.reset();
        return true;
    }

    // A line longer than the window streams through it.
    std::uint64_t hash = hash_;
    std::uint64_t length = 0;
    // The line is known to exceed the window, so a smaller limit cannot hold it and nothing needs
    // to be copied.
    bool capturing = capture == Capture::Whole || (capture == Capture::Upto && limit >= WINDOW_BYTES);
    long_capture_.clear();
    line.head = long_head_;
    for (;;) {
        const char* from = buffer_.data() + begin_;
        const std::size_t available = end_ - begin_;
        const void* found = std::memchr(from, '\n', available);
        const std::size_t take =
            found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - from) + 1 : available;
        const std::string_view chunk(from, take);
        hash = fnv1a(hash, chunk);
        length += take;
        if (capturing) {
            // With a limit of WINDOW_BYTES + 5, a line of WINDOW_BYTES + 10 has its first full
            // window copied, then is dropped here when the next chunk passes the limit.
            if (capture == Capture::Upto && length > limit) {
                capturing = false;
                long_capture_.clear();
                long_capture_.shrink_to_fit();
            } else {
                long_capture_.append(chunk);
            }
        }
        begin_ += take;
        if (found != nullptr) break;
        auto got = fill();
        if (!got) return tl::make_unexpected(std::move(got.error()));
        if (*got == 0 && begin_ == end_) return false;  // the line is still being written
    }
    hash_ = hash;
    offset_ += length;
    searched_ = 0;
    line.length = length;
    if (capturing) {
        const std::size_t size = long_capture_.size();
        // The padding is added to the string but left out of the view, so a parser has room to
        // read past the line's end.
        long_capture_.resize(size + simdjson::SIMDJSON_PADDING);
        line.whole = std::string_view(long_capture_.data(), size);
    } else {
        line.overflowed = true;
    }
    return true;
}

}  // namespace orvane::codex::reference
