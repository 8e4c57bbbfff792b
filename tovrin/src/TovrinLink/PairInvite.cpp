/*
 * Creates the computer's invitation, writes it as a pairing code and turns a code back into a
 * checked invitation. On the computer make comes first and code then serialises the result; on the
 * phone parse undoes the text form and applies the limits. Temporary buffers that held the secret
 * are overwritten before they are released.
 */
#include "TovrinLink/PairInvite.hpp"

#include <openssl/crypto.h>

#include "TovrinLink/LinkJson.hpp"
#include "TovrinLink/RelayAddress.hpp"

namespace tovrin {

CryptoResult<PairInvite> PairInvite::make(const QUrl& server, std::string name,
                                          const crypto::X25519PrivateKey& privateKey, ReferenceDate now)
{
    auto secret = crypto::randomBytes(32);
    if (!secret) return tl::unexpected(secret.error());
    PairInvite invite;
    invite.version = 1;
    invite.server = server.toString(QUrl::FullyEncoded).toStdString();
    invite.name = std::move(name);
    invite.expires = now + ReferenceClock::duration(lifetimeSeconds);
    invite.secret = SecretBytes(*secret);
    // Freeing memory does not erase it. OPENSSL_cleanse is used because a compiler may drop a
    // plain memset on a buffer about to die.
    OPENSSL_cleanse(secret->data(), secret->size());
    invite.hostPublicKey = privateKey.publicKey();
    return invite;
}

tl::expected<std::string, coding::EncodingError> PairInvite::code() const
{
    linkjson::Json json = linkjson::Json::object();
    json["version"] = version;
    json["server"] = server;
    json["name"] = name;
    try {
        json["expires"] = coding::encodeDate(expires);
    } catch (const coding::EncodingError& error) {
        return tl::unexpected(error);
    }
    json["secret"] = linkjson::encodeBytes(secret.view());
    json["hostPublicKey"] = linkjson::encodeBytes(hostPublicKey);
    std::string document = linkjson::dump(json);
    std::string text(prefix);
    text += base64Encode(crypto::asBytes(document));
    OPENSSL_cleanse(document.data(), document.size());
    return text;
}

// Checks only that the members are present and readable; version, sizes and expiry are judged by
// parse, so other callers must do that themselves.
PairInvite pairInviteFromJson(linkjson::Element value)
{
    using namespace linkjson;
    const auto object = linkjson::object(value, "invitation");
    PairInvite invite;
    invite.version = integer(requiredMember(object, "version"));
    invite.server = string(requiredMember(object, "server"));
    invite.name = string(requiredMember(object, "name"));
    invite.expires = date(requiredMember(object, "expires"));
    auto secret = bytes(requiredMember(object, "secret"));
    invite.secret = SecretBytes(secret);
    OPENSSL_cleanse(secret.data(), secret.size());
    invite.hostPublicKey = bytes(requiredMember(object, "hostPublicKey"));
    return invite;
}

tl::expected<PairInvite, LinkError> PairInvite::parse(std::string_view code, ReferenceDate now)
{
    const auto refuse = tl::unexpected(LinkError::invitation);
    // Tested before decoding, so the length of the input bounds the work: 8191 bytes pass, 8192 do
    // not.
    if (code.size() > maxCodeBytes) return refuse;
    if (!code.starts_with(prefix)) return refuse;
    const auto document = base64Decode(code.substr(prefix.size()));
    if (!document) return refuse;

    const std::string_view json(reinterpret_cast<const char*>(document->data()), document->size());
    auto read = linkjson::readDocument(json, [](linkjson::Element root) {
        return pairInviteFromJson(root);
    });
    if (!read) return refuse;
    PairInvite& invite = *read;
    if (invite.version != 1) return refuse;
    if (invite.secret.size() != 32) return refuse;
    if (invite.hostPublicKey.size() != 32) return refuse;
    if (invite.name.empty() || invite.name.size() > maxNameBytes) return refuse;
    // Passes on the address check's own error, where the failures above all give
    // LinkError::invitation.
    if (const auto server = RelayAddress::validate(invite.server); !server) return tl::unexpected(server.error());
    // An expiry equal to now is already too late: a code made at second 1000 works until just
    // before 1300.
    if (!(invite.expires > now)) return tl::unexpected(LinkError::expired);
    // The name refers into read, so without the move the invitation would be copied, secret
    // included.
    return std::move(invite);
}

}  // namespace tovrin
