/*
 * Wraps OpenSSL's EVP calls so that an operation gives either its complete result or a
 * CryptoError. Each function builds its own context and shares no changing state with the others,
 * and the OpenSSL objects are freed on every return path by their owning pointers. Derived keys,
 * shared secrets and opened plaintext come back in SecretBytes, which overwrites its memory before
 * replacing or releasing it. Sealing writes ciphertext and tag as one run and opening expects that
 * same layout; the nonce is not part of it, so the caller must bring the same nonce to both.
 */
#include "TovrinLink/LinkCrypto.hpp"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace tovrin {

// The old bytes are wiped before the vector is assigned, since assigning may free the old storage
// or leave a tail in it: a 16-byte value over a 32-byte one would leave 16 old bytes behind. The
// self check matters, because wiping would otherwise zero the very bytes about to be copied.
SecretBytes& SecretBytes::operator=(const SecretBytes& other)
{
    if (this != &other) {
        wipe();
        bytes_ = other.bytes_;
    }
    return *this;
}

// Wipes this object's own bytes first, because taking over the other buffer releases the current
// one. The source ends up empty, so its destructor has nothing left to wipe.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept
{
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

SecretBytes::~SecretBytes()
{
    wipe();
}

// OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory that is about
// to be freed. The size stays as it was; only the contents are overwritten.
void SecretBytes::wipe()
{
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

namespace crypto {

namespace {

// One deleter with an overload for each OpenSSL handle type, so Owned<T> picks the matching free
// function and the early returns below need no clean-up code.
struct ContextFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
template <class T>
using Owned = std::unique_ptr<T, ContextFree>;

// OpenSSL's last error as text (never holds key material), with the queue cleared.
tl::unexpected<CryptoError> failure(CryptoError::Kind kind, std::string_view what)
{
    std::string message(what);
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        message += ": ";
        message += buffer;
    }
    // The error queue belongs to the thread, so entries left here would turn up in the text of a
    // later, unrelated failure.
    ERR_clear_error();
    return tl::unexpected(CryptoError{kind, std::move(message)});
}

// OpenSSL takes non-const pointers in parameters it only reads.
void* mutableData(std::span<const std::uint8_t> bytes)
{
    return const_cast<std::uint8_t*>(bytes.data());
}

// The EVP cipher calls and RAND_bytes take their lengths as int.
int intSize(std::size_t size)
{
    return static_cast<int>(size);
}

}  // namespace

// Computes the MAC in one pass through init, update and final. The algorithm is fetched by name
// and the hash is chosen through a parameter, so a provider without HMAC shows up as a library
// error before any key is used.
CryptoResult<std::array<std::uint8_t, 32>> hmacSha256(std::span<const std::uint8_t> key,
                                                      std::span<const std::uint8_t> message)
{
    Owned<EVP_MAC> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) return failure(CryptoError::Kind::library, "HMAC unavailable");
    Owned<EVP_MAC_CTX> context(EVP_MAC_CTX_new(mac.get()));
    if (!context) return failure(CryptoError::Kind::library, "HMAC context");
    // A writable array, because the parameter constructor takes a char pointer; the length 0 tells
    // it to measure the string itself.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // An empty key is legal HMAC; OpenSSL wants a non-null pointer for it.
    static const std::uint8_t emptyKey = 0;
    const std::uint8_t* keyData = key.empty() ? &emptyKey : key.data();
    std::array<std::uint8_t, 32> result{};
    std::size_t written = 0;
    // The chain stops at the first call that fails. The written length is checked too, so a short
    // digest cannot pass with zeros in its tail.
    if (EVP_MAC_init(context.get(), keyData, key.size(), params) != 1
        || EVP_MAC_update(context.get(), message.data(), message.size()) != 1
        || EVP_MAC_final(context.get(), result.data(), &written, result.size()) != 1 || written != result.size()) {
        return failure(CryptoError::Kind::library, "HMAC-SHA256 failed");
    }
    return result;
}

// Runs both HKDF steps, extract and then expand, which is what OpenSSL's HKDF does when no mode is
// set. The expand step can give at most 255 blocks of 32 bytes, so a length above 8160 fails with
// a library error.
CryptoResult<SecretBytes> hkdfSha256(std::span<const std::uint8_t> inputKey,
                                     std::optional<std::span<const std::uint8_t>> salt,
                                     std::span<const std::uint8_t> info, std::size_t length)
{
    Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return failure(CryptoError::Kind::library, "HKDF unavailable");
    Owned<EVP_KDF_CTX> context(EVP_KDF_CTX_new(kdf.get()));
    if (!context) return failure(CryptoError::Kind::library, "HKDF context");

    // RFC 5869: a missing salt is a string of HashLen zeros.
    static const std::array<std::uint8_t, 32> zeroSalt{};
    // An absent salt and a present but empty one take different paths here yet give the same key,
    // because HMAC pads a short key with zeros.
    const std::span<const std::uint8_t> saltBytes = salt ? *salt : std::span<const std::uint8_t>(zeroSalt);
    static const std::uint8_t empty = 0;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                          inputKey.empty() ? const_cast<std::uint8_t*>(&empty) : mutableData(inputKey),
                                          inputKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          saltBytes.empty() ? const_cast<std::uint8_t*>(&empty) : mutableData(saltBytes),
                                          saltBytes.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                          info.empty() ? const_cast<std::uint8_t*>(&empty) : mutableData(info),
                                          info.size()),
        OSSL_PARAM_construct_end(),
    };
    // The size of this buffer is what tells the derivation how many bytes to produce.
    SecretBytes output(length);
    if (EVP_KDF_derive(context.get(), output.data(), output.size(), params) != 1) {
        return failure(CryptoError::Kind::library, "HKDF-SHA256 failed");
    }
    return output;
}

// A count of 0 gives an empty result without asking the random source.
CryptoResult<Bytes> randomBytes(std::size_t count)
{
    Bytes bytes(count);
    if (count > 0 && RAND_bytes(bytes.data(), intSize(count)) != 1) {
        return failure(CryptoError::Kind::randomSource, "random source failed");
    }
    return bytes;
}

// Allocates the exact output size and leaves the work to aesGcmSealInto(): 100 bytes of plaintext
// give 116 sealed bytes, the tag being the last 16.
CryptoResult<Bytes> aesGcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                               std::span<const std::uint8_t> plaintext)
{
    Bytes sealed(plaintext.size() + gcmTagBytes);
    const auto done = aesGcmSealInto(key, nonce, plaintext, sealed);
    if (!done) return tl::unexpected(done.error());
    return sealed;
}

// Checks all sizes before touching the output; a later failure may leave part of the ciphertext in
// the buffer, so its contents count only on success. The caller must never use a nonce twice with
// one key, since GCM then loses both its secrecy and its protection against forgery.
CryptoResult<void> aesGcmSealInto(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                  std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> sealed)
{
    if (key.size() != 32 || nonce.size() != gcmNonceBytes || sealed.size() != plaintext.size() + gcmTagBytes) {
        return failure(CryptoError::Kind::parameterSize, "AES-256-GCM needs a 32-byte key and a 12-byte nonce");
    }
    Owned<EVP_CIPHER_CTX> context(EVP_CIPHER_CTX_new());
    if (!context) return failure(CryptoError::Kind::library, "cipher context");
    int written = 0;
    int finalWritten = 0;
    // The order is fixed: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce loaded, because the nonce is read at the length set before. GCM adds no padding,
    // so the ciphertext must be as long as the plaintext. The tag exists only after the final
    // call, hence it is fetched last.
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, intSize(nonce.size()), nullptr) != 1
        || EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1
        || EVP_EncryptUpdate(context.get(), sealed.data(), &written, plaintext.data(), intSize(plaintext.size())) != 1
        || EVP_EncryptFinal_ex(context.get(), sealed.data() + written, &finalWritten) != 1
        || static_cast<std::size_t>(written + finalWritten) != plaintext.size()
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, intSize(gcmTagBytes),
                               sealed.data() + plaintext.size())
               != 1) {
        return failure(CryptoError::Kind::library, "AES-256-GCM sealing failed");
    }
    return {};
}

// Decrypts into a wiped buffer and hands it out only once the tag has verified. 116 sealed bytes
// are split into 100 of ciphertext and 16 of tag.
CryptoResult<SecretBytes> aesGcmOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                     std::span<const std::uint8_t> sealed)
{
    if (key.size() != 32 || nonce.size() != gcmNonceBytes || sealed.size() < gcmTagBytes) {
        return failure(CryptoError::Kind::parameterSize, "AES-256-GCM parameters of the wrong size");
    }
    const std::size_t textSize = sealed.size() - gcmTagBytes;
    Owned<EVP_CIPHER_CTX> context(EVP_CIPHER_CTX_new());
    if (!context) return failure(CryptoError::Kind::library, "cipher context");
    // Decryption fills this buffer before the tag is checked. Being a SecretBytes, it is wiped
    // when a failure returns early, so unverified plaintext does not stay in memory.
    SecretBytes plaintext(textSize);
    int written = 0;
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, intSize(nonce.size()), nullptr) != 1
        || EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1
        || EVP_DecryptUpdate(context.get(), plaintext.data(), &written, sealed.data(), intSize(textSize)) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, intSize(gcmTagBytes),
                               mutableData(sealed.subspan(textSize)))
               != 1) {
        return failure(CryptoError::Kind::library, "AES-256-GCM opening failed");
    }
    int finalWritten = 0;
    // The final call compares the tag set above. It has its own error kind, so callers can tell a
    // frame that does not verify from a failure in the library.
    if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + written, &finalWritten) != 1) {
        return failure(CryptoError::Kind::authentication, "authentication failed");
    }
    return plaintext;
}

CryptoResult<X25519PrivateKey> X25519PrivateKey::generate()
{
    auto raw = randomBytes(x25519KeyBytes);
    if (!raw) return tl::unexpected(raw.error());
    auto key = fromRaw(*raw);
    // The random bytes sit in a plain vector that is not wiped on destruction. fromRaw() has made
    // its own copy by now, and the wipe runs whether it succeeded or not.
    OPENSSL_cleanse(raw->data(), raw->size());
    return key;
}

// The OpenSSL key built here serves only to compute the public half and is freed on return; the
// object keeps just the raw bytes, from which sharedSecret() builds a key again.
CryptoResult<X25519PrivateKey> X25519PrivateKey::fromRaw(std::span<const std::uint8_t> raw)
{
    if (raw.size() != x25519KeyBytes) return failure(CryptoError::Kind::parameterSize, "X25519 keys are 32 bytes");
    Owned<EVP_PKEY> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
    if (!key) return failure(CryptoError::Kind::library, "X25519 private key");
    Bytes publicKey(x25519KeyBytes);
    // Goes in as the room available and comes back as the number of bytes written.
    std::size_t length = publicKey.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) != 1 || length != x25519KeyBytes) {
        return failure(CryptoError::Kind::library, "X25519 public key");
    }
    return X25519PrivateKey(SecretBytes(raw), std::move(publicKey));
}

// Combines this private key with the peer's public key, rebuilding both as OpenSSL keys for the
// one call. A peer key that cannot be used is reported as keyAgreement, while a context that
// cannot be created is a library error.
CryptoResult<SecretBytes> X25519PrivateKey::sharedSecret(std::span<const std::uint8_t> peerPublicKey) const
{
    if (peerPublicKey.size() != x25519KeyBytes) {
        return failure(CryptoError::Kind::keyAgreement, "X25519 public keys are 32 bytes");
    }
    Owned<EVP_PKEY> own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw_.data(), raw_.size()));
    Owned<EVP_PKEY> peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
    if (!own || !peer) return failure(CryptoError::Kind::keyAgreement, "X25519 key");
    Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    if (!context) return failure(CryptoError::Kind::library, "X25519 context");
    SecretBytes secret(x25519KeyBytes);
    std::size_t length = secret.size();
    // OpenSSL itself refuses an all-zero result in derive; the check below
    // keeps that true whatever the library version does.
    if (EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1
        || EVP_PKEY_derive(context.get(), secret.data(), &length) != 1 || length != x25519KeyBytes) {
        return failure(CryptoError::Kind::keyAgreement, "X25519 key agreement failed");
    }
    // Every byte is ORed in without an early exit, so the loop's length does not depend on the
    // secret; the result is 0 only if all 32 bytes are 0.
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < secret.size(); ++i) any |= secret.data()[i];
    if (any == 0) return failure(CryptoError::Kind::keyAgreement, "X25519 key agreement gave an all-zero secret");
    return secret;
}

}  // namespace crypto
}  // namespace tovrin
