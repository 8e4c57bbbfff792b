// Starts a program as a careless parent leaves it, all of which survives exec: SIGCHLD, SIGTERM
// and SIGPIPE ignored, and every signal blocked.
//
//   orvane_careless_parent PROGRAM [ARGUMENT...]

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: orvane_careless_parent PROGRAM [ARGUMENT...]\n", stderr);
        return 127;
    }
    for (int signal : {SIGCHLD, SIGTERM, SIGPIPE}) {
        ::signal(signal, SIG_IGN);
    }
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    ::execv(argv[1], argv + 1);
    std::perror(argv[1]);
    return 127;
}
