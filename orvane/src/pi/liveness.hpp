#pragma once
// Is a Pi transcript's session still running? A transcript stays on disk after Pi ends, so each
// running Pi process is matched to at most one transcript: the newest one in its working folder
// last written no earlier than 10 seconds before the process started. When the process table
// cannot tell Pi processes apart, every transcript counts as alive.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace orvane::pi {

// Normalised working folder -> start times (ms since the epoch; nothing when unknown) of the Pi
// processes running there.
using PiProcessMap = std::map<std::string, std::vector<std::optional<std::int64_t>>>;

struct PiProcessFacts {
    std::optional<std::int64_t> start_ms;
    std::string name;
    // The whole command line, argv[0] included.
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    // Owned by the caller's user, or by nobody we can tell.
    bool current_user = true;
};

struct PiProcessClass {
    enum class Kind : std::uint8_t {
        Pi,
        NotPi,
        // Could be Pi, but its command line cannot be read.
        Unknown,
    };
    Kind kind = Kind::NotPi;
    std::optional<std::int64_t> start_ms;
    std::optional<std::string> cwd;

    bool operator==(const PiProcessClass&) const = default;
};

class PiProcessProbe {
public:
    virtual ~PiProcessProbe() = default;
    // The Pi processes by working folder, or nothing when they cannot be judged.
    virtual std::optional<PiProcessMap> scan() = 0;
};

// The process table of this machine, kept and refreshed from one scan to the next.
class SystemPiProcessProbe final : public PiProcessProbe {
public:
    std::optional<PiProcessMap> scan() override;

private:
    support::process::ProcessTable table_;
};

// Judges nothing, which keeps every transcript alive.
class NoPiProcessProbe final : public PiProcessProbe {
public:
    std::optional<PiProcessMap> scan() override { return std::nullopt; }
};

// "pi", "bun" and "node".
bool is_pi_candidate_name(std::string_view name);

// "pi" is Pi; "bun" or "node" is Pi when its first or second argument is a path ending in "pi";
// with no arguments to read it is Unknown for the current user, else not Pi.
PiProcessClass classify_pi_process(const PiProcessFacts& facts);

// Trailing "/" removed, unless nothing would be left.
std::string normalize_cwd(std::string_view cwd);

using PiNameTest = std::function<bool(std::string_view name)>;
using PiClassifier = std::function<PiProcessClass(const PiProcessFacts& facts)>;

// The body of SystemPiProcessProbe::scan. Only processes of the current user (or of unknown
// owner) are examined: another user's Pi cannot serve this user's transcripts, and its working
// folder is unreadable, which would make every scan inconclusive on a shared machine.
std::optional<PiProcessMap> scan_processes(support::process::ProcessTable& table, const PiNameTest& candidate,
                                           const PiClassifier& classify);

struct PiLivenessInput {
    // Only a folder read from a transcript header; nothing when it was guessed from a name.
    std::optional<std::string> cwd;
    std::int64_t modified_ms = 0;
};

// One flag per transcript, in order.
std::vector<bool> pi_alive_flags(std::span<const PiLivenessInput> transcripts,
                                 const std::optional<PiProcessMap>& processes, std::int64_t now_ms);

// Newest first by modification time; equal times keep their order.
void sort_newest_first(std::vector<std::size_t>& indices, std::span<const PiLivenessInput> transcripts);

}  // namespace orvane::pi
