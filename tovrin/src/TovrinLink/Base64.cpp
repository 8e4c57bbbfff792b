/*
 * Turns bytes into Base64 text and back, three bytes to four characters. Both directions use one
 * alphabet, from which the reverse table is computed at compile time, so they cannot drift apart.
 * The decoder gives either the whole result or none, and an empty text decodes to no bytes.
 */
#include "TovrinLink/Base64.hpp"

#include <array>

namespace tovrin {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> decodingTable()
{
    std::array<std::int8_t, 256> table{};
    // -1 marks a character outside the alphabet; zero would not do, because it is the value of
    // "A".
    table.fill(-1);
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr auto sextets = decodingTable();

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes)
{
    std::string text;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += alphabet[(group >> 6) & 63];
        text += alphabet[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // The byte 0x4D splits into 010011 and 010000, that is 19 and 16, and becomes "TQ==".
        const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += "==";
    } else if (rest == 2) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += alphabet[(group >> 6) & 63];
        text += '=';
    }
    return text;
}

std::optional<Bytes> base64Decode(std::string_view text)
{
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t fill = 0;
    // Looks at the last two characters only; a third "=" stays among the digits and fails the
    // table lookup.
    if (!text.empty() && text.back() == '=') fill = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t digits = text.size() - fill;

    Bytes bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const int value = sextets[static_cast<unsigned char>(text[i])];
        if (value < 0) return std::nullopt;  // also "=" anywhere but the end
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // For "TQ==" the accumulator reaches 19 * 64 + 16 = 1232 with 12 bits; shifting by 4
            // gives 77 (0x4D) and leaves 0. "TR==" would leave 1 and be refused.
            bytes.push_back(static_cast<std::uint8_t>(accumulator >> bits));
            accumulator &= (1u << bits) - 1;
        }
    }
    // What is left over must be fill bits of zero.
    if (accumulator != 0) return std::nullopt;
    return bytes;
}

}  // namespace tovrin
