#pragma once
// The computer's pairing invitation and its text form, the pairing code:
// "tovrin://pair/v1#" followed by the Base64 of the invitation's JSON. The
// code carries the invitation secret: it is shown to the user as a QR image
// and never logged or put into an error text.

#include <cstdint>
#include <string>
#include <string_view>

#include <QUrl>
#include <tl/expected.hpp>

#include "TovrinModel/RecordCoding.hpp"
#include "TovrinModel/ReferenceDate.hpp"
#include "TovrinLink/LinkCrypto.hpp"
#include "TovrinLink/LinkError.hpp"
#include "TovrinLink/LinkJson.hpp"

namespace tovrin {

struct PairInvite {
    static constexpr std::string_view prefix = "tovrin://pair/v1#";
    // What the QR reader looks for: the prefix without its version.
    static constexpr std::string_view schemePrefix = "tovrin://pair/";
    static constexpr std::size_t maxCodeBytes = 8191;
    static constexpr double lifetimeSeconds = 300;
    // The computer's name a phone accepts: 1 to this many UTF-8 bytes.
    static constexpr std::size_t maxNameBytes = 255;

    std::int64_t version = 1;
    std::string server;  // the relay's origin, as text
    std::string name;    // the computer's name
    ReferenceDate expires;
    SecretBytes secret;  // 32 random bytes: the invitation pipe's link key, the pair key's salt
    Bytes hostPublicKey; // the computer's X25519 public key, raw

    // A new invitation for a relay origin that passed RelayAddress::validate.
    // Fails only when the random source does.
    static CryptoResult<PairInvite> make(const QUrl& server, std::string name,
                                         const crypto::X25519PrivateKey& privateKey, ReferenceDate now);

    tl::expected<std::string, coding::EncodingError> code() const;

    // A scanned or typed code, checked in order: size, prefix, Base64, JSON,
    // version, secret and key sizes, name size, relay address, expiry.
    // Nothing is trimmed or repaired first.
    static tl::expected<PairInvite, LinkError> parse(std::string_view code, ReferenceDate now);

    friend bool operator==(const PairInvite&, const PairInvite&) = default;
};

// The invitation's JSON document, as its code carries it. Throws linkjson::DecodeError.
PairInvite pairInviteFromJson(linkjson::Element value);

}  // namespace tovrin
