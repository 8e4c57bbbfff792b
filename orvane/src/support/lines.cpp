/*
 * Cuts a file, read with pread from a start offset up to an end, into single lines, runs of whole
 * lines, or a line's head with the rest on request. The reading methods look for a line feed in
 * one buffer and, when none is left, get more through read_on or fill. Three indexes steer this:
 * pos_ starts the unfinished line, searched_ ends the part already scanned, and have_ ends the
 * data. Views handed out point into that buffer or the shortener's text, so a later reading call
 * can invalidate them. A read error is kept in error_ and ends all further reading.
 */
#include "support/lines.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <simdjson.h>

namespace orvane::support::lines {

// Takes over a lent buffer together with its capacity, and leaves the lender a capacity of 0 so
// that it claims no room while the buffer is away. The lender must outlive the reader, because the
// destructor writes to it.
LineReader::LineReader(int fd, std::uint64_t offset, std::size_t max_line, std::size_t block, std::uint64_t end,
                       ReadBuffer* lent)
    : fd_(fd), read_at_(offset), end_(end), max_line_(max_line), block_(block), consumed_(offset), lent_(lent) {
    if (lent_ != nullptr) {
        buffer_ = std::move(lent_->bytes);
        capacity_ = std::exchange(lent_->capacity, 0);
    }
}

// Gives the buffer back with the capacity it has grown to, so the next reader that borrows it need
// not allocate again.
LineReader::~LineReader() {
    if (lent_ != nullptr && buffer_ != nullptr) {
        lent_->bytes = std::move(buffer_);
        lent_->capacity = capacity_;
    }
}

// Returns false only on a read error. Reaching the end of the file or end_ is a success that sets
// eof_ and adds no bytes.
bool LineReader::fill() {
    // Keep the unfinished line at the front and read the next block behind it.
    const std::size_t kept = have_ - pos_;
    // An over-long line is passed over in large reads: none of it is held.
    std::size_t block = skipping_ ? std::max(block_, SKIP_BLOCK) : block_;
    // A short unfinished line is read up to a block's end rather than grow the buffer for it:
    // the buffer keeps its first size while no line needs more.
    if (kept > 0 && kept <= block / 2 && capacity_ >= block + simdjson::SIMDJSON_PADDING) block -= kept;
    // The padding keeps SIMDJSON_PADDING bytes of the buffer behind the data, as parse_padded
    // needs for a line at its very end. With a block of 1024 and 100 bytes kept, the block shrinks
    // to 924 and the sum stays 1024 plus padding; with 600 kept it does not shrink, and the buffer
    // grows.
    const std::size_t wanted = kept + block + simdjson::SIMDJSON_PADDING;
    if (capacity_ < wanted) {
        // At least doubling keeps the total copying for a line that grows block by block
        // proportional to its length.
        const std::size_t grown = std::max(wanted, capacity_ * 2);
        auto bigger = std::make_unique_for_overwrite<char[]>(grown);
        if (kept > 0) std::memcpy(bigger.get(), buffer_.get() + pos_, kept);
        buffer_ = std::move(bigger);
        capacity_ = grown;
    } else if (pos_ > 0 && kept > 0) {
        // The old and new places can overlap, which memcpy does not allow.
        std::memmove(buffer_.get(), buffer_.get() + pos_, kept);
    }
    // Must come before pos_ is cleared: the scanned part moves to the front with the line, so its
    // bytes are not searched again.
    searched_ -= pos_;
    pos_ = 0;
    have_ = kept;
    // At end_ nothing is wanted, so got stays 0 and the reader behaves as if the file ended there.
    const std::size_t want =
        read_at_ >= end_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(block, end_ - read_at_));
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

// Shows the observer bytes with their file offset. With read_at_ at 5000, have_ at 1000 and from
// at 200, that offset is 4200. This holds only while read_at_ and have_ advance together, as in
// fill.
void LineReader::taken(std::size_t from, std::size_t to) {
    // buffer_[have_) ends at read_at_ in the file.
    if (observer_ && to > from) observer_(read_at_ - have_ + from, std::string_view(buffer_.get() + from, to - from));
}

// For bytes of lines that are dropped or shortened: the observer gets them in their original form,
// and only under Shown::Every.
void LineReader::passed(std::size_t from, std::size_t to) {
    if (shown_ == Shown::Every) taken(from, to);
}

// Feeds the shortener, which is built on first use. A caller starting a new line must reset an
// existing one first, or the text of two lines would run together.
void LineReader::shorten_held(std::size_t from, std::size_t to) {
    if (!shortener_) shortener_ = std::make_unique<shorten::JsonShortener>(keep_, limit_);
    shortener_->feed(std::string_view(buffer_.get() + from, to - from));
}

// Called when the buffer holds no further line feed. An empty result means more data was read and
// the caller should search again; a step is the caller's own result. `finishing` marks a call from
// finish_line, which reports a dropped line through held_ rather than skipped_.
std::optional<LineReader::Step> LineReader::read_on(std::size_t bound, bool finishing, bool shorten,
                                                    std::string_view& out) {
    if (!skipping_ && have_ - pos_ > bound) {
        // Too long to be held: drop what is held and the rest of it up to its line feed.
        skipping_ = true;
        shortening_ = shorten;
        if (shortening_) {
            if (shortener_) shortener_->reset();
        } else if (!finishing) {
            // A line being shortened is not counted yet, since only its end shows whether the
            // shortener overflowed.
            ++skipped_;
        }
    }
    if (skipping_) {
        passed(pos_, have_);
        if (shortening_) shorten_held(pos_, have_);
        // Remembers bytes that leave the buffer before their line ends, so that consumed_ can
        // still count them later.
        dropped_ += have_ - pos_;
        pos_ = searched_ = have_;
    }
    if (eof_) {
        // The file ends inside a line: hand it out unterminated (a line being finished even when
        // it was dropped, so its caller learns where the reading stopped).
        const bool dropped = skipping_;
        const bool shortened = dropped && shortening_ && !shortener_->overflowed();
        if (dropped && shortening_ && !shortened && !finishing) ++skipped_;
        skipping_ = false;
        shortening_ = false;
        dropped_ = 0;
        if (shortened) {
            if (finishing) held_ = true;
            shortened_ = true;
            terminated_ = false;
            out = shortener_->text();
            return Step::Line;
        }
        // An over-long last line that could not be shortened ends here for next and next_run, as
        // everything held was dropped. consumed_ does not move for an unterminated line, so it
        // still marks that line's start.
        if (pos_ == have_ && !(finishing && dropped)) return Step::End;
        if (finishing) held_ = !dropped;
        shortened_ = false;
        out = dropped ? std::string_view() : std::string_view(buffer_.get() + pos_, have_ - pos_);
        pos_ = searched_ = have_;
        terminated_ = false;
        return Step::Line;
    }
    if (!fill()) return Step::Error;
    return std::nullopt;
}

// Finishes a line whose head was handed out but which the caller never finished, so the next read
// starts on a fresh line.
bool LineReader::drop_headed_line() {
    std::string_view dropped;
    return finish_line(DROP, dropped) != Step::Error;
}

// Hands out one line without its line feed. A line over max_line_ is shortened under
// Long::Shorten, and skipped and counted if that is off or overflows.
LineReader::Step LineReader::next(std::string_view& line) {
    if (heading_ && !drop_headed_line()) return Step::Error;
    if (error_) return Step::Error;
    while (true) {
        if (searched_ < have_) {
            const void* nl = std::memchr(buffer_.get() + searched_, '\n', have_ - searched_);
            if (nl != nullptr) {
                const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.get());
                const std::size_t start = pos_;
                // For a line of 300 bytes of which 200 were dropped earlier, this adds 200 + 100 +
                // 1 = 301, the 1 being the line feed.
                consumed_ += dropped_ + (end - start) + 1;
                dropped_ = 0;
                pos_ = searched_ = end + 1;
                if (skipping_ || end - start > max_line_) {
                    // read_on has already counted a line it began to drop without shortening; this
                    // keeps it from being counted twice.
                    const bool counted = skipping_ && !shortening_;
                    bool shortened = false;
                    if (long_ == Long::Shorten) {
                        // When skipping_ is set, the shortener already holds the start of this
                        // same line and must not be reset.
                        if (!skipping_ && shortener_) shortener_->reset();
                        shorten_held(start, end);
                        shortened = !shortener_->overflowed();
                    }
                    if (!shortened && !counted) ++skipped_;
                    skipping_ = false;
                    shortening_ = false;
                    passed(start, end + 1);
                    if (!shortened) continue;
                    line = shortener_->text();
                    terminated_ = true;
                    shortened_ = true;
                    return Step::Line;
                }
                taken(start, end + 1);
                line = std::string_view(buffer_.get() + start, end - start);
                terminated_ = true;
                shortened_ = false;
                return Step::Line;
            }
            searched_ = have_;
        }
        if (auto step = read_on(max_line_, false, long_ == Long::Shorten, line)) return *step;
    }
}

// Hands out as many complete lines as the buffer holds, line feeds included, by searching
// backwards for the last one. Over-long lines are skipped, never shortened, and an unterminated
// last line comes as a run of its own.
LineReader::Step LineReader::next_run(std::string_view& run) {
    if (heading_ && !drop_headed_line()) return Step::Error;
    if (error_) return Step::Error;
    while (true) {
        if (searched_ < have_) {
            char* const base = buffer_.get();
            if (skipping_) {
                // The rest of an over-long line, up to its line feed.
                if (const void* nl = std::memchr(base + searched_, '\n', have_ - searched_)) {
                    const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
                    passed(pos_, end);
                    consumed_ += dropped_ + (end - pos_);
                    dropped_ = 0;
                    pos_ = searched_ = end;
                    skipping_ = false;
                    continue;
                }
            } else if (const void* last = ::memrchr(base + searched_, '\n', have_ - searched_)) {
                const auto end = static_cast<std::size_t>(static_cast<const char*>(last) - base) + 1;
                // Only a run longer than the bound can hold a line over it.
                std::size_t stop = end;
                if (end - pos_ > max_line_) {
                    // With a bound of 10 and lines of 4, 20 and 3 bytes, the run stops at 5,
                    // before the second line. The next call finds stop equal to pos_, skips 21
                    // bytes and hands out the third line.
                    for (std::size_t at = pos_; at < end;) {
                        const auto nl = static_cast<std::size_t>(
                            static_cast<const char*>(std::memchr(base + at, '\n', end - at)) - base);
                        if (nl - at > max_line_) {
                            stop = at;
                            break;
                        }
                        at = nl + 1;
                    }
                }
                if (stop == pos_) {
                    // The first line is over the bound and complete: skip it.
                    const auto nl = static_cast<std::size_t>(
                        static_cast<const char*>(std::memchr(base + pos_, '\n', end - pos_)) - base);
                    passed(pos_, nl + 1);
                    consumed_ += nl + 1 - pos_;
                    ++skipped_;
                    pos_ = searched_ = nl + 1;
                    continue;
                }
                run = std::string_view(base + pos_, stop - pos_);
                taken(pos_, stop);
                consumed_ += stop - pos_;
                pos_ = searched_ = stop;
                terminated_ = true;
                return Step::Line;
            }
            searched_ = have_;
        }
        if (auto step = read_on(max_line_, false, false, run)) return *step;
    }
}

// Shows the first bytes of a line without consuming it: pos_ stays put and heading_ records that
// the line is still open. max_line_ plays no part here.
LineReader::Step LineReader::next_head(std::string_view& head) {
    if (heading_ && !drop_headed_line()) return Step::Error;
    if (error_) return Step::Error;
    while (true) {
        if (searched_ < have_) {
            if (const void* nl = std::memchr(buffer_.get() + searched_, '\n', have_ - searched_)) {
                // The search stops on the line feed, so finish_line() finds it at once.
                searched_ = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.get());
                head = std::string_view(buffer_.get() + pos_, std::min(searched_ + 1 - pos_, HEAD_BYTES));
                heading_ = true;
                return Step::Line;
            }
            searched_ = have_;
        }
        // The head is the first HEAD_BYTES bytes: no need to read on to the line feed for it.
        if (have_ - pos_ >= HEAD_BYTES || (eof_ && pos_ < have_)) {
            head = std::string_view(buffer_.get() + pos_, std::min(have_ - pos_, HEAD_BYTES));
            heading_ = true;
            return Step::Line;
        }
        if (eof_) return Step::End;
        if (!fill()) return Step::Error;
    }
}

// Hands out the whole line, its line feed included, after next_head or on its own. The head's view
// may be invalid afterwards, since reading on can move the buffer.
LineReader::Step LineReader::finish_line(std::size_t hold, std::string_view& line, Long long_line) {
    if (!heading_) {
        std::string_view head;
        if (const Step step = next_head(head); step != Step::Line) return step;
    }
    heading_ = false;
    if (error_) return Step::Error;
    while (true) {
        if (searched_ < have_) {
            if (const void* nl = std::memchr(buffer_.get() + searched_, '\n', have_ - searched_)) {
                const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.get()) + 1;
                const std::size_t start = pos_;
                // The line feed counts towards `hold`: with 10, a line of 9 bytes and its line
                // feed is held, one of 10 is not.
                held_ = !skipping_ && end - start <= hold;
                shortened_ = false;
                if (!held_ && long_line == Long::Shorten) {
                    if (!skipping_ && shortener_) shortener_->reset();
                    shorten_held(start, end);
                    shortened_ = !shortener_->overflowed();
                }
                consumed_ += dropped_ + (end - start);
                dropped_ = 0;
                skipping_ = false;
                shortening_ = false;
                pos_ = searched_ = end;
                terminated_ = true;
                if (held_) {
                    taken(start, end);
                    line = std::string_view(buffer_.get() + start, end - start);
                } else if (shortened_) {
                    // A shortened line also counts as held; shortened_ tells the two apart. An
                    // empty view with held_ false means the line was dropped.
                    held_ = true;
                    passed(start, end);
                    line = shortener_->text();
                } else {
                    passed(start, end);
                    line = {};
                }
                return Step::Line;
            }
            searched_ = have_;
        }
        if (auto step = read_on(hold, true, long_line == Long::Shorten, line)) return *step;
    }
}

}  // namespace orvane::support::lines
