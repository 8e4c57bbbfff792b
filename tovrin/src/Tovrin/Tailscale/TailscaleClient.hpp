#pragma once
// What the Tailscale keeper sees of the VPN client, and the one client it
// drives: the `tailscale` command-line tool and the tailscaled daemon.
//
// The tool is the first of a fixed list of absolute paths that is an
// executable file (on Linux /usr/bin/tailscale, then /usr/local/bin/tailscale),
// looked up afresh on every call; PATH is never searched, so the environment
// does not choose what runs `up` and `down`. Every run gets fixed arguments,
// TAILSCALE_BE_CLI=1, standard input and standard error on the null device,
// and a process group of its own: at the time limit and on cancel() the whole
// group is killed, and a run ends when the tool exits or is killed, never
// waiting for its output pipe to close (a child it left behind may hold it).
//
// Main thread only; at most one run at a time (the keeper asks one thing at a
// time). The caller keeps the client alive until its tasks end.

#include "TovrinModel/SystemLog.hpp"
#include "TovrinModel/TailscalePolicy.hpp"
#include "TovrinPlatform/TailscaleDaemon.hpp"

#include <QCoroTask>
#include <QPointer>
#include <QProcess>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovrin {

class TailscaleClient {
public:
    virtual ~TailscaleClient() = default;
    // The client's current state; never fails.
    virtual QCoro::Task<TailscaleState> status() = 0;
    // Whether the action succeeded; never fails.
    virtual QCoro::Task<bool> apply(TailscaleAction action) = 0;
    // Kills a tool run in flight; the run then returns as killed.
    virtual void cancel() = 0;
};

class LocalTailscaleClient final : public TailscaleClient {
public:
    struct Options {
        // Where the tool may be, in order of preference.
        std::vector<std::string> candidates;
        // The limit of every run, after which its process group is killed.
        std::chrono::milliseconds limit = std::chrono::seconds(8);
        std::shared_ptr<TailscaleDaemon> daemon;
        // Receives one line per failed or killed run.
        std::shared_ptr<SystemLog> log;
    };

    static std::vector<std::string> linuxCandidates() { return {"/usr/bin/tailscale", "/usr/local/bin/tailscale"}; }

    explicit LocalTailscaleClient(Options options);

    // Decoded from `tailscale status --json --peers=false` whatever its exit
    // code; otherwise from the daemon: absent or running is `unavailable`,
    // stopped is `clientClosed`. No tool at all is `notInstalled`.
    QCoro::Task<TailscaleState> status() override;
    // connect: `tailscale up`; disconnect: `tailscale down` (true on exit 0);
    // launch: starts the daemon.
    QCoro::Task<bool> apply(TailscaleAction action) override;
    void cancel() override;

    // The tool that a run would use now, if any.
    std::optional<std::string> executable() const;

private:
    struct Outcome {
        bool normalExit = false;
        int exitCode = -1;
        std::string output;
    };
    // One run; none when the tool did not start.
    QCoro::Task<std::optional<Outcome>> run(std::string tool, std::vector<std::string> arguments, bool captures);
    void note(const std::string& line);

    Options options_;
    // The process group of the run in flight, 0 when none.
    pid_t group_ = 0;
    bool killed_ = false;
    // The last line written, so a failure repeated every check is said once.
    std::string lastNote_;
};

// The client of a Linux run: the tool at the Linux candidates, tailscaled.service
// on the system bus.
std::shared_ptr<TailscaleClient> makeLinuxTailscaleClient(std::shared_ptr<SystemLog> log);
// The client of the simulated world: the tool `<world>/tailscale` only, the
// daemon in world.json.
std::shared_ptr<TailscaleClient> makeSimulatedTailscaleClient(const std::string& worldFolder,
                                                              std::shared_ptr<SystemLog> log);

}  // namespace tovrin
