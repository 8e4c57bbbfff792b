/*
 * Turns the cost cache into JSON text and back, and puts it on disk without losing records that
 * only the old file holds. Encoding and storing share one streaming writer, which differs only in
 * where its pieces go: a string or a temporary file. Decoding builds a cache from a parsed tree
 * and gives up at the first thing that does not fit. Storing depends on how the file was found
 * when it was read, and its outcome later shapes the message about what an answer lacks. The path
 * table's copying and insertion are here too, since its keys are views into memory it owns.
 */
#include "cost/cache.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "support/cache.hpp"
#include "support/debug_log.hpp"
#include "support/json.hpp"
#include "support/json_string.hpp"
#include "support/partial_answer.hpp"
#include "support/replace_file.hpp"
#include "support/stored_file.hpp"

namespace orvane::cost {

std::string_view FileTimes::store(std::string_view path) {
    // Blocks of a mebibyte: taken from the system whole, and a block is touched only as far as
    // it is filled.
    constexpr std::size_t BLOCK = 1 << 20;
    // What is left of the current block is given up when the path does not fit. With 30 bytes
    // left, a path of 100 opens a block of 1048576 and leaves 1048476 free; a path longer than a
    // block gets one of exactly its own size. Growing `blocks_` moves only the pointers, so views
    // handed out earlier stay valid.
    if (path.size() > left_) {
        const std::size_t size = std::max(BLOCK, path.size());
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        free_ = blocks_.back().get();
        left_ = size;
    }
    // An empty path can arrive before there is a block, while `free_` is still null, and memcpy
    // must not be given a null pointer even for no bytes.
    if (!path.empty()) std::memcpy(free_, path.data(), path.size());
    const std::string_view kept(free_, path.size());
    free_ += path.size();
    left_ -= path.size();
    return kept;
}

std::uint64_t& FileTimes::operator[](std::string_view path) {
    // Looked up before storing, so a path already present uses no more block space. A new one must
    // be keyed by the stored copy, as the caller's text may go away; its time starts at 0.
    const auto found = map_.find(path);
    if (found != map_.end()) return found->second;
    return map_.emplace(store(path), 0).first->second;
}

std::pair<FileTimes::iterator, bool> FileTimes::try_emplace(std::string_view path, std::uint64_t seconds) {
    const auto found = map_.find(path);
    // The time already held wins; `seconds` is dropped.
    if (found != map_.end()) return {found, false};
    return map_.emplace(store(path), seconds);
}

// Each path is stored anew, because copied keys would still view the other table's blocks. The
// work is done in a local table, so running out of memory midway leaves this one as it was. The
// final move hands over the blocks without changing their addresses, which keeps the keys valid.
FileTimes& FileTimes::operator=(const FileTimes& other) {
    if (this == &other) return *this;
    FileTimes copy;
    copy.reserve(other.size());
    for (const auto& [path, seconds] : other) copy.try_emplace(path, seconds);
    return *this = std::move(copy);
}

namespace {

namespace json = support::json;

void warn_that(const std::string& message) { support::debug_log::debug_log(support::LogLevel::Warning, message); }

// Writes the stored form a piece at a time, handing `flush` about a megabyte at a time: the text
// of a large cache is never held whole, nor a value tree of it. Each piece is written as
// json::write writes it. False when a flush fails.
template <class Flush>
bool write_stored_form(const CostCache& cache, Flush&& flush) {
    JsonStream out(false, std::forward<Flush>(flush));
    out.begin_object();
    out.key("version");
    out.number(std::uint64_t{cache.version});
    out.key("file_mtimes");
    out.begin_object();
    // Members come in the hash table's order, so equal caches may give different texts.
    for (const auto& [path, seconds] : cache.file_mtimes) {
        out.key(path);
        out.number(seconds);
    }
    out.end_object();
    out.key("sessions");
    out.begin_array();
    for (std::size_t i = 0; i < cache.sessions.size(); ++i) out.record(cache.sessions, i);
    out.end_array();
    out.end_object();
    return out.finish();
}

tl::expected<CostCache, std::string> decode_root(simdjson::dom::element root) {
    auto object = json::get<simdjson::dom::object>(root, "cost cache");
    if (!object) return tl::make_unexpected(std::move(object.error()));
    static constexpr std::array<std::string_view, 3> keys{"version", "file_mtimes", "sessions"};
    auto fields = json::find_fields(*object, keys, json::Duplicates::Fail);
    if (!fields) return tl::make_unexpected(std::move(fields.error()));

    CostCache cache;
    auto version = json::optional<std::uint32_t>((*fields)[0]);
    if (!version) return tl::make_unexpected(std::move(version.error()));
    // A missing version counts as 0 rather than the default a new CostCache starts with, so it
    // cannot pass for the current one. Other versions are accepted here; comparing them is up to
    // the caller.
    cache.version = version->value_or(0);

    auto mtimes = json::required<simdjson::dom::object>((*fields)[1]);
    if (!mtimes) return tl::make_unexpected(std::move(mtimes.error()));
    for (const auto member : *mtimes) {
        auto seconds = json::get<std::uint64_t>(member.value, member.key);
        if (!seconds) return tl::make_unexpected(std::move(seconds.error()));
        // Assignment lets the last time win when a path is repeated. The key lies in the parser's
        // memory, and the table makes its own copy.
        cache.file_mtimes[member.key] = *seconds;
    }

    auto sessions = json::required<simdjson::dom::element>((*fields)[2]);
    if (!sessions) return tl::make_unexpected(std::move(sessions.error()));
    if (!sessions->is_array()) {
        return tl::make_unexpected("invalid type: " + json::describe(*sessions) + ", expected a sequence");
    }
    const simdjson::dom::array elements = sessions->get_array().value_unsafe();
    for (const auto element : elements) {
        auto added = cache.sessions.push_back(element);
        if (!added) return tl::make_unexpected(std::move(added.error()));
    }
    return cache;
}

// Writes the cache beside `path`, not yet in place; nothing when that failed (logged).
std::optional<support::replace_file::Replacement> write_temporary(const std::filesystem::path& path,
                                                                  const CostCache& cache) {
    const std::string name = path.filename().string();
    support::replace_file::Options options;
    // The cache is ours alone: a link at its name is replaced, as it always was.
    options.links = support::replace_file::Links::Replace;
    // An older version's temporary: ".<name>.XXXXXX".
    options.old_temporary = [before = "." + name + "."](std::string_view entry) {
        return support::replace_file::is_mkstemp_name(entry, before);
    };
    auto replacement = support::replace_file::Replacement::begin(path, options);
    if (!replacement) {
        warn_that(replacement.error().message());
        return std::nullopt;
    }
    std::optional<support::replace_file::Failure> failed;
    const bool written = write_stored_form(cache, [&](std::string_view bytes) {
        auto wrote = replacement->write(bytes);
        // The writer reports only true or false, so the reason is held here for the log.
        if (!wrote) failed = std::move(wrote.error());
        return wrote.has_value();
    });
    if (!written) {
        warn_that(failed ? failed->message() : "cannot write the cost cache " + path.string());
        return std::nullopt;
    }
    return std::move(*replacement);
}

}  // namespace

std::string encode_cost_cache(const CostCache& cache) {
    std::string text;
    write_stored_form(cache, [&](std::string_view bytes) {
        text += bytes;
        return true;
    });
    return text;
}

tl::expected<CostCache, std::string> decode_cost_cache(std::string_view text) {
    json::Parser parser;
    // The tree lives in the parser's memory, so `parser` has to outlast decode_root.
    auto root = parser.parse(text);
    if (!root) return tl::make_unexpected(std::move(root.error()));
    return decode_root(*root);
}

CostCacheStored store_cost_cache(const std::filesystem::path& path, const CostCacheFile& loaded) {
    using Found = CostCacheFile::Found;
    CostCacheStored stored;
    if (loaded.found == Found::Unreadable) {
        warn_that(path.string() + " was not read (" + loaded.problem + "): left as it is, the cost cache is not stored");
        return stored;
    }
    // The new file is written out in full before the old one is touched: a full disk then leaves
    // even an Unusable file in its place.
    auto temporary = write_temporary(path, loaded.cache);
    if (!temporary) return stored;
    if (loaded.found == Found::Unusable) {
        const auto aside = support::stored_file::keep_aside(path, loaded.file);
        if (!aside) {
            warn_that(path.string() + " could not be read (" + loaded.problem + ") nor kept aside (" + aside.error() +
                "): left as it is, the cost cache is not stored");
            stored.not_kept = aside.error();
            return stored;
        }
        warn_that(path.string() + " could not be read (" + loaded.problem + "); kept as " + aside->string());
        // Set before the commit, so if that fails the caller still learns where the old file went,
        // with `written` false.
        stored.kept_as = *aside;
    }
    if (auto committed = temporary->commit(); !committed) {
        warn_that(committed.error().message());
        return stored;
    }
    stored.written = true;
    return stored;
}

void say_what_the_answer_lacks(const std::filesystem::path& path, const CostCacheFile& loaded,
                               const CostCacheStored* stored) {
    using Found = CostCacheFile::Found;
    if (loaded.found != Found::Unreadable && loaded.found != Found::Unusable) return;
    const std::string lacks =
        "the costs of Claude Code transcripts removed since it recorded them are missing from this answer";
    if (loaded.found == Found::Unreadable) {
        support::partial_answer::say(path, "cannot be read (" + loaded.problem + ")", lacks + "; it is left as it is");
        return;
    }
    // Holds when the pass did not store, and also when storing stopped before it tried to move the
    // file: then neither `kept_as` nor `not_kept` is set.
    std::string where = "; it is left as it is";
    if (stored != nullptr && stored->kept_as) {
        where = "; it is kept as " + stored->kept_as->string();
    } else if (stored != nullptr && !stored->not_kept.empty()) {
        where = "; it could not be kept aside (" + stored->not_kept + ") and is left as it is";
    }
    support::partial_answer::say(path, "cannot be used (" + loaded.problem + ")", lacks + where);
}

}  // namespace orvane::cost
