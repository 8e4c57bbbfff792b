#include "cost/cache.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "support/cache.hpp"
#include "support/debug_log.hpp"
#include "support/json.hpp"

namespace orvane::cost {
namespace {

namespace json = support::json;

void warn(std::string_view what, const std::filesystem::path& path, int err) {
    support::debug_log::debug_log(support::LogLevel::Warning,
                                  std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

}  // namespace

std::string encode_cost_cache(const CostCache& cache) {
    json::OrderedValue mtimes = json::OrderedValue::object();
    for (const auto& [path, seconds] : cache.file_mtimes) mtimes[path] = seconds;
    json::OrderedValue sessions = json::OrderedValue::array();
    for (const auto& record : cache.sessions) sessions.push_back(to_ordered_json(record));
    json::OrderedValue root = json::OrderedValue::object();
    root["version"] = cache.version;
    root["file_mtimes"] = std::move(mtimes);
    root["sessions"] = std::move(sessions);
    return json::write(root);
}

tl::expected<CostCache, std::string> decode_cost_cache(std::string_view text) {
    json::Parser parser;
    auto root = parser.parse(text);
    if (!root) return tl::make_unexpected(std::move(root.error()));
    auto object = json::get<simdjson::dom::object>(*root, "cost cache");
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

CostCache load_cost_cache(const std::filesystem::path& path) {
    const auto text = support::cache::read_regular_file(path);
    if (!text) return {};
    auto cache = decode_cost_cache(*text);
    if (!cache || cache->version != COST_CACHE_VERSION) return {};
    return std::move(*cache);
}

void store_cost_cache(const std::filesystem::path& path, const CostCache& cache) {
    const std::string document = encode_cost_cache(cache);
    // A name of its own per writer: two runs never write into one temporary file, and the
    // exclusive create never follows a link planted under that name.
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string name = ".";
    name += path.filename().string();
    name += ".XXXXXX";
    std::string temporary = (folder / name).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        warn("cannot create a temporary file beside", path, errno);
        return;
    }
    support::cache::File file(fd);
    if (!support::cache::write_all(fd, document)) {
        const int err = errno;
        ::unlink(temporary.c_str());
        warn("cannot write the cost cache", path, err);
        return;
    }
    file.close();
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        warn("cannot replace the cost cache", path, err);
    }
}

}  // namespace orvane::cost
