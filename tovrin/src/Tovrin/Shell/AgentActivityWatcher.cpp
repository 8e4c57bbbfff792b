/*
 * Polls an external program for the coding agents at work and turns its answers into a task list,
 * an availability flag and a grace period. Each timer tick goes through scan(), which runs the
 * program on the worker thread and posts the outcome back to the main thread, where update()
 * applies it and tells the listener. The worker gets copies of what it needs and reads no member.
 * generation_ marks each run, so that stop() can disown one still under way.
 */
#include "Tovrin/Shell/AgentActivityWatcher.hpp"

#include "Tovrin/Shell/Clamshell.hpp"

#include "support/child.hpp"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

namespace tovrin {

namespace child = orvane::support::child;

namespace {

// The regular-file test is needed because a directory can pass the X_OK check too.
bool isExecutableFile(const std::string& path)
{
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string AgentActivityWatcher::standardExecutable()
{
    return QCoreApplication::applicationDirPath().toStdString() + "/orvane";
}

std::optional<AgentDetection::Activities> AgentActivityWatcher::runOrvane(const std::string& executable,
                                                                          std::chrono::milliseconds limit)
{
    child::Command command;
    command.program = executable;
    command.args = {"list", "--compact"};
    command.stdin_mode = child::Stdio::Null;
    command.stdout_mode = child::Stdio::Pipe;
    command.stderr_mode = child::Stdio::Null;
    child::RunLimits limits;
    limits.timeout = limit;
    auto ran = child::run(command, limits);
    if (!ran || ran->timed_out || !child::exited_successfully(ran->status) || ran->out.empty() ||
        ran->out_truncated) {
        return std::nullopt;
    }
    auto decoded = AgentDetection::decode(ran->out);
    if (!decoded) {
        return std::nullopt;
    }
    return std::move(*decoded);
}

AgentActivityWatcher::AgentActivityWatcher(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options))
{
    if (!options_.bootClock) {
        options_.bootClock = Clamshell::bootClock;
    }
    if (!options_.runner) {
        options_.runner = [limit = options_.runLimit](const std::string& executable) {
            return runOrvane(executable, limit);
        };
    }
    worker_.setMaxThreadCount(1);
    timer_.setInterval(options_.interval);
    connect(&timer_, &QTimer::timeout, this, &AgentActivityWatcher::scan);
    graceTimer_.setSingleShot(true);
    connect(&graceTimer_, &QTimer::timeout, this, &AgentActivityWatcher::graceExpired);
}

AgentActivityWatcher::~AgentActivityWatcher() = default;

void AgentActivityWatcher::start()
{
    if (timer_.isActive()) {
        return;
    }
    isAvailable_ = isExecutableFile(options_.executable);
    if (!isAvailable_) {
        return;
    }
    // The timer must be active before scan(), which otherwise returns at once. It stays off when
    // the program was not found, so a later start() looks again.
    timer_.start();
    scan();
}

void AgentActivityWatcher::stop()
{
    lastSuccessfulScan_.reset();
    // A run under way is not interrupted; the new number gets its result discarded on arrival.
    ++generation_;
    timer_.stop();
    missedScans_ = 0;
    runningTasks_.clear();
    isAvailable_ = false;
    cancelGrace();
}

std::optional<bool> AgentActivityWatcher::idleForWiFi() const
{
    // A result applied at 100 s answers until just before 112 s. The first failed run clears the
    // stamp too, while runningTasks_ still holds the old sessions.
    if (!lastSuccessfulScan_ || options_.bootClock() - *lastSuccessfulScan_ >= freshness) {
        return std::nullopt;
    }
    return runningTasks_.empty();
}

void AgentActivityWatcher::scan()
{
    if (!timer_.isActive() || scanInFlight_) {
        return;
    }
    // The grace timer does not run while the machine sleeps: a grace period
    // whose end has passed ends here.
    if (graceEndsAt_ && options_.now() >= *graceEndsAt_) {
        graceExpired();
    }
    const std::int64_t generation = generation_;
    scanInFlight_ = true;
    QPointer<AgentActivityWatcher> self(this);
    worker_.start([self, generation, runner = options_.runner,
                                          executable = options_.executable] {
        auto result = runner(executable);
        auto* application = QCoreApplication::instance();
        if (application == nullptr) {
            return;
        }
        // Posted to the application object, as the watcher may be gone by then; self is checked
        // only once back on the main thread.
        QMetaObject::invokeMethod(
            application,
            [self, generation, result = std::move(result)]() mutable {
                if (!self) {
                    return;
                }
                self->scanInFlight_ = false;
                if (self->generation_ == generation) {
                    self->update(std::move(result));
                } else {
                    // The watcher was stopped during this run. If it was started again meanwhile,
                    // scanInFlight_ turned that start's scan away, so the fresh run begins here,
                    // not at the next tick.
                    self->scan();
                }
            },
            Qt::QueuedConnection);
    });
}

void AgentActivityWatcher::update(std::optional<AgentDetection::Activities> result)
{
    if (result) {
        lastSuccessfulScan_ = options_.bootClock();
        missedScans_ = 0;
    } else {
        lastSuccessfulScan_.reset();
        ++missedScans_;
        // Failures 1 and 2 leave here with the old tasks in place. The third goes on without a
        // result: the tasks are emptied and, if there were some, a grace period begins as if they
        // had stopped.
        if (missedScans_ <= failuresTolerated) {
            return;
        }
    }
    isAvailable_ = result.has_value();
    const bool hadTasks = !runningTasks_.empty();
    std::map<std::string, WallClock::time_point> firstSeen;
    for (const auto& task : runningTasks_) {
        firstSeen.emplace(task.id, task.startedAt);
    }
    const auto now = options_.now();
    std::vector<RunningTask> tasks;
    if (result) {
        for (const auto& activity : *result) {
            const auto known = firstSeen.find(activity.key);
            tasks.push_back({activity.key, std::string(AgentDetection::displayName(activity.provider)),
                             known == firstSeen.end() ? now : known->second});
        }
    }
    // Sessions first seen in the same result share one start time; the id then keeps their order
    // steady from scan to scan.
    std::stable_sort(tasks.begin(), tasks.end(), [](const RunningTask& a, const RunningTask& b) {
        return a.startedAt != b.startedAt ? a.startedAt < b.startedAt : a.id < b.id;
    });
    runningTasks_ = std::move(tasks);
    if (!runningTasks_.empty()) {
        cancelGrace();
    } else if (hadTasks) {
        // Only the step from some tasks to none starts a grace period; later empty results do not
        // move its end.
        beginGrace();
    }
    changed();
}

void AgentActivityWatcher::beginGrace()
{
    cancelGrace();
    if (graceMinutes_ < 1) {
        return;
    }
    graceTotal_ = static_cast<double>(graceMinutes_) * 60;
    graceEndsAt_ = options_.now() + std::chrono::minutes(graceMinutes_);
    graceTimer_.start(std::chrono::minutes(graceMinutes_));
}

void AgentActivityWatcher::cancelGrace()
{
    graceTimer_.stop();
    graceEndsAt_.reset();
    graceTotal_ = 0;
}

void AgentActivityWatcher::graceExpired()
{
    cancelGrace();
    changed();
}

void AgentActivityWatcher::changed()
{
    if (onChange_) {
        onChange_();
    }
}

}  // namespace tovrin
