#include "support/text.hpp"

namespace orvane::support::text {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
    char32_t cp;        // kInvalid when the bytes at the start are ill-formed
    std::size_t len;    // bytes consumed: the character, or the maximal ill-formed subpart
};

// Decodes one character; on ill-formed input consumes the maximal subpart (at least one byte).
Decoded decode(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {kInvalid, 1};
    }
    std::size_t j = 1;
    for (; j <= need; ++j) {
        if (i + j >= s.size()) return {kInvalid, j};
        const auto b = static_cast<unsigned char>(s[i + j]);
        const unsigned char min = j == 1 ? lo : 0x80;
        const unsigned char max = j == 1 ? hi : 0xBF;
        if (b < min || b > max) return {kInvalid, j};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1};
}

// Length in bytes of a whitespace character starting at i, or 0.
std::size_t whitespace_at(std::string_view s, std::size_t i) {
    const auto d = decode(s, i);
    return d.cp != kInvalid && is_unicode_whitespace(d.cp) ? d.len : 0;
}

// Length in bytes of a whitespace character ending just before `end`, or 0.
std::size_t whitespace_before(std::string_view s, std::size_t end) {
    // Step back over continuation bytes to the start of the last character (at most four bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto d = decode(s, start);
    return d.cp != kInvalid && start + d.len == end && is_unicode_whitespace(d.cp) ? d.len : 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const auto d = decode(bytes, i);
        if (d.cp == kInvalid) return false;
        i += d.len;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        const auto d = decode(bytes, i);
        if (d.cp == kInvalid) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(i, d.len));
        }
        i += d.len;
    }
    return out;
}

bool is_unicode_whitespace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_start_whitespace(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto n = whitespace_at(s, i);
        if (n == 0) break;
        i += n;
    }
    return s.substr(i);
}

std::string_view trim_end_whitespace(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        const auto n = whitespace_before(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(0, end);
}

std::string_view trim_whitespace(std::string_view s) { return trim_end_whitespace(trim_start_whitespace(s)); }

std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0, i = 0;
    while (i < s.size()) {
        const auto n = whitespace_at(s, i);
        if (n == 0) {
            i += decode(s, i).len;
            continue;
        }
        if (i > start) pieces.push_back(s.substr(start, i - start));
        i += n;
        start = i;
    }
    if (start < s.size()) pieces.push_back(s.substr(start));
    return pieces;
}

std::string collapse_whitespace(std::string_view s) {
    // One pass, no list of pieces: whole tool outputs go through here.
    std::string out;
    out.reserve(s.size());
    bool pending_space = false;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t ws;
        if (c < 0x80) {
            ws = (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
        } else {
            ws = whitespace_at(s, i);
        }
        if (ws) {
            pending_space = !out.empty();
            i += ws;
            continue;
        }
        if (pending_space) {
            out.push_back(' ');
            pending_space = false;
        }
        const std::size_t len = c < 0x80 ? 1 : decode(s, i).len;
        out.append(s.data() + i, len);
        i += len;
    }
    return out;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += decode(s, i).len) ++n;
    return n;
}

std::string truncate_chars(std::string_view s, std::size_t max_chars) {
    std::size_t i = 0, n = 0;
    while (i < s.size() && n < max_chars) {
        i += decode(s, i).len;
        ++n;
    }
    if (i >= s.size()) return std::string(s);
    std::string out(s.substr(0, i));
    out += "...";
    return out;
}

std::vector<PathComponent> path_components(std::string_view path) {
    std::vector<PathComponent> out;
    std::size_t i = 0;
    if (!path.empty() && path[0] == '/') {
        out.push_back({ComponentKind::RootDir, path.substr(0, 1)});
        i = 1;
    }
    bool first = out.empty();
    while (i <= path.size()) {
        const auto slash = path.find('/', i);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        const auto piece = path.substr(i, end - i);
        if (piece == ".") {
            if (first) out.push_back({ComponentKind::CurDir, piece});
        } else if (piece == "..") {
            out.push_back({ComponentKind::ParentDir, piece});
        } else if (!piece.empty()) {
            out.push_back({ComponentKind::Normal, piece});
        }
        if (!piece.empty()) first = false;
        if (slash == std::string_view::npos) break;
        i = slash + 1;
    }
    return out;
}

std::string_view file_name(std::string_view path) {
    // The last of path_components when it is a name, found from the end without building the
    // list: every process's arguments pass through here on each pass.
    std::size_t end = path.size();
    while (true) {
        while (end > 0 && path[end - 1] == '/') --end;
        if (end == 0) return {};
        const std::size_t slash = path.rfind('/', end - 1);
        const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view piece = path.substr(start, end - start);
        if (piece == "..") return {};
        if (piece != ".") return piece;
        // "." is a component only at the start of a relative path, and is then the last one.
        if (start == 0) return {};
        end = start;
    }
}

}  // namespace orvane::support::text
