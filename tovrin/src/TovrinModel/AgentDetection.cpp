/*
 * Reads the JSON list of agent sessions and reduces it to the set of sessions that count as
 * active. Decoding runs in two passes: the first checks the shape of every session and fails the
 * whole document on an error, the second silently drops sessions that are well formed but do not
 * qualify. The provider's raw value ties the passes together, since it must match a known provider
 * and also prefix the session key. Text stays borrowed from the parser until an Activity is built.
 */
#include "TovrinModel/AgentDetection.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include "TovrinModel/JsonMember.hpp"

#include <functional>
#include <vector>

namespace tovrin::AgentDetection {

namespace {

// The views point into the parser's own string storage, so a Session must not outlive the parser
// in decode.
struct Session {
    std::string_view sessionKey;
    std::string_view provider;
    std::string_view status;
};

tl::unexpected<DecodeError> failure(std::string message)
{
    return tl::unexpected(DecodeError{std::move(message)});
}

// Tells a missing key from a value of the wrong type in its message; index only serves to name the
// session there.
tl::expected<std::string_view, DecodeError> requiredString(const simdjson::dom::object& object,
                                                           std::string_view key, std::size_t index)
{
    const auto value = lastMember(object, key);
    if (!value) {
        return failure(fmt::format("sessions[{}]: no value for the key \"{}\"", index, key));
    }
    std::string_view text;
    if (value->get_string().get(text) != simdjson::SUCCESS) {
        return failure(fmt::format("sessions[{}]: the value of \"{}\" is not a string", index, key));
    }
    return text;
}

}  // namespace

std::string_view rawValue(Provider provider)
{
    switch (provider) {
    case Provider::claudeCode:
        return "claudeCode";
    case Provider::codex:
        return "codex";
    case Provider::cursor:
        return "cursor";
    case Provider::pi:
        return "pi";
    }
    return "claudeCode";
}

// Searches allProviders, so a new provider must be added to that array as well as to rawValue, or
// its sessions are dropped by decode.
std::optional<Provider> providerFromRawValue(std::string_view text)
{
    for (Provider provider : allProviders) {
        if (rawValue(provider) == text) {
            return provider;
        }
    }
    return std::nullopt;
}

std::string_view displayName(Provider provider)
{
    switch (provider) {
    case Provider::claudeCode:
        return "Claude Code";
    case Provider::codex:
        return "Codex";
    case Provider::cursor:
        return "Cursor Agent";
    case Provider::pi:
        return "Pi";
    }
    return "Claude Code";
}

// Hashes both fields that operator== compares, so equal activities get equal hashes as the set
// requires. The unsigned arithmetic may wrap without harm.
std::size_t ActivityHash::operator()(const Activity& activity) const noexcept
{
    const std::size_t key = std::hash<std::string>{}(activity.key);
    const std::size_t provider = std::hash<std::string_view>{}(rawValue(activity.provider));
    return key ^ (provider + 0x9e3779b97f4a7c15ULL + (key << 6) + (key >> 2));
}

tl::expected<Activities, DecodeError> decode(std::string_view data)
{
    simdjson::dom::parser parser;
    // simdjson reads a little past the end of its input; the copy adds the padding that a plain
    // view does not promise.
    const simdjson::padded_string padded(data);
    simdjson::dom::element root;
    if (const auto error = parser.parse(padded).get(root); error != simdjson::SUCCESS) {
        return failure(fmt::format("not a JSON document: {}", simdjson::error_message(error)));
    }
    simdjson::dom::object document;
    if (root.get_object().get(document) != simdjson::SUCCESS) {
        return failure("the document is not an object");
    }
    // A missing list is an error, while an empty one succeeds with no activities, so callers can
    // tell a bad document from idle agents.
    const auto sessionsValue = lastMember(document, "sessions");
    if (!sessionsValue) {
        return failure("no value for the key \"sessions\"");
    }
    simdjson::dom::array sessionList;
    if (sessionsValue->get_array().get(sessionList) != simdjson::SUCCESS) {
        return failure("the value of \"sessions\" is not an array");
    }

    // Decode every session before using any: one bad session fails them all.
    std::vector<Session> sessions;
    std::size_t index = 0;
    for (const auto element : sessionList) {
        simdjson::dom::object object;
        if (element.get_object().get(object) != simdjson::SUCCESS) {
            return failure(fmt::format("sessions[{}] is not an object", index));
        }
        const auto key = requiredString(object, "sessionKey", index);
        if (!key) {
            return tl::unexpected(key.error());
        }
        const auto provider = requiredString(object, "provider", index);
        if (!provider) {
            return tl::unexpected(provider.error());
        }
        const auto status = requiredString(object, "status", index);
        if (!status) {
            return tl::unexpected(status.error());
        }
        sessions.push_back(Session{*key, *provider, *status});
        ++index;
    }

    Activities activities;
    for (const Session& session : sessions) {
        const auto provider = providerFromRawValue(session.provider);
        // An unknown provider is skipped rather than reported, so it does not spoil the other
        // sessions.
        if (!provider) {
            continue;
        }
        // The colon makes the match whole: with provider "pi", the key "pi:7" passes and "pixel:7"
        // does not.
        const std::string prefix = std::string(session.provider) + ":";
        if (!session.sessionKey.starts_with(prefix)) {
            continue;
        }
        if (session.status != "Working" && session.status != "NeedsAttention") {
            continue;
        }
        // Copies the key because the result outlives the parser. A repeated pair of key and
        // provider is kept once.
        activities.insert(Activity{std::string(session.sessionKey), *provider});
    }
    return activities;
}

}  // namespace tovrin::AgentDetection
