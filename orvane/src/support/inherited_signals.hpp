#pragma once
// What a parent can leave behind across exec that every program here relies on otherwise:
// SIGCHLD ignored (the kernel then reaps each child itself and waiting for one fails with
// ECHILD, QProcess's too), signals blocked (a blocked SIGTERM never ends us), and a signal we
// end on left ignored or handled. Header only, as the sleep switches link no library; both
// halves of the system include it.

#include <initializer_list>

#include <signal.h>

namespace orvane::support {

// Sets SIGCHLD and each of `to_default` to their default action and unblocks every signal.
// First thing in main, before any thread starts.
inline void take_inherited_signals(std::initializer_list<int> to_default) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, nullptr);
    for (int signal : to_default) {
        ::sigaction(signal, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace orvane::support
