#pragma once
// Running other programs: an argument vector without a shell, chosen standard streams, a
// search path of our own, a time limit with kill, and output readers that stop at the limit
// even when a grandchild keeps a pipe open.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace orvane::support::child {

enum class Stdio : std::uint8_t {
    Null,     // the null device
    Inherit,  // the watcher's own stream
    Pipe,     // captured (standard output and error only)
};

struct Command {
    // A path holding "/" is run as it is; a bare name is looked up in the search path.
    std::string program;
    std::vector<std::string> args;  // after argv[0], which is `program` as given
    // When set: the folders searched for a bare name and the child's PATH; the rest of the
    // environment is inherited. When unset: the watcher's PATH, environment unchanged.
    std::optional<std::string> search_path;
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Null;
    Stdio stderr_mode = Stdio::Null;
};

// The first absolute folder of `search_path` (split at ":") holding an executable regular file
// named `name`. Empty and relative entries are skipped: they name folders relative to wherever
// the watcher happens to run.
std::optional<std::string> find_program(std::string_view name, std::string_view search_path);

// A started child. Dropping one that has not been waited for kills and reaps it.
class Child {
public:
    static tl::expected<Child, std::error_code> spawn(const Command& command);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }

    // Raw wait status once the child has ended, without blocking; nothing while it runs.
    tl::expected<std::optional<int>, std::error_code> try_wait();
    // Blocks until the child ends; raw wait status.
    tl::expected<int, std::error_code> wait();
    // SIGKILL; an already reaped child is left alone.
    std::error_code kill();

    // Read ends of the captured streams (-1 when not captured). The child keeps ownership.
    int stdout_fd() const { return out_fd_; }
    int stderr_fd() const { return err_fd_; }
    // Hands the read end over to the caller, who closes it; -1 when not captured.
    int take_stdout_fd();
    int take_stderr_fd();
    // Closes the read ends still held.
    void close_pipes();

private:
    Child() = default;
    void release();

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

struct RunLimits {
    // Unset: wait for the child as long as it takes.
    std::optional<std::chrono::milliseconds> timeout;
    // Bytes kept per captured stream; the rest is read and dropped.
    std::size_t max_output = 8u << 20;
};

struct RunOutput {
    int status = 0;          // raw wait status (after a kill: killed by SIGKILL)
    bool timed_out = false;  // the limit passed and the child was killed
    std::string out;
    std::string err;
    bool out_truncated = false;
    bool err_truncated = false;
};

// The step of a run that failed, and the system's error.
struct RunError {
    enum class Step : std::uint8_t { Spawn, Wait, Read };
    Step step = Step::Spawn;
    std::error_code code;

    // "spawn", "wait" or "read".
    std::string_view step_name() const;
};

// Starts the command and waits for it within the limit, collecting captured output. After the
// child has ended, what its pipes already hold is read without waiting for end of file, so a
// grandchild holding a pipe open cannot keep the caller waiting.
tl::expected<RunOutput, RunError> run(const Command& command, const RunLimits& limits = {});

// Exited normally with code 0.
bool exited_successfully(int raw_status);

}  // namespace orvane::support::child
