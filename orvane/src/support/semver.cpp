/*
 * Scans a text from left to right for runs of digits and dots and gives the first one that
 * converts whole. Each run is split at its dots and each piece converted on its own; one bad piece
 * rejects its run, and the scan goes on behind it.
 */
#include "support/semver.hpp"

#include <array>
#include <charconv>

namespace orvane::support {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint32_t> parse_piece(std::string_view piece) {
    if (piece.empty()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // A value above 4294967295 comes back as an error, and an end before the piece's last byte
    // means that not all of it was digits.
    if (ec != std::errc() || end != piece.data() + piece.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<SemVer> parse_run(std::string_view run) {
    std::array<std::uint32_t, 3> parts{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = run.find('.', start);
        std::string_view piece = run.substr(start, dot == std::string_view::npos ? run.size() - start : dot - start);
        // Tested before storing, so the empty fourth piece of "1.2.3." rejects the run instead of
        // writing past the array.
        if (count == parts.size()) {
            return std::nullopt;
        }
        auto value = parse_piece(piece);
        if (!value) {
            return std::nullopt;
        }
        parts[count++] = *value;
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    if (count != parts.size()) {
        return std::nullopt;
    }
    return SemVer{parts[0], parts[1], parts[2]};
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_digit(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && (is_digit(text[end]) || text[end] == '.')) {
            ++end;
        }
        if (auto version = parse_run(text.substr(i, end - i))) {
            return version;
        }
        i = end;
    }
    return std::nullopt;
}

}  // namespace orvane::support
