/*
 * Carries a quit signal out of the handler and into the event loop: the handler writes one byte to
 * a pipe, and the notifier on the read end calls drain(), which runs the callback. The pipe must
 * exist before the handlers are installed, since they write to it.
 */
#include "Tovrin/Shell/QuitSignals.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace tovrin {

namespace {

int pipeEnds[2] = {-1, -1};

constexpr int quitSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onSignal(int signal)
{
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    // A full pipe already holds a pending request.
    [[maybe_unused]] auto written = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void()> onQuit, QObject* parent) : QObject(parent), onQuit_(std::move(onQuit))
{
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(pipeEnds[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &QuitSignals::drain);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : quitSignals) {
        ::sigaction(signal, &action, nullptr);
    }
}

QuitSignals::~QuitSignals()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    // Default handling returns before the pipe closes, so a later signal does not write to a
    // closed descriptor.
    for (int signal : quitSignals) {
        ::sigaction(signal, &action, nullptr);
    }
    notifier_.reset();
    for (int& end : pipeEnds) {
        if (end >= 0) {
            ::close(end);
            end = -1;
        }
    }
}

void QuitSignals::drain()
{
    char buffer[64];
    bool any = false;
    // The read end does not block, so the loop stops once the pipe is empty, and several waiting
    // signals become one onQuit_ call.
    while (::read(pipeEnds[0], buffer, sizeof buffer) > 0) {
        any = true;
    }
    // Repeats while quitting are ignored by the quit path itself.
    if (any && onQuit_) {
        onQuit_();
    }
}

}  // namespace tovrin
