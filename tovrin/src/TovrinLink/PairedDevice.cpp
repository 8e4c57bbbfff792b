/*
 * Derives the pair key from an invitation and a key exchange, and converts the resulting record to
 * and from JSON. make stops at the first crypto failure, so no half-built device is returned.
 */
#include "TovrinLink/PairedDevice.hpp"

#include <openssl/crypto.h>

#include "TovrinModel/UnicodeText.hpp"
#include "TovrinLink/WireCipher.hpp"

namespace tovrin {

CryptoResult<PairedDevice> PairedDevice::make(const PairInvite& invite, std::string_view name,
                                              const crypto::X25519PrivateKey& local, std::span<const std::uint8_t> peer)
{
    const auto shared = local.sharedSecret(peer);
    if (!shared) return tl::unexpected(shared.error());
    // The invitation secret is the salt, so the same two key pairs give another pair key under
    // another invitation.
    auto key = crypto::hkdfSha256(shared->view(), invite.secret.view(), crypto::asBytes(linklabel::pairing), 32);
    if (!key) return tl::unexpected(key.error());
    // The name is cut, not refused, when it is over 80 characters.
    return PairedDevice{invite.server, text::prefixOfCharacters(name, maxNameCharacters), std::move(*key)};
}

// Checks neither key length nor name length.
PairedDevice PairedDevice::fromJson(linkjson::Element value)
{
    using namespace linkjson;
    const auto object = linkjson::object(value, "paired device");
    PairedDevice device;
    device.server = string(requiredMember(object, "server"));
    device.name = string(requiredMember(object, "name"));
    auto key = bytes(requiredMember(object, "key"));
    device.key = SecretBytes(key);
    OPENSSL_cleanse(key.data(), key.size());
    return device;
}

linkjson::Json toJson(const PairedDevice& device)
{
    linkjson::Json json = linkjson::Json::object();
    json["server"] = device.server;
    json["name"] = device.name;
    json["key"] = linkjson::encodeBytes(device.key.view());
    return json;
}

}  // namespace tovrin
