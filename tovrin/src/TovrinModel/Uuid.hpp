#pragma once
// 128-bit identifiers of records (conditions, scenes, rules, rule sets).
//
// Text form: 36 characters, hexadecimal digits in groups of 8-4-4-4-12
// separated by hyphens. Parsing accepts either letter case; the text written
// is always upper case.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil identifier (all zero).
    constexpr Uuid() = default;
    explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // A fresh random (version 4) identifier from the kernel's random source.
    static Uuid random();
    static std::optional<Uuid> parse(std::string_view text);

    std::string uuidString() const;
    const Bytes& bytes() const { return bytes_; }

    friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;
    friend constexpr bool operator==(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

}  // namespace tovrin

template <>
struct std::hash<tovrin::Uuid> {
    std::size_t operator()(const tovrin::Uuid& id) const noexcept;
};
