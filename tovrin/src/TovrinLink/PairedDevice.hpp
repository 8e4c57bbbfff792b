#pragma once
// One side's record of a pairing: the relay, the other side's name and the
// pair key, the control pipe's link key. The computer keeps it in the device
// vault; the key never goes into a log or an error text.

#include <string>

#include "TovrinLink/LinkCrypto.hpp"
#include "TovrinLink/LinkJson.hpp"
#include "TovrinLink/PairInvite.hpp"

namespace tovrin {

struct PairedDevice {
    static constexpr std::size_t maxNameCharacters = 80;

    std::string server;
    std::string name;  // at most 80 user-perceived characters
    SecretBytes key;   // 32 bytes

    // Pair key = HKDF-SHA256(X25519(local, peer), salt: the invitation's
    // secret, info: the pairing label). Both sides, each with its own private
    // key and the other's public key, get the same key. Fails with the
    // library's error for a peer key that is not a usable X25519 key.
    static CryptoResult<PairedDevice> make(const PairInvite& invite, std::string_view name,
                                           const crypto::X25519PrivateKey& local,
                                           std::span<const std::uint8_t> peer);

    // Throws linkjson::DecodeError.
    static PairedDevice fromJson(linkjson::Element value);

    friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

linkjson::Json toJson(const PairedDevice& device);

}  // namespace tovrin
