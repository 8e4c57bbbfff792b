#pragma once
// How every file of the simulated world is replaced: in one step, mode 0644, a link at the name
// replaced, and what an older version left ("<name>.XXXXXX") removed. Header only: the simulated
// sleep switch writes its state file this way and links no platform library.

#include "support/replace_file.hpp"

#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace tovrin {

// Replaces `path` with `text`; why not, naming the step and the reason.
inline tl::expected<void, std::string> replaceWorldFile(const std::string& path, const std::string& text)
{
    namespace replace_file = orvane::support::replace_file;
    replace_file::Options options;
    options.links = replace_file::Links::Replace;
    options.new_mode = 0644;
    options.keep_mode = false;
    options.old_temporary = [before = std::filesystem::path(path).filename().string() + "."](std::string_view entry) {
        return replace_file::is_mkstemp_name(entry, before);
    };
    auto replaced = replace_file::replace(path, text, options);
    if (!replaced) {
        return tl::make_unexpected(replaced.error().message());
    }
    return {};
}

}  // namespace tovrin
