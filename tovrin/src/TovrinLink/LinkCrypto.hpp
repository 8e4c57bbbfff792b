#pragma once
// The few primitives the link is built from, over OpenSSL 3's EVP interface:
// HMAC-SHA256, HKDF-SHA256, AES-256-GCM (12-byte nonce, 16-byte tag, no
// associated data), X25519 and the random source. Every OpenSSL return value
// is checked; a failure comes back as a CryptoError, never as zero bytes.
// Nothing here logs a key, a nonce or a plaintext.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "TovrinLink/Base64.hpp"

namespace tovrin {

struct CryptoError {
    enum class Kind {
        parameterSize,   // an input of the wrong length (a frame shorter than nonce and tag)
        authentication,  // the tag did not verify: wrong key, changed byte, other direction
        keyAgreement,    // not a usable X25519 public key, or an all-zero shared secret
        randomSource,    // the random source failed
        library,         // any other OpenSSL failure
    };
    Kind kind = Kind::library;
    std::string message;

    friend bool operator==(const CryptoError& a, const CryptoError& b) { return a.kind == b.kind; }
};

template <class T>
using CryptoResult = tl::expected<T, CryptoError>;

// Bytes that are wiped when they go away (derived keys, shared secrets).
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    std::span<const std::uint8_t> view() const { return bytes_; }
    Bytes copy() const { return bytes_; }

    friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return a.bytes_ == b.bytes_; }

private:
    void wipe();
    std::vector<std::uint8_t> bytes_;
};

namespace crypto {

inline constexpr std::size_t gcmNonceBytes = 12;
inline constexpr std::size_t gcmTagBytes = 16;
inline constexpr std::size_t x25519KeyBytes = 32;

CryptoResult<std::array<std::uint8_t, 32>> hmacSha256(std::span<const std::uint8_t> key,
                                                      std::span<const std::uint8_t> message);

// RFC 5869. No salt is the same as a salt of 32 zero bytes.
CryptoResult<SecretBytes> hkdfSha256(std::span<const std::uint8_t> inputKey,
                                     std::optional<std::span<const std::uint8_t>> salt,
                                     std::span<const std::uint8_t> info, std::size_t length);

CryptoResult<Bytes> randomBytes(std::size_t count);

// Ciphertext followed by the tag.
CryptoResult<Bytes> aesGcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                               std::span<const std::uint8_t> plaintext);
// The same into `out`, which must hold plaintext and tag exactly.
CryptoResult<void> aesGcmSealInto(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                  std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
// `sealed` is ciphertext followed by the tag; parameterSize when shorter than the tag.
CryptoResult<SecretBytes> aesGcmOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                     std::span<const std::uint8_t> sealed);

// An X25519 private key, kept as its raw 32 bytes (wiped on destruction).
class X25519PrivateKey {
public:
    static CryptoResult<X25519PrivateKey> generate();
    // Any 32 bytes are a private key (clamping happens in the agreement).
    static CryptoResult<X25519PrivateKey> fromRaw(std::span<const std::uint8_t> raw);

    const SecretBytes& raw() const { return raw_; }
    // The raw 32-byte public key.
    const Bytes& publicKey() const { return publicKey_; }

    // The shared secret with a peer's raw public key; keyAgreement for a key
    // that is not 32 bytes or that gives an all-zero secret (a low-order point).
    CryptoResult<SecretBytes> sharedSecret(std::span<const std::uint8_t> peerPublicKey) const;

private:
    X25519PrivateKey(SecretBytes raw, Bytes publicKey) : raw_(std::move(raw)), publicKey_(std::move(publicKey)) {}
    SecretBytes raw_;
    Bytes publicKey_;
};

inline std::span<const std::uint8_t> asBytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace crypto
}  // namespace tovrin
