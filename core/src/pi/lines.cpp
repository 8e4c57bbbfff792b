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
            const void* nl = std::memchr(buffer_.data() + searched, '\n', have_ - searched);
            if (nl != nullptr) {
                const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data());
                line = std::string_view(buffer_.data() + pos_, end - pos_);
                pos_ = end + 1;
                return Step::Line;
            }
        }
        if (eof_) {
            if (pos_ < have_) {
                line = std::string_view(buffer_.data() + pos_, have_ - pos_);
                pos_ = have_;
                return Step::Line;
            }
            return Step::End;
        }
        // Keep the unfinished line at the front and read the next block behind it.
        const std::size_t kept = have_ - pos_;
        if (pos_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + pos_, kept);
            pos_ = 0;
            have_ = kept;
        }
        searched = have_;
        const std::size_t wanted = have_ + block_ + simdjson::SIMDJSON_PADDING;
        if (buffer_.size() < wanted) buffer_.resize(std::max(wanted, buffer_.size() * 2));
        ssize_t got;
        do {
            got = ::read(fd_, buffer_.data() + have_, block_);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            error_ = std::error_code(errno, std::system_category());
            return Step::Error;
        }
        if (got == 0) eof_ = true;
        have_ += static_cast<std::size_t>(got);
    }
}

}  // namespace orvane::pi
