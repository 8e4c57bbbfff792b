#pragma once
// The two fixed price tables (US dollars per million tokens) and the names shown for models.
// Usage of a model outside the tables has no price: it costs 0 and is marked unpriced.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::cost {

// Claude Code usage, by model id prefix; `speed` "fast" matters only for Opus 4.5 and 4.6.
std::optional<double> estimate_claude_cost(std::string_view model, std::string_view speed, std::uint64_t input,
                                           std::uint64_t output, std::uint64_t cache_creation,
                                           std::uint64_t cache_read);

// Codex usage, by exact model id. `cached_input` is part of `input`; reasoning has no price.
std::optional<double> estimate_codex_cost(std::string_view model, std::uint64_t input, std::uint64_t cached_input,
                                          std::uint64_t output);

// "Sonnet 4.6", "Opus 4.6", "Haiku 4.5" for the Claude families, else the id itself.
std::string model_display_name(std::string_view model);

}  // namespace orvane::cost
