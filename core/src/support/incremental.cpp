/*
 * Reads a file from a given offset as batches of complete lines, dropping blank lines and lines
 * that are not valid UTF-8. Each next_batch() call continues where the last one stopped: bytes
 * behind the last taken line feed wait in pending_, and consumed_ is the file offset of their
 * first byte. A last line without a line feed is not returned and not counted in consumed_, while
 * dropped lines are counted. The lines of a batch are views into its own storage and last only as
 * long as that buffer.
 */
#include "support/incremental.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <simdjson.h>

#include "support/text.hpp"

namespace orvane::support::cache {

namespace {

constexpr std::size_t READ_SIZE = 256 * 1024;

// True when the line holds nothing but (Unicode) whitespace. Lines almost always start with
// "{", so the ASCII test settles nearly every call.
bool is_blank(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            continue;
        }
        if (c < 0x80) {
            return false;
        }
        // A non-ASCII byte may begin a Unicode space, so the rest goes to the full trim; what came
        // before is already known to be blank.
        return support::text::trim_whitespace(line.substr(i)).empty();
    }
    return true;
}

// Removes every trailing CR and LF, so "a\r\r\n" becomes "a"; only the view shrinks.
std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    return line;
}

}  // namespace

namespace detail {

bool within_validation_window(std::chrono::steady_clock::time_point earlier,
                              std::chrono::steady_clock::time_point later) {
    // Equal or reversed instants count as inside the window.
    if (later <= earlier) {
        return true;
    }
    return std::chrono::duration_cast<std::chrono::seconds>(later - earlier) < SAMPLED_VALIDATION_WINDOW;
}

}  // namespace detail

Result<LineBatches> LineBatches::open(const File& file, std::uint64_t offset) {
    // The reader gets its own descriptor, so it does not depend on the caller keeping `file` open.
    const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return tl::unexpected(Error::from_errno(errno));
    }
    return LineBatches(File(fd), offset);
}

Result<std::optional<LineBatch>> LineBatches::next_batch() {
    if (finished_) {
        return std::optional<LineBatch>();
    }
    // Starts with the tail of the previous call, so index i in `storage` is file offset base + i.
    support::ByteBuffer storage = std::move(pending_);
    pending_.clear();
    const std::uint64_t base = consumed_;

    // Offsets of the taken lines (line end included) inside `storage`.
    std::vector<std::pair<std::size_t, std::size_t>> taken;
    std::size_t scan = 0;
    std::uint64_t total = 0;

    while (true) {
        const void* nl = scan < storage.size() ? std::memchr(storage.data() + scan, '\n', storage.size() - scan)
                                               : nullptr;
        if (nl != nullptr) {
            const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - storage.data()) + 1;
            taken.emplace_back(scan, end - scan);
            total += end - scan;
            scan = end;
            // The line that reaches the bound still belongs to the batch, so no line is split.
            if (total >= LINE_BATCH_BYTES) {
                break;
            }
            continue;
        }
        const std::size_t have = storage.size();
        // This may move the buffer, which is why `taken` holds offsets and not views.
        storage.resize(have + READ_SIZE);
        ssize_t got;
        do {
            got = ::pread(file_.fd(), storage.data() + have, READ_SIZE, static_cast<off_t>(base + have));
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            const int err = errno;
            consumed_ = base + scan;
            return tl::unexpected(Error::from_errno(err));
        }
        storage.resize(have + static_cast<std::size_t>(got));
        // Only zero bytes mean the end; a short read just loops again.
        if (got == 0) {
            finished_ = true;
            break;
        }
    }

    consumed_ = base + scan;
    if (!finished_) {
        // Must come before the resize below, which cuts this tail off.
        pending_.assign(storage.begin() + static_cast<std::ptrdiff_t>(scan), storage.end());
    }
    storage.resize(scan);
    if (scan == 0) {
        return std::optional<LineBatch>();
    }

    // Every line is valid exactly when their concatenation is (a line feed never continues a
    // multi-byte sequence), so one pass settles the common case.
    const bool all_valid = simdjson::validate_utf8(storage.data(), storage.size());

    LineBatch batch;
    batch.lines.reserve(taken.size());
    for (const auto& [offset, length] : taken) {
        const std::string_view raw(storage.data() + offset, length);
        const std::string_view line = without_line_end(raw);
        if (is_blank(line)) {
            continue;
        }
        if (!all_valid && !simdjson::validate_utf8(raw.data(), raw.size())) {
            continue;
        }
        batch.lines.push_back(line);
    }
    // Moving the vector keeps its buffer, so the views stay valid.
    batch.storage = std::move(storage);
    return std::optional<LineBatch>(std::move(batch));
}

}  // namespace orvane::support::cache
