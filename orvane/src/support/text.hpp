#pragma once
// Text rules shared by the watcher: lossy UTF-8, Unicode whitespace, cutting by characters,
// lexical path components.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::support::text {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal ill-formed subpart with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// Trims Unicode whitespace from both ends. Bytes that do not decode are never whitespace.
std::string_view trim_whitespace(std::string_view s);
std::string_view trim_start_whitespace(std::string_view s);
std::string_view trim_end_whitespace(std::string_view s);

// Splits at runs of Unicode whitespace; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view s);

// The pieces of split_whitespace joined with one space.
std::string collapse_whitespace(std::string_view s);

// Number of characters (code points; an undecodable byte counts as one).
std::size_t char_count(std::string_view s);

// At most max_chars characters; when longer, the first max_chars characters followed by "...".
std::string truncate_chars(std::string_view s, std::size_t max_chars);

// Lexical components of a path, as a path library sees them without touching the file system:
// a leading "/" gives RootDir, "." gives CurDir only at the start, ".." gives ParentDir,
// repeated and trailing separators are ignored.
enum class ComponentKind { RootDir, CurDir, ParentDir, Normal };
struct PathComponent {
    ComponentKind kind;
    std::string_view text;
    bool operator==(const PathComponent&) const = default;
};
std::vector<PathComponent> path_components(std::string_view path);

// The last Normal component, if the path ends in one (like a file name).
std::string_view file_name(std::string_view path);

}  // namespace orvane::support::text
