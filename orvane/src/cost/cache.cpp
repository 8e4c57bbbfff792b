#include "cost/cache.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "support/cache.hpp"
#include "support/debug_log.hpp"
#include "support/json.hpp"
#include "support/json_string.hpp"
#include "support/replace_file.hpp"
#include "support/stored_file.hpp"

namespace orvane::cost {
namespace {

namespace json = support::json;

void warn_that(const std::string& message) { support::debug_log::debug_log(support::LogLevel::Warning, message); }

// How much of the text is gathered before it is written out.
constexpr std::size_t WRITE_CHUNK = 1 << 20;

// Writes the stored form a piece at a time, handing `flush` what has gathered whenever it holds
// WRITE_CHUNK bytes or more, and the rest at the end: the text of a large cache is never held
// whole, nor a value tree of it. Each piece is written as json::write writes it. False when a
// flush fails.
template <class Flush>
bool write_stored_form(const CostCache& cache, Flush&& flush) {
    std::string out;
    out.reserve(WRITE_CHUNK + 4096);
    const auto gathered = [&] {
        if (out.size() < WRITE_CHUNK) return true;
        if (!flush(std::string_view(out))) return false;
        out.clear();
        return true;
    };
    out += R"({"version":)";
    out += std::to_string(cache.version);
    out += R"(,"file_mtimes":{)";
    bool first = true;
    for (const auto& [path, seconds] : cache.file_mtimes) {
        if (!std::exchange(first, false)) out += ',';
        json::append_string(out, path);
        out += ':';
        out += std::to_string(seconds);
        if (!gathered()) return false;
    }
    out += R"(},"sessions":[)";
    first = true;
    for (const auto& record : cache.sessions) {
        if (!std::exchange(first, false)) out += ',';
        out += json::write(to_ordered_json(record));
        if (!gathered()) return false;
    }
    out += "]}";
    return flush(std::string_view(out));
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
    cache.version = version->value_or(0);

    auto mtimes = json::required<simdjson::dom::object>((*fields)[1]);
    if (!mtimes) return tl::make_unexpected(std::move(mtimes.error()));
    for (const auto member : *mtimes) {
        auto seconds = json::get<std::uint64_t>(member.value, member.key);
        if (!seconds) return tl::make_unexpected(std::move(seconds.error()));
        cache.file_mtimes[std::string(member.key)] = *seconds;
    }

    auto sessions = json::required<simdjson::dom::element>((*fields)[2]);
    if (!sessions) return tl::make_unexpected(std::move(sessions.error()));
    auto records = read_records(*sessions);
    if (!records) return tl::make_unexpected(std::move(records.error()));
    cache.sessions = std::move(*records);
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
    auto root = parser.parse(text);
    if (!root) return tl::make_unexpected(std::move(root.error()));
    return decode_root(*root);
}

CostCacheFile read_cost_cache(const std::filesystem::path& path) {
    using Found = CostCacheFile::Found;
    CostCacheFile out;
    auto contents = support::stored_file::read(path);
    if (contents.found == support::stored_file::Contents::Found::Missing) return out;
    if (contents.found == support::stored_file::Contents::Found::Unreadable) {
        out.found = Found::Unreadable;
        out.problem = std::move(contents.problem);
        return out;
    }
    // An empty file holds nothing to keep (what an interrupted write of an older version left).
    if (contents.bytes.size() == 0) return out;
    out.file = contents.file;
    json::Parser parser;
    auto root = parser.parse_padded(std::string_view(contents.bytes.data(), contents.bytes.size()));
    if (!root && json::Parser::is_resource_failure(root.error())) {
        out.found = Found::Unreadable;
        out.problem = std::move(root.error());
        return out;
    }
    tl::expected<CostCache, std::string> cache = tl::make_unexpected(root ? std::string() : root.error());
    if (root) cache = decode_root(*root);
    if (!cache) {
        out.found = Found::Unusable;
        out.problem = std::move(cache.error());
    } else if (cache->version != COST_CACHE_VERSION) {
        out.found = Found::Unusable;
        out.problem = "version " + std::to_string(cache->version);
    } else {
        out.found = Found::Usable;
        out.cache = std::move(*cache);
    }
    return out;
}

CostCache load_cost_cache(const std::filesystem::path& path) { return read_cost_cache(path).cache; }

bool store_cost_cache(const std::filesystem::path& path, const CostCacheFile& loaded) {
    using Found = CostCacheFile::Found;
    if (loaded.found == Found::Unreadable) {
        warn_that(path.string() + " was not read (" + loaded.problem + "): left as it is, the cost cache is not stored");
        return false;
    }
    auto temporary = write_temporary(path, loaded.cache);
    if (!temporary) return false;
    if (loaded.found == Found::Unusable) {
        const auto aside = support::stored_file::keep_aside(path, loaded.file);
        if (!aside) {
            warn_that(path.string() + " could not be read (" + loaded.problem + ") nor kept aside (" + aside.error() +
                "): left as it is, the cost cache is not stored");
            return false;
        }
        warn_that(path.string() + " could not be read (" + loaded.problem + "); kept as " + aside->string());
    }
    if (auto committed = temporary->commit(); !committed) {
        warn_that(committed.error().message());
        return false;
    }
    return true;
}

}  // namespace orvane::cost
