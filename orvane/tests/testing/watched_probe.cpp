// A test program in miniature, run watched as every test program is (watched_run.hpp), for the
// tests of the watching. It starts a child that it keeps, and one that it leaves behind as an
// orphan, makes a file in its temporary folder, notes what it made in the report file, and then
// ends as told:
//   clean       ends both children and removes its file, and exits 0;
//   leave       exits 0 with all of it left;
//   crash       aborts (SIGABRT) with all of it left;
//   dead-child  writes to the standard input of a child that has ended, notes what the write
//               said, then cleans up and exits 0;
//   fail        exits 3 with all of it left.
//
//   orvane_watched_probe MODE REPORT

#include "testing/watched_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace {

pid_t start(const char* program, char* const argv[], int input = -1) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (input >= 0) ::dup2(input, STDIN_FILENO);
        ::execv(program, argv);
        ::_exit(127);
    }
    return pid;
}

int body(std::string_view mode, const char* report_path) {
    std::ofstream report(report_path, std::ios::app);
    const char* tmp = std::getenv("TMPDIR");
    report << "tmpdir " << (tmp != nullptr ? tmp : "") << "\n";
    report << "runner " << ::getpid() << "\n";

    char sleep_name[] = "sleep";
    char forever[] = "1000";
    char* sleep_argv[] = {sleep_name, forever, nullptr};
    const pid_t kept = start("/bin/sleep", sleep_argv);
    report << "process " << kept << "\n";

    // The shell ends at once; its sleep is left an orphan.
    const std::string orphan_file = std::string(tmp) + "/orphan";
    std::string script = "sleep 1000 & echo $! > '" + orphan_file + "'";
    char sh[] = "sh";
    char dash_c[] = "-c";
    char* sh_argv[] = {sh, dash_c, script.data(), nullptr};
    const pid_t shell = start("/bin/sh", sh_argv);
    ::waitpid(shell, nullptr, 0);
    long orphan = 0;
    std::ifstream(orphan_file) >> orphan;
    ::unlink(orphan_file.c_str());
    report << "process " << orphan << "\n";

    const std::string file = std::string(tmp) + "/made";
    std::ofstream(file) << "x";
    report << "file " << file << "\n" << std::flush;

    const auto clean_up = [&] {
        ::kill(kept, SIGKILL);
        ::waitpid(kept, nullptr, 0);
        ::kill(static_cast<pid_t>(orphan), SIGKILL);
        ::unlink(file.c_str());
    };
    if (mode == "clean") {
        clean_up();
        return 0;
    }
    if (mode == "dead-child") {
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return 2;
        char true_name[] = "true";
        char* true_argv[] = {true_name, nullptr};
        const pid_t ended = start("/bin/true", true_argv, pipe_ends[0]);
        ::close(pipe_ends[0]);
        ::waitpid(ended, nullptr, 0);
        const ssize_t wrote = ::write(pipe_ends[1], "x", 1);
        report << "write " << (wrote < 0 ? std::strerror(errno) : "written") << "\n" << std::flush;
        ::close(pipe_ends[1]);
        clean_up();
        return 0;
    }
    if (mode == "crash") {
        // No core file of it.
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        std::abort();
    }
    if (mode == "fail") return 3;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MODE REPORT\n", argv[0]);
        return 64;
    }
    return orvane::testing::watched::run(argc, argv, [&] { return body(argv[1], argv[2]); });
}
