/*
 * Starts a launcher with a command's words appended as a child process, and suspends the calling
 * coroutine until the child ends or fails to start. The process's signals pass through a small
 * relay object that emits its own from the event loop, and the outcome is then gathered into one
 * result. The pkexec prompt is the same class with pkexec's path as its launcher.
 */
#include "TovrinPlatform/AdministratorPrompt.hpp"

#include "TovrinPlatform/HelperInstallation.hpp"

#include <QCoroSignal>
#include <QProcess>

#include <utility>

namespace tovrin {

namespace install = HelperInstallation;

namespace {

// Tells the waiting task that the child has ended or could not start, from
// the event loop rather than from inside QProcess's own signal, so the task
// may then destroy the QProcess.
class ProcessEnd : public QObject {
    Q_OBJECT

public:
    void announce()
    {
        // Only the first announcement is queued, so the waiting task is woken once at most.
        if (!announced_) {
            announced_ = true;
            QMetaObject::invokeMethod(this, [this] { emit ended(); }, Qt::QueuedConnection);
        }
    }

signals:
    void ended();

private:
    bool announced_ = false;
};

}  // namespace

ProcessAdministratorPrompt::ProcessAdministratorPrompt(std::vector<std::string> launcher)
    : launcher_(std::move(launcher))
{
}

QCoro::Task<AdministratorRun> ProcessAdministratorPrompt::run(std::vector<std::string> command)
{
    std::vector<std::string> words = launcher_;
    words.insert(words.end(), command.begin(), command.end());
    // With no program to start, the result has no exit status, just as after a failed start;
    // front() below needs at least one word.
    if (words.empty()) {
        co_return AdministratorRun{};
    }

    QStringList arguments;
    for (std::size_t i = 1; i < words.size(); ++i) {
        arguments << QString::fromStdString(words[i]);
    }
    QProcess process;
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.setProgram(QString::fromStdString(words.front()));
    process.setArguments(arguments);

    AdministratorRun result;
    // Declared after the process and so destroyed before it: its connections are gone by the time
    // QProcess's destructor runs, and an announcement still queued is dropped.
    ProcessEnd end;
    QObject::connect(&process, &QProcess::finished, &end, [&end] { end.announce(); });
    QObject::connect(&process, &QProcess::errorOccurred, &end, [&end](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            end.announce();
        }
    });
    process.start();
    // QProcess keeps reading both pipes while the event loop runs.
    if (process.state() != QProcess::NotRunning) {
        co_await qCoro(&end, &ProcessEnd::ended);
    }
    if (process.error() == QProcess::FailedToStart) {
        co_return result;
    }
    result.exitStatus = process.exitCode();
    result.errorOutput = process.readAllStandardError().toStdString();
    result.standardOutput = process.readAllStandardOutput().toStdString();
    co_return result;
}

std::shared_ptr<AdministratorPrompt> makePkexecPrompt()
{
    return std::make_shared<ProcessAdministratorPrompt>(std::vector<std::string>{std::string(install::pkexecPath)});
}

}  // namespace tovrin

#include "AdministratorPrompt.moc"
