/*
 * Turns a link message into an encrypted frame and back, and derives the relay room name from the
 * link key. The constructor sets the room name and keeps the key; seal and open then each derive
 * the sender's AES key through directionKey. Sealing goes from message to JSON to ciphertext, and
 * opening runs the same path backwards, with size checks before any cryptography. Failures come
 * back as WireFailure values, with cipher errors translated in one place.
 */
#include "TovrinLink/WireCipher.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <memory>

#include "TovrinLink/LinkError.hpp"

namespace tovrin {

namespace {

// Keeps the error's text and carries over the two kinds WireFailure also has; any other kind
// becomes cipher.
tl::unexpected<WireFailure> cipherFailure(const CryptoError& error)
{
    switch (error.kind) {
    case CryptoError::Kind::parameterSize:
        return tl::unexpected(WireFailure{WireFailure::Kind::parameterSize, error.message});
    case CryptoError::Kind::authentication:
        return tl::unexpected(WireFailure{WireFailure::Kind::authentication, error.message});
    default:
        return tl::unexpected(WireFailure{WireFailure::Kind::cipher, error.message});
    }
}

tl::unexpected<WireFailure> invalid(std::string why)
{
    return tl::unexpected(WireFailure{WireFailure::Kind::invalid,
                                      std::string(errorDescription(LinkError::invalid)) + " (" + why + ")"});
}

// The 02 width keeps the leading zero, so 0x0a gives "0a" and a 32-byte MAC always gives 64
// characters.
std::string lowerHex(std::span<const std::uint8_t> bytes)
{
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const auto b : bytes) text += fmt::format("{:02x}", b);
    return text;
}

}  // namespace

WireCipher::WireCipher(std::span<const std::uint8_t> key) : secret_(key)
{
    // HMAC-SHA256 fails only when the library itself is broken; the room then
    // stays empty and no relay accepts the path.
    if (const auto mac = crypto::hmacSha256(key, crypto::asBytes(linklabel::room))) room_ = lowerHex(*mac);
}

CryptoResult<SecretBytes> WireCipher::directionKey(LinkRole role) const
{
    // The role is part of the derivation input, so the two directions never share a key and their
    // random nonces cannot collide under one. Opening a frame with the wrong role therefore fails
    // authentication.
    std::string info(linklabel::sender);
    info += rawValue(role);
    return crypto::hkdfSha256(secret_.view(), std::nullopt, crypto::asBytes(info), 32);
}

tl::expected<Bytes, WireFailure> WireCipher::seal(const LinkMessage& message, LinkRole from) const
{
    std::string json;
    try {
        json = encodeLinkMessage(message);
    } catch (const coding::EncodingError& error) {
        return tl::unexpected(WireFailure{WireFailure::Kind::json, error.what()});
    }
    // Wipes the plaintext however the seal ends.
    const std::unique_ptr<std::string, void (*)(std::string*)> wipe(&json, [](std::string* text) {
        // The guard is declared after json and so is destroyed before it, while the text's memory
        // is still allocated.
        OPENSSL_cleanse(text->data(), text->size());
    });
    // 48000 bytes plus 28 of overhead make a frame of 48028, which stays under the 49152 that open
    // accepts.
    if (json.size() > maxMessageBytes) return invalid("message too large");

    const auto key = directionKey(from);
    if (!key) return cipherFailure(key.error());
    // A failing random source fails the seal: never a zero or repeated nonce.
    const auto nonce = crypto::randomBytes(crypto::gcmNonceBytes);
    if (!nonce) return cipherFailure(nonce.error());
    // For 100 bytes of JSON the frame is 128 bytes: nonce at 0, ciphertext at 12, tag at 112.
    Bytes frame(crypto::gcmNonceBytes + json.size() + crypto::gcmTagBytes);
    std::copy(nonce->begin(), nonce->end(), frame.begin());
    const auto sealed = crypto::aesGcmSealInto(key->view(), *nonce, crypto::asBytes(json),
                                               std::span(frame).subspan(crypto::gcmNonceBytes));
    if (!sealed) return cipherFailure(sealed.error());
    return frame;
}

tl::expected<LinkMessage, WireFailure> WireCipher::open(std::span<const std::uint8_t> frame, LinkRole from) const
{
    // Before anything else, so an oversized frame costs nothing.
    if (frame.size() > maxFrameBytes) return invalid("frame too large");
    // Guards the split below: first and subspan have undefined behaviour when the frame is shorter
    // than the nonce.
    if (frame.size() < overheadBytes) {
        return tl::unexpected(WireFailure{WireFailure::Kind::parameterSize, "frame shorter than nonce and tag"});
    }
    const auto key = directionKey(from);
    if (!key) return cipherFailure(key.error());
    const auto plaintext = crypto::aesGcmOpen(key->view(), frame.first(crypto::gcmNonceBytes),
                                              frame.subspan(crypto::gcmNonceBytes));
    if (!plaintext) return cipherFailure(plaintext.error());
    // Borrows the bytes of plaintext, so it must not be used after plaintext is gone.
    const std::string_view json(reinterpret_cast<const char*>(plaintext->data()), plaintext->size());
    auto message = decodeLinkMessage(json);
    if (!message) return tl::unexpected(WireFailure{WireFailure::Kind::json, message.error().what()});
    return std::move(*message);
}

}  // namespace tovrin
