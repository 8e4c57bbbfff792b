#pragma once
// What a parent can leave behind across exec and every program here relies on
// otherwise: SIGCHLD ignored (the kernel then reaps each child itself and
// waiting for one fails with ECHILD, QProcess's too), signals blocked (a
// blocked SIGTERM never ends us), and a signal we end on left ignored. Header
// only: the sleep switches link no library.

#include <initializer_list>

#include <signal.h>

namespace tovrin {

// Sets SIGCHLD and each of `toDefault` to their default action and unblocks
// every signal. First thing in main, before any thread starts.
inline void takeInheritedSignals(std::initializer_list<int> toDefault)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, nullptr);
    for (int signal : toDefault) {
        ::sigaction(signal, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace tovrin
