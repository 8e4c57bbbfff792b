// The edits of Claude Code's settings: installing and removing our hooks and pointing the status
// line at the usage bridge, on any settings value. An install that succeeds is seen as installed
// and is settled (a second install changes nothing); a removal leaves nothing of ours.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "claude/hooks.hpp"
#include "claude/usage.hpp"
#include "support/json.hpp"

namespace json = orvane::support::json;
namespace hooks = orvane::claude::hooks;
namespace usage = orvane::claude::usage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto settings = json::parse_value(bytes, json::Duplicates::LastWins);
    if (!settings) return 0;
    constexpr std::string_view EXE = "/opt/it's here/orvane";

    (void)hooks::installed(*settings);
    if (auto on = hooks::configured(*settings, EXE)) {
        const bool disabled = on->is_object() && on->contains("disableAllHooks") &&
                              (*on)["disableAllHooks"].is_boolean() && (*on)["disableAllHooks"].get<bool>();
        if (!disabled && !hooks::installed(*on)) std::abort();
        auto again = hooks::configured(*on, EXE);
        if (!again || !json::equal(*again, *on)) std::abort();
        auto off = hooks::unconfigured(*on);
        if (!off || hooks::installed(*off)) std::abort();
    }
    if (auto line = usage::configured(*settings, EXE)) {
        auto again = usage::configured(*line, EXE);
        if (!again || !json::equal(*again, *line)) std::abort();
    }
    (void)usage::status_line(usage::sanitize(*settings, 1'700'000'000));
    return 0;
}
