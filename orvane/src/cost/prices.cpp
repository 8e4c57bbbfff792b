/*
 * Turns token counts into dollars from two constant tables. A Claude id is matched by prefix
 * through an ordered chain of tests, a Codex id by equality in a scan of its table; either way an
 * unmatched id gives nullopt, so callers can tell an unknown price from a cost of zero.
 */
#include "cost/prices.hpp"

#include <array>

namespace orvane::cost {
namespace {

struct ClaudePrice {
    double input, output, cache_creation, cache_read;
};

// Within each row, cache creation costs 1.25 times the input price and a cache read a tenth of it;
// the fast row is six times its plain one.
constexpr ClaudePrice SONNET{3, 15, 3.75, 0.3};
constexpr ClaudePrice OPUS_45_FAST{30, 150, 37.5, 3};
constexpr ClaudePrice OPUS_45{5, 25, 6.25, 0.5};
constexpr ClaudePrice OPUS{15, 75, 18.75, 1.5};
constexpr ClaudePrice HAIKU_45{1, 5, 1.25, 0.1};
constexpr ClaudePrice HAIKU{0.8, 4, 1, 0.08};

// First matching prefix wins, so the specific Opus and Haiku rows come before their families.
std::optional<ClaudePrice> claude_price(std::string_view model, std::string_view speed) {
    if (model.starts_with("claude-sonnet")) return SONNET;
    // Tested before the general Opus prefix, which would otherwise price claude-opus-4-5 input at
    // 15 instead of 5.
    if (model.starts_with("claude-opus-4-5") || model.starts_with("claude-opus-4-6")) {
        return speed == "fast" ? OPUS_45_FAST : OPUS_45;
    }
    if (model.starts_with("claude-opus")) return OPUS;
    if (model.starts_with("claude-haiku-4-5")) return HAIKU_45;
    if (model.starts_with("claude-haiku")) return HAIKU;
    return std::nullopt;
}

struct CodexPrice {
    std::string_view model;
    double input, cached_input, output;
};

// Ids are compared whole, so gpt-5.4-mini can't fall into the gpt-5.4 row and the order of rows is
// free.
constexpr std::array<CodexPrice, 8> CODEX_PRICES{{
    {"gpt-5.5", 5, 0.5, 30},
    {"gpt-5.4", 2.5, 0.25, 15},
    {"gpt-5.6-sol", 5, 0.5, 30},
    {"gpt-5.6-terra", 2.5, 0.25, 15},
    {"gpt-5.3-codex", 1.75, 0.175, 14},
    {"gpt-5.6-luna", 1, 0.1, 6},
    {"gpt-5.4-mini", 0.75, 0.075, 4.5},
    {"gpt-5.4-nano", 0.2, 0.02, 1.25},
}};

}  // namespace

// The four counts are charged side by side, with nothing subtracted from input. For Sonnet, 1000
// input, 200 output, 400 cache creation and 10000 cache read tokens make (3000 + 3000 + 1500 +
// 3000) / 1000000 = 0.0105.
std::optional<double> estimate_claude_cost(std::string_view model, std::string_view speed, std::uint64_t input,
                                           std::uint64_t output, std::uint64_t cache_creation,
                                           std::uint64_t cache_read) {
    const auto price = claude_price(model, speed);
    if (!price) return std::nullopt;
    return (((static_cast<double>(input) * price->input + static_cast<double>(output) * price->output) +
             static_cast<double>(cache_creation) * price->cache_creation) +
            static_cast<double>(cache_read) * price->cache_read) /
           1'000'000.0;
}

std::optional<double> estimate_codex_cost(std::string_view model, std::uint64_t input, std::uint64_t cached_input,
                                          std::uint64_t output) {
    for (const auto& price : CODEX_PRICES) {
        if (price.model != model) continue;
        // Cached tokens leave the full-price share; a cached count above input gives 0 here, as
        // the unsigned subtraction would wrap. For gpt-5.5, 1000 input with 400 cached and 100
        // output make (600 * 5 + 400 * 0.5 + 100 * 30) / 1000000 = 0.0062.
        const std::uint64_t uncached = cached_input > input ? 0 : input - cached_input;
        return ((static_cast<double>(uncached) * price.input + static_cast<double>(cached_input) * price.cached_input) +
                static_cast<double>(output) * price.output) /
               1'000'000.0;
    }
    return std::nullopt;
}

std::string model_display_name(std::string_view model) {
    if (model.starts_with("claude-sonnet")) return "Sonnet 4.6";
    if (model.starts_with("claude-opus")) return "Opus 4.6";
    if (model.starts_with("claude-haiku")) return "Haiku 4.5";
    return std::string(model);
}

}  // namespace orvane::cost
