/*
 * Converts a LinkMessage to compact JSON text and back. Encoding visits the variant with Writer,
 * which puts the values in an inner object and wraps it in an envelope keyed by the case name.
 * Decoding goes the other way: the case name becomes an index into caseNames, and the switch on
 * that index picks which members to read. Both directions must agree on the case names and member
 * labels, which are spelled out separately in each.
 */
#include "TovrinLink/LinkMessage.hpp"

#include <array>

namespace tovrin {

namespace {

using linkjson::Json;

// The order is tied to the switch in readMessage, which works on positions: "request" is at index
// 3, so case 3 must build a Request. Append new names rather than inserting them.
constexpr std::array<std::string_view, 6> caseNames{"enroll", "hello", "welcome", "request", "reply", "signal"};

// std::visit needs an overload for each alternative of LinkMessage::Value, so a new message type
// without one here does not compile.
struct Writer {
    Json operator()(const LinkMessage::Enroll& m) const
    {
        Json inner = Json::object();
        inner["phoneKey"] = linkjson::encodeBytes(m.phoneKey);
        inner["name"] = m.name;
        return linkjson::envelope("enroll", std::move(inner));
    }
    Json operator()(const LinkMessage::Hello& m) const
    {
        Json inner = Json::object();
        inner["client"] = m.client.uuidString();
        return linkjson::envelope("hello", std::move(inner));
    }
    Json operator()(const LinkMessage::Welcome& m) const
    {
        Json inner = Json::object();
        inner["client"] = m.client.uuidString();
        inner["session"] = m.session.uuidString();
        return linkjson::envelope("welcome", std::move(inner));
    }
    Json operator()(const LinkMessage::Request& m) const
    {
        Json inner = Json::object();
        inner["client"] = m.client.uuidString();
        inner["session"] = m.session.uuidString();
        inner["sequence"] = m.sequence;
        inner["expires"] = coding::encodeDate(m.expires);
        inner["command"] = toJson(m.command);
        return linkjson::envelope("request", std::move(inner));
    }
    Json operator()(const LinkMessage::Reply& m) const
    {
        Json inner = Json::object();
        inner["client"] = m.client.uuidString();
        inner["session"] = m.session.uuidString();
        inner["sequence"] = m.sequence;
        inner["status"] = toJson(m.status);
        // Without an error the member is left out altogether, and readMessage reads it as optional
        // to match.
        if (m.error) inner["error"] = *m.error;
        return linkjson::envelope("reply", std::move(inner));
    }
    Json operator()(const LinkMessage::Signal& m) const
    {
        Json inner = Json::object();
        inner["client"] = m.client.uuidString();
        inner["session"] = m.session.uuidString();
        inner["json"] = m.json;
        return linkjson::envelope("signal", std::move(inner));
    }
};

// Braced initialisers evaluate left to right, so members are read in the order written. No sizes
// are compared here: PhoneLinkHost::enrolment itself drops a phoneKey that is not 32 bytes long.
LinkMessage readMessage(linkjson::Element root)
{
    using namespace linkjson;
    const auto found = caseEnvelope(object(root, "message"), caseNames);
    const Object& in = found.inner;
    switch (found.index) {
    case 0:
        return LinkMessage::Enroll{bytes(requiredMember(in, "phoneKey")), string(requiredMember(in, "name"))};
    case 1:
        return LinkMessage::Hello{uuid(requiredMember(in, "client"))};
    case 2:
        return LinkMessage::Welcome{uuid(requiredMember(in, "client")), uuid(requiredMember(in, "session"))};
    case 3:
        return LinkMessage::Request{uuid(requiredMember(in, "client")), uuid(requiredMember(in, "session")),
                                    unsigned64(requiredMember(in, "sequence")), date(requiredMember(in, "expires")),
                                    remoteCommandFromJson(requiredMember(in, "command"))};
    case 4: {
        LinkMessage::Reply reply{uuid(requiredMember(in, "client")), uuid(requiredMember(in, "session")),
                                 unsigned64(requiredMember(in, "sequence")),
                                 macStatusFromJson(requiredMember(in, "status")), std::nullopt};
        if (const auto error = optionalMember(in, "error")) reply.error = string(*error);
        return reply;
    }
    // Index 5, "signal". A seventh name without its own case would also land here.
    default:
        return LinkMessage::Signal{uuid(requiredMember(in, "client")), uuid(requiredMember(in, "session")),
                                   string(requiredMember(in, "json"))};
    }
}

}  // namespace

std::string encodeLinkMessage(const LinkMessage& message)
{
    // An expiry that encodeDate refuses throws out of the visit, and the caller has to catch it,
    // as fitted in PhoneLinkHost does.
    return linkjson::dump(std::visit(Writer{}, message.value));
}

tl::expected<LinkMessage, linkjson::DecodeError> decodeLinkMessage(std::string_view bytes)
{
    return linkjson::readDocument(bytes, readMessage);
}

}  // namespace tovrin
