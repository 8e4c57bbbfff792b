#include "claude/executable.hpp"
#include "cli/args.hpp"
#include "cli/run.hpp"

int main(int argc, char** argv) {
    // Before anything else, so this process and every child it starts can find `claude`.
    orvane::claude::executable::ensure_claude_on_path();
    orvane::cli::run(orvane::cli::Cli::parse(argc, argv));
    return 0;
}
