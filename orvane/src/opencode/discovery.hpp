#pragma once
// Discovery of the sessions live on an OpenCode server, and the process-wide settings read from
// the environment.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "opencode/connection.hpp"
#include "session/source.hpp"

namespace orvane::opencode {

struct Health {
    bool healthy = false;
    std::string version;
};

struct RemoteTime {
    std::int64_t created = 0;
    std::int64_t updated = 0;
    std::optional<std::int64_t> archived;
};

struct RemoteSession {
    std::string id;
    std::string directory;
    std::string title;
    std::optional<std::string> parent_id;
    RemoteTime time;
};

struct RemoteStatus {
    std::string type;
};

// Statuses by directory, then by session id.
using StatusTable = std::map<std::string, std::map<std::string, RemoteStatus>>;

// Readers of the server's answers; an error names the record ("struct RemoteSession", ...).
tl::expected<Health, std::string> decode_health(std::string_view body);
tl::expected<std::vector<RemoteSession>, std::string> decode_sessions(std::string_view body);
tl::expected<RemoteSession, std::string> decode_session(std::string_view body);
tl::expected<std::map<std::string, RemoteStatus>, std::string> decode_statuses(std::string_view body);

// Whether a listed session is worth reporting: not idle by its status, or changed within the last
// 30 minutes (1,800,000 ms, the edge included).
bool keep_session(const RemoteSession& session, const StatusTable& statuses, std::int64_t now_ms);

// The detected session of one listed session, with its status type (none: not in the table).
session::source::DetectedSession detected_session(const RemoteSession& session,
                                                  const std::optional<std::string>& status_type);

// One discovery pass over the server: its live sessions, or the message that ended the pass.
tl::expected<std::vector<session::source::DetectedSession>, std::string> snapshot(const Connection& connection,
                                                                                  HttpClient& client);

// The settings of the process, read from the environment on first use.
struct Cache {
    std::optional<Connection> connection;
    // Why the URL was refused; kept, never reported.
    std::optional<std::string> rejection;
};

// A copy of the process-wide cache's connection (the cache is built on first use).
std::optional<Connection> cached_connection();

// The cache as built from these environment values (each none when unset or not UTF-8).
Cache cache_from(const std::optional<std::string>& url, const std::optional<std::string>& username,
                 const std::optional<std::string>& password);

}  // namespace orvane::opencode
