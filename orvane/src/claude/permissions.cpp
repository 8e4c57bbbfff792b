/*
 * Decides whether a tool call would run without a permission prompt, from a built-in list of tool
 * names and the "allow" and "ask" rules in settings files. from_files turns those files into one
 * rule set, a plain union in which a project can add rules but cannot cancel one from the
 * configuration folder. cached_for keeps built checkers in a process-wide cache, in two layers:
 * one part shared by projects and one complete checker per project. is_auto_approved then answers
 * from the rules alone and reads no file. File reading happens outside the cache lock, so two
 * threads may build the same checker at once, and the later store wins.
 */
#include "claude/permissions.hpp"

#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "claude/hooks.hpp"
#include "claude/usage.hpp"
#include "support/partial_answer.hpp"
#include "support/text.hpp"

namespace orvane::claude::permissions {
namespace {

namespace fs = std::filesystem;
namespace json = support::json;

// Claude Code runs these without ever showing a permission prompt.
constexpr std::array<std::string_view, 21> NEVER_ASKING_TOOLS{
    "Read",     "Glob",       "Grep",       "Task",       "TaskGet",    "TaskCreate", "TaskUpdate",
    "TaskOutput", "TaskList", "TaskStop",   "Workflow",   "WebFetch",   "WebSearch",  "TodoWrite",
    "ToolSearch", "ListAgents", "SendMessage", "Agent",   "Skill",      "AskUserQuestion", "ScheduleWakeup",
};

// Also the longest an edit to a settings file can go unnoticed by callers of cached_for.
constexpr auto CHECKER_LIFETIME = std::chrono::seconds(30);

// A rule accepted here is either exactly "Agent" or at least the seven characters of "Agent()".
// is_auto_approved relies on that when it cuts the name out with size() - 7, which would wrap
// around on anything shorter.
bool is_agent_ask_rule(std::string_view rule) {
    return rule == "Agent" || (rule.size() > 5 && rule.starts_with("Agent(") && rule.ends_with(")"));
}

// The "allow" and "ask" lists of one settings file, or nothing when any part of the
// "permissions" object is not of the expected shape (the file then counts for nothing).
struct FileRules {
    // Views into the parsed document, not copies: from_files turns what it keeps into owned
    // strings before it parses the next file.
    std::vector<std::string_view> allow;
    std::vector<std::string_view> ask;
};

// Two levels of result are told apart: a failed read means the wrong shape and gives false, while
// an empty optional means no list was given and gives true with `out` untouched. One item that is
// not a string fails the whole list.
bool read_string_list(const json::Field& field, std::vector<std::string_view>& out) {
    auto list = json::optional<simdjson::dom::array>(field);
    if (!list) return false;
    if (!*list) return true;
    for (simdjson::dom::element item : **list) {
        auto text = json::get<std::string_view>(item, field.key);
        if (!text) return false;
        out.push_back(*text);
    }
    return true;
}

std::optional<FileRules> parse_settings(simdjson::dom::element root) {
    auto top = json::get<simdjson::dom::object>(root, "settings");
    if (!top) return std::nullopt;
    auto fields = json::find_fields(*top, std::array<std::string_view, 1>{"permissions"});
    if (!fields) return std::nullopt;
    // Results of find_fields are taken by position, in the order of the key array: [0] is
    // "permissions" here, and below [0] is "allow" and [1] is "ask". Reordering the keys means
    // changing the indexes too.
    auto permissions = json::optional<simdjson::dom::object>((*fields)[0]);
    if (!permissions) return std::nullopt;
    FileRules rules;
    // Settings without permissions are still valid: they give empty rules, so the caller does not
    // report the file as unused.
    if (!*permissions) return rules;
    auto lists = json::find_fields(**permissions, std::array<std::string_view, 2>{"allow", "ask"});
    if (!lists) return std::nullopt;
    if (!read_string_list((*lists)[0], rules.allow) || !read_string_list((*lists)[1], rules.ask)) {
        return std::nullopt;
    }
    return rules;
}

bool is_never_asking(std::string_view tool) {
    for (std::string_view name : NEVER_ASKING_TOOLS) {
        if (name == tool) return true;
    }
    return false;
}

struct CacheEntry {
    std::chrono::steady_clock::time_point created;
    // Shared ownership lets a caller go on using a checker after its entry has expired and been
    // erased or replaced.
    std::shared_ptr<const PermissionChecker> checker;
};

// Keyed by project path (none for sessions without one). Its lock is only ever tried, so a busy
// cache costs a caller one extra read of the settings files and never a wait.
struct CheckerCache {
    std::mutex mutex;
    std::map<std::optional<fs::path>, CacheEntry> entries;
    // The configuration folder's part of every project's checker, and the folder it was read in.
    std::optional<fs::path> shared_folder;
    CacheEntry shared;
};

CheckerCache& checker_cache() {
    static CheckerCache cache;
    return cache;
}

}  // namespace

// Sorts a rule by its text. "Bash(git log:*)" has 15 characters, so the inner part is the 9 from
// offset 5, "git log:*", which becomes the prefix "git log"; "Bash(git log)" must equal the
// command. A bare "Bash" falls through to ToolName and covers every command. Rules with an
// argument for another tool, such as "Read(src)", give nothing and so approve nothing.
std::optional<AllowPattern> parse_allow_rule(std::string_view rule) {
    if (rule.size() >= 6 && rule.starts_with("Bash(") && rule.ends_with(")")) {
        std::string_view inner = rule.substr(5, rule.size() - 6);
        if (inner.size() >= 2 && inner.ends_with(":*")) {
            inner.remove_suffix(2);
            return AllowPattern{AllowPattern::Kind::Command, std::string(inner), true};
        }
        return AllowPattern{AllowPattern::Kind::Command, std::string(inner), false};
    }
    if (rule.starts_with("mcp__")) {
        return AllowPattern{AllowPattern::Kind::ConnectorTool, std::string(rule), false};
    }
    if (rule.find('(') != std::string_view::npos || rule.find("__") != std::string_view::npos) {
        return std::nullopt;
    }
    return AllowPattern{AllowPattern::Kind::ToolName, std::string(rule), false};
}

std::vector<fs::path> settings_files(const std::optional<fs::path>& project) {
    std::vector<fs::path> files;
    if (auto config = claude::usage::config_dir()) {
        files.push_back(*config / "settings.json");
        files.push_back(*config / "settings.local.json");
    }
    if (project) {
        files.push_back(*project / ".claude" / "settings.json");
        files.push_back(*project / ".claude" / "settings.local.json");
    }
    return files;
}

// A file that can't be read, parsed or understood is skipped alone; the rules of the others still
// count. With no usable file the checker has empty lists, and only the built-in tool names are
// approved.
PermissionChecker PermissionChecker::from_files(std::span<const fs::path> paths) {
    std::vector<AllowPattern> allow;
    std::vector<std::string> agent_ask;
    json::Parser parser;
    for (const fs::path& path : paths) {
        // A file there that is not used is said (read_settings says an unreadable one): the tools
        // its rules allow show as waiting.
        auto bytes = claude::hooks::read_settings(path);
        if (!bytes) continue;
        auto root = parser.parse(*bytes);
        if (!root) {
            claude::hooks::say_settings_unused(path, "is not valid JSON");
            continue;
        }
        auto rules = parse_settings(*root);
        if (!rules) {
            claude::hooks::say_settings_unused(path, "its \"permissions\" are not of the form Claude Code writes");
            continue;
        }
        // Used whole (the hooks read no more of it than this): a `watch` says it again should it
        // fail later.
        support::partial_answer::readable(path);
        for (std::string_view rule : rules->allow) {
            if (auto pattern = parse_allow_rule(rule)) allow.push_back(std::move(*pattern));
        }
        for (std::string_view rule : rules->ask) {
            // Other "ask" rules are dropped here, since is_auto_approved consults this list for
            // the Agent tool alone.
            if (is_agent_ask_rule(rule)) agent_ask.emplace_back(rule);
        }
    }
    return PermissionChecker(std::move(allow), std::move(agent_ask));
}

namespace {

// The age is cut to whole seconds before comparing: 29.9 s counts as 29 and is still fresh, 30.0 s
// is expired.
bool expired(const CacheEntry& entry, std::chrono::steady_clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.created) >= CHECKER_LIFETIME;
}

// A busy lock, an unknown project and an expired entry all look the same to the caller, which then
// builds a new checker. The entry is returned by copy, so it stays valid once the lock is
// released.
std::optional<CacheEntry> cached_entry(CheckerCache& cache, const std::optional<fs::path>& project,
                                       std::chrono::steady_clock::time_point now) {
    std::unique_lock lock(cache.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    auto found = cache.entries.find(project);
    if (found == cache.entries.end() || expired(found->second, now)) return std::nullopt;
    return found->second;
}

// Entries that expired are dropped as a new one comes: the cache holds the projects asked about
// within a lifetime, not every project a long watch has seen.
void keep_entry(CheckerCache& cache, const std::optional<fs::path>& project, CacheEntry entry,
                std::chrono::steady_clock::time_point now) {
    std::unique_lock lock(cache.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    std::erase_if(cache.entries, [&](const auto& item) { return expired(item.second, now); });
    cache.entries.insert_or_assign(project, std::move(entry));
}

// The rules of the configuration folder's settings files, read at most once per lifetime.
CacheEntry shared_entry(CheckerCache& cache, std::chrono::steady_clock::time_point now) {
    std::optional<fs::path> folder;
    if (auto config = claude::usage::config_dir()) folder = std::move(*config);
    {
        // This inner scope releases the lock before the files are read. The folder is compared as
        // well as the age, so a changed configuration folder is not answered with the old folder's
        // rules.
        std::unique_lock lock(cache.mutex, std::try_to_lock);
        if (lock.owns_lock() && cache.shared.checker && cache.shared_folder == folder &&
            std::chrono::duration_cast<std::chrono::seconds>(now - cache.shared.created) < CHECKER_LIFETIME) {
            return cache.shared;
        }
    }
    std::vector<fs::path> files;
    if (folder) files = {*folder / "settings.json", *folder / "settings.local.json"};
    CacheEntry entry{now, std::make_shared<const PermissionChecker>(PermissionChecker::from_files(files))};
    std::unique_lock lock(cache.mutex, std::try_to_lock);
    if (lock.owns_lock()) {
        cache.shared_folder = folder;
        cache.shared = entry;
    }
    // Returned even when the lock was busy and nothing was stored, so the caller always gets a
    // usable checker.
    return entry;
}

}  // namespace

std::shared_ptr<const PermissionChecker> PermissionChecker::cached_for(const std::optional<fs::path>& project,
                                                                       std::chrono::steady_clock::time_point now) {
    CheckerCache& cache = checker_cache();
    if (auto found = cached_entry(cache, project, now)) return found->checker;
    // Without a project the configuration files are the whole answer. It is kept under the empty
    // key and does not go through the shared part.
    if (!project) {
        const auto files = settings_files(std::nullopt);
        auto checker = std::make_shared<const PermissionChecker>(from_files(files));
        keep_entry(cache, project, CacheEntry{now, checker}, now);
        return checker;
    }
    // The configuration folder's files come first for every project: read once and shared, the
    // project's own read after them. The whole expires with the shared part.
    const CacheEntry shared = shared_entry(cache, now);
    // These names repeat the project half of settings_files; the two must change together, or the
    // cached checker and that list will disagree about which files count.
    const std::vector<fs::path> own_files = {*project / ".claude" / "settings.json",
                                             *project / ".claude" / "settings.local.json"};
    PermissionChecker own = from_files(own_files);
    // The shared lists are copied because other projects and callers may hold the same checker.
    // `own` is local, so its strings can be moved.
    std::vector<AllowPattern> allow = shared.checker->allow_;
    allow.insert(allow.end(), std::make_move_iterator(own.allow_.begin()), std::make_move_iterator(own.allow_.end()));
    std::vector<std::string> agent_ask = shared.checker->agent_ask_;
    agent_ask.insert(agent_ask.end(), std::make_move_iterator(own.agent_ask_.begin()),
                     std::make_move_iterator(own.agent_ask_.end()));
    auto checker = std::make_shared<const PermissionChecker>(std::move(allow), std::move(agent_ask));
    // Stamped with the time the shared part was read, not with `now`: if that was at 0 s and this
    // project is first asked about at 20 s, its entry expires at 30 s, after 10 s. Using `now`
    // would keep old shared rules past their lifetime.
    keep_entry(cache, project, CacheEntry{shared.created, checker}, now);
    return checker;
}

std::size_t PermissionChecker::cached_projects() {
    CheckerCache& cache = checker_cache();
    // Waits for the lock, unlike the lookups. The count includes the entry for no project and
    // expired entries that no later store has swept out, but not the shared part.
    std::lock_guard lock(cache.mutex);
    return cache.entries.size();
}

bool PermissionChecker::is_auto_approved(std::string_view tool_name, const json::Value& input) const {
    // Must run before the built-in list, which contains "Agent" and would approve it at once.
    // "Agent" and "Agent(*)" ask for every subagent; "Agent(Explore)", 14 characters, gives the 7
    // from offset 6, "Explore", and asks only when "subagent_type" equals it. A call without a
    // string there is stopped only by the two general forms.
    if (tool_name == "Agent" && !agent_ask_.empty()) {
        const json::Value* subagent = nullptr;
        if (input.is_object()) {
            auto found = input.find("subagent_type");
            if (found != input.end() && found->is_string()) subagent = &*found;
        }
        for (const std::string& rule : agent_ask_) {
            if (rule == "Agent" || rule == "Agent(*)") return false;
            const std::string_view wanted = std::string_view(rule).substr(6, rule.size() - 7);
            if (subagent != nullptr && subagent->get_ref<const std::string&>() == wanted) return false;
        }
    }
    if (is_never_asking(tool_name)) return true;

    if (tool_name == "Bash") {
        if (allow_.empty()) return false;
        for (const AllowPattern& pattern : allow_) {
            if (pattern.kind == AllowPattern::Kind::ToolName && pattern.text == "Bash") return true;
        }
        // Stays empty when the input has no string "command"; then only a rule with empty text,
        // such as "Bash()", can match.
        std::string_view command;
        if (input.is_object()) {
            auto found = input.find("command");
            if (found != input.end() && found->is_string()) command = found->get_ref<const std::string&>();
        }
        // Only the command is trimmed, not the rule's text: "  git log -3 " becomes "git log -3",
        // which the prefix "git log" matches and the exact rule "git log" does not.
        command = support::text::trim_whitespace(command);
        for (const AllowPattern& pattern : allow_) {
            if (pattern.kind != AllowPattern::Kind::Command) continue;
            if (pattern.prefix ? command.starts_with(pattern.text) : command == pattern.text) return true;
        }
        return false;
    }

    // Both kinds are compared by the whole name, with no prefix matching as for Bash commands. A
    // tool that no rule names is reported as needing a prompt.
    const auto wanted_kind =
        tool_name.starts_with("mcp__") ? AllowPattern::Kind::ConnectorTool : AllowPattern::Kind::ToolName;
    for (const AllowPattern& pattern : allow_) {
        if (pattern.kind == wanted_kind && pattern.text == tool_name) return true;
    }
    return false;
}

}  // namespace orvane::claude::permissions
