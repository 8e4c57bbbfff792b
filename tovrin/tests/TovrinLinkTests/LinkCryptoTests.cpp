// The crypto primitives against published vectors.
#include <gtest/gtest.h>

#include "TovrinLink/LinkCrypto.hpp"
#include "LinkTestSupport.hpp"

namespace tovrin {
namespace {

using linktest::fromHex;
using linktest::toHex;

TEST(LinkCrypto, HmacSha256Rfc4231Case2)
{
    // The key goes in first and the message second; the tag depends on that order, so swapped
    // arguments fail here. toHex writes lower-case digits, so the expected text must be lower case
    // too.
    const auto mac = crypto::hmacSha256(linktest::bytesOf("Jefe"), linktest::bytesOf("what do ya want for nothing?"));
    ASSERT_TRUE(mac);
    EXPECT_EQ(toHex(*mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(LinkCrypto, HkdfSha256Rfc5869)
{
    // Both cases use the same 22 bytes of input and ask for 42 bytes. SHA-256 yields 32 a round,
    // so the expansion has to run a second round and keep only 10 bytes of it.
    const Bytes ikm(22, 0x0b);
    const auto case1 = crypto::hkdfSha256(ikm, fromHex("000102030405060708090a0b0c"),
                                          fromHex("f0f1f2f3f4f5f6f7f8f9"), 42);
    ASSERT_TRUE(case1);
    EXPECT_EQ(toHex(case1->view()),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

    // Case 3: no salt and no info; an absent, an empty and a 32-zero salt agree.
    const char* case3 = "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8";
    // The salt is the HMAC key of the extract step, and HMAC pads a short key with zero bytes to
    // its 64-byte block, which is why all three forms end in the same output.
    const Bytes zeros(32, 0);
    const auto noSalt = crypto::hkdfSha256(ikm, std::nullopt, {}, 42);
    const auto emptySalt = crypto::hkdfSha256(ikm, std::span<const std::uint8_t>(), {}, 42);
    const auto zeroSalt = crypto::hkdfSha256(ikm, zeros, {}, 42);
    ASSERT_TRUE(noSalt && emptySalt && zeroSalt);
    EXPECT_EQ(toHex(noSalt->view()), case3);
    EXPECT_EQ(toHex(emptySalt->view()), case3);
    EXPECT_EQ(toHex(zeroSalt->view()), case3);
}

TEST(LinkCrypto, X25519Rfc7748BothSides)
{
    const auto alice = crypto::X25519PrivateKey::fromRaw(
        fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    const auto bob = crypto::X25519PrivateKey::fromRaw(
        fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    ASSERT_TRUE(alice && bob);
    EXPECT_EQ(toHex(alice->publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(toHex(bob->publicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    // Each side joins its own private key with the other's public key. Only Alice's result is held
    // against the vector; the equality below carries that to Bob's.
    const auto fromAlice = alice->sharedSecret(bob->publicKey());
    const auto fromBob = bob->sharedSecret(alice->publicKey());
    ASSERT_TRUE(fromAlice && fromBob);
    EXPECT_EQ(toHex(fromAlice->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(*fromAlice, *fromBob);
}

TEST(LinkCrypto, X25519RefusesLowOrderAndMisSizedKeys)
{
    const auto own = crypto::X25519PrivateKey::generate();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->publicKey().size(), 32u);
    const Bytes zeros(32, 0);
    Bytes one(32, 0);
    one[0] = 1;  // the point of order 1
    // With a low-order peer the product is zero whatever our private key is, so it must come back
    // as an error and not as a secret. Keys of 31 and 33 bytes fail with the same kind, so a
    // caller has one error to handle.
    for (const Bytes& peer : {zeros, one, Bytes(31, 9), Bytes(33, 9)}) {
        const auto secret = own->sharedSecret(peer);
        ASSERT_FALSE(secret) << toHex(peer);
        EXPECT_EQ(secret.error().kind, CryptoError::Kind::keyAgreement);
    }
    EXPECT_FALSE(crypto::X25519PrivateKey::fromRaw(Bytes(31, 1)));
}

TEST(LinkCrypto, AesGcmNistTestCase15)
{
    const auto key = fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const auto nonce = fromHex("cafebabefacedbaddecaf888");
    const auto plaintext = fromHex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
        "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
    // One buffer holds the 64 bytes of ciphertext and then the 16-byte tag (the last line).
    // Sealing returns this layout and opening expects it.
    const std::string expected =
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
        "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
        "b094dac5d93471bdec1a502270e3cc6c";
    const auto sealed = crypto::aesGcmSeal(key, nonce, plaintext);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(toHex(*sealed), expected);
    const auto opened = crypto::aesGcmOpen(key, nonce, fromHex(expected));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->copy(), plaintext);

    // The last byte belongs to the tag, so the ciphertext is untouched and it is the tag check
    // alone that must refuse.
    auto tampered = fromHex(expected);
    tampered.back() ^= 1;
    const auto refused = crypto::aesGcmOpen(key, nonce, tampered);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CryptoError::Kind::authentication);
}

TEST(LinkCrypto, RandomBytesDiffer)
{
    const auto a = crypto::randomBytes(32);
    const auto b = crypto::randomBytes(32);
    ASSERT_TRUE(a && b);
    // Two equal draws of 32 bytes have a chance of 1 in 2^256, so a failure here means a generator
    // that repeats itself.
    EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace tovrin
