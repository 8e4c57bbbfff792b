/*
 * Finds the command-line tool, runs it as a child process and turns its output or exit code into a
 * state or a success flag. status() and apply() both go through run(), which suspends until the
 * tool ends and shares group_ and killed_ with cancel(). status() falls back to the daemon object
 * when the tool's output tells nothing, and apply() uses that object to launch. Because the two
 * fields describe a single run, runs must not overlap.
 */
#include "Tovrin/Tailscale/TailscaleClient.hpp"

#include <QCoroSignal>
#include <QProcessEnvironment>
#include <QTimer>

#include <fmt/format.h>

#include <utility>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovrin {

namespace {

// Tells the waiting run that the tool has ended or could not start, from the
// event loop rather than from inside QProcess's own signal, so the run may
// then destroy the QProcess.
class RunEnd final : public QObject {
    Q_OBJECT

public:
    void announce()
    {
        if (!announced_) {
            announced_ = true;
            // Queued with this object as context, so Qt drops the call if the RunEnd is destroyed
            // first, as happens when run() returns early after a failed start.
            QMetaObject::invokeMethod(this, [this] { emit ended(); }, Qt::QueuedConnection);
        }
    }

signals:
    void ended();

private:
    bool announced_ = false;
};

bool isExecutableFile(const std::string& path)
{
    // stat() follows symbolic links, so a link to an executable file counts, while a directory,
    // which may also pass the X_OK test, is rejected by S_ISREG.
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string joined(const std::vector<std::string>& arguments)
{
    std::string text;
    for (const auto& argument : arguments) {
        text += (text.empty() ? "" : " ") + argument;
    }
    return text;
}

}  // namespace

LocalTailscaleClient::LocalTailscaleClient(Options options) : options_(std::move(options)) {}

std::optional<std::string> LocalTailscaleClient::executable() const
{
    for (const auto& candidate : options_.candidates) {
        if (isExecutableFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

QCoro::Task<TailscaleState> LocalTailscaleClient::status()
{
    const auto tool = executable();
    if (!tool) {
        co_return TailscaleState::notInstalled;
    }
    std::vector<std::string> arguments{"status", "--json", "--peers=false"};
    const std::optional<Outcome> outcome = co_await run(*tool, std::move(arguments), true);
    // A run that did not start, or whose output does not decode, leaves the daemon's presence to
    // decide the state.
    if (outcome) {
        // The exit code is not looked at: `tailscale status` exits 1 in some
        // states it still describes.
        if (auto state = decodeTailscaleState(outcome->output)) {
            co_return *state;
        }
    }
    if (!options_.daemon) {
        co_return TailscaleState::unavailable;
    }
    const TailscaleDaemonPresence daemon = co_await options_.daemon->presence();
    co_return daemon == TailscaleDaemonPresence::stopped ? TailscaleState::clientClosed : TailscaleState::unavailable;
}

QCoro::Task<bool> LocalTailscaleClient::apply(TailscaleAction action)
{
    if (action == TailscaleAction::launch) {
        if (!options_.daemon) {
            co_return false;
        }
        const bool launched = co_await options_.daemon->launch();
        co_return launched;
    }
    const auto tool = executable();
    if (!tool) {
        co_return false;
    }
    // launch has returned above, so whatever is not connect runs "down" here.
    std::vector<std::string> arguments{action == TailscaleAction::connect ? "up" : "down"};
    const std::optional<Outcome> outcome = co_await run(*tool, std::move(arguments), false);
    // The exit code means nothing after a crash or a kill, so normalExit is tested before it.
    co_return outcome && outcome->normalExit && outcome->exitCode == 0;
}

void LocalTailscaleClient::cancel()
{
    // The check for zero matters: kill(-0) would signal the application's own process group. This
    // only sends the signal; run() resets the fields once the tool has ended.
    if (group_ > 0) {
        killed_ = true;
        kill(-group_, SIGKILL);
    }
}

QCoro::Task<std::optional<LocalTailscaleClient::Outcome>> LocalTailscaleClient::run(
    std::string tool, std::vector<std::string> arguments, bool captures)
{
    QStringList words;
    for (const auto& argument : arguments) {
        words << QString::fromStdString(argument);
    }
    QProcess process;
    process.setProgram(QString::fromStdString(tool));
    process.setArguments(words);
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TAILSCALE_BE_CLI"), QStringLiteral("1"));
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!captures) {
        process.setStandardOutputFile(QProcess::nullDevice());
    }
    // A group of its own, so a kill reaches whatever the tool started.
    process.setChildProcessModifier([] { setpgid(0, 0); });

    RunEnd end;
    QObject::connect(&process, &QProcess::finished, &end, [&end] { end.announce(); });
    // A crash is followed by finished, so it needs nothing here; after FailedToStart, finished
    // never comes.
    QObject::connect(&process, &QProcess::errorOccurred, &end, [&end](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            end.announce();
        }
    });
    process.start();
    // Blocks until the start has succeeded or failed, because the process id is needed below as
    // the group to kill.
    if (!process.waitForStarted(-1) || process.processId() <= 0) {
        note(fmt::format("Tailscale: {} {} could not start", tool, joined(arguments)));
        co_return std::nullopt;
    }
    // setpgid(0, 0) in the child makes its group id equal its process id: a tool with id 4321
    // leads group 4321, and cancel() calls kill(-4321, SIGKILL).
    group_ = static_cast<pid_t>(process.processId());
    killed_ = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&watchdog, &QTimer::timeout, &end, [this, &timedOut] {
        // cancel() sets killed_ as well, so the notes below must test timedOut first, or a
        // time-out would be logged as a cancellation.
        timedOut = true;
        cancel();
    });
    watchdog.start(options_.limit);
    // A tool that has already ended needs no wait; its queued announcement is dropped when end is
    // destroyed.
    if (process.state() != QProcess::NotRunning) {
        co_await qCoro(&end, &RunEnd::ended);
    }
    watchdog.stop();
    // The tool has exited; whatever it left behind holding the pipe is not
    // waited for.
    Outcome outcome;
    outcome.normalExit = process.exitStatus() == QProcess::NormalExit;
    outcome.exitCode = process.exitCode();
    if (captures) {
        outcome.output = process.readAllStandardOutput().toStdString();
    }
    const bool killed = killed_;
    // Once the tool is gone the system may reuse its id, so a cancel() after this point must find
    // 0 and not signal an unrelated group.
    group_ = 0;
    killed_ = false;
    if (timedOut) {
        note(fmt::format("Tailscale: {} {} killed after {:g} s", tool, joined(arguments),
                         std::chrono::duration<double>(options_.limit).count()));
    } else if (killed) {
        note(fmt::format("Tailscale: {} {} cancelled", tool, joined(arguments)));
    } else if (!outcome.normalExit || outcome.exitCode != 0) {
        note(fmt::format("Tailscale: {} {} exited with status {}", tool, joined(arguments),
                         outcome.normalExit ? outcome.exitCode : -1));
    } else {
        // Forgetting the last line after a success lets the same failure be logged again if it
        // returns.
        lastNote_.clear();
    }
    co_return outcome;
}

void LocalTailscaleClient::note(const std::string& line)
{
    // Compares with the previous line only: failures A, A, B, A are written as A, B, A.
    if (options_.log && line != lastNote_) {
        options_.log->write(line);
    }
    lastNote_ = line;
}

std::shared_ptr<TailscaleClient> makeLinuxTailscaleClient(std::shared_ptr<SystemLog> log)
{
    LocalTailscaleClient::Options options;
    options.candidates = LocalTailscaleClient::linuxCandidates();
    options.daemon = std::make_shared<SystemdTailscaleDaemon>(QDBusConnection::systemBus());
    options.log = std::move(log);
    return std::make_shared<LocalTailscaleClient>(std::move(options));
}

std::shared_ptr<TailscaleClient> makeSimulatedTailscaleClient(const std::string& worldFolder,
                                                              std::shared_ptr<SystemLog> log)
{
    // With a single candidate, a world folder without that executable makes status() return
    // notInstalled.
    LocalTailscaleClient::Options options;
    options.candidates = {worldFolder + "/tailscale"};
    options.daemon = std::make_shared<SimulatedTailscaleDaemon>(worldFolder);
    options.log = std::move(log);
    return std::make_shared<LocalTailscaleClient>(std::move(options));
}

}  // namespace tovrin

#include "TailscaleClient.moc"
