#pragma once
// The Cursor editor's composer database (SQLite, table cursorDiskKV): names, workspace folders,
// sub-agent roles and whether a composer is generating. It is read on a short-lived thread
// whenever the database or its write-ahead log changes; callers wait for that only briefly and
// otherwise keep the map they had.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <simdjson.h>
#include <tl/expected.hpp>

#include "support/cache.hpp"
#include "support/channel.hpp"

namespace orvane::cursor {

struct ComposerOverlay {
    std::optional<std::string> name;
    std::optional<std::string> workspace_path;
    std::optional<std::string> subagent_type;
    bool generating = false;

    bool operator==(const ComposerOverlay&) const = default;
};

// Keyed by composer id, which is the agent session id.
using OverlayMap = std::unordered_map<std::string, ComposerOverlay>;
using SharedOverlays = std::shared_ptr<const OverlayMap>;

struct ComposerDbStamp {
    support::cache::FileVersion db;
    // The write-ahead log; absent when it is missing or empty.
    std::optional<support::cache::FileVersion> wal;

    bool operator==(const ComposerDbStamp&) const = default;
};

struct ComposerSnapshot {
    std::optional<ComposerDbStamp> stamp;
    OverlayMap overlays;
};

using ComposerLoader = std::function<tl::expected<ComposerSnapshot, std::string>(const std::filesystem::path&)>;

// $XDG_CONFIG_HOME (or ~/.config when unset, empty or relative)/Cursor/User/globalStorage/state.vscdb
std::filesystem::path default_vscdb_path(const std::filesystem::path& home);

// True without a path or when the file is not there; any other failure counts as present.
bool composer_db_missing(const std::optional<std::filesystem::path>& path);
std::optional<ComposerDbStamp> composer_db_stamp(const std::optional<std::filesystem::path>& path);

// "file:" + the path with every byte outside the unreserved set and "/" percent-escaped +
// "?mode=ro", so that "?", "#" or "%" in a folder name stay part of the path.
std::string read_only_uri(const std::filesystem::path& path);

// The overlay of one "composerData:" value; nothing when the value does not have the expected shape.
// Parsed with simdjson (the parser keeps its buffers from value to value), and with nlohmann's
// reader when simdjson refuses the text.
std::optional<ComposerOverlay> parse_composer_data(std::string_view value);
std::optional<ComposerOverlay> parse_composer_data(std::string_view value, simdjson::dom::parser& parser);
// The same through nlohmann's reader alone: the plain definition, which the first must match.
std::optional<ComposerOverlay> parse_composer_data_plain(std::string_view value);

// One read-only query with a 50 ms busy time-out; any SQLite error or a row that is not text
// fails the whole load with SQLite's message.
tl::expected<OverlayMap, std::string> load_composer_map(const std::filesystem::path& path);
// The stamp taken first, then the map.
tl::expected<ComposerSnapshot, std::string> load_composer_snapshot(const std::filesystem::path& path);

struct RefreshRules {
    // The loader thread's name (the system keeps only its first 15 bytes).
    const char* thread_name;
    std::chrono::milliseconds wait;
    // Detection waits only for a load it started in the same call; history waits for any.
    bool wait_only_for_new_load;
    // History starts a load only for a regular file, and waits only for databases up to this size.
    bool regular_file_only;
    std::optional<std::uint64_t> max_wait_size;
};

inline constexpr RefreshRules DETECTION_RULES{"cursor-composer-map", std::chrono::milliseconds(300), true, false,
                                              std::nullopt};
inline constexpr RefreshRules HISTORY_RULES{"cursor-history-composer-map", std::chrono::milliseconds(100), false,
                                            true, std::uint64_t{32} * 1024 * 1024};

// The held map, its stamp and the loader still running, if any.
class ComposerCache {
public:
    ComposerCache();

    // The map to use now; see the rules for how long it may wait.
    SharedOverlays refresh(const std::optional<std::filesystem::path>& db, const RefreshRules& rules,
                           const ComposerLoader& loader = load_composer_snapshot);

    // A refresh in two halves, so that the load runs while the caller does other work: `start`
    // collects a finished load and starts one when the database changed (true when it started
    // one), `finish` waits as the rules allow and returns the map. `started` is what `start` said.
    bool start(const std::optional<std::filesystem::path>& db, const RefreshRules& rules,
               const ComposerLoader& loader = load_composer_snapshot);
    SharedOverlays finish(const std::optional<std::filesystem::path>& db, const RefreshRules& rules, bool started,
                          const ComposerLoader& loader = load_composer_snapshot);

    bool load_pending() const { return receiver_.has_value(); }
    const std::optional<ComposerDbStamp>& stamp() const { return stamp_; }

private:
    void reset();
    void install(ComposerSnapshot message, const std::optional<std::filesystem::path>& db);
    void take(support::channel::Poll poll, std::optional<ComposerSnapshot>& message,
              const std::optional<std::filesystem::path>& db);

    std::optional<ComposerDbStamp> stamp_;
    std::optional<support::channel::Receiver<ComposerSnapshot>> receiver_;
    SharedOverlays overlays_;
};

// The history side's map, one cache for the process (database below `home`).
SharedOverlays history_composer_overlays(const std::filesystem::path& home);
// The same with a chosen database and loader.
SharedOverlays history_composer_overlays_at(const std::optional<std::filesystem::path>& db,
                                            const ComposerLoader& loader = load_composer_snapshot);

}  // namespace orvane::cursor
