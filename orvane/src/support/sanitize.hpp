#pragma once
// Removal of the agents' machine-made tagged blocks from texts shown to users.

#include <array>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace orvane::support::sanitize {

inline constexpr std::array<std::string_view, 7> SYSTEM_TAGS{
    "local-command-caveat", "system-reminder",      "command-name",         "command-message",
    "command-args",         "local-command-stdout", "local-command-stderr",
};

// A whole block of a listed tag: opening tag (attributes allowed), the shortest content, and
// the closing tag of the same name. Compiled once, on first use.
const re2::RE2& system_tag_re();
// One stray opening or closing tag of a listed name, up to its ">" or the end of the text.
const re2::RE2& orphan_tag_re();

// Removes the tagged blocks, then stray tags, then collapses Unicode whitespace to single
// spaces with none at either end.
std::string strip_system_tags(std::string_view text);

}  // namespace orvane::support::sanitize
