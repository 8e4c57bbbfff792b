#pragma once
// FNV-1a 64-bit, the rollout fingerprint.

#include <cstdint>
#include <string_view>

namespace orvane::codex {

inline constexpr std::uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t FNV_PRIME = 0x100000001b3ULL;

// Continues the hash `state` over `bytes` (several bytes a cycle where the processor allows,
// always the same value as the byte-by-byte definition).
std::uint64_t fnv1a(std::uint64_t state, std::string_view bytes);

}  // namespace orvane::codex
