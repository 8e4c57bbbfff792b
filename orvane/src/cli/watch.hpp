#pragma once
// `watch` and `wait`: repeated detection passes turned into a stream of change events, one
// compact JSON object per line.
//
// Both rest on one poll (a detection pass, optionally filtered by project), a per-session
// snapshot, and a diff of snapshots between polls. `watch` prints every change until the process
// is ended; `wait` follows one live session on a poller thread until a condition is met.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "cli/args.hpp"
#include "session/enrichment.hpp"
#include "claude/status.hpp"
#include "support/json.hpp"

namespace orvane::cli::watch {

using session::enrichment::Session;
using session::SessionStatus;

// Every event carries this.
inline constexpr int EVENT_SCHEMA = 1;

// Exit statuses of `wait` besides 0 (met) and 1 (failure).
inline constexpr int EXIT_NO_SESSION = 2;
inline constexpr int EXIT_STOPPED_FIRST = 3;
inline constexpr int EXIT_TIMEOUT = 124;

// Error texts of `wait`.
inline constexpr std::string_view POLLER_STOPPED = "The session poller stopped";
inline constexpr std::string_view POLL_FAILED = "Failed to read the live sessions";

// What one poll remembers of one session.
struct Snapshot {
    std::string session_key;
    std::string session_id;
    SessionStatus status = SessionStatus::Connecting;
    std::optional<std::string> pending_tool_name;

    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot_of(const Session& session);

// Session key to the snapshot of the previous poll. Ordered by key bytes, which is the order of
// "stopped" events.
using SnapshotMap = std::map<std::string, Snapshot>;

enum class Event : std::uint8_t { Started, StatusChanged, Stopped };

// "started", "status_changed", "stopped".
std::string_view event_name(Event event);

struct Change {
    std::string session_key;
    std::string session_id;
    Event event = Event::Started;
    // After the change; absent for "stopped".
    std::optional<SessionStatus> status;
    // Before the change; absent for "started".
    std::optional<SessionStatus> previous_status;

    bool operator==(const Change&) const = default;
};

// The changes of one poll against the previous one, in poll order, then the sessions gone since,
// ascending by key. Updates the map. "started" only when `emit_started` is set.
std::vector<Change> diff_sessions(SnapshotMap& previous, std::vector<Snapshot> snapshots, bool emit_started);

// The event object. `provider` and `session` are left out when absent.
support::json::Value event_json(const Change& change, std::optional<support::json::Value> provider,
                                std::optional<support::json::Value> session, std::string_view timestamp);

// The event of a change, stamped now, with the provider and session object of the first session
// of the poll that has the change's key (none for a session that is gone).
support::json::Value change_line(const Change& change, std::span<const Session> sessions, bool compact);

// The key of the one live session a reference names: an exact key or id first (poll order), else
// a unique prefix of a key or id. The reference is trimmed first.
tl::expected<std::string, std::string> resolve_live_session(std::string_view reference,
                                                            std::span<const Snapshot> snapshots);

// What a change means for a wait on `until`.
enum class Verdict : std::uint8_t { Pending, Met, StoppedFirst };
Verdict judge(Until until, const Change& change);

// ---- polling ---------------------------------------------------------------------------------

// One detection pass: the sessions in detection order, or the pass's error text.
using DetectionPass = std::function<tl::expected<std::vector<Session>, std::string>()>;

// The real pass, diagnostics dropped.
DetectionPass default_detection();
// The pass of `wait`: only the sessions the reference can match are enriched.
DetectionPass detection_for(std::string reference);

struct PollResult {
    std::vector<Session> sessions;
    std::vector<Snapshot> snapshots;
};

// One message of the poller: a poll, or nothing when the pass failed.
using Poll = std::optional<PollResult>;

// One pass; with a project filter only sessions whose project path contains it (bytes, case
// matters). Absent when the pass failed; its text is dropped.
Poll poll_sessions(const DetectionPass& detect, const std::optional<std::string>& project);

// Where the event lines and the wait's error object go.
struct Output {
    std::function<void(const support::json::Value&)> line;
    std::function<void(const support::json::Value&)> error;
};

// Standard output (print_line) and standard error.
Output standard_output();

// ---- watch -----------------------------------------------------------------------------------

// The state of one `watch` run, one poll at a time.
class Watcher {
public:
    Watcher(commands::Watch options, DetectionPass detect, Output output);

    // Polls once and prints the changes; a failed pass prints nothing and changes nothing.
    void poll_once();

private:
    commands::Watch options_;
    DetectionPass detect_;
    Output output_;
    SnapshotMap previous_;
};

// Polls and prints until the process is ended, its reader is gone (status 0) or a line cannot
// be written (status 1, the reason on standard error).
[[noreturn]] void run_watch(const commands::Watch& options);

// ---- wait ------------------------------------------------------------------------------------

// An unbounded queue between one sender and one receiver, each of which may go away.
class PollChannel {
public:
    // False when the receiver is gone.
    bool send(Poll poll);
    // Sleeps until the time or until the receiver is gone; false when it is gone.
    bool sleep_until(std::chrono::steady_clock::time_point until);
    void close_sender();
    void close_receiver();

    enum class Received : std::uint8_t { Message, Closed, TimedOut };
    // The next message. With a deadline, waits at most until then; a message already queued is
    // taken even when the deadline has passed.
    std::pair<Received, Poll> receive(std::optional<std::chrono::steady_clock::time_point> deadline);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Poll> queue_;
    bool sender_gone_ = false;
    bool receiver_gone_ = false;
};

// The receiving side of `wait`: resolves the reference at the first good poll, then follows
// that session until `until` decides. Returns the exit status (0, 2, 3 or 124) or an error text.
tl::expected<int, std::string> wait_loop(PollChannel& channel, const commands::Wait& options,
                                         std::optional<std::chrono::steady_clock::time_point> deadline,
                                         const Output& output);

// The pause between two polls of `wait`: the interval, at least a second.
std::uint64_t poll_pause_secs(std::uint64_t interval_secs);

// The poller thread of `wait`: polls at once, then every poll_pause_secs, until the receiver is
// gone.
class Poller {
public:
    // Starts the thread; throws std::system_error when it cannot.
    Poller(std::shared_ptr<PollChannel> channel, DetectionPass detect, std::uint64_t interval_secs);
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Closes the receiving side and waits for the thread, which ends after a pass in flight.
    void stop_and_join();
    // Closes the receiving side and lets the thread go; only for a process about to _Exit.
    void abandon();

private:
    std::shared_ptr<PollChannel> channel_;
    std::thread thread_;
};

// `wait` with its collaborators given; the poller is joined before returning.
tl::expected<int, std::string> cmd_wait_with(const commands::Wait& options, DetectionPass detect,
                                             const Output& output);

// `wait`: returns the exit status or an error text. The poller thread may still be in a pass
// when this returns, so the caller ends the process with cli::end_process.
tl::expected<int, std::string> cmd_wait(const commands::Wait& options);

}  // namespace orvane::cli::watch
