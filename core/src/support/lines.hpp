#pragma once
// The one line reader behind every JSONL file the watcher reads (transcripts, agents' session
// files). It scans each byte once (the newline search resumes where it stopped), holds at most
// one line, and skips a line longer than its bound without holding it: one runaway record must
// cost neither the memory nor the time of the whole file.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

namespace orvane::support::lines {

// Far above any real record; a longer line is skipped.
inline constexpr std::size_t MAX_LINE_BYTES = 8 * 1024 * 1024;
inline constexpr std::size_t READ_BLOCK = 256 * 1024;
// Reads while passing over an over-long line are at least this large.
inline constexpr std::size_t SKIP_BLOCK = 1024 * 1024;

class LineReader {
public:
    // Reads `fd` (not owned) with pread from `offset` on; the descriptor's position is unused.
    // Bytes at `end` and beyond are not read: the file counts as ending there.
    explicit LineReader(int fd, std::uint64_t offset = 0, std::size_t max_line = MAX_LINE_BYTES,
                        std::size_t block = READ_BLOCK, std::uint64_t end = UINT64_MAX);

    enum class Step { Line, End, Error };

    // The next line without its line feed (a "\r" before it stays). A last line without a line
    // feed is handed out too, with `terminated()` false. The view is valid until the next call
    // and is followed by at least SIMDJSON_PADDING readable bytes, so it parses without a copy.
    // Error stops the reading (`error()` tells why).
    Step next(std::string_view& line);

    // The complete lines held next, as one run of bytes that ends with a line feed and holds no
    // line over the bound (those are skipped as next() skips them): a scan that looks for a few
    // words over many lines searches whole runs instead of line after line. At the end of the
    // file an unterminated last line comes as a run of its own with `terminated()` false. Valid
    // until the next call and padded as next()'s lines. Mixing next() and next_run() is fine.
    Step next_run(std::string_view& run);

    // Shows each line handed out with its line feed, in order and once, to `observer` with its
    // offset in the file. Skipped lines are not shown (they are never held whole), so while
    // skipped() is 0 it saw exactly [offset, consumed()). An unterminated last line is not taken.
    using Observer = std::function<void(std::uint64_t offset, std::string_view bytes)>;
    void observe(Observer observer) { observer_ = std::move(observer); }

    // Whether the line last handed out ended with a line feed.
    bool terminated() const { return terminated_; }
    // Just past the last line feed taken (skipped over-long lines included).
    std::uint64_t consumed() const { return consumed_; }
    // Over-long lines skipped so far.
    std::uint64_t skipped() const { return skipped_; }
    const std::error_code& error() const { return error_; }

private:
    // Reads the next block behind the held bytes; false on error.
    bool fill();
    // Shows buffer_[from, to) to the observer.
    void taken(std::size_t from, std::size_t to);

    int fd_;
    std::uint64_t read_at_;
    std::uint64_t end_;
    std::size_t max_line_;
    std::size_t block_;
    // Grown by hand: a vector would copy byte by byte in unoptimised builds.
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t pos_ = 0;       // first byte of the current line
    std::size_t searched_ = 0;  // the newline search resumes here
    std::size_t have_ = 0;      // bytes held
    std::uint64_t consumed_ = 0;
    std::uint64_t skipped_ = 0;
    std::uint64_t dropped_ = 0;  // bytes of the over-long line dropped so far
    bool skipping_ = false;     // inside an over-long line, dropping its bytes
    bool eof_ = false;
    bool terminated_ = false;
    std::error_code error_;
    Observer observer_;
};

// The lines of a text already in memory, split as LineReader splits a file: visit(line,
// terminated) for each, without its line feed (a "\r" before it stays); a last piece without a
// line feed is a line with `terminated` false, and a text ending in a line feed has no empty line
// after it. Stops when visit returns false.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
    std::size_t start = 0;
    while (start < text.size()) {
        const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
        const std::size_t end =
            nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
        if (!visit(text.substr(start, end - start), nl != nullptr)) return;
        start = end + 1;
    }
}

}  // namespace orvane::support::lines
