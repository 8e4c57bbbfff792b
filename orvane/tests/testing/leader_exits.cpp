// A program whose main thread ends while another thread runs on, for the tests of what is read
// of such a process. Installed under any name and started with any arguments, it works in the
// folder it was started in and waits; on SIGUSR1 its main thread ends (pthread_exit). The other
// thread runs on until standard input ends or the process is killed.
//
// Environment:
//   LEADER_EXITS_HOLD  a file the process holds open
//   LEADER_EXITS_RUN   a shell command the other thread runs (/bin/sh -c) as the process's child
//   LEADER_EXITS_CONNECT  a Unix socket the other thread connects to once the main thread has
//                      ended; it sends "1\n" after the first byte it receives, and writes every
//                      byte received until the other end closes to LEADER_EXITS_REPLY (whole:
//                      through a temporary file renamed)

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

namespace {

// Whether the main thread has ended: /proc/self is the process, whose stat is the main thread's.
bool main_thread_ended() {
    std::ifstream in("/proc/self/stat");
    std::string stat;
    std::getline(in, stat);
    return stat.find(") Z ") != std::string::npos;
}

void talk(const char* socket_path) {
    while (!main_thread_ended()) {
        usleep(2000);
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path, sizeof address.sun_path - 1);
    std::string received;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        char buffer[64];
        for (;;) {
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            if (received.empty()) {
                send(fd, "1\n", 2, MSG_NOSIGNAL);
            }
            received.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    if (const char* reply = std::getenv("LEADER_EXITS_REPLY")) {
        const std::string temporary = std::string(reply) + ".tmp";
        std::ofstream(temporary, std::ios::binary) << received;
        rename(temporary.c_str(), reply);
    }
}

void* run_on(void*) {
    if (const char* command = std::getenv("LEADER_EXITS_RUN")) {
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        char shell[] = "/bin/sh";
        char dash_c[] = "-c";
        char* argv[] = {shell, dash_c, const_cast<char*>(command), nullptr};
        pid_t child = -1;
        if (posix_spawn(&child, shell, nullptr, &attributes, argv, environ) == 0) {
            int status = 0;
            while (waitpid(child, &status, 0) < 0) {
            }
        }
        posix_spawnattr_destroy(&attributes);
    }
    if (const char* socket_path = std::getenv("LEADER_EXITS_CONNECT")) {
        talk(socket_path);
    }
    char byte = 0;
    while (read(STDIN_FILENO, &byte, 1) != 0) {
    }
    _exit(0);
}

}  // namespace

int main() {
    if (const char* held = std::getenv("LEADER_EXITS_HOLD")) {
        if (open(held, O_RDONLY) < 0) {
            return 2;
        }
    }
    // Blocked here, so in the other thread too: SIGUSR1 reaches the main thread's sigwait alone.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, run_on, nullptr) != 0) {
        return 3;
    }
    int signal = 0;
    while (sigwait(&usr1, &signal) != 0) {
    }
    pthread_exit(nullptr);
}
