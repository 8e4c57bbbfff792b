#pragma once
// SIGINT, SIGTERM and SIGHUP as one quit request on the main thread. The
// handler only writes the signal to a pipe (a self-pipe), and a socket
// notifier reads it in the event loop. Not signalfd: that needs the signals
// blocked, and a blocked mask is inherited by every child we start (pkexec
// among them).

#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>

namespace tovrin {

class QuitSignals final : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; one instance per process.
    explicit QuitSignals(std::function<void()> onQuit, QObject* parent = nullptr);
    ~QuitSignals() override;

private:
    void drain();

    std::function<void()> onQuit_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tovrin
