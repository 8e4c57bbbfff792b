#include "session/detector.hpp"

#include "support/text.hpp"

namespace orvane::session::detector {

std::string encode_path_for_matching(const std::filesystem::path& path) {
    const std::string decoded = support::text::lossy_utf8(path.native());
    std::string out;
    out.reserve(decoded.size());
    for (char c : decoded) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) {
            out.push_back(c);
        } else if ((b & 0xC0) != 0x80) {
            // First byte of a character (continuation bytes are skipped): one "-" per character.
            out.push_back('-');
        }
    }
    return out;
}

}  // namespace orvane::session::detector
