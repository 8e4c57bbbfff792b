#pragma once
// Tells the application which coding agents are at work: while started it
// runs `orvane list --compact` every few seconds on a worker thread, keeps
// the sessions it reports as running tasks (each remembering when it was
// first seen), and after the last one stops runs a grace period. Two failed
// runs in a row change nothing visible; the third makes it unavailable.
//
// Main thread only. Results come back by queued calls and are dropped when
// the watcher was stopped (or destroyed) since the run began.

#include "Tovrin/Shell/AgentActivityWatching.hpp"

#include <QObject>
#include <QThreadPool>
#include <QTimer>

// moc cannot parse the standard library's C++20 headers: it sees only Qt's.
#ifndef Q_MOC_RUN
#include "TovrinModel/AgentDetection.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#endif

namespace tovrin {

class AgentActivityWatcher final : public QObject, public AgentActivityWatching {
    Q_OBJECT
public:
    // One run of the watcher program: the activities, or none for a failed run.
    using Runner = std::function<std::optional<AgentDetection::Activities>(const std::string& executable)>;
    // A clock that keeps counting while the machine sleeps.
    using BootClock = std::function<std::chrono::nanoseconds()>;
    using WallNow = std::function<WallClock::time_point()>;

    static constexpr std::chrono::seconds runLimit{12};
    static constexpr std::chrono::seconds freshness{12};
    static constexpr int failuresTolerated = 2;

    struct Options {
        // The watcher program; standardExecutable() in the application.
        std::string executable;
        std::chrono::milliseconds interval = std::chrono::seconds(5);
        // A run still going after this long is killed.
        std::chrono::milliseconds runLimit = AgentActivityWatcher::runLimit;
        // Unset: the program itself (runOrvane).
        Runner runner;
        BootClock bootClock;
        WallNow now = [] { return WallClock::now(); };
    };

    // `orvane` beside the running program.
    static std::string standardExecutable();
    // Runs the program with "list" "--compact": standard input and error the
    // null device, output captured, killed after `limit`. A failed start,
    // a non-zero status, a kill, no output or a document that does not decode
    // fail the run.
    static std::optional<AgentDetection::Activities> runOrvane(const std::string& executable,
                                                               std::chrono::milliseconds limit = runLimit);

    explicit AgentActivityWatcher(Options options, QObject* parent = nullptr);
    ~AgentActivityWatcher() override;

    void start() override;
    void stop() override;
    const std::vector<RunningTask>& runningTasks() const override { return runningTasks_; }
    bool isAvailable() const override { return isAvailable_; }
    std::optional<WallClock::time_point> graceEndsAt() const override { return graceEndsAt_; }
    double graceTotal() const override { return graceTotal_; }
    std::optional<bool> idleForWiFi() const override;
    void setGraceMinutes(std::int64_t minutes) override { graceMinutes_ = minutes; }
    void setOnChange(std::function<void()> onChange) override { onChange_ = std::move(onChange); }

    bool isStarted() const { return timer_.isActive(); }
    bool scanInFlight() const { return scanInFlight_; }
    std::int64_t graceMinutes() const { return graceMinutes_; }
    // The timer's handler; tests call it to scan at once.
    void scan();

private:
    void update(std::optional<AgentDetection::Activities> result);
    void beginGrace();
    void cancelGrace();
    void graceExpired();
    void changed();

    Options options_;
    QTimer timer_;
    bool scanInFlight_ = false;
    std::int64_t generation_ = 0;
    std::int64_t missedScans_ = 0;
    QTimer graceTimer_;
    std::vector<RunningTask> runningTasks_;
    bool isAvailable_ = false;
    std::optional<WallClock::time_point> graceEndsAt_;
    double graceTotal_ = 0;
    std::int64_t graceMinutes_ = 5;
    std::function<void()> onChange_;
    std::optional<std::chrono::nanoseconds> lastSuccessfulScan_;
    // The runs' own thread: destroying the watcher waits for a run under way,
    // so none outlives it into the application's teardown.
    QThreadPool worker_;
};

}  // namespace tovrin
