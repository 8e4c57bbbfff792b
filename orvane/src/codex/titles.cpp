#include "codex/titles.hpp"

#include <mutex>

#include "codex/provider.hpp"
#include "support/cache.hpp"
#include "support/json.hpp"
#include "support/partial_answer.hpp"
#include "support/text.hpp"

namespace orvane::codex {

namespace {

namespace json = support::json;
namespace cache = support::cache;
using Titles = std::map<std::string, std::string, std::less<>>;

struct TitleCache {
    std::mutex lock;
    // The index's stamp and the titles read at it; none until first read.
    std::optional<std::pair<cache::FileVersion, Titles>> loaded;
};

TitleCache& title_cache() {
    // Never destroyed: a detection pass may still ask while the process exits.
    static auto* cache = new TitleCache();
    return *cache;
}

// One index line: "id" (a text; the empty text when left out) and "thread_name" (a text, or null
// or left out for no name). Other keys are skipped; a key given twice makes the line unreadable.
bool read_entry(json::Parser& parser, std::string_view line, std::string& id, std::optional<std::string>& name) {
    auto record = parser.parse(line);
    if (!record) return false;
    simdjson::dom::object object;
    if (record->get_object().get(object)) return false;
    auto fields = json::find_fields(object, std::array<std::string_view, 2>{"id", "thread_name"});
    if (!fields) return false;
    const auto& [id_field, name_field] = *fields;
    if (id_field.value) {
        auto text = json::get<std::string_view>(*id_field.value, "id");
        if (!text) return false;
        id = std::string(*text);
    }
    auto thread_name = json::optional<std::string_view>(name_field);
    if (!thread_name) return false;
    if (*thread_name) name = std::string(**thread_name);
    return true;
}

}  // namespace

Titles read_codex_thread_titles(const std::filesystem::path& path) {
    Titles titles;
    // An index that is there but not read is said: the names it holds are not shown.
    constexpr std::string_view lacks = "the thread names it holds are not shown";
    auto content = cache::read_regular_file_or_reason(path);
    if (!content) {
        if (!content.error().empty()) support::partial_answer::say(path, "cannot be read (" + content.error() + ")", lacks);
        return titles;
    }
    if (!support::text::is_valid_utf8(*content)) {
        support::partial_answer::say(path, "is not valid UTF-8", lacks);
        return titles;
    }
    json::Parser parser;
    std::string_view rest = *content;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string id;
        std::optional<std::string> name;
        if (!read_entry(parser, line, id, name)) continue;
        const std::string_view trimmed_id = support::text::trim_whitespace(id);
        if (trimmed_id.empty()) continue;
        const std::string_view trimmed_name = name ? support::text::trim_whitespace(*name) : std::string_view();
        if (!trimmed_name.empty()) {
            titles.insert_or_assign(std::string(trimmed_id), std::string(trimmed_name));
        } else if (auto found = titles.find(trimmed_id); found != titles.end()) {
            titles.erase(found);
        }
    }
    return titles;
}

std::optional<std::string> get_cached_codex_thread_title(std::string_view thread_id) {
    if (support::text::trim_whitespace(thread_id).empty()) return std::nullopt;
    const auto home = codex_home();
    if (!home) return std::nullopt;
    const auto path = *home / "session_index.jsonl";
    TitleCache& titles = title_cache();
    auto version = cache::FileVersion::read(path);
    const std::lock_guard guard(titles.lock);
    if (!version) {
        titles.loaded.reset();
        return std::nullopt;
    }
    // A stamp that cannot prove the file unchanged means reading it again.
    if (!titles.loaded || titles.loaded->first != *version || !version->trusted()) {
        titles.loaded.emplace(*version, read_codex_thread_titles(path));
    }
    const auto found = titles.loaded->second.find(thread_id);
    if (found == titles.loaded->second.end()) return std::nullopt;
    return found->second;
}

}  // namespace orvane::codex
