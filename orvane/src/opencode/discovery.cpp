/*
 * Finds the OpenCode sessions worth showing by asking the configured server once per pass.
 * start_detection() copies the process-wide connection, built from the environment on first use
 * and guarded by a mutex, and hands it to a worker thread. There snapshot() checks the server's
 * health, lists the sessions, fetches the statuses of each directory, and filters and converts
 * what remains. The decoders turn JSON bodies into plain structs that own their text. A pass
 * yields a full result or none: a failure at any step ends it, and join() then returns an empty
 * list.
 */
#include "opencode/discovery.hpp"

#include <cstdlib>
#include <limits>
#include <set>
#include <thread>

#include "opencode/provider.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace orvane::opencode {

namespace json = support::json;
namespace source = session::source;
using session::SessionStatus;

namespace {

// Bytes and time are shared by the requests of a pass: health, the list and up to 32 status
// requests, not granted to each.
constexpr std::uint64_t DISCOVERY_BYTES = 16ull * 1024 * 1024;
constexpr std::chrono::seconds DISCOVERY_TIME{10};
// Tied to the "513" in the list request, which asks for one more than this so that an excess can
// be noticed. Change both together.
constexpr std::size_t MAX_SESSIONS = 512;
constexpr std::size_t MAX_DIRECTORIES = 32;
// Thirty minutes: 30 * 60 * 1000.
constexpr std::int64_t RECENT_MS = 1'800'000;

tl::unexpected<std::string> pass_fails(std::string message) { return tl::make_unexpected(std::move(message)); }

// Puts the record's name before an error and passes a value through unchanged, so a missing `time`
// field and a failed lookup read alike: "struct RemoteSession: ...".
template <class T>
tl::expected<T, std::string> in_record(tl::expected<T, std::string> value, std::string_view record) {
    if (!value) return pass_fails(std::string(record) + ": " + value.error());
    return value;
}

// Results are picked by position, so the indexes below must follow the order of the names given
// here. Only `archived` may be absent.
tl::expected<RemoteTime, std::string> read_time(simdjson::dom::element element) {
    constexpr std::string_view record = "struct RemoteTime";
    auto fields = in_record(json::find_record_fields<3>(element, {"created", "updated", "archived"}), record);
    if (!fields) return pass_fails(fields.error());
    auto created = in_record(json::required<std::int64_t>((*fields)[0]), record);
    if (!created) return pass_fails(created.error());
    auto updated = in_record(json::required<std::int64_t>((*fields)[1]), record);
    if (!updated) return pass_fails(updated.error());
    auto archived = in_record(json::optional<std::int64_t>((*fields)[2]), record);
    if (!archived) return pass_fails(archived.error());
    return RemoteTime{*created, *updated, *archived};
}

tl::expected<RemoteSession, std::string> read_session(simdjson::dom::element element) {
    constexpr std::string_view record = "struct RemoteSession";
    auto fields =
        in_record(json::find_record_fields<5>(element, {"id", "directory", "title", "parentID", "time"}), record);
    if (!fields) return pass_fails(fields.error());
    RemoteSession session;
    // Each index refers to the name list above and is paired with the member it fills; reordering
    // one without the other would swap, say, title and directory.
    for (auto [index, target] : {std::pair{0, &session.id}, {1, &session.directory}, {2, &session.title}}) {
        auto text = in_record(json::required<std::string_view>((*fields)[index]), record);
        if (!text) return pass_fails(text.error());
        *target = std::string(*text);
    }
    auto parent = in_record(json::optional<std::string_view>((*fields)[3]), record);
    if (!parent) return pass_fails(parent.error());
    // The first star unwraps the expected, the second the optional. A top-level session keeps
    // parent_id empty, which detected_session() reads as "not a subagent".
    if (*parent) session.parent_id = std::string(**parent);
    if (!(*fields)[4].value) return pass_fails(std::string(record) + ": missing field `time`");
    // Errors in the nested record already carry "struct RemoteTime", so they are passed on without
    // a second prefix.
    auto time = read_time(*(*fields)[4].value);
    if (!time) return pass_fails(time.error());
    session.time = *time;
    return session;
}

tl::expected<simdjson::dom::element, std::string> parse(json::Parser& parser, std::string_view body) {
    return parser.parse(body);
}

}  // namespace

tl::expected<Health, std::string> decode_health(std::string_view body) {
    // The elements point into this parser, so it has to live until the fields are read; the
    // version is copied into the result before it goes.
    json::Parser parser;
    auto root = parse(parser, body);
    if (!root) return pass_fails(root.error());
    constexpr std::string_view record = "struct Health";
    auto fields = in_record(json::find_record_fields<2>(*root, {"healthy", "version"}), record);
    if (!fields) return pass_fails(fields.error());
    auto healthy = in_record(json::required<bool>((*fields)[0]), record);
    if (!healthy) return pass_fails(healthy.error());
    auto version = in_record(json::required<std::string_view>((*fields)[1]), record);
    if (!version) return pass_fails(version.error());
    return Health{*healthy, std::string(*version)};
}

// One unreadable session fails the whole list; nothing is returned in part.
tl::expected<std::vector<RemoteSession>, std::string> decode_sessions(std::string_view body) {
    json::Parser parser;
    auto root = parse(parser, body);
    if (!root) return pass_fails(root.error());
    auto array = json::get<simdjson::dom::array>(*root, "sessions");
    if (!array) return pass_fails(array.error());
    std::vector<RemoteSession> sessions;
    for (simdjson::dom::element element : *array) {
        auto session = read_session(element);
        if (!session) return pass_fails(session.error());
        sessions.push_back(std::move(*session));
    }
    return sessions;
}

// The conversation loader uses this too, for the session detail it checks before reading messages.
tl::expected<RemoteSession, std::string> decode_session(std::string_view body) {
    json::Parser parser;
    auto root = parse(parser, body);
    if (!root) return pass_fails(root.error());
    return read_session(*root);
}

// Maps session ids to status types for one directory. The type is kept as text, so an unknown one
// is not an error here but is dealt with in detected_session().
tl::expected<std::map<std::string, RemoteStatus>, std::string> decode_statuses(std::string_view body) {
    json::Parser parser;
    auto root = parse(parser, body);
    if (!root) return pass_fails(root.error());
    auto object = json::get<simdjson::dom::object>(*root, "statuses");
    if (!object) return pass_fails(object.error());
    std::map<std::string, RemoteStatus> statuses;
    constexpr std::string_view record = "struct RemoteStatus";
    for (auto member : *object) {
        auto fields = in_record(json::find_record_fields<1>(member.value, {"type"}), record);
        if (!fields) return pass_fails(fields.error());
        auto type = in_record(json::required<std::string_view>((*fields)[0]), record);
        if (!type) return pass_fails(type.error());
        // A repeated id: the last entry counts, as a map reader keeps it.
        statuses[std::string(member.key)] = RemoteStatus{std::string(*type)};
    }
    return statuses;
}

// A session whose status is anything but "idle" is kept however old it is; an idle or unlisted one
// must have been updated recently.
bool keep_session(const RemoteSession& session, const StatusTable& statuses, std::int64_t now_ms) {
    if (auto directory = statuses.find(session.directory); directory != statuses.end()) {
        if (auto status = directory->second.find(session.id); status != directory->second.end()) {
            if (status->second.type != "idle") return true;
        }
    }
    std::int64_t age = 0;
    // On overflow the age is pinned to the end it was heading for. With now_ms 1000 and `updated`
    // at the lowest int64 it becomes the maximum and the session is dropped; a huge positive
    // `updated` against a very negative now_ms gives the minimum and it is kept.
    if (__builtin_sub_overflow(now_ms, session.time.updated, &age)) {
        age = session.time.updated > 0 ? std::numeric_limits<std::int64_t>::min()
                                       : std::numeric_limits<std::int64_t>::max();
    }
    // The limit itself is included: an age of 1800000 ms is kept, 1800001 is not. An update time
    // in the future gives a negative age and is kept.
    return age < RECENT_MS + 1;
}

// Ids are scoped with the directory, the form split_id() takes apart again when the conversation
// is loaded.
source::DetectedSession detected_session(const RemoteSession& session, const std::optional<std::string>& status_type) {
    auto detected = source::DetectedSession::read_only(source::SessionProvider::Opencode,
                                                       source::SessionSurface::Integration, session.directory,
                                                       scoped_id(session.id, session.directory), session.title);
    detected.started_at_ms = session.time.created;
    detected.official_name = session.title;
    if (session.parent_id) {
        // The session gives only its parent's bare id, so the child's own directory completes it.
        detected.parent_thread_id = scoped_id(*session.parent_id, session.directory);
        detected.agent_kind = source::AgentKind::Subagent;
    }
    OpenCodeSummary summary;
    summary.updated_at = rfc3339_from_millis(session.time.updated);
    // A session absent from the status table counts as idle, matching keep_session(), and
    // therefore shows as waiting for input.
    const std::string type = status_type.value_or("idle");
    if (type == "busy") {
        summary.status = SessionStatus::Working;
    } else if (type == "idle") {
        summary.status = SessionStatus::WaitingForInput;
    } else if (type == "retry") {
        summary.status = SessionStatus::Connecting;
        summary.reason = "OpenCode is retrying";
    } else {
        summary.status = SessionStatus::Connecting;
        // A status type not listed above still yields a session, with the reason telling it apart
        // from a retry.
        summary.reason = "OpenCode reported an unrecognized status";
    }
    detected.opencode_summary = std::move(summary);
    return detected;
}

namespace {

// Replaces a decoder's detailed error with one general message. Request errors do not pass through
// here and keep their own text.
template <class T>
tl::expected<T, std::string> decoded(tl::expected<T, std::string> value) {
    if (!value) return pass_fails("Malformed OpenCode response");
    return value;
}

}  // namespace

tl::expected<std::vector<source::DetectedSession>, std::string> snapshot(const Connection& connection,
                                                                         HttpClient& client) {
    // Started once and handed to each request below, so a slow health check leaves less time for
    // the rest.
    Budget budget = Budget::start(DISCOVERY_BYTES, DISCOVERY_TIME);
    if (auto active = connection.check_active(); !active) return pass_fails(active.error());

    auto health_page = connection.get_page_bounded(client, budget, {"global", "health"}, {});
    if (!health_page) return pass_fails(health_page.error());
    auto health = decoded(decode_health(health_page->body));
    if (!health) return pass_fails(health.error());
    // Answering is not enough: the server must call itself healthy and name a version before more
    // requests are spent on it.
    if (!health->healthy || health->version.empty()) return pass_fails("OpenCode server is unhealthy");

    // One page only: its cursor is checked by the request and then ignored.
    auto list_page = connection.get_page_bounded(client, budget, {"session"}, {{"limit", "513"}});
    if (!list_page) return pass_fails(list_page.error());
    auto sessions = decoded(decode_sessions(list_page->body));
    if (!sessions) return pass_fails(sessions.error());
    // 512 sessions pass; a 513th means the list may be longer still, and the pass fails rather
    // than show a cut list.
    if (sessions->size() > MAX_SESSIONS) return pass_fails("OpenCode discovery exceeds 512 sessions");

    // The set asks once per directory however many sessions share it, and leaves out directories
    // that hold only archived ones.
    std::set<std::string> directories;
    for (const auto& session : *sessions) {
        if (!session.time.archived) directories.insert(session.directory);
    }
    StatusTable statuses;
    for (const auto& directory : directories) {
        // Tested before the request: 32 directories are fetched, and a 33rd fails the pass without
        // being asked for.
        if (statuses.size() >= MAX_DIRECTORIES) return pass_fails("OpenCode discovery exceeds 32 directories");
        auto page = connection.get_page_bounded(client, budget, {"session", "status"}, {{"directory", directory}});
        if (!page) return pass_fails(page.error());
        auto table = decoded(decode_statuses(page->body));
        if (!table) return pass_fails(table.error());
        statuses[directory] = std::move(*table);
    }

    // Read once after the requests, so the sessions are judged against the same moment.
    const std::int64_t now_ms = support::time::to_unix_millis(support::time::now());
    std::vector<source::DetectedSession> found;
    for (const auto& session : *sessions) {
        if (session.time.archived || !keep_session(session, statuses, now_ms)) continue;
        // Stays empty when the server listed no status for the session, which is how
        // detected_session() learns to assume idle.
        std::optional<std::string> type;
        if (auto directory = statuses.find(session.directory); directory != statuses.end()) {
            if (auto status = directory->second.find(session.id); status != directory->second.end()) {
                type = status->second.type;
            }
        }
        found.push_back(detected_session(session, type));
    }
    return found;
}

// ---- Settings of the process ---------------------------------------------------------------------

Cache cache_from(const std::optional<std::string>& url, const std::optional<std::string>& username,
                 const std::optional<std::string>& password) {
    Cache cache;
    // Without a URL both fields stay empty, which tells "not configured" apart from a URL that was
    // refused. Otherwise exactly one of connection and rejection is filled.
    if (!url) return cache;
    auto connection = Connection::parse(*url, username.value_or("opencode"), password);
    if (connection) {
        cache.connection = std::move(*connection);
    } else {
        cache.rejection = std::move(connection.error());
    }
    return cache;
}

namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    // A value that is not valid UTF-8 is treated like an unset variable.
    if (value == nullptr || !support::text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::mutex& mutex_of_cache() {
    static std::mutex mutex;
    return mutex;
}

// Hands out a reference, so the caller must hold mutex_of_cache() while using it. The environment
// is read on the first call only; later changes to it have no effect here.
Cache& the_cache() {
    static Cache cache = cache_from(environment("ORVANE_OPENCODE_URL"), environment("ORVANE_OPENCODE_USERNAME"),
                                    environment("ORVANE_OPENCODE_PASSWORD"));
    return cache;
}

}  // namespace

// Returns a copy, so requests run without the lock. The copy shares its disconnected flag with the
// cached connection, so check_active() can still notice a disconnect.
std::optional<Connection> cached_connection() {
    std::lock_guard lock(mutex_of_cache());
    return the_cache().connection;
}

// ---- The discovery worker ------------------------------------------------------------------------

struct PendingDetection::Worker {
    // The thread writes `sessions` through a pointer, so they may be read only after it has been
    // joined.
    std::thread thread;
    std::vector<source::DetectedSession> sessions;
};

// The special members are defined here because Worker is complete only from this point on, and
// destroying one needs its definition.
PendingDetection::PendingDetection() = default;
PendingDetection::PendingDetection(PendingDetection&&) noexcept = default;
PendingDetection& PendingDetection::operator=(PendingDetection&& other) noexcept {
    if (this != &other) {
        // Waits for the worker being replaced and discards its sessions; destroying a std::thread
        // that is still joinable would end the process.
        join();
        worker_ = std::move(other.worker_);
    }
    return *this;
}
// Blocks until a running pass has finished, even when nobody wants its result.
PendingDetection::~PendingDetection() { join(); }

// Waits, then takes the sessions and releases the worker. A second call, or one where no worker
// was started, returns an empty list at once.
std::vector<source::DetectedSession> PendingDetection::join() {
    if (!worker_) return {};
    if (worker_->thread.joinable()) worker_->thread.join();
    auto sessions = std::move(worker_->sessions);
    worker_.reset();
    return sessions;
}

PendingDetection start_detection() {
    PendingDetection pending;
    std::optional<Connection> connection = cached_connection();
    if (!connection) return pending;
    auto worker = std::make_unique<PendingDetection::Worker>();
    // Points into the heap object, not into `pending`, so it stays valid when the PendingDetection
    // is moved. join() waits before that object is freed.
    auto* result = &worker->sessions;
    try {
        worker->thread = std::thread([connection = std::move(*connection), result]() mutable {
            // An exception leaving a thread's function would terminate the process, so none may
            // pass this block.
            try {
                auto http = client();
                if (!http) return;
                auto found = snapshot(connection, *http);
                // Written only after a complete pass; otherwise the list stays empty and the error
                // text is dropped.
                if (found) *result = std::move(*found);
            } catch (...) {
                // A failed worker reports no sessions, like any failed pass.
            }
        });
    } catch (const std::system_error&) {
        return pending;  // no worker could start: no sessions this pass
    }
    // Attached only once the thread runs, so a failed start returns a PendingDetection that join()
    // treats as empty.
    pending.worker_ = std::move(worker);
    return pending;
}

// Runs a pass and blocks for its result; the worker is gone when this returns.
std::vector<source::DetectedSession> detect_once() { return start_detection().join(); }

}  // namespace orvane::opencode
