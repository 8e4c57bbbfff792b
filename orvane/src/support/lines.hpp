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
#include <optional>
#include <string_view>
#include <system_error>

#include "support/shorten.hpp"

namespace orvane::support::lines {

// Far above any real record; a longer line is skipped.
inline constexpr std::size_t MAX_LINE_BYTES = 8 * 1024 * 1024;
inline constexpr std::size_t READ_BLOCK = 256 * 1024;
// Reads while passing over an over-long line are at least this large.
inline constexpr std::size_t SKIP_BLOCK = 1024 * 1024;
// The head of a line that next_head() hands out.
inline constexpr std::size_t HEAD_BYTES = 4096;
// finish_line() bounds: keep nothing beyond the head, or the line whatever its length.
inline constexpr std::size_t DROP = 0;
inline constexpr std::size_t WHOLE = SIZE_MAX;

// Memory a reader reads into. A caller that reads many files one after another can keep one and
// lend it to each reader in turn: they share one allocation instead of each making its own.
struct ReadBuffer {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
};

class LineReader {
public:
    // Reads `fd` (not owned) with pread from `offset` on; the descriptor's position is unused.
    // Bytes at `end` and beyond are not read: the file counts as ending there. A `lent` buffer
    // is used and grown by the reader and handed back, grown, when it is destroyed.
    explicit LineReader(int fd, std::uint64_t offset = 0, std::size_t max_line = MAX_LINE_BYTES,
                        std::size_t block = READ_BLOCK, std::uint64_t end = UINT64_MAX, ReadBuffer* lent = nullptr);
    ~LineReader();
    // A moved-from reader holds no buffer, so it hands nothing back.
    LineReader(LineReader&&) = default;
    LineReader& operator=(LineReader&&) = default;

    enum class Step { Line, End, Error };

    // What becomes of a line over the bound (next()) or over `hold` (finish_line()). Skip: it is
    // passed over. Shorten: it is handed out as support::shorten::JsonShortener's copy of it (its
    // strings over KEEP_STRING_BYTES cut, each with a note of how much was left out), built as it
    // streams past, so that a message of any length costs bounded memory; shortened() tells. A
    // line whose copy outgrows the shortener's limit is passed over as with Skip. Either way the
    // observer sees the line's bytes as passed over, and consumed() moves past the whole line.
    // `keep` and `limit` are the shortener's (finish_line() shortens with them too).
    enum class Long : std::uint8_t { Skip, Shorten };
    void long_lines(Long what, std::size_t keep = shorten::KEEP_STRING_BYTES, std::size_t limit = shorten::COPY_LIMIT) {
        long_ = what;
        keep_ = keep;
        limit_ = limit;
        shortener_.reset();
    }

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

    // A line decided by its head: next_head() hands out the line's first HEAD_BYTES bytes as they
    // are in the file (fewer when the line is shorter; its line feed included when it falls within
    // them), and finish_line() reads on to its end, holding at most `hold` bytes of it. The line
    // (line feed included, padded as next()'s) is handed out when it is no longer than `hold`;
    // a longer one is dropped, streamed past in large reads and never held beyond `hold` plus one
    // read, and `line` is empty with held() false. `hold` replaces the reader's bound for this
    // line, and a dropped line is not counted in skipped(). A line the file ends inside comes with
    // terminated() false. The head is valid until finish_line(), which must come next (another
    // read drops the line first).
    Step next_head(std::string_view& head);
    Step finish_line(std::size_t hold, std::string_view& line, Long long_line = Long::Skip);

    // Shows bytes of the file, in order and each once, to `observer` with their offset.
    // Shown::Taken: each line handed out with its line feed (a run as one piece); skipped and
    // dropped lines are not (they are never held whole), so while skipped() is 0 and nothing was
    // dropped it saw exactly [offset, consumed()). Shown::Every: every byte passed over as well,
    // skipped and dropped lines included, those in pieces as they stream past; it saw exactly
    // [offset, consumed()), plus the part streamed so far of a skipped or dropped line the file
    // ends inside. Neither shows an unterminated last line that is handed out.
    enum class Shown : std::uint8_t { Taken, Every };
    using Observer = std::function<void(std::uint64_t offset, std::string_view bytes)>;
    void observe(Observer observer, Shown shown = Shown::Taken) {
        observer_ = std::move(observer);
        shown_ = shown;
    }

    // Whether the line last handed out ended with a line feed.
    bool terminated() const { return terminated_; }
    // Whether finish_line() held the line it finished (a shortened copy counts as held).
    bool held() const { return held_; }
    // Whether the line last handed out is a shortened copy.
    bool shortened() const { return shortened_; }
    // Just past the last line feed taken (skipped over-long lines included).
    std::uint64_t consumed() const { return consumed_; }
    // Over-long lines skipped so far.
    std::uint64_t skipped() const { return skipped_; }
    const std::error_code& error() const { return error_; }

private:
    // Reads the next block behind the held bytes; false on error.
    bool fill();
    // No line feed is held after pos_: passes over the held bytes of a line longer than `bound`
    // (counted as skipped unless `finishing` a head's line), at the end of the file hands out what
    // is left as an unterminated line, else reads the next block. The step to return, or none when
    // the search goes on.
    // A line over the bound is shortened rather than dropped when `shorten` is set.
    std::optional<Step> read_on(std::size_t bound, bool finishing, bool shorten, std::string_view& out);
    // Feeds the shortener the held bytes [from, to) of the current over-long line.
    void shorten_held(std::size_t from, std::size_t to);
    // Finishes a line whose head was handed out without holding it; false on error.
    bool drop_headed_line();
    // Shows buffer_[from, to) to the observer: a line handed out, or bytes passed over.
    void taken(std::size_t from, std::size_t to);
    void passed(std::size_t from, std::size_t to);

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
    bool held_ = false;
    bool heading_ = false;      // a head was handed out and its line not finished
    bool shortening_ = false;   // the over-long line being passed over is being shortened
    bool shortened_ = false;
    Long long_ = Long::Skip;
    std::size_t keep_ = shorten::KEEP_STRING_BYTES;
    std::size_t limit_ = shorten::COPY_LIMIT;
    std::unique_ptr<shorten::JsonShortener> shortener_;
    std::error_code error_;
    Observer observer_;
    Shown shown_ = Shown::Taken;
    ReadBuffer* lent_;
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
