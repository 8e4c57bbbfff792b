#include "support/incremental.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <simdjson.h>

#include "support/text.hpp"

namespace orvane::support::cache {

namespace {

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
        return support::text::trim_whitespace(line.substr(i)).empty();
    }
    return true;
}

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
    if (later <= earlier) {
        return true;
    }
    return std::chrono::duration_cast<std::chrono::seconds>(later - earlier) < SAMPLED_VALIDATION_WINDOW;
}

}  // namespace detail

Result<LineBatches> LineBatches::open(const File& file, std::uint64_t offset) {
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
    const std::uint64_t base = reader_.consumed();
    storage_.clear();
    taken_.clear();
    lines_.clear();

    while (true) {
        std::string_view line;
        const auto step = reader_.next(line);
        if (step == lines::LineReader::Step::Error) {
            return tl::unexpected(Error::from_errno(reader_.error().value()));
        }
        if (step == lines::LineReader::Step::End || !reader_.terminated()) {
            finished_ = true;
            break;
        }
        // Each line keeps its line feed in `storage_`, so that no two damaged lines join into
        // valid UTF-8 below.
        const std::size_t offset = storage_.size();
        storage_.insert(storage_.end(), line.begin(), line.end());
        storage_.push_back('\n');
        taken_.emplace_back(offset, line.size());
        if (reader_.consumed() - base >= LINE_BATCH_BYTES) {
            break;
        }
    }
    if (reader_.consumed() == base) {
        return std::optional<LineBatch>();
    }

    // Every line is valid exactly when their concatenation is (a line feed never continues a
    // multi-byte sequence), so one pass settles the common case.
    const bool all_valid = simdjson::validate_utf8(storage_.data(), storage_.size());

    lines_.reserve(taken_.size());
    for (const auto& [offset, length] : taken_) {
        const std::string_view raw(storage_.data() + offset, length);
        const std::string_view line = without_line_end(raw);
        if (is_blank(line)) {
            continue;
        }
        if (!all_valid && !simdjson::validate_utf8(raw.data(), raw.size())) {
            continue;
        }
        lines_.push_back(line);
    }
    return std::optional<LineBatch>(LineBatch{lines_});
}

}  // namespace orvane::support::cache
