#pragma once
// How deep arrays and objects may nest in a JSON text that any program here reads: the watcher's
// strict reader and the application's readers of its files take the same 127 levels (the
// outermost counting as the first). Beyond that a reader refuses the text before it builds
// anything of it, so a value nested 100,000 levels deep never reaches a recursive walk or a
// writer that indents every level. Header only: the application includes it without the
// watcher's JSON module.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::support::json_depth {

// Arrays and objects may nest this deep; one level more fails.
inline constexpr std::size_t MAX_DEPTH = 127;

// What a reader says of a text that nests deeper.
inline constexpr std::string_view TOO_DEEP = "arrays and objects nested more than 127 levels deep";

// The offset of the first '[' or '{' that opens a level beyond MAX_DEPTH, outside strings; none
// when the text stays within it. Linear and without recursion, whatever the text holds: a text
// that is not JSON gives an answer a parser then refuses on its own grounds.
inline std::optional<std::size_t> too_deep_at(std::string_view text) {
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // To the closing quote, stepping over each escaped character.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
        } else if (c == '{' || c == '[') {
            if (++depth > MAX_DEPTH) return i;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

// TOO_DEEP with the place, as the readers of the application report it.
inline std::string too_deep_message(std::size_t offset) {
    return std::string(TOO_DEEP) + " at byte " + std::to_string(offset + 1);
}

}  // namespace orvane::support::json_depth
