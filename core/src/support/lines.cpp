/*
 * Splits a file into lines from one reusable buffer: next() searches the held bytes for a line
 * feed and calls fill() for another block when there is none. The rule pos_ <= searched_ <= have_
 * holds throughout, with the current line starting at pos_ and the bytes before searched_ known to
 * hold no further line feed. A line over max_line_ is dropped piece by piece, and its length still
 * reaches consumed_ once its line feed is found.
 */
#include "support/lines.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <simdjson.h>

namespace orvane::support::lines {

LineReader::LineReader(int fd, std::uint64_t offset, std::size_t max_line, std::size_t block, std::uint64_t end)
    : fd_(fd), read_at_(offset), end_(end), max_line_(max_line), block_(block), consumed_(offset) {}

bool LineReader::fill() {
    // Keep the unfinished line at the front and read the next block behind it.
    const std::size_t kept = have_ - pos_;
    // The padding is reserved behind the block, so the bytes after have_ stay readable for the
    // parser.
    const std::size_t wanted = kept + block_ + simdjson::SIMDJSON_PADDING;
    if (capacity_ < wanted) {
        const std::size_t grown = std::max(wanted, capacity_ * 2);
        auto bigger = std::make_unique_for_overwrite<char[]>(grown);
        if (kept > 0) std::memcpy(bigger.get(), buffer_.get() + pos_, kept);
        buffer_ = std::move(bigger);
        capacity_ = grown;
    } else if (pos_ > 0 && kept > 0) {
        std::memmove(buffer_.get(), buffer_.get() + pos_, kept);
    }
    // The search position moves along with the kept bytes, so this must run before pos_ is reset.
    searched_ -= pos_;
    pos_ = 0;
    have_ = kept;
    // At end_ nothing is requested, got stays 0 and the reader sees an ordinary end of file.
    const std::size_t want =
        read_at_ >= end_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(block_, end_ - read_at_));
    ssize_t got = 0;
    while (want > 0) {
        got = ::pread(fd_, buffer_.get() + have_, want, static_cast<off_t>(read_at_));
        if (got >= 0 || errno != EINTR) break;
    }
    if (got < 0) {
        error_ = std::error_code(errno, std::system_category());
        return false;
    }
    if (got == 0) eof_ = true;
    have_ += static_cast<std::size_t>(got);
    read_at_ += static_cast<std::uint64_t>(got);
    return true;
}

LineReader::Step LineReader::next(std::string_view& line) {
    if (error_) return Step::Error;
    while (true) {
        if (searched_ < have_) {
            const void* nl = std::memchr(buffer_.get() + searched_, '\n', have_ - searched_);
            if (nl != nullptr) {
                const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.get());
                const std::size_t start = pos_;
                // With max_line_ 10 and blocks of 8, a 25-byte line is dropped as 16 and 8 bytes;
                // its last byte and line feed then give 24 + 1 + 1 = 26.
                consumed_ += dropped_ + (end - start) + 1;
                dropped_ = 0;
                pos_ = searched_ = end + 1;
                if (skipping_ || end - start > max_line_) {
                    // A line already being skipped was counted when its skipping began.
                    if (!skipping_) ++skipped_;
                    skipping_ = false;
                    continue;
                }
                line = std::string_view(buffer_.get() + start, end - start);
                terminated_ = true;
                return Step::Line;
            }
            searched_ = have_;
        }
        if (!skipping_ && have_ - pos_ > max_line_) {
            // Too long to be a record: drop what is held and the rest of it up to its line feed.
            skipping_ = true;
            ++skipped_;
        }
        if (skipping_) {
            dropped_ += have_ - pos_;
            pos_ = searched_ = have_;
        }
        if (eof_) {
            if (pos_ < have_) {
                line = std::string_view(buffer_.get() + pos_, have_ - pos_);
                // consumed_ stays at the start of this line, as it has no line feed yet.
                pos_ = searched_ = have_;
                terminated_ = false;
                return Step::Line;
            }
            return Step::End;
        }
        if (!fill()) return Step::Error;
    }
}

}  // namespace orvane::support::lines
