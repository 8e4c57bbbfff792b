#pragma once
// What a parent can leave behind across exec that every program here relies on otherwise:
// SIGCHLD ignored (the kernel then reaps each child itself and waiting for one fails with
// ECHILD, QProcess's too), signals blocked (a blocked SIGTERM never ends us), a signal we
// end on left ignored or handled, and a standard descriptor left closed. Header only, as the
// sleep switches link no library; both halves of the system include it.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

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

// Standard input, output or error that the parent left closed (`>&-`) is held by a descriptor
// that can be neither read nor written (EBADF, as a closed one), so that no file the program
// opens takes its number and is written as if it were standard output. First thing in main.
inline void hold_closed_standard_descriptors() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number, which is this one; a child started later inherits it as such.
        const int held = ::open("/dev/null", O_PATH);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

}  // namespace orvane::support
