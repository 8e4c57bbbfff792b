#pragma once
// Runs one program with administrator rights after asking the user: pkexec
// on Linux. The program and its arguments are passed as they are; no shell
// is involved.

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovrin {

struct AdministratorRun {
    // The exit status; none when the program could not be started.
    std::optional<int> exitStatus;
    // Raw bytes of both output streams, kept whole.
    std::string errorOutput;
    std::string standardOutput;
};

class AdministratorPrompt {
public:
    // pkexec's exit status when the user dismissed its password prompt; the
    // only sign of a dismissal.
    static constexpr int dismissedStatus = 126;

    virtual ~AdministratorPrompt() = default;
    // Runs `command` (the program's absolute path first, then its
    // arguments) and waits for it without blocking the event loop.
    virtual QCoro::Task<AdministratorRun> run(std::vector<std::string> command) = 0;
};

// Runs `launcher` followed by the command's words, standard input inherited;
// both output streams are read while it runs, so a child with much output
// never blocks. The launcher is pkexec on Linux, a plain `env` that names
// the world in the simulated world (the command then runs as the user), and
// a scripted stand-in in tests.
class ProcessAdministratorPrompt final : public AdministratorPrompt {
public:
    explicit ProcessAdministratorPrompt(std::vector<std::string> launcher);
    QCoro::Task<AdministratorRun> run(std::vector<std::string> command) override;

private:
    std::vector<std::string> launcher_;
};

std::shared_ptr<AdministratorPrompt> makePkexecPrompt();

}  // namespace tovrin
