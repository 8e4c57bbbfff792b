#include <csignal>

#include "cli/args.hpp"
#include "cli/run.hpp"
#include "support/environment.hpp"
#include "support/inherited_signals.hpp"

int main(int argc, char** argv) {
    // A parent may leave SIGCHLD ignored (then every child the watcher waits for is lost),
    // signals blocked, or SIGPIPE and SIGTERM ignored: a watcher whose reader has gone ends, and
    // a write into a pipe whose reader has gone ends the program by SIGPIPE, as it ends the
    // standard tools (support/standard_output.hpp).
    orvane::support::take_inherited_signals({SIGPIPE, SIGTERM});
    orvane::support::hold_closed_standard_descriptors();
    orvane::support::environment::forget_unset_variables();
    // The words first: a command line that is refused, or asks for help, runs nothing; `run`
    // looks for `claude` once the command's own arguments have passed.
    orvane::cli::run(orvane::cli::Cli::parse(argc, argv));
    return 0;
}
