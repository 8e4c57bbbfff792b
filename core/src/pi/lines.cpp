/*
 * Cuts the bytes of a file descriptor into lines without copying each one. `next` searches the
 * held bytes for a line feed and hands out a view of the buffer; only when none is found does it
 * read another block behind the unfinished line. A view is good until the following call, which
 * may move or replace the buffer.
 */
#include "pi/lines.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <simdjson.h>

namespace orvane::pi {

LineReader::LineReader(int fd, std::size_t block) : fd_(fd), block_(block) {}

LineReader::Step LineReader::next(std::string_view& line) {
    std::size_t searched = pos_;
    while (true) {
        if (searched < have_) {
            const void* nl = std::memchr(buffer_.get() + searched, '\n', have_ - searched);
            if (nl != nullptr) {
                const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.get());
                line = std::string_view(buffer_.get() + pos_, end - pos_);
                pos_ = end + 1;
                return Step::Line;
            }
        }
        if (eof_) {
            if (pos_ < have_) {
                line = std::string_view(buffer_.get() + pos_, have_ - pos_);
                pos_ = have_;
                return Step::Line;
            }
            return Step::End;
        }
        // Keep the unfinished line at the front and read the next block behind it.
        const std::size_t kept = have_ - pos_;
        // Padding is counted on top of a full block, so a line ending at the last byte read still
        // has it behind.
        const std::size_t wanted = kept + block_ + simdjson::SIMDJSON_PADDING;
        if (capacity_ < wanted) {
            const std::size_t grown = std::max(wanted, capacity_ * 2);
            auto bigger = std::make_unique_for_overwrite<char[]>(grown);
            if (kept > 0) std::memcpy(bigger.get(), buffer_.get() + pos_, kept);
            buffer_ = std::move(bigger);
            capacity_ = grown;
        } else if (pos_ > 0) {
            std::memmove(buffer_.get(), buffer_.get() + pos_, kept);
        }
        pos_ = 0;
        have_ = kept;
        // The kept bytes hold no line feed, so the search resumes behind them.
        searched = have_;
        ssize_t got;
        do {
            got = ::read(fd_, buffer_.get() + have_, block_);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            error_ = std::error_code(errno, std::system_category());
            return Step::Error;
        }
        // The loop runs once more to hand out an unterminated last line.
        if (got == 0) eof_ = true;
        have_ += static_cast<std::size_t>(got);
    }
}

}  // namespace orvane::pi
