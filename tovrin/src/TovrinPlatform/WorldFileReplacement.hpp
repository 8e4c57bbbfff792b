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

// How a file of the simulated world is replaced.
inline orvane::support::replace_file::Options worldFileOptions(const std::string& path)
{
    namespace replace_file = orvane::support::replace_file;
    replace_file::Options options;
    options.links = replace_file::Links::Replace;
    options.new_mode = 0644;
    options.keep_mode = false;
    options.old_temporary = [before = std::filesystem::path(path).filename().string() + "."](std::string_view entry) {
        return replace_file::is_mkstemp_name(entry, before);
    };
    return options;
}

// Replaces `path` with `text`; why not, naming the step and the reason.
inline tl::expected<void, std::string> replaceWorldFile(const std::string& path, const std::string& text)
{
    auto replaced = orvane::support::replace_file::replace(path, text, worldFileOptions(path));
    if (!replaced) {
        return tl::make_unexpected(replaced.error().message());
    }
    return {};
}

// The same for a file changed from what was read at `path`: when it is no longer that (a person
// saved it meanwhile), nothing is written and the failure's error is ESTALE.
inline tl::expected<void, orvane::support::replace_file::Failure> replaceWorldFileOver(
    const std::string& path, const std::string& text, const orvane::support::replace_file::ReadBefore& read)
{
    namespace replace_file = orvane::support::replace_file;
    auto options = worldFileOptions(path);
    options.displaced_current = [&read](const replace_file::Displaced& displaced) {
        return replace_file::is_what_was_read(displaced, read);
    };
    return replace_file::replace(path, text, options);
}

}  // namespace tovrin
