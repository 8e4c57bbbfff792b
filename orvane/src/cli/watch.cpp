/*
 * Reports how live sessions change between detection passes, either as an endless stream of lines
 * or until one session reaches a wanted state. Both commands turn a pass into a Poll, compare its
 * snapshots with the previous ones in diff_sessions and print the changes as JSON. Watching does
 * this on the calling thread and sleeps between passes. Waiting runs the passes on a Poller
 * thread, which hands them through a PollChannel to wait_loop, so a slow pass cannot hold up the
 * timeout. There, judge maps each change of the followed session to a verdict, and the verdict to
 * the exit code.
 */
#include "cli/watch.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "cli/print.hpp"
#include "cli/session_json.hpp"
#include "session/source.hpp"
#include "support/debug_log.hpp"
#include "support/standard_output.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace orvane::cli::watch {
namespace {

using support::json::Value;
using Clock = std::chrono::steady_clock;

std::string status_text(SessionStatus status) { return std::string(claude::status::json_name(status)); }

// `secs` after `start`, or nothing when the monotonic clock cannot represent it (no limit then).
std::optional<Clock::time_point> deadline_after(Clock::time_point start, std::uint64_t secs) {
    // The room left is compared before anything is added, because start plus a huge count would
    // overflow the clock's signed representation. The check also keeps the cast to a signed count
    // below in range.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start).count();
    if (room <= 0 || secs >= static_cast<std::uint64_t>(room)) return std::nullopt;
    return start + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// Whether a poll's events say standard output leads nowhere any more: a pipe without reader or a
// closed socket (nothing printed from now on could be read), or no descriptor at all, which is a
// failure of the output like a write's EBADF. A reader that has gone ends the program by SIGPIPE
// here, as the next line's write would, and as every other command ends.
bool gone(short revents) {
    if ((revents & POLLNVAL) != 0) support::standard_output::fail(EBADF);
    if ((revents & (POLLERR | POLLHUP)) != 0) support::standard_output::fail(EPIPE);
    return (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

bool output_reader_gone() {
    // No events are requested because poll reports errors, hang-ups and bad descriptors unasked.
    // Asking for writability would make the same call in sleep_watching_output return at once on
    // any pipe with room. The zero timeout makes this a check without waiting.
    pollfd fd{STDOUT_FILENO, 0, 0};
    if (::poll(&fd, 1, 0) != 1) return false;
    return gone(fd.revents);
}

// Sleeps whole seconds (any count, in slices the clock can hold), or ends early once standard output's reader is gone: a pipe's writer is
// told at once, so a quiet watch with a long interval still notices. Gives whether it went.
bool sleep_watching_output(std::uint64_t secs) {
    // One day is 86,400,000 milliseconds, which fits poll's int timeout. A sleep of 200,000
    // seconds runs as slices of 86,400, 86,400 and 27,200.
    constexpr std::uint64_t slice = 86'400;
    while (secs > 0) {
        const std::uint64_t now = std::min(secs, slice);
        const auto until = Clock::now() + std::chrono::seconds(static_cast<std::int64_t>(now));
        for (;;) {
            // Rounded up, so that a remaining 0.4 ms waits 1 ms; rounded down it would read as 0
            // and end the slice early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) break;
            pollfd fd{STDOUT_FILENO, 0, 0};
            const int ready = ::poll(&fd, 1, static_cast<int>(left));
            // A signal does not lengthen the sleep: the time left is worked out again from the
            // fixed end of the slice.
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 1 && gone(fd.revents)) return true;
            // An output that cannot tell (or a poll that fails) is slept beside.
            if (ready != 0) std::this_thread::sleep_until(until);
        }
        secs -= now;
    }
    return false;
}

// Flushes stderr before writing to the descriptor directly, so text buffered earlier keeps its
// place ahead of this line. Short writes are continued from where they stopped. Any failure other
// than an interruption drops the rest silently.
void write_error_line(const Value& value) {
    const std::string line = support::json::write(value) + "\n";
    std::fflush(stderr);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const auto n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// What happens to the poller's thread once the result is known: Join waits for it, including a
// pass in flight, and Abandon detaches it.
enum class Ending : std::uint8_t { Join, Abandon };

tl::expected<int, std::string> run_wait(const commands::Wait& options, DetectionPass detect, const Output& output,
                                        Ending ending) {
    // A reference of blanks is refused as it is, before any pass looks for sessions.
    if (support::text::trim_whitespace(options.session_id).empty()) {
        output.error(Value{{"error", "session reference is empty"}});
        return EXIT_NO_SESSION;
    }
    // The clock starts before the poller does, so the first detection pass counts against the
    // timeout.
    const auto start = Clock::now();
    const auto deadline = options.timeout ? deadline_after(start, *options.timeout) : std::nullopt;
    auto channel = std::make_shared<PollChannel>();
    std::optional<Poller> poller;
    // Starting a thread can throw. The optional lets the try block cover just that start while the
    // poller lives on to the end of the function.
    try {
        poller.emplace(channel, std::move(detect), options.interval);
    } catch (const std::system_error& e) {
        return tl::make_unexpected(std::string("Failed to start the session poller: ") + e.what());
    }
    // If this throws, the Poller's destructor still closes the channel and joins the thread.
    auto result = wait_loop(*channel, options, deadline, output);
    if (ending == Ending::Join) {
        poller->stop_and_join();
    } else {
        poller->abandon();
    }
    return result;
}

}  // namespace

Snapshot snapshot_of(const Session& session) {
    return Snapshot{session.sessionKey, session.id, session.status, session.pendingToolName};
}

std::string_view event_name(Event event) {
    switch (event) {
        case Event::Started:
            return "started";
        case Event::StatusChanged:
            return "status_changed";
        case Event::Stopped:
            return "stopped";
    }
    return "started";
}

// Brings `previous` up to date with the snapshots and returns the differences: starts and status
// changes in snapshot order, then stops in key order. With a and b known as Working, a poll
// holding a as WaitingForInput and a new c gives StatusChanged for a, Started for c and Stopped
// for b. An empty list stops every known session, so a failed pass must not be passed in as one.
std::vector<Change> diff_sessions(SnapshotMap& previous, std::vector<Snapshot> snapshots, bool emit_started) {
    std::vector<Change> changes;
    std::vector<std::string> seen;
    seen.reserve(snapshots.size());
    for (auto& snapshot : snapshots) {
        // The key is copied now because the snapshot is moved into the map further down.
        seen.push_back(snapshot.session_key);
        const auto found = previous.find(snapshot.session_key);
        if (found != previous.end()) {
            const Snapshot& old = found->second;
            // A different pending tool alone also counts as StatusChanged; the change then carries
            // the same status as old and new.
            if (old.status != snapshot.status || old.pending_tool_name != snapshot.pending_tool_name) {
                changes.push_back(Change{snapshot.session_key, snapshot.session_id, Event::StatusChanged,
                                         snapshot.status, old.status});
            }
            // Overwrites what `old` refers to, so the change above has to be built first.
            found->second = std::move(snapshot);
        } else {
            // An unreported session is still stored below, so its later changes and its stop are
            // reported.
            if (emit_started) {
                changes.push_back(
                    Change{snapshot.session_key, snapshot.session_id, Event::Started, snapshot.status, std::nullopt});
            }
            std::string key = snapshot.session_key;
            previous.emplace(std::move(key), std::move(snapshot));
        }
    }
    // Sorted for the binary search below, which finds the known sessions this poll no longer has.
    std::sort(seen.begin(), seen.end());
    // The map iterates in ascending key order, the order of the stops.
    for (auto it = previous.begin(); it != previous.end();) {
        if (std::binary_search(seen.begin(), seen.end(), it->first)) {
            ++it;
            continue;
        }
        changes.push_back(Change{it->first, it->second.session_id, Event::Stopped, std::nullopt, it->second.status});
        it = previous.erase(it);
    }
    return changes;
}

// A field without a value is left out rather than written as null: a start has no previousStatus,
// and a stop has no status.
Value event_json(const Change& change, std::optional<Value> provider, std::optional<Value> session,
                 std::string_view timestamp) {
    Value event = Value::object();
    event["event"] = std::string(event_name(change.event));
    if (change.previous_status) event["previousStatus"] = status_text(*change.previous_status);
    if (provider) event["provider"] = std::move(*provider);
    event["schema"] = EVENT_SCHEMA;
    if (session) event["session"] = std::move(*session);
    event["sessionId"] = change.session_id;
    event["sessionKey"] = change.session_key;
    if (change.status) event["status"] = status_text(*change.status);
    event["timestamp"] = std::string(timestamp);
    return event;
}

Value change_line(const Change& change, std::span<const Session> sessions, bool compact) {
    std::optional<Value> provider;
    std::optional<Value> object;
    // The sessions must come from the same poll as the change. A stopped session is not among
    // them, so its line has neither provider nor session object.
    const auto found = std::find_if(sessions.begin(), sessions.end(),
                                    [&](const Session& s) { return s.sessionKey == change.session_key; });
    if (found != sessions.end()) {
        provider = Value(std::string(session::source::json_name(found->provider)));
        object = compact ? session_json::compact_session(*found) : session_json::full_session(Session(*found));
    }
    // This is the time the line is built, not the moment the session changed.
    const std::string timestamp = support::time::format_rfc3339(support::time::now());
    return event_json(change, std::move(provider), std::move(object), timestamp);
}

// Finds the one session a reference names and gives its key. An exact key or id wins over
// prefixes, so "7f" picks a session with the id "7f" even beside "7f3a". With only "7f3a" and
// "7f9c" live, "7f" is ambiguous with 2 matches and "7f3" names the first.
tl::expected<std::string, std::string> resolve_live_session(std::string_view reference,
                                                            std::span<const Snapshot> snapshots) {
    const std::string_view wanted = support::text::trim_whitespace(reference);
    if (wanted.empty()) return tl::make_unexpected(std::string("session reference is empty"));
    for (const auto& s : snapshots) {
        if (s.session_key == wanted || s.session_id == wanted) return s.session_key;
    }
    const Snapshot* match = nullptr;
    std::size_t matches = 0;
    for (const auto& s : snapshots) {
        // A session whose key and id both begin with the reference counts once, so it is not
        // ambiguous with itself.
        if (s.session_key.starts_with(wanted) || s.session_id.starts_with(wanted)) {
            if (matches == 0) match = &s;
            ++matches;
        }
    }
    if (matches == 1) return match->session_key;
    if (matches == 0) return tl::make_unexpected("No live session matches '" + std::string(wanted) + "'");
    return tl::make_unexpected("Ambiguous session reference '" + std::string(wanted) + "' matches " +
                               std::to_string(matches) + " live sessions");
}

Verdict judge(Until until, const Change& change) {
    // Only a stop has no status, and no branch below bases its verdict for a stop on this
    // fallback.
    const auto status = change.status.value_or(SessionStatus::Connecting);
    const bool needs_user = status == SessionStatus::NeedsAttention || status == SessionStatus::WaitingForInput;
    switch (until) {
        case Until::Done:
            // A start is the first sight of the session, so one that is not working then has met
            // the condition already. Later the session must be seen leaving Working; a change from
            // Connecting to WaitingForInput stays pending.
            switch (change.event) {
                case Event::Started:
                    return status != SessionStatus::Working ? Verdict::Met : Verdict::Pending;
                case Event::StatusChanged:
                    return status != SessionStatus::Working && change.previous_status == SessionStatus::Working
                               ? Verdict::Met
                               : Verdict::Pending;
                case Event::Stopped:
                    return Verdict::Met;
            }
            break;
        case Until::NeedsInput:
            // A session that ends without asking for the user cannot meet this condition any more,
            // which wait_loop reports with its own exit code.
            if (change.event == Event::Stopped) return Verdict::StoppedFirst;
            return needs_user ? Verdict::Met : Verdict::Pending;
        case Until::Ended:
            return change.event == Event::Stopped ? Verdict::Met : Verdict::Pending;
        case Until::AnyChange:
            return change.event == Event::Started ? Verdict::Pending : Verdict::Met;
    }
    return Verdict::Pending;
}

// ---- polling ---------------------------------------------------------------------------------

DetectionPass default_detection() {
    return []() -> tl::expected<std::vector<Session>, std::string> {
        auto pass = session::enrichment::detect_and_enrich_sessions();
        if (!pass) return tl::make_unexpected(std::move(pass.error()));
        return std::move(pass->first);
    };
}

DetectionPass detection_for(std::string reference) {
    // The reference is held by value because the pass runs on the poller's thread, which may
    // outlast the caller's options when it is abandoned.
    return [reference = std::move(reference)]() -> tl::expected<std::vector<Session>, std::string> {
        auto pass = session::enrichment::detect_and_enrich_sessions_matching(reference);
        if (!pass) return tl::make_unexpected(std::move(pass.error()));
        return std::move(pass->first);
    };
}

// Gives nothing for a failed pass and an empty result for a pass without sessions. Callers rely on
// the difference: the first leaves the known sessions alone, the second means that they stopped.
Poll poll_sessions(const DetectionPass& detect, const std::optional<std::string>& project) {
    tl::expected<std::vector<Session>, std::string> pass;
    // On the poller's thread an exception that escaped would terminate the program.
    try {
        pass = detect();
    } catch (const std::exception& e) {
        // The poll counts as failed, like a pass that returned an error; the reason is kept.
        support::debug_log::debug_log(support::LogLevel::Warning, fmt::format("Detection pass failed: {}", e.what()));
        return std::nullopt;
    }
    if (!pass) return std::nullopt;
    PollResult result;
    if (project) {
        for (auto& s : *pass) {
            if (s.projectPath.find(*project) != std::string::npos) result.sessions.push_back(std::move(s));
        }
    } else {
        result.sessions = std::move(*pass);
    }
    result.snapshots.reserve(result.sessions.size());
    // Taken after the filter, so snapshots and sessions describe the same set in the same order.
    for (const auto& s : result.sessions) result.snapshots.push_back(snapshot_of(s));
    return result;
}

Output standard_output() { return Output{[](const Value& v) { print_line(v); }, write_error_line}; }

// ---- watch -----------------------------------------------------------------------------------

Watcher::Watcher(commands::Watch options, DetectionPass detect, Output output)
    : options_(std::move(options)), detect_(std::move(detect)), output_(std::move(output)) {}

void Watcher::poll_once() {
    auto poll = poll_sessions(detect_, options_.project);
    // The known sessions stay as they were, so the next good pass is compared with the last good
    // one.
    if (!poll) return;
    // Only the snapshots are moved out; the poll's sessions must stay intact for change_line.
    const auto changes = diff_sessions(previous_, std::move(poll->snapshots), !options_.changes_only);
    for (const auto& change : changes) output_.line(change_line(change, poll->sessions, options_.compact));
}

// Loops until the output fails or its reader goes. With an interval of 0 the sleep returns without
// looking at the output, so the separate check before it is needed.
void run_watch(const commands::Watch& options) {
    Watcher watcher(options, default_detection(), standard_output());
    for (;;) {
        watcher.poll_once();
        // A line that could not be written ends the watch (end_process reports it): the lines
        // after it would go nowhere too.
        if (support::standard_output::failure() || output_reader_gone() || sleep_watching_output(options.interval)) {
            end_process(0);
        }
    }
}

// ---- wait ------------------------------------------------------------------------------------

bool PollChannel::send(Poll poll) {
    {
        // The flag is read under the lock that close_receiver takes to set it, so nothing is
        // queued once the receiver has closed. The false result tells the poller's thread to end.
        std::lock_guard lock(mutex_);
        if (receiver_gone_) return false;
        queue_.push_back(std::move(poll));
    }
    // One condition variable serves both receive and sleep_until, so every waiter is woken and
    // checks its own condition again.
    changed_.notify_all();
    return true;
}

// Gives true when the time has passed with the receiver still there. A closing receiver ends the
// sleep early with false, which is how a poller in a long pause is stopped.
bool PollChannel::sleep_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, until, [&] { return receiver_gone_; });
    return !receiver_gone_;
}

void PollChannel::close_sender() {
    {
        std::lock_guard lock(mutex_);
        // The queue is kept: receive hands out what is left before it reports Closed.
        sender_gone_ = true;
    }
    changed_.notify_all();
}

void PollChannel::close_receiver() {
    {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        // Nobody will read the polls still waiting, so their sessions are released now.
        queue_.clear();
    }
    changed_.notify_all();
}

std::pair<PollChannel::Received, Poll> PollChannel::receive(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return !queue_.empty() || sender_gone_; };
    if (deadline) {
        // The condition is checked once more at the deadline, so a poll already queued is
        // delivered even when the time is up.
        if (!changed_.wait_until(lock, *deadline, ready)) return {Received::TimedOut, std::nullopt};
    } else {
        changed_.wait(lock, ready);
    }
    if (queue_.empty()) return {Received::Closed, std::nullopt};
    Poll poll = std::move(queue_.front());
    queue_.pop_front();
    return {Received::Message, std::move(poll)};
}

// Follows one session until a change decides the wait. If the wait is for input and the session is
// Working in the first poll, its start is pending and prints nothing; a later WaitingForInput
// prints one line and returns 0.
tl::expected<int, std::string> wait_loop(PollChannel& channel, const commands::Wait& options,
                                         std::optional<std::chrono::steady_clock::time_point> deadline,
                                         const Output& output) {
    std::optional<std::string> resolved;
    SnapshotMap previous;
    for (;;) {
        // The deadline is a fixed point in time, so polls that arrive do not extend it.
        auto [received, poll] = channel.receive(deadline);
        if (received == PollChannel::Received::TimedOut) return EXIT_TIMEOUT;
        if (received == PollChannel::Received::Closed) return tl::make_unexpected(std::string(POLLER_STOPPED));
        if (!poll) {
            // After resolution a failed pass says nothing about the session: it did not stop.
            if (!resolved) return tl::make_unexpected(std::string(POLL_FAILED));
            continue;
        }
        // The reference is resolved once, against the first poll. From then on the key is
        // followed, so a session that appears later with the same prefix cannot make it ambiguous.
        if (!resolved) {
            auto key = resolve_live_session(options.session_id, poll->snapshots);
            if (!key) {
                output.error(Value{{"error", key.error()}});
                return EXIT_NO_SESSION;
            }
            resolved = std::move(*key);
        }
        // Stays empty when the session is missing from this poll, which diff_sessions then reports
        // as its stop.
        std::vector<Snapshot> followed;
        for (auto& s : poll->snapshots) {
            if (s.session_key == *resolved) followed.push_back(std::move(s));
        }
        // Starts are asked for so that a session already in the wanted state is judged on the
        // first poll.
        for (const auto& change : diff_sessions(previous, std::move(followed), true)) {
            const Verdict verdict = judge(options.until, change);
            if (verdict == Verdict::Pending) continue;
            output.line(change_line(change, poll->sessions, true));
            return verdict == Verdict::Met ? 0 : EXIT_STOPPED_FIRST;
        }
    }
}

// At least one second, because an interval of 0 would run detection passes without a break.
std::uint64_t poll_pause_secs(std::uint64_t interval_secs) { return std::max<std::uint64_t>(interval_secs, 1); }

Poller::Poller(std::shared_ptr<PollChannel> channel, DetectionPass detect, std::uint64_t interval_secs)
    : channel_(std::move(channel)) {
    const std::uint64_t pause = poll_pause_secs(interval_secs);
    // The thread captures its own share of the channel and nothing of the Poller object, so it can
    // go on after being detached.
    thread_ = std::thread([channel = channel_, detect = std::move(detect), pause] {
        for (;;) {
            if (!channel->send(poll_sessions(detect, std::nullopt))) break;
            // The pause counts from the end of a pass: with an interval of 5 seconds and passes of
            // 2, one starts every 7 seconds. The first poll is sent without any pause.
            const auto next = deadline_after(Clock::now(), pause);
            if (!channel->sleep_until(next.value_or(Clock::time_point::max()))) break;
        }
        channel->close_sender();
    });
}

Poller::~Poller() {
    // Destroying a std::thread that is still joinable would terminate the program.
    if (thread_.joinable()) stop_and_join();
}

void Poller::stop_and_join() {
    // Must come before the join: the thread's loop ends only when it finds the receiver closed. A
    // pass in flight still runs to its end first.
    channel_->close_receiver();
    if (thread_.joinable()) thread_.join();
}

void Poller::abandon() {
    // Tells the detached thread to end at its next send, or at once if it is sleeping.
    channel_->close_receiver();
    if (thread_.joinable()) thread_.detach();
}

// Joins the poller before returning, so `detect` is no longer running afterwards and may refer to
// the caller's own objects.
tl::expected<int, std::string> cmd_wait_with(const commands::Wait& options, DetectionPass detect,
                                             const Output& output) {
    return run_wait(options, std::move(detect), output, Ending::Join);
}

tl::expected<int, std::string> cmd_wait(const commands::Wait& options) {
    // A pass in flight may take seconds; the process ends without waiting for it.
    return run_wait(options, detection_for(options.session_id), standard_output(), Ending::Abandon);
}

}  // namespace orvane::cli::watch
