#include "cursor/composer.hpp"

#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "support/environment.hpp"
#include "support/partial_answer.hpp"

namespace orvane::cursor {

namespace fs = std::filesystem;
using support::cache::FileVersion;
namespace channel = support::channel;

namespace {

constexpr std::string_view KEY_PREFIX = "composerData:";

// A JSON null counts as absent; any other value of the wrong kind makes the record unreadable.
template <class Test>
bool field(const nlohmann::json& object, const char* key, Test test, const nlohmann::json*& out) {
    out = nullptr;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!test(*it)) return false;
    out = &*it;
    return true;
}

bool is_string(const nlohmann::json& j) { return j.is_string(); }
bool is_object(const nlohmann::json& j) { return j.is_object(); }
bool is_array(const nlohmann::json& j) { return j.is_array(); }

struct Statement {
    sqlite3_stmt* statement = nullptr;
    ~Statement() { sqlite3_finalize(statement); }
};
struct Connection {
    sqlite3* db = nullptr;
    ~Connection() { sqlite3_close_v2(db); }
};

void name_this_thread(const char* name) {
    char shortened[16] = {};
    std::string_view full(name);
    full.copy(shortened, sizeof shortened - 1);
    pthread_setname_np(pthread_self(), shortened);
}

std::optional<std::uint64_t> database_size(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// What a composer database that is there but cannot be read takes from the answer.
constexpr std::string_view UNREAD_COMPOSERS = "the names, folders and states of the Cursor sessions it holds are not shown";

bool regular_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

fs::path default_vscdb_path(const fs::path& home) {
    const fs::path config = support::environment::base_directory("XDG_CONFIG_HOME").value_or(home / ".config");
    return config / "Cursor" / "User" / "globalStorage" / "state.vscdb";
}

bool composer_db_missing(const std::optional<fs::path>& path) {
    if (!path) return true;
    struct stat st {};
    return ::stat(path->c_str(), &st) != 0 && errno == ENOENT;
}

std::optional<ComposerDbStamp> composer_db_stamp(const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    auto db = FileVersion::read(*path);
    if (!db) return std::nullopt;
    ComposerDbStamp stamp{*db, std::nullopt};
    // An empty log is no log: when Cursor closes, SQLite folds the log into the database and
    // removes it, and our own read-only open then creates an empty one, which must not make the
    // load it belongs to look stale.
    if (auto wal = FileVersion::read(fs::path(path->string() + "-wal")); wal && wal->len != 0) {
        // SQLite running as root re-owns the log on every open, which moves its status-change
        // time without a change of content; writes to the log always move its modification time.
        wal->changed_ns = 0;
        stamp.wal = *wal;
    }
    return stamp;
}

std::string read_only_uri(const fs::path& path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const unsigned char c : path.native()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += HEX[c >> 4];
            uri += HEX[c & 0xF];
        }
    }
    return uri + "?mode=ro";
}

namespace {

using simdjson::dom::element;

// The last value of a key (as nlohmann's reader keeps it), null counting as absent; false when it
// is there with the wrong kind, which makes the record unreadable.
bool parsed_field(simdjson::dom::object object, std::string_view key, simdjson::dom::element_type kind,
                  std::optional<element>& out) {
    out.reset();
    for (const auto member : object) {
        if (member.key == key) out = member.value;
    }
    if (out && out->is_null()) out.reset();
    return !out || out->type() == kind;
}

std::optional<ComposerOverlay> overlay_of(element root) {
    using simdjson::dom::element_type;
    if (!root.is_object()) return std::nullopt;
    const auto json = root.get_object().value_unsafe();
    ComposerOverlay overlay;
    std::optional<element> found;
    if (!parsed_field(json, "name", element_type::STRING, found)) return std::nullopt;
    if (found && !found->get_string().value_unsafe().empty()) overlay.name = std::string(found->get_string().value_unsafe());
    if (!parsed_field(json, "workspaceIdentifier", element_type::OBJECT, found)) return std::nullopt;
    if (found) {
        std::optional<element> uri;
        if (!parsed_field(found->get_object().value_unsafe(), "uri", element_type::OBJECT, uri)) return std::nullopt;
        if (uri) {
            std::optional<element> fs_path;
            if (!parsed_field(uri->get_object().value_unsafe(), "fsPath", element_type::STRING, fs_path))
                return std::nullopt;
            if (fs_path) overlay.workspace_path = std::string(fs_path->get_string().value_unsafe());
        }
    }
    if (!parsed_field(json, "subagentInfo", element_type::OBJECT, found)) return std::nullopt;
    if (found) {
        std::optional<element> type;
        if (!parsed_field(found->get_object().value_unsafe(), "subagentTypeName", element_type::STRING, type))
            return std::nullopt;
        if (type && !type->get_string().value_unsafe().empty())
            overlay.subagent_type = std::string(type->get_string().value_unsafe());
    }
    if (!parsed_field(json, "generatingBubbleIds", element_type::ARRAY, found)) return std::nullopt;
    overlay.generating = found && found->get_array().value_unsafe().size() > 0;
    return overlay;
}

}  // namespace

std::optional<ComposerOverlay> parse_composer_data(std::string_view value) {
    simdjson::dom::parser parser;
    return parse_composer_data(value, parser);
}

std::optional<ComposerOverlay> parse_composer_data(std::string_view value, simdjson::dom::parser& parser) {
    element root;
    if (!parser.parse(value.data(), value.size(), true).get(root)) return overlay_of(root);
    // What simdjson refuses (a byte order mark, integers beyond 64 bits, deep nesting) nlohmann's
    // reader may still take.
    return parse_composer_data_plain(value);
}

std::optional<ComposerOverlay> parse_composer_data_plain(std::string_view value) {
    const auto json = nlohmann::json::parse(value, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    ComposerOverlay overlay;
    const nlohmann::json* found = nullptr;
    if (!field(json, "name", is_string, found)) return std::nullopt;
    if (found && !found->get_ref<const std::string&>().empty()) overlay.name = found->get<std::string>();
    if (!field(json, "workspaceIdentifier", is_object, found)) return std::nullopt;
    if (found) {
        const nlohmann::json* uri = nullptr;
        if (!field(*found, "uri", is_object, uri)) return std::nullopt;
        if (uri) {
            const nlohmann::json* fs_path = nullptr;
            if (!field(*uri, "fsPath", is_string, fs_path)) return std::nullopt;
            if (fs_path) overlay.workspace_path = fs_path->get<std::string>();
        }
    }
    if (!field(json, "subagentInfo", is_object, found)) return std::nullopt;
    if (found) {
        const nlohmann::json* type = nullptr;
        if (!field(*found, "subagentTypeName", is_string, type)) return std::nullopt;
        if (type && !type->get_ref<const std::string&>().empty()) overlay.subagent_type = type->get<std::string>();
    }
    if (!field(json, "generatingBubbleIds", is_array, found)) return std::nullopt;
    overlay.generating = found != nullptr && !found->empty();
    return overlay;
}

tl::expected<OverlayMap, std::string> load_composer_map(const fs::path& path) {
    Connection connection;
    const auto uri = read_only_uri(path);
    if (sqlite3_open_v2(uri.c_str(), &connection.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
        return tl::make_unexpected(std::string(connection.db ? sqlite3_errmsg(connection.db) : "out of memory"));
    }
    sqlite3_busy_timeout(connection.db, 50);
    Statement query;
    if (sqlite3_prepare_v2(connection.db, "SELECT key, value FROM cursorDiskKV WHERE key LIKE 'composerData:%'", -1,
                           &query.statement, nullptr) != SQLITE_OK) {
        return tl::make_unexpected(std::string(sqlite3_errmsg(connection.db)));
    }
    OverlayMap map;
    simdjson::dom::parser parser;
    while (true) {
        const int step = sqlite3_step(query.statement);
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW) return tl::make_unexpected(std::string(sqlite3_errmsg(connection.db)));
        if (sqlite3_column_type(query.statement, 0) != SQLITE_TEXT ||
            sqlite3_column_type(query.statement, 1) != SQLITE_TEXT) {
            return tl::make_unexpected(std::string("Invalid column type: a composer row is not text"));
        }
        const std::string_view key(reinterpret_cast<const char*>(sqlite3_column_text(query.statement, 0)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(query.statement, 0)));
        const std::string_view value(reinterpret_cast<const char*>(sqlite3_column_text(query.statement, 1)),
                                     static_cast<std::size_t>(sqlite3_column_bytes(query.statement, 1)));
        // LIKE ignores ASCII case; the key itself must match exactly.
        if (!key.starts_with(KEY_PREFIX)) continue;
        auto overlay = parse_composer_data(value, parser);
        if (!overlay) continue;
        map.insert_or_assign(std::string(key.substr(KEY_PREFIX.size())), std::move(*overlay));
    }
    return map;
}

tl::expected<ComposerSnapshot, std::string> load_composer_snapshot(const fs::path& path) {
    auto stamp = composer_db_stamp(path);
    auto map = load_composer_map(path);
    if (!map) return tl::make_unexpected(std::move(map.error()));
    return ComposerSnapshot{std::move(stamp), std::move(*map)};
}

ComposerCache::ComposerCache() : overlays_(std::make_shared<const OverlayMap>()) {}

void ComposerCache::reset() {
    receiver_.reset();
    stamp_.reset();
    overlays_ = std::make_shared<const OverlayMap>();
}

void ComposerCache::install(ComposerSnapshot message, const std::optional<fs::path>& db) {
    // A database changed while it was read gives a map of no particular moment: discard it, and
    // the next call sees a new stamp and loads again.
    if (!message.stamp || message.stamp != composer_db_stamp(db)) return;
    stamp_ = std::move(message.stamp);
    overlays_ = std::make_shared<const OverlayMap>(std::move(message.overlays));
}

void ComposerCache::take(channel::Poll poll, std::optional<ComposerSnapshot>& message,
                         const std::optional<fs::path>& db) {
    if (poll == channel::Poll::Empty) return;
    receiver_.reset();
    if (poll == channel::Poll::Value) install(std::move(*message), db);
}

SharedOverlays ComposerCache::refresh(const std::optional<fs::path>& db, const RefreshRules& rules,
                                      const ComposerLoader& loader) {
    return finish(db, rules, false, loader);
}

bool ComposerCache::start(const std::optional<fs::path>& db, const RefreshRules& rules, const ComposerLoader& loader) {
    if (composer_db_missing(db)) {
        reset();
        return false;
    }
    if (receiver_) {
        std::optional<ComposerSnapshot> message;
        const auto poll = receiver_->receive(message);
        take(poll, message, db);
    }
    const auto current = composer_db_stamp(db);
    if (current == stamp_) return false;
    if (receiver_ || !db) return false;
    // A database that is there but cannot be opened is said, with the system's reason. (One that
    // opens but SQLite cannot read now may be one Cursor is writing: the next load reads it.)
    const auto opened = support::cache::open_regular_following(*db);
    if (!opened) support::partial_answer::say_unreadable(*db, opened.error(), UNREAD_COMPOSERS);
    if (rules.regular_file_only && !regular_file(*db)) return false;

    auto [sender, receiver] = channel::make_channel<ComposerSnapshot>();
    receiver_.emplace(std::move(receiver));
    try {
        std::thread([sender = std::move(sender), path = *db, loader, name = rules.thread_name]() mutable {
            name_this_thread(name);
            auto loaded = loader(path);
            if (!loaded) return;
            support::partial_answer::readable(path);
            sender.send(std::move(*loaded));
        }).detach();
    } catch (const std::system_error&) {
        // The sender died with the closure: the channel is closed and the next wait drops it.
    }
    return true;
}

SharedOverlays ComposerCache::finish(const std::optional<fs::path>& db, const RefreshRules& rules, bool started,
                                     const ComposerLoader& loader) {
    // A change since `start` (or a refresh without one) gets its load now.
    if (!started) started = start(db, rules, loader);
    if (!started && (composer_db_missing(db) || composer_db_stamp(db) == stamp_)) return overlays_;
    bool wait = receiver_.has_value() && (rules.wait_only_for_new_load ? started : true);
    if (wait && rules.max_wait_size) {
        const auto size = db ? database_size(*db) : std::nullopt;
        wait = size && *size <= *rules.max_wait_size;
    }
    if (wait) {
        std::optional<ComposerSnapshot> message;
        const auto poll = receiver_->receive(message, rules.wait);
        take(poll, message, db);
    }
    if (composer_db_missing(db)) reset();
    return overlays_;
}

SharedOverlays history_composer_overlays_at(const std::optional<fs::path>& db, const ComposerLoader& loader) {
    // Kept for the process; a loader may still be running when it ends.
    static auto* cache = new ComposerCache();
    static auto* lock = new std::mutex();
    const std::lock_guard guard(*lock);
    return cache->refresh(db, HISTORY_RULES, loader);
}

SharedOverlays history_composer_overlays(const fs::path& home) {
    return history_composer_overlays_at(default_vscdb_path(home));
}

}  // namespace orvane::cursor
