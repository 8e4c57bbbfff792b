#pragma once
// The sleep switch's command line, shared by the installed switch and the
// simulated one: "off" or "on", optionally followed by "--restart-helper".

#include "TovrinModel/ClamshellHelper.hpp"

#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

namespace tovrin {

struct SwitchCommand {
    // true: switch system sleep off.
    bool disable = false;
    // Restart the helper after a successful change.
    bool restartHelper = false;
};

// None for anything but the exact words.
inline std::optional<SwitchCommand> parseSwitchCommand(int argc, char** argv)
{
    std::vector<std::string_view> words(argv + 1, argv + argc);
    if (words.empty() || words.size() > 2 ||
        (words[0] != ClamshellHelper::switchOff && words[0] != ClamshellHelper::switchOn)) {
        return std::nullopt;
    }
    if (words.size() == 2 && words[1] != ClamshellHelper::restartHelperFlag) {
        return std::nullopt;
    }
    return SwitchCommand{words[0] == ClamshellHelper::switchOff, words.size() == 2};
}

inline int switchUsage(const char* program)
{
    std::fprintf(stderr, "usage: %s off|on [--restart-helper]\n", program);
    return 2;
}

}  // namespace tovrin
