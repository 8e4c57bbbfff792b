#pragma once
// What a session is doing, as every agent's reader reports it.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::session {

// The declaration order is the numeric code.
enum class SessionStatus : std::uint8_t { Working, NeedsAttention, WaitingForInput, Connecting };

// "Working", "NeedsAttention", "WaitingForInput", "Connecting".
std::string_view json_name(SessionStatus status);

template <class BasicJson>
void to_json(BasicJson& j, const SessionStatus& status) {
    j = std::string(json_name(status));
}

}  // namespace orvane::session
