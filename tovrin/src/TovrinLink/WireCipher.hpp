#pragma once
// Seals a LinkMessage into one frame only the two paired sides can open, and
// names the relay room they meet in.
//
// From the 32-byte link key: the room is HMAC-SHA256(key, room label) in
// lower-case hex; each sender role has its own AES-256-GCM key,
// HKDF-SHA256(key, no salt, sender label + role). A frame is nonce (12,
// random), ciphertext, tag (16); no associated data. Direction keys are
// derived anew at every call and wiped after it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "TovrinLink/LinkCrypto.hpp"
#include "TovrinLink/LinkMessage.hpp"
#include "TovrinLink/LinkRole.hpp"

namespace tovrin {

namespace linklabel {
// Fixed texts mixed into the keys; every side uses the same ones.
inline constexpr std::string_view room = "tovrin link room v1 id";      // 22 bytes
inline constexpr std::string_view sender = "tovrin link sender ";       // 19 bytes, ends in a blank
inline constexpr std::string_view pairing = "tovrin link pair key v1.0"; // 25 bytes
}  // namespace linklabel

// Why a frame did not seal or open. Callers treat every kind alike; the kinds
// are kept for tests and for the log.
struct WireFailure {
    enum class Kind {
        invalid,         // a size limit: LinkError::invalid
        parameterSize,   // the cipher's own error: a frame shorter than nonce and tag
        authentication,  // the cipher's own error: the tag did not verify
        cipher,          // any other failure of the cipher or the random source
        json,            // the message did not write, or the plaintext did not read
    };
    Kind kind = Kind::invalid;
    std::string message;
};

class WireCipher {
public:
    static constexpr std::size_t maxMessageBytes = 48000;  // JSON of a message, when sealing
    static constexpr std::size_t maxFrameBytes = 49152;    // whole frame, when opening
    static constexpr std::size_t overheadBytes = crypto::gcmNonceBytes + crypto::gcmTagBytes;

    // Never fails; the key's length is not checked.
    explicit WireCipher(std::span<const std::uint8_t> key);

    // 64 lower-case hexadecimal characters.
    const std::string& room() const { return room_; }

    tl::expected<Bytes, WireFailure> seal(const LinkMessage& message, LinkRole from) const;
    // `from` is the sender's role: the peer's.
    tl::expected<LinkMessage, WireFailure> open(std::span<const std::uint8_t> frame, LinkRole from) const;

    // The AES key of frames sent by `role`.
    CryptoResult<SecretBytes> directionKey(LinkRole role) const;

private:
    std::string room_;
    SecretBytes secret_;
};

}  // namespace tovrin
