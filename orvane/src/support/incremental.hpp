#pragma once
// A result kept over the complete lines of an append-only JSONL file and brought up to date
// cheaply: reused while the file is unchanged, extended by the appended lines while the file
// still begins with the bytes already processed, rebuilt otherwise.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "support/buffer.hpp"
#include "support/cache.hpp"
#include "support/lines.hpp"

namespace orvane::support::cache {

// A batch stops at the first line that brings it to this many bytes or more.
inline constexpr std::uint64_t LINE_BATCH_BYTES = 4 * 1024 * 1024;

// Complete, non-blank lines without their line ends, held by the LineBatches that gave them and
// valid until its next batch.
struct LineBatch {
    std::span<const std::string_view> lines;
};

// Reads the complete lines of a file from an offset on, in batches of about 4 MiB.
//
// A line that is not valid UTF-8, or longer than lines::MAX_LINE_BYTES, is left out of its batch
// (its bytes still count as consumed): one damaged record must not cost the result of a whole
// live transcript.
class LineBatches {
public:
    // Reads through a duplicate of the handle, from `offset` on.
    static Result<LineBatches> open(const File& file, std::uint64_t offset);

    // The next batch (possibly empty when every line in it was blank or damaged), or nothing
    // once the end of the file or an unterminated last line is met. Valid until the next call.
    Result<std::optional<LineBatch>> next_batch();

    // Just past the last complete line taken so far.
    std::uint64_t consumed() const { return reader_.consumed(); }
    bool finished() const { return finished_; }

private:
    LineBatches(File file, std::uint64_t offset) : file_(std::move(file)), reader_(file_.fd(), offset) {}

    File file_;
    lines::LineReader reader_;
    bool finished_ = false;
    // One batch's lines, kept from batch to batch: a batch allocates nothing once they are grown.
    support::ByteBuffer storage_;
    // Offsets and lengths (line feed left out) of the taken lines inside `storage_`.
    std::vector<std::pair<std::size_t, std::size_t>> taken_;
    std::vector<std::string_view> lines_;
};

template <class T>
struct IncrementalEntry {
    // Hashes of [0, consumed); absent when hashing failed at the last rebuild.
    std::optional<PrefixSnapshot> snapshot;
    // Last full prefix validation or rebuild.
    std::chrono::steady_clock::time_point validated_at{};
    // Last refresh; the owner evicts by it.
    std::chrono::steady_clock::time_point refreshed_at{};
    FileVersion version;
    std::uint64_t consumed = 0;
    // sampling_limit() of the prefix length at the last full validation.
    std::uint64_t sample_limit = 0;
    T value{};
};

namespace detail {

// True when `later` is less than a minute after `earlier` (an `earlier` in the future counts
// as no time elapsed).
bool within_validation_window(std::chrono::steady_clock::time_point earlier,
                              std::chrono::steady_clock::time_point later);

template <class T, class Process, class Combine>
Result<std::pair<T, std::uint64_t>> fold_batches(LineBatches& reader, std::optional<T> start,
                                                 Process& process, Combine& combine) {
    std::optional<T> value = std::move(start);
    while (true) {
        auto batch = reader.next_batch();
        if (!batch) {
            return tl::unexpected(std::move(batch.error()));
        }
        if (!*batch) {
            break;
        }
        T part = process(std::span<const std::string_view>((*batch)->lines));
        value = value ? combine(std::move(*value), std::move(part)) : std::move(part);
    }
    if (!value) {
        value = process(std::span<const std::string_view>());
    }
    return std::pair<T, std::uint64_t>(std::move(*value), reader.consumed());
}

}  // namespace detail

// The result over every complete line of the file, with no cache: `process` maps a batch of
// lines to a result, `combine` folds results in file order.
template <class T, class Process, class Combine>
Result<T> build_from_line_batches(const File& file, Process process, Combine combine) {
    auto reader = LineBatches::open(file, 0);
    if (!reader) {
        return tl::unexpected(std::move(reader.error()));
    }
    auto folded = detail::fold_batches<T>(*reader, std::nullopt, process, combine);
    if (!folded) {
        return tl::unexpected(std::move(folded.error()));
    }
    return std::move(folded->first);
}

// Brings `old` up to date with the file whose current stamp is `current`. Nothing only when the
// file cannot be read to its end; the owner then drops its entry.
// `owner` names the cache for prefix checks shared with the other caches of the same file.
template <class T, class Process, class Combine>
std::optional<IncrementalEntry<T>> refresh_incremental_entry(std::optional<IncrementalEntry<T>> old,
                                                             const File& file, const FileVersion& current,
                                                             std::chrono::steady_clock::time_point now,
                                                             Process process, Combine combine,
                                                             PrefixCheckOwner owner = PrefixCheckOwner::None) {
    auto rebuild = [&]() -> std::optional<IncrementalEntry<T>> {
        auto reader = LineBatches::open(file, 0);
        if (!reader) {
            return std::nullopt;
        }
        auto folded = detail::fold_batches<T>(*reader, std::nullopt, process, combine);
        if (!folded) {
            return std::nullopt;
        }
        IncrementalEntry<T> entry;
        entry.consumed = folded->second;
        if (auto hashed = hash_file_prefix_with_bytes(file, entry.consumed)) {
            entry.snapshot = hashed->snapshot;
        }
        entry.validated_at = now;
        entry.refreshed_at = now;
        entry.version = current;
        entry.sample_limit = sampling_limit(entry.consumed);
        entry.value = std::move(folded->first);
        return entry;
    };

    if (!old || !old->snapshot) {
        return rebuild();
    }
    IncrementalEntry<T>& entry = *old;

    if (entry.version == current && entry.version.trusted()) {
        if (detail::within_validation_window(entry.validated_at, now)) {
            entry.refreshed_at = now;
            return old;
        }
        const PrefixValidation check = validate_cached_prefix(file, *entry.snapshot, entry.sample_limit,
                                                              entry.validated_at, now, owner);
        if (check.kind == PrefixValidation::Kind::FullMatch) {
            entry.snapshot = check.snapshot;
            entry.validated_at = now;
            entry.sample_limit = sampling_limit(entry.consumed);
            entry.refreshed_at = now;
            return old;
        }
        if (check.kind == PrefixValidation::Kind::SampledMatch) {
            // Another cache's recent full check of the same prefix stood for this one.
            entry.snapshot = check.snapshot;
            entry.refreshed_at = now;
            return old;
        }
        // The length did not grow, so the append test below cannot pass: rebuild.
    }

    const bool appended = current.len > entry.version.len && current.inode == entry.version.inode &&
                          current.inode != 0 && current.trusted() && entry.version.trusted();
    if (!appended) {
        return rebuild();
    }

    const PrefixValidation check =
        validate_cached_prefix(file, *entry.snapshot, entry.sample_limit, entry.validated_at, now, owner);
    if (!check.matched()) {
        return rebuild();
    }
    auto reader = LineBatches::open(file, entry.consumed);
    if (!reader) {
        return rebuild();
    }
    auto folded = detail::fold_batches<T>(*reader, std::optional<T>(std::move(entry.value)), process, combine);
    if (!folded) {
        return rebuild();
    }
    auto extended = extend_prefix_snapshot(file, entry.consumed, folded->second, check.snapshot.whole);
    if (!extended) {
        return rebuild();
    }
    entry.snapshot = *extended;
    if (check.kind == PrefixValidation::Kind::FullMatch) {
        entry.validated_at = now;
        entry.sample_limit = sampling_limit(folded->second);
    }
    entry.refreshed_at = now;
    entry.version = current;
    entry.consumed = folded->second;
    entry.value = std::move(folded->first);
    return old;
}

}  // namespace orvane::support::cache
