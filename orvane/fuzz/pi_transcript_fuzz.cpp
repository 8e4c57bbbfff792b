// A Pi session transcript as every reader of it takes it: the live pass (twice, the second from
// its cache), the summary, the conversation with and without tools, the project folder's header,
// and the cost records.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "fuzz_files.hpp"
#include "pi/conversation.hpp"
#include "pi/cost_records.hpp"
#include "pi/liveness.hpp"
#include "pi/provider.hpp"
#include "pi/transcript.hpp"
#include "pi/tree.hpp"
#include "support/time.hpp"

namespace pi = orvane::pi;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view SESSION = "01a26f7d-27c0-73a7-8ca0-a791213eedf6";

// Answers that nothing is running: the live pass then judges by the transcript alone.
class NoProcesses final : public pi::PiProcessProbe {
public:
    std::optional<pi::PiProcessMap> scan() override { return pi::PiProcessMap{}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto& scratch = orvane::fuzzing::scratch();
    const fs::path home = scratch.root() / "home";
    const fs::path folder = pi::pi_sessions_root(home) / "--home-dev-project--";
    const fs::path path = scratch.write(folder.lexically_relative(scratch.root()) /
                                            ("2026-12-13T13-00-02-883Z_" + std::string(SESSION) + ".jsonl"),
                                        bytes);

    const auto now = orvane::support::time::now();
    pi::PiSessionSource source(pi::pi_sessions_root(home), std::make_unique<NoProcesses>());
    (void)source.detect_at(now);
    (void)source.detect_at(now);  // the second pass answers from its cache

    (void)pi::summarize_pi_transcript(path, orvane::support::time::to_unix_millis(now));
    for (const bool tools : {false, true}) (void)pi::read_pi_conversation_under(home, SESSION, tools);
    (void)pi::pi_dir_header_cwd(folder);
    (void)pi::pi_cost_records(home);
    return 0;
}
