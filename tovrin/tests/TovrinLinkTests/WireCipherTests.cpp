// Sealing and opening frames: vectors, limits, and frames an attacker made.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "Common/Needs.hpp"
#include "TovrinLink/WireCipher.hpp"
#include "LinkTestSupport.hpp"

namespace tovrin {
namespace {

using linktest::fromHex;
using linktest::toHex;
using Kind = WireFailure::Kind;

// The quarter second in the clock value is exact in binary, so comparing a reopened message with
// this one does not hinge on how the literal was rounded. The dereferenced parse results require
// both UUID texts to be well formed.
const LinkMessage sample = LinkMessage::Request{*Uuid::parse("6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB"),
                                                *Uuid::parse("0A0B0C0D-0E0F-4011-8213-141516171819"), 42,
                                                ReferenceClock::fromSeconds(800000000.25),
                                                RemoteCommand::wifi("force")};

// A frame as the other side would make it from arbitrary plaintext.
Bytes sealRaw(const WireCipher& cipher, LinkRole from, std::string_view plaintext)
{
    // Takes the real key for the direction but goes around seal and encodeLinkMessage, so neither
    // the size limit nor the message shape is enforced here. That gives frames which pass
    // authentication and can fail only on their length or their content.
    const auto key = cipher.directionKey(from);
    const auto nonce = crypto::randomBytes(12);
    auto sealed = crypto::aesGcmSeal(key->view(), *nonce, crypto::asBytes(plaintext));
    // The nonce goes in front in the clear, because the opener needs it before it can decrypt. The
    // frame is then 12 nonce bytes followed by the ciphertext and its tag.
    Bytes frame = *nonce;
    frame.insert(frame.end(), sealed->begin(), sealed->end());
    return frame;
}

// A signal message whose JSON is exactly `size` bytes.
LinkMessage signalOfSize(std::size_t size)
{
    LinkMessage::Signal signal{Uuid::random(), Uuid::random(), ""};
    // Measures the encoding with an empty payload, then fills the rest. Each 'a' needs no JSON
    // escape and so adds exactly one byte. The requested size must be at least this base, since
    // the unsigned subtraction below would otherwise wrap to a huge count.
    const std::size_t base = encodeLinkMessage(signal).size();
    signal.json.assign(size - base, 'a');
    return signal;
}

TEST(WireCipher, LabelVectors)
{
    // Checked while compiling, so a changed label length stops the build before any vector is
    // compared. The 19 characters of the sender label include its trailing blank, which is easy to
    // lose in an edit.
    static_assert(linklabel::room.size() == 22);
    static_assert(linklabel::sender.size() == 19 && linklabel::sender.back() == ' ');
    static_assert(linklabel::pairing.size() == 25);
    const WireCipher cipher(linktest::countingKey());
    // Fixed outputs catch a derivation change that round trips cannot: if seal and open both
    // changed in the same way, they would still agree with each other but no longer with these
    // values.
    EXPECT_EQ(cipher.room(), "6ff08f5b3125a7de05ae086b968d49e9a7b0e2d43edf110c6555bbf283299150");
    EXPECT_EQ(toHex(cipher.directionKey(LinkRole::mac)->view()),
              "85db4c143ae2f86b4a9c8c8325b9e740676c85fcc1e48902bde5b7dbd1eccaa6");
    EXPECT_EQ(toHex(cipher.directionKey(LinkRole::phone)->view()),
              "f7a2701a0bef84830275c74fc35ed0b0722171454ff52cc9a6c4b8b67b8c20a5");
    Bytes other = linktest::countingKey();
    // One flipped bit in the last of the 32 key bytes must change the room, so the derivation
    // cannot ignore the end of the key.
    other[31] ^= 1;
    EXPECT_NE(WireCipher(other).room(), cipher.room());
    EXPECT_EQ(WireCipher(linktest::countingKey()).room(), cipher.room());
}

TEST(WireCipher, SealsFreshFramesThatOpenFromTheSenderRoleOnly)
{
    const WireCipher cipher(linktest::countingKey());
    const auto first = cipher.seal(sample, LinkRole::mac);
    const auto second = cipher.seal(sample, LinkRole::mac);
    ASSERT_TRUE(first && second);
    // Message, key and role are the same in both calls, so the frames can differ only through what
    // seal draws afresh each time.
    EXPECT_NE(*first, *second);
    // GCM does not pad, so the ciphertext is as long as the JSON. The extra 28 bytes are the
    // 12-byte nonce and the 16-byte tag.
    EXPECT_EQ(first->size(), encodeLinkMessage(sample).size() + 28);
    EXPECT_EQ(cipher.open(*first, LinkRole::mac), sample);
    EXPECT_EQ(cipher.open(*second, LinkRole::mac), sample);

    // The other direction, and a frame reflected back to its sender, do not open.
    const auto reflected = cipher.open(*first, LinkRole::phone);
    // The role passed to open names the sender, not the reader. Opening with the phone role picks
    // the other direction's key, so the tag check fails.
    ASSERT_FALSE(reflected);
    EXPECT_EQ(reflected.error().kind, Kind::authentication);
}

TEST(WireCipher, SizeLimits)
{
    const WireCipher cipher(linktest::countingKey());
    // The sealing limit counts JSON bytes, not frame bytes: 48000 passes and becomes a frame of
    // 48000 + 28 = 48028, while 48001 is refused below.
    const auto largest = cipher.seal(signalOfSize(48000), LinkRole::phone);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), 48028u);
    EXPECT_TRUE(cipher.open(*largest, LinkRole::phone));

    const auto tooLarge = cipher.seal(signalOfSize(48001), LinkRole::phone);
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().kind, Kind::invalid);

    // Opening takes whole frames up to 49152 bytes, even ones no seal here makes.
    const auto json49124 = encodeLinkMessage(signalOfSize(49152 - 28));
    // 49124 bytes of JSON make a frame of exactly 49152. seal would refuse that much JSON, hence
    // the detour through sealRaw.
    EXPECT_TRUE(cipher.open(sealRaw(cipher, LinkRole::phone, json49124), LinkRole::phone));
    const auto json49125 = encodeLinkMessage(signalOfSize(49153 - 28));
    // This frame is sealed correctly under the right key, so its length, one byte over, is the
    // only ground for refusing it.
    const auto oversized = cipher.open(sealRaw(cipher, LinkRole::phone, json49125), LinkRole::phone);
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error().kind, Kind::invalid);  // refused before any decryption
}

TEST(WireCipher, RefusesTamperedAndForeignFrames)
{
    const WireCipher cipher(linktest::countingKey());
    const Bytes frame = *cipher.seal(sample, LinkRole::phone);
    Bytes otherKey = linktest::countingKey();
    otherKey[0] = 0xff;

    struct Attack {
        const char* name;
        Bytes frame;
        Kind kind;
    };
    // Works on a copy, so the original frame stays intact for the other rows and for the last
    // check of the test.
    auto flipped = [&](std::size_t at) {
        Bytes copy = frame;
        copy[at] ^= 0x01;
        return copy;
    };
    // Offset 3 lies in the nonce (0 to 11), offset 20 in the ciphertext, and the last byte in the
    // tag. A 27-byte frame is one short of nonce plus tag, so it fails on size before any key is
    // used. The three sealRaw rows authenticate and fail only when the plaintext is decoded, which
    // is why they expect the json kind.
    const Attack attacks[] = {
        {"nonce byte flipped", flipped(3), Kind::authentication},
        {"body byte flipped", flipped(20), Kind::authentication},
        {"tag byte flipped", flipped(frame.size() - 1), Kind::authentication},
        {"sealed with another key", *WireCipher(otherKey).seal(sample, LinkRole::phone), Kind::authentication},
        {"27 bytes", Bytes(frame.begin(), frame.begin() + 27), Kind::parameterSize},
        {"empty", Bytes{}, Kind::parameterSize},
        {"49153 bytes", Bytes(49153, 0), Kind::invalid},
        {"truncated by one", Bytes(frame.begin(), frame.end() - 1), Kind::authentication},
        {"malformed JSON", sealRaw(cipher, LinkRole::phone, R"({"hello":{"client":)"), Kind::json},
        {"unknown case", sealRaw(cipher, LinkRole::phone, R"({"goodbye":{}})"), Kind::json},
        {"empty plaintext", sealRaw(cipher, LinkRole::phone, ""), Kind::json},
    };
    for (const auto& attack : attacks) {
        const auto opened = cipher.open(attack.frame, LinkRole::phone);
        ASSERT_FALSE(opened) << attack.name;
        EXPECT_EQ(opened.error().kind, attack.kind) << attack.name << ": " << opened.error().message;
    }
    // The cipher kept nothing from the attacks: the real frame still opens.
    EXPECT_EQ(cipher.open(frame, LinkRole::phone), sample);
}

TEST(WireCipher, NoNonceRepeatsOverManySeals)
{
    const WireCipher cipher(linktest::countingKey());
    const LinkMessage hello = LinkMessage::Hello{Uuid::random()};
    std::unordered_set<std::string> nonces;
    constexpr int seals = 100000;
    for (int i = 0; i < seals; ++i) {
        const auto frame = cipher.seal(hello, LinkRole::phone);
        ASSERT_TRUE(frame);
        // Copies the 12 nonce bytes by iterator range, which keeps zero bytes that a C string
        // would end at.
        nonces.emplace(frame->begin(), frame->begin() + 12);
    }
    // The set drops duplicates, so the sizes match only if no nonce came twice. Repeating one
    // under the same key breaks GCM. With 12 random bytes the chance of a repeat in 100000 seals
    // is about 6 in 10^20, so a failure here is not bad luck.
    EXPECT_EQ(nonces.size(), static_cast<std::size_t>(seals));
}

TEST(WireCipher, AgreesWithNodeCrypto)
{
    const Bytes key = fromHex("8f2a1b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8");
    const WireCipher cipher(key);
    // A second implementation derives the room and both direction keys from the same key, so an
    // error shared by seal and open here would still show up.
    const auto keys = linktest::runNodeCheck({"keys", QString::fromStdString(toHex(key))});
    TOVRIN_NEED(keys.ran ? "" : "node, which is not installed (scripts/setup installs it)");
    ASSERT_EQ(keys.exitCode, 0);
    EXPECT_EQ(keys.output, cipher.room() + "\n" + toHex(cipher.directionKey(LinkRole::mac)->view()) + "\n"
                               + toHex(cipher.directionKey(LinkRole::phone)->view()));

    // Node seals as the phone; we open.
    const std::string json = encodeLinkMessage(sample);
    const auto sealed = linktest::runNodeCheck(
        {"seal", QString::fromStdString(toHex(key)), "phone", QString::fromStdString(json)});
    ASSERT_EQ(sealed.exitCode, 0);
    EXPECT_EQ(cipher.open(fromHex(sealed.output), LinkRole::phone), sample);

    // We seal as the computer; Node opens.
    const auto frame = cipher.seal(sample, LinkRole::mac);
    ASSERT_TRUE(frame);
    const auto opened = linktest::runNodeCheck({"open", QString::fromStdString(toHex(key)), "mac",
                                                QString::fromStdString(toHex(*frame))});
    ASSERT_EQ(opened.exitCode, 0);
    // Compares text rather than decoded messages, so encoding the same sample twice must give
    // identical bytes.
    EXPECT_EQ(opened.output, json);
}

}  // namespace
}  // namespace tovrin
