#pragma once
// The one message type the computer and the phone exchange, and its JSON form:
// a case envelope { "<case>": { <values by label> } }.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "TovrinModel/ReferenceDate.hpp"
#include "TovrinModel/RecordCoding.hpp"
#include "TovrinModel/Uuid.hpp"
#include "TovrinLink/Base64.hpp"
#include "TovrinLink/LinkJson.hpp"
#include "TovrinLink/ComputerStatus.hpp"
#include "TovrinLink/RemoteCommand.hpp"

namespace tovrin {

struct LinkMessage {
    // Phone → computer on the invitation pipe.
    struct Enroll {
        // The longest name the computer takes; a longer one is not answered.
        static constexpr std::size_t maxNameBytes = 256;
        Bytes phoneKey;  // the phone's X25519 public key
        std::string name;
        friend bool operator==(const Enroll&, const Enroll&) = default;
    };
    // Phone → computer, by relay only.
    struct Hello {
        Uuid client;
        friend bool operator==(const Hello&, const Hello&) = default;
    };
    // Computer → phone, by relay only.
    struct Welcome {
        Uuid client;
        Uuid session;
        friend bool operator==(const Welcome&, const Welcome&) = default;
    };
    struct Request {
        Uuid client;
        Uuid session;
        std::uint64_t sequence = 0;
        ReferenceDate expires;
        RemoteCommand command = RemoteCommand::read();
        friend bool operator==(const Request&, const Request&) = default;
    };
    struct Reply {
        Uuid client;
        Uuid session;
        std::uint64_t sequence = 0;
        ComputerStatus status{ReferenceDate{}};
        std::optional<std::string> error;
        friend bool operator==(const Reply&, const Reply&) = default;
    };
    // Either side: one signalling document of the direct channel, as text.
    struct Signal {
        Uuid client;
        Uuid session;
        std::string json;
        friend bool operator==(const Signal&, const Signal&) = default;
    };

    using Value = std::variant<Enroll, Hello, Welcome, Request, Reply, Signal>;
    Value value;

    template <class T>
    LinkMessage(T message) : value(std::move(message)) {}

    template <class T>
    const T* as() const { return std::get_if<T>(&value); }

    friend bool operator==(const LinkMessage&, const LinkMessage&) = default;
};

// Compact JSON. Throws coding::EncodingError for a time stamp that is not finite.
std::string encodeLinkMessage(const LinkMessage& message);
tl::expected<LinkMessage, linkjson::DecodeError> decodeLinkMessage(std::string_view bytes);

}  // namespace tovrin
