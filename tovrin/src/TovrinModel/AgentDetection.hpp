#pragma once
// Which coding agents are at work, decoded from the one document that
// `orvane list --compact` prints. Only the four known providers count, only
// when the session key carries the provider as its prefix, and only while
// the status is "Working" or "NeedsAttention".

#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tovrin::AgentDetection {

enum class Provider {
    claudeCode,
    codex,
    cursor,
    pi,
};

inline constexpr std::array<Provider, 4> allProviders{Provider::claudeCode, Provider::codex, Provider::cursor,
                                                      Provider::pi};

std::string_view rawValue(Provider provider);
// Exact, case-sensitive match of a raw value; none for anything else.
std::optional<Provider> providerFromRawValue(std::string_view text);
// A fixed English name, not translated.
std::string_view displayName(Provider provider);

struct Activity {
    std::string key;
    Provider provider;

    friend bool operator==(const Activity&, const Activity&) = default;
};

struct ActivityHash {
    std::size_t operator()(const Activity& activity) const noexcept;
};

using Activities = std::unordered_set<Activity, ActivityHash>;

struct DecodeError {
    std::string message;
};

// Fails as a whole when the bytes are not one JSON object whose "sessions"
// is an array of objects each holding the strings "sessionKey", "provider"
// and "status"; every other key is ignored. Of a key given twice in one
// object the last one counts.
tl::expected<Activities, DecodeError> decode(std::string_view data);

}  // namespace tovrin::AgentDetection
