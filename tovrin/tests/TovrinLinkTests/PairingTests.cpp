// Pairing invitations, pairing codes and the pair key.
#include <gtest/gtest.h>

#include <functional>

#include "Common/Needs.hpp"
#include "TovrinModel/UnicodeText.hpp"
#include "TovrinLink/LinkJson.hpp"
#include "TovrinLink/PairInvite.hpp"
#include "TovrinLink/PairedDevice.hpp"
#include "TovrinLink/RelayAddress.hpp"
#include "LinkTestSupport.hpp"

namespace tovrin {
namespace {

using linktest::fromHex;
using linktest::toHex;
using Json = linkjson::Json;

const ReferenceDate now = ReferenceClock::fromSeconds(800000000);

PairInvite freshInvite(const crypto::X25519PrivateKey& host, std::string name = "Studio iMac")
{
    return *PairInvite::make(*RelayAddress::validate("https://relay.example.com"), std::move(name), host, now);
}

// The JSON of a valid invitation, for tests to break one field at a time.
Json validJson()
{
    Json json = Json::object();
    json["version"] = 1;
    json["server"] = "https://relay.example.com";
    json["name"] = "Studio iMac";
    json["expires"] = 800000300;
    json["secret"] = base64Encode(Bytes(32, 7));
    json["hostPublicKey"] = base64Encode(Bytes(32, 9));
    return json;
}

std::string codeOf(const Json& json)
{
    return std::string(PairInvite::prefix) + base64Encode(crypto::asBytes(json.dump()));
}

TEST(PairInvite, CodeParsesBackToTheSameInvitation)
{
    const auto host = *crypto::X25519PrivateKey::generate();
    const auto invite = freshInvite(host);
    EXPECT_EQ(invite.version, 1);
    EXPECT_EQ(invite.server, "https://relay.example.com");
    EXPECT_EQ(invite.expires, now + ReferenceClock::duration(300));
    EXPECT_EQ(invite.secret.size(), 32u);
    EXPECT_EQ(invite.hostPublicKey, host.publicKey());
    EXPECT_NE(freshInvite(host).secret, invite.secret);

    const auto code = invite.code();
    ASSERT_TRUE(code);
    EXPECT_TRUE(code->starts_with("tovrin://pair/v1#"));
    EXPECT_EQ(PairInvite::parse(*code, now), invite);
    EXPECT_EQ(PairInvite::parse(*code, invite.expires - ReferenceClock::duration(1)), invite);
    EXPECT_EQ(PairInvite::parse(*code, invite.expires), tl::unexpected(LinkError::expired));
    EXPECT_EQ(PairInvite::parse(*code, invite.expires + ReferenceClock::duration(1)), tl::unexpected(LinkError::expired));
}

TEST(PairInvite, ParseChecksInOrder)
{
    ASSERT_TRUE(PairInvite::parse(codeOf(validJson()), now));
    const auto with = [](const std::function<void(Json&)>& change) {
        Json json = validJson();
        change(json);
        return codeOf(json);
    };
    // Padding in an ignored key brings a valid code to a chosen length (17 + 4k bytes).
    const auto ofLength = [&](std::size_t length, const char* server, double expires) {
        Json json = validJson();
        json["server"] = server;
        json["expires"] = expires;
        json["pad"] = "";
        const std::size_t base = codeOf(json).size();
        json["pad"] = std::string((length - base) / 4 * 3, 'p');
        return codeOf(json);
    };
    const std::string valid = codeOf(validJson());

    struct Case {
        const char* name;
        std::string code;
        std::optional<LinkError> error;
    };
    const Case cases[] = {
        {"longest code that fits (8189 bytes)", ofLength(8189, "https://relay.example.com", 800000300), std::nullopt},
        {"8193 bytes, else valid", ofLength(8193, "https://relay.example.com", 800000300), LinkError::invitation},
        {"8193 bytes and expired: size first", ofLength(8193, "https://relay.example.com", 1), LinkError::invitation},
        {"8192 bytes", std::string(PairInvite::prefix) + std::string(8192 - 17, 'A'), LinkError::invitation},
        {"prefix in capitals", "TOVRIN://PAIR/V1#" + valid.substr(17), LinkError::invitation},
        {"version 2 prefix", "tovrin://pair/v2#" + valid.substr(17), LinkError::invitation},
        {"trailing newline", valid + "\n", LinkError::invitation},
        {"leading blank", " " + valid, LinkError::invitation},
        {"blank in the Base64", valid.substr(0, 40) + " " + valid.substr(40), LinkError::invitation},
        {"URL-safe Base64", std::string(PairInvite::prefix) + "-_-_", LinkError::invitation},
        {"not JSON", std::string(PairInvite::prefix) + base64Encode(linktest::bytesOf("{\"version\":1")), LinkError::invitation},
        {"JSON array", std::string(PairInvite::prefix) + base64Encode(linktest::bytesOf("[1]")), LinkError::invitation},
        {"version missing", with([](Json& j) { j.erase("version"); }), LinkError::invitation},
        {"server missing", with([](Json& j) { j.erase("server"); }), LinkError::invitation},
        {"name missing", with([](Json& j) { j.erase("name"); }), LinkError::invitation},
        {"expires missing", with([](Json& j) { j.erase("expires"); }), LinkError::invitation},
        {"secret missing", with([](Json& j) { j.erase("secret"); }), LinkError::invitation},
        {"key missing", with([](Json& j) { j.erase("hostPublicKey"); }), LinkError::invitation},
        {"version as text", with([](Json& j) { j["version"] = "1"; }), LinkError::invitation},
        {"version 1.5", with([](Json& j) { j["version"] = 1.5; }), LinkError::invitation},
        {"server as number", with([](Json& j) { j["server"] = 1; }), LinkError::invitation},
        {"name null", with([](Json& j) { j["name"] = nullptr; }), LinkError::invitation},
        {"expires as text", with([](Json& j) { j["expires"] = "800000300"; }), LinkError::invitation},
        {"secret not Base64", with([](Json& j) { j["secret"] = "not base64!"; }), LinkError::invitation},
        {"key as list", with([](Json& j) { j["hostPublicKey"] = Json::array(); }), LinkError::invitation},
        {"version 2", with([](Json& j) { j["version"] = 2; }), LinkError::invitation},
        {"31-byte secret", with([](Json& j) { j["secret"] = base64Encode(Bytes(31, 7)); }), LinkError::invitation},
        {"33-byte key", with([](Json& j) { j["hostPublicKey"] = base64Encode(Bytes(33, 9)); }), LinkError::invitation},
        {"empty name", with([](Json& j) { j["name"] = ""; }), LinkError::invitation},
        {"256-byte name", with([](Json& j) { j["name"] = std::string(256, 'n'); }), LinkError::invitation},
        {"255-byte name", with([](Json& j) { j["name"] = std::string(255, 'n'); }), std::nullopt},
        {"HTTP relay, expired too", with([](Json& j) { j["server"] = "http://relay.example.com"; j["expires"] = 1; }), LinkError::address},
        {"relay with a path", with([](Json& j) { j["server"] = "https://relay.example.com/x"; }), LinkError::address},
        {"expired", with([](Json& j) { j["expires"] = 800000000; }), LinkError::expired},
        {"unknown keys ignored", with([](Json& j) { j["extra"] = Json::object(); }), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = PairInvite::parse(c.code, now);
        if (c.error) {
            EXPECT_EQ(parsed, tl::unexpected(*c.error)) << c.name;
        } else {
            EXPECT_TRUE(parsed) << c.name << ": " << (parsed ? "" : errorDescription(parsed.error()));
        }
        if (std::string_view(c.name).find("8189") != std::string_view::npos) {
            EXPECT_EQ(c.code.size(), 8189u);
        }
        if (std::string_view(c.name).find("8193") != std::string_view::npos) {
            EXPECT_EQ(c.code.size(), 8193u);
        }
    }
}

TEST(PairedDevice, BothSidesDeriveTheSameKey)
{
    const auto host = *crypto::X25519PrivateKey::generate();
    const auto phone = *crypto::X25519PrivateKey::generate();
    const auto invite = freshInvite(host);
    const auto onComputer = PairedDevice::make(invite, "Anna’s phone", host, phone.publicKey());
    const auto onPhone = PairedDevice::make(invite, invite.name, phone, invite.hostPublicKey);
    ASSERT_TRUE(onComputer && onPhone);
    EXPECT_EQ(onComputer->key, onPhone->key);
    EXPECT_EQ(onComputer->key.size(), 32u);
    EXPECT_EQ(onComputer->server, "https://relay.example.com");
    EXPECT_EQ(onComputer->name, "Anna’s phone");
    EXPECT_EQ(onPhone->name, "Studio iMac");

    const auto other = PairedDevice::make(freshInvite(host), "x", phone, host.publicKey());
    ASSERT_TRUE(other);
    EXPECT_NE(other->key, onPhone->key);
}

TEST(PairedDevice, Rfc7748KeysGiveTheKnownPairKeyAndNodeAgrees)
{
    const auto alice = *crypto::X25519PrivateKey::fromRaw(
        fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    const auto bobPublic = fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    PairInvite invite;
    invite.secret = SecretBytes(linktest::countingKey());
    const auto device = PairedDevice::make(invite, "n", alice, bobPublic);
    ASSERT_TRUE(device);
    const std::string expected = "7ab96d310cdadf16fc330604ada9107af537f12e7f02a4970f98899645043de0";
    EXPECT_EQ(toHex(device->key.view()), expected);

    const auto node = linktest::runNodeCheck({"pairkey", QString::fromStdString(toHex(alice.raw().view())),
                                              QString::fromStdString(toHex(bobPublic)),
                                              QString::fromStdString(toHex(linktest::countingKey()))});
    TOVRIN_NEED(node.ran ? "" : "node, which is not installed (scripts/setup installs it)");
    EXPECT_EQ(node.output, expected);
}

TEST(PairedDevice, NamesAreCutByCharacters)
{
    const auto host = *crypto::X25519PrivateKey::generate();
    const auto phone = *crypto::X25519PrivateKey::generate();
    const auto invite = freshInvite(host);
    const auto nameOf = [&](const std::string& name) {
        return PairedDevice::make(invite, name, host, phone.publicKey())->name;
    };
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += static_cast<char>('a' + i % 26);
    EXPECT_EQ(nameOf(hundred), hundred.substr(0, 80));
    EXPECT_EQ(nameOf(hundred.substr(0, 80)), hundred.substr(0, 80));

    // Two-byte, three-byte, four-byte letters and a family emoji of 7 code points (25 bytes).
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6";
    for (const std::string& unit : {std::string("é"), std::string("手"), std::string("😀"), family, std::string("e\xCC\x81")}) {
        std::string ninety;
        for (int i = 0; i < 90; ++i) ninety += unit;
        std::string eighty;
        for (int i = 0; i < 80; ++i) eighty += unit;
        EXPECT_EQ(nameOf(ninety), eighty) << unit;
    }
}

TEST(PairedDevice, LowOrderKeyFailsTheAgreement)
{
    const auto host = *crypto::X25519PrivateKey::generate();
    const auto invite = freshInvite(host);
    const auto device = PairedDevice::make(invite, "x", host, Bytes(32, 0));
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().kind, CryptoError::Kind::keyAgreement);
    EXPECT_FALSE(PairedDevice::make(invite, "x", host, Bytes(33, 1)));
}

TEST(PairedDevice, JsonRoundTrip)
{
    PairedDevice device{"https://relay.example.com", "Anna’s phone", SecretBytes(linktest::countingKey())};
    const auto json = linkjson::dump(toJson(device));
    EXPECT_EQ(json, R"({"server":"https://relay.example.com","name":"Anna’s phone","key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})");
    const auto read = linkjson::readDocument(json, PairedDevice::fromJson);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, device);
}

}  // namespace
}  // namespace tovrin
