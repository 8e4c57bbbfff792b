// What `orvane hooks` reads: a hook's standard input and a session's state file. A state that
// reads writes back into bytes that read as the same state; an event applied to it keeps it so.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "claude/hooks.hpp"

namespace hooks = orvane::claude::hooks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto state = hooks::parse_state(bytes);
    if (state && hooks::parse_state(hooks::write_state(*state)) != state) std::abort();

    auto input = hooks::parse_hook_input(bytes);
    if (!input) return 0;
    (void)hooks::correlate_request(*input);
    const auto after = hooks::apply(state.value_or(hooks::HookSessionState{}), *input, 1'700'000'000'000);
    if (hooks::parse_state(hooks::write_state(after)) != after) std::abort();
    return 0;
}
