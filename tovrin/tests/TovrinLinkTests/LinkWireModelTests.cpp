// The link's JSON: what reads, what fails, and that everything written reads back.
#include <gtest/gtest.h>

#include <string>

#include "TovrinLink/LinkError.hpp"
#include "TovrinLink/LinkMessage.hpp"
#include "TovrinLink/LinkRole.hpp"

namespace tovrin {
namespace {

// Both ids are in upper case because the encoder writes them so, which lets the tests below splice
// them into the exact text they expect. S serves as the session and also as the id of a rule set.
const std::string C = "6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB";
const std::string S = "0A0B0C0D-0E0F-4011-8213-141516171819";

// Puts `sequence` and `command` into the envelope as raw JSON, not as values, so a caller can pass
// what no typed field could hold, such as -1, 1.5 or a quoted "1".
std::string request(const std::string& sequence, const std::string& command = R"({"read":{}})")
{
    return R"({"request":{"client":")" + C + R"(","session":")" + S + R"(","sequence":)" + sequence
           + R"(,"expires":10.5,"command":)" + command + "}}";
}

// Wraps raw status fields in a reply with sequence 1. Nothing is added between the inner braces,
// so a row can leave a required field out or append further ones.
std::string status(const std::string& fields)
{
    return R"({"reply":{"client":")" + C + R"(","session":")" + S + R"(","sequence":1,"status":{)" + fields + "}}}";
}

// Holds the required fields alone; agentIdle, ssid and set are absent. It ends without a comma, so
// whatever is appended must start with one.
const std::string fullStatusFields =
    R"("awake":"always","holding":true,"duration":"hour1","agents":["a","b"],"wifi":"force",)"
    R"("sets":[{"id":")" + S + R"(","name":"Home"}],"tailscale":"keepOn","vpn":"Connected","sampled":5)";

// `reads` says whether decoding must give a message at all; `name` only labels a failure.
struct Case {
    const char* name;
    std::string json;
    bool reads;
};

// Checks only whether each document is taken or refused; what the fields then hold is checked by
// the tests further down. A new rule of the decoder needs a row on both sides of its limit, as the
// 32 and 33 levels have.
TEST(LinkWireModel, DocumentTable)
{
    // Exactly one known case key must be present, and only once, while a plain field named twice
    // takes its last value. Unknown keys are passed over but still parsed, so bad UTF-8 or too
    // much nesting inside them fails the whole document. The outer object counts as a level: with
    // 31 arrays inside it the depth is 32 and reads, with 32 arrays it is 33 and fails.
    const Case cases[] = {
        {"hello", R"({"hello":{"client":")" + C + R"("}})", true},
        {"lower-case UUID", R"({"hello":{"client":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab"}})", true},
        {"no case key", R"({})", false},
        {"only unknown keys", R"({"goodbye":{}})", false},
        {"two case keys", R"({"hello":{"client":")" + C + R"("},"welcome":{"client":")" + C + R"(","session":")" + S + R"("}})", false},
        {"case key named twice", R"({"hello":{"client":")" + C + R"("},"hello":{"client":")" + C + R"("}})", false},
        {"unknown key beside the case", R"({"hello":{"client":")" + C + R"("},"extra":[1,2]})", true},
        {"unknown key inside the case", R"({"hello":{"client":")" + C + R"(","extra":{}}})", true},
        {"case value null", R"({"hello":null})", false},
        {"case value not an object", R"({"hello":[]})", false},
        {"required field null", R"({"hello":{"client":null}})", false},
        {"required field missing", R"({"hello":{}})", false},
        {"repeated field: last wins", R"({"hello":{"client":"nope","client":")" + C + R"("}})", true},
        {"repeated field: last is wrong", R"({"hello":{"client":")" + C + R"(","client":"nope"}})", false},
        {"UUID of wrong form", R"({"hello":{"client":"6F1C2D3E4A5B4C6D8E7F0123456789AB"}})", false},
        {"UUID as number", R"({"hello":{"client":1}})", false},
        {"array at the top", R"([{"hello":{"client":")" + C + R"("}}])", false},
        {"string at the top", R"("hello")", false},
        {"trailing bytes", R"({"hello":{"client":")" + C + R"("}}x)", false},
        {"two documents", R"({"hello":{"client":")" + C + R"("}}{})", false},
        {"trailing white space", R"({"hello":{"client":")" + C + R"("}} )" "\n", true},
        {"empty", "", false},
        {"invalid UTF-8 in a string", "{\"signal\":{\"client\":\"" + C + "\",\"session\":\"" + S + "\",\"json\":\"\xC3\x28\"}}", false},
        {"invalid UTF-8 in an ignored key", "{\"hello\":{\"client\":\"" + C + "\"},\"\xFF\":1}", false},
        {"33 levels in an ignored key", R"({"hello":{"client":")" + C + R"("},"x":)" + std::string(32, '[') + "1" + std::string(32, ']') + "}", false},
        {"32 levels", R"({"hello":{"client":")" + C + R"("},"x":)" + std::string(31, '[') + "1" + std::string(31, ']') + "}", true},
        // sequence: exactly the unsigned 64-bit range
        {"sequence 0", request("0"), true},
        {"sequence 2^53+1", request("9007199254740993"), true},
        {"sequence 2^64-1", request("18446744073709551615"), true},
        {"sequence 2^64", request("18446744073709551616"), false},
        {"sequence -1", request("-1"), false},
        {"sequence 1.5", request("1.5"), false},
        {"sequence 1.0", request("1.0"), false},
        {"sequence as text", request("\"1\""), false},
        // commands
        {"read with extra key", request("1", R"({"read":{"x":1}})"), true},
        {"read null", request("1", R"({"read":null})"), false},
        {"wake and wifi", request("1", R"({"wake":{"_0":"always"},"wifi":{"_0":"off"}})"), false},
        {"wake and a key of no case", request("1", R"({"wake":{"_0":"always"},"sleep":{}})"), true},
        {"wake without payload", request("1", R"({"wake":{}})"), false},
        {"wake payload not text", request("1", R"({"wake":{"_0":1}})"), false},
        {"ruleSet not a UUID", request("1", R"({"ruleSet":{"_0":"home"}})"), false},
        {"command missing", R"({"request":{"client":")" + C + R"(","session":")" + S + R"(","sequence":1,"expires":1}})", false},
        {"expires as text", R"({"request":{"client":")" + C + R"(","session":")" + S + R"(","sequence":1,"expires":"1","command":{"read":{}}}})", false},
        // status
        {"full status", status(fullStatusFields), true},
        {"status without vpn", status(R"("awake":"off","holding":false,"duration":"hour1","agents":[],"wifi":"off","sets":[],"tailscale":"monitor","sampled":0)"), false},
        {"status with optional nulls", status(fullStatusFields + R"(,"agentIdle":null,"ssid":null,"set":null)"), true},
        {"status holding as text", status(R"("awake":"off","holding":"false","duration":"hour1","agents":[],"wifi":"off","sets":[],"tailscale":"monitor","vpn":"","sampled":0)"), false},
        {"status agents not texts", status(R"("awake":"off","holding":false,"duration":"hour1","agents":[1],"wifi":"off","sets":[],"tailscale":"monitor","vpn":"","sampled":0)"), false},
        {"status rule set without name", status(R"("awake":"off","holding":false,"duration":"hour1","agents":[],"wifi":"off","sets":[{"id":")" + S + R"("}],"tailscale":"monitor","vpn":"","sampled":0)"), false},
        {"enroll", R"({"enroll":{"phoneKey":"AAECAw==","name":"Phone"}})", true},
        {"enroll key with a blank", R"({"enroll":{"phoneKey":"AAEC Aw==","name":"Phone"}})", false},
    };
    for (const auto& c : cases) {
        const auto decoded = decodeLinkMessage(c.json);
        // EXPECT and not ASSERT, so one wrong row does not hide the rows after it.
        EXPECT_EQ(decoded.has_value(), c.reads) << c.name << ": " << c.json;
    }
}

TEST(LinkWireModel, SequenceIsReadExactly)
{
    // A double cannot hold the two large values: 2^53+1 would turn into 9007199254740992, and
    // 2^64-1 would round up to 2^64. Reading the number through floating point therefore fails
    // here, though 0 would still pass.
    for (const auto& [text, value] : std::initializer_list<std::pair<std::string, std::uint64_t>>{
             {"0", 0}, {"9007199254740993", 9007199254740993ull}, {"18446744073709551615", 18446744073709551615ull}}) {
        const auto decoded = decodeLinkMessage(request(text));
        ASSERT_TRUE(decoded) << text;
        // The comma ends the searched text, so a longer number that merely starts with these
        // digits does not match. It relies on `sequence` not being the last field written.
        EXPECT_EQ(decoded->as<LinkMessage::Request>()->sequence, value) << text;
        // And it is written back as the same digits.
        EXPECT_NE(encodeLinkMessage(*decoded).find("\"sequence\":" + text + ","), std::string::npos);
    }
}

TEST(LinkWireModel, CommandsReadAsTheirCase)
{
    // Decodes one command inside an otherwise valid request. When that fails the test has already
    // failed at the EXPECT, and the read() returned instead only lets the remaining checks run
    // without touching an empty result.
    const auto command = [](const std::string& json) {
        const auto decoded = decodeLinkMessage(request("1", json));
        EXPECT_TRUE(decoded) << json;
        return decoded ? decoded->as<LinkMessage::Request>()->command : RemoteCommand::read();
    };
    EXPECT_EQ(command(R"({"read":{}})"), RemoteCommand::read());
    EXPECT_EQ(command(R"({"read":{"x":1}})"), RemoteCommand::read());
    // The key that names no command is dropped, so the result equals a plain wake and keeps no
    // trace of it.
    EXPECT_EQ(command(R"({"wake":{"_0":"always"},"sleep":{}})"), RemoteCommand::wake("always"));
    // Any payload text reads; the computer refuses it later.
    EXPECT_EQ(command(R"({"wake":{"_0":"sleep"}})"), RemoteCommand::wake("sleep"));
    // This payload must parse as a UUID while reading, unlike the wake text above, which is taken
    // as it stands.
    EXPECT_EQ(command(R"({"ruleSet":{"_0":")" + S + R"("}})"), RemoteCommand::ruleSet(*Uuid::parse(S)));
    // Equality covers the kind of command as well as its text, and the text is compared with
    // regard to case.
    EXPECT_NE(RemoteCommand::wake("off"), RemoteCommand::wifi("off"));
    EXPECT_NE(RemoteCommand::wake("off"), RemoteCommand::wake("Off"));
}

TEST(LinkWireModel, AbsentOptionalsAndNullsReadAlike)
{
    const auto without = decodeLinkMessage(status(fullStatusFields));
    const auto withNulls = decodeLinkMessage(status(fullStatusFields + R"(,"agentIdle":null,"ssid":null,"set":null)"));
    ASSERT_TRUE(without && withNulls);
    // The whole messages are compared, so a null may not leave any mark, such as a present but
    // empty value.
    EXPECT_EQ(*without, *withNulls);
    // Refers into `without`, which must outlive it.
    const auto& reply = *without->as<LinkMessage::Reply>();
    EXPECT_FALSE(reply.error);
    EXPECT_FALSE(reply.status.agentIdle);
    EXPECT_FALSE(reply.status.ssid);
    EXPECT_FALSE(reply.status.set);

    // Here the null is a field of the reply itself, beside the status, and stands before the
    // required fields, so the order of the keys must not matter either.
    const auto withErrorNull = decodeLinkMessage(
        R"({"reply":{"error":null,"client":")" + C + R"(","session":")" + S + R"(","sequence":1,"status":{)" + fullStatusFields + "}}}");
    ASSERT_TRUE(withErrorNull);
    EXPECT_EQ(*withErrorNull, *without);
}

TEST(LinkWireModel, WritesCompactUpperCaseEnvelopes)
{
    // Parsed from lower case on purpose: the texts expected below contain C, the same id in upper
    // case, so the writer has to settle the case.
    const auto client = *Uuid::parse("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab");
    const auto session = *Uuid::parse(S);
    // The text is compared whole, which fixes the order of the keys, the absence of blanks and the
    // form of numbers: 10.5 stays 10.5, while 20 in the next check is written without a fraction.
    EXPECT_EQ(encodeLinkMessage(LinkMessage::Request{client, session, 7, ReferenceClock::fromSeconds(10.5),
                                                     RemoteCommand::wake("always")}),
              R"({"request":{"client":")" + C + R"(","session":")" + S
                  + R"(","sequence":7,"expires":10.5,"command":{"wake":{"_0":"always"}}}})");
    EXPECT_EQ(encodeLinkMessage(LinkMessage::Request{client, session, 1, ReferenceClock::fromSeconds(20),
                                                     RemoteCommand::read()}),
              R"({"request":{"client":")" + C + R"(","session":")" + S
                  + R"(","sequence":1,"expires":20,"command":{"read":{}}}})");

    // Only the time is given, so this pins the default of every other status field. The missing
    // optionals, agentIdle, ssid and set, and the reply's error are left out of the text and not
    // written as null.
    ComputerStatus defaults(ReferenceClock::fromSeconds(3));
    EXPECT_EQ(encodeLinkMessage(LinkMessage::Reply{client, session, 2, defaults, std::nullopt}),
              R"({"reply":{"client":")" + C + R"(","session":")" + S
                  + R"(","sequence":2,"status":{"awake":"off","holding":false,"duration":"hour1","agents":[],)"
                    R"("wifi":"off","sets":[],"tailscale":"monitor","vpn":"","sampled":3}}})");
}

TEST(LinkWireModel, EveryCaseRoundTrips)
{
    const auto client = Uuid::random();
    const auto session = Uuid::random();
    // The fraction .125 is exact in binary, but the 0.1 in the list below is not, so times must be
    // written with enough digits to read back as the very same double.
    ComputerStatus full(ReferenceClock::fromSeconds(789012345.125));
    full.awake = "agentOnly";
    full.holding = true;
    full.duration = "indefinite";
    full.agents = {"claude", "codex"};
    // A present false must survive as such; a writer that skipped it would give back an absent
    // value, which is not equal.
    full.agentIdle = false;
    full.wifi = "waitForAgent";
    // Quotation marks have to be escaped on the way out, and the accented letter must come back
    // unchanged.
    full.ssid = "Café \"Wi-Fi\" / 5G";
    // Must be set before `sets` is filled, as the first entry there takes its id from this value.
    full.set = Uuid::random();
    full.sets = {{*full.set, "Office"}, {Uuid::random(), "家"}};
    full.tailscale = "keepOff";
    full.vpn = "Connected";

    // Every kind of message and of command used in these tests appears at least once, so a new
    // kind should be added here. The values sit at the edges: the largest sequence, a negative
    // time, key bytes from 0 to 255, and a signal whose payload is itself JSON with backslashes
    // and so gets escaped a second time.
    const std::vector<LinkMessage> messages = {
        LinkMessage::Enroll{Bytes{0, 1, 2, 253, 254, 255}, "Anna’s phone"},
        LinkMessage::Hello{client},
        LinkMessage::Welcome{client, session},
        LinkMessage::Request{client, session, 18446744073709551615ull, ReferenceClock::fromSeconds(0.1), RemoteCommand::read()},
        LinkMessage::Request{client, session, 1, ReferenceClock::fromSeconds(-5), RemoteCommand::wake("always")},
        LinkMessage::Request{client, session, 2, ReferenceClock::fromSeconds(1e9), RemoteCommand::duration("hours5")},
        LinkMessage::Request{client, session, 3, ReferenceClock::fromSeconds(1), RemoteCommand::wifi("force")},
        LinkMessage::Request{client, session, 4, ReferenceClock::fromSeconds(1), RemoteCommand::ruleSet(Uuid::random())},
        LinkMessage::Request{client, session, 5, ReferenceClock::fromSeconds(1), RemoteCommand::tailscale("keepOn")},
        LinkMessage::Reply{client, session, 9, ComputerStatus(ReferenceClock::fromSeconds(2)), std::nullopt},
        LinkMessage::Reply{client, session, 9, full, std::string("无效的唤醒模式。")},
        LinkMessage::Signal{client, session, R"({"type":"offer","sdp":"v=0\r\n"})"},
    };
    for (const auto& message : messages) {
        const auto json = encodeLinkMessage(message);
        const auto decoded = decodeLinkMessage(json);
        ASSERT_TRUE(decoded) << json << ": " << decoded.error().what();
        // Compares with the message that was built, not with its text, so a field that the writer
        // forgets shows up as a difference.
        EXPECT_EQ(*decoded, message) << json;
    }
}

TEST(LinkWireModel, NonFiniteTimeStampFailsToWrite)
{
    // JSON has no number for infinity. The writer must throw rather than return a document that
    // the other side could not read; note that it reports by exception, while decoding returns its
    // error.
    EXPECT_THROW(encodeLinkMessage(LinkMessage::Request{Uuid::random(), Uuid::random(), 1,
                                                        ReferenceClock::fromSeconds(std::numeric_limits<double>::infinity()),
                                                        RemoteCommand::read()}),
                 coding::EncodingError);
}

TEST(LinkWireModel, RolesAndErrors)
{
    // Role names match exactly: another case or an empty name gives no role instead of a default
    // one.
    EXPECT_EQ(linkRoleFromRawValue("mac"), LinkRole::mac);
    EXPECT_EQ(linkRoleFromRawValue("phone"), LinkRole::phone);
    EXPECT_FALSE(linkRoleFromRawValue("Mac"));
    EXPECT_FALSE(linkRoleFromRawValue(""));
    EXPECT_EQ(rawValue(LinkRole::phone), "phone");

    // The descriptions are pinned word for word, so rewording one means changing it here as well.
    EXPECT_EQ(errorDescription(LinkError::address), "请输入可从互联网访问的 HTTPS 服务地址。");
    EXPECT_EQ(errorDescription(LinkError::invitation), "二维码无效，请扫描 Tovrin 设置中的配对码。");
    EXPECT_EQ(errorDescription(LinkError::expired), "配对码已过期，请在 Mac 上生成新码。");
    EXPECT_EQ(errorDescription(LinkError::invalid), "设备身份或消息无效。");
    EXPECT_EQ(errorDescription(LinkError::storage), "无法保存设备凭据，请检查本机钥匙串。");
    EXPECT_NE(LinkError::invalid, LinkError::storage);
    EXPECT_EQ(LinkError::storage, LinkError::storage);
}

}  // namespace
}  // namespace tovrin
