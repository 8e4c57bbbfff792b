#pragma once
// Lines of an agent's file, read in large blocks. Every line handed out is followed by at least
// SIMDJSON_PADDING readable bytes of the reader's buffer, so it can be parsed without a copy.

#include <cstddef>
#include <string_view>
#include <system_error>

#include <memory>

namespace orvane::pi {

class LineReader {
public:
    // Reads from `fd` (not owned) from its current position.
    explicit LineReader(int fd, std::size_t block = 256 * 1024);

    enum class Step { Line, End, Error };

    // The next line without its line feed; a last line without one counts too. Error stops the
    // reading (`error()` tells why).
    Step next(std::string_view& line);

    const std::error_code& error() const { return error_; }

private:
    int fd_;
    std::size_t block_;
    // Grown by hand: a vector would copy byte by byte in unoptimised builds.
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t pos_ = 0;   // first unread byte
    std::size_t have_ = 0;  // bytes held
    bool eof_ = false;
    std::error_code error_;
};

}  // namespace orvane::pi
