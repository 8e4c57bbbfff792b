#pragma once
// Strict reading and compact writing of the link's JSON records.
//
// Reading goes through simdjson's DOM: the whole document is checked first
// (valid UTF-8, exactly one value, no trailing bytes, at most 32 levels
// deep), and integers keep their exact 64-bit value. Field readers throw
// DecodeError; readDocument turns that into a failed result. A repeated
// ordinary key counts with its last value, a missing key and a null are the
// same absence, and unknown keys are ignored.
//
// Writing uses nlohmann's ordered_json, so keys come out in declaration order,
// and the core's compact dump.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <tl/expected.hpp>

#include "TovrinModel/ReferenceDate.hpp"
#include "TovrinModel/Uuid.hpp"
#include "TovrinLink/Base64.hpp"

namespace tovrin::linkjson {

class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Element = simdjson::dom::element;
using Object = simdjson::dom::object;
using Json = nlohmann::ordered_json;

// Levels of nesting a document may have (the top-level value is level 1).
inline constexpr std::size_t maxDepth = 32;

// Parses `bytes` strictly and hands the root to `read`, which builds the
// value while the parsed document is alive.
template <class Read>
auto readDocument(std::string_view bytes, Read&& read) -> tl::expected<decltype(read(std::declval<Element>())), DecodeError>;

// Field readers; each throws DecodeError.
Object object(Element value, std::string_view what);
// The member's value; a missing key or a null is absent.
std::optional<Element> optionalMember(const Object& object, std::string_view key);
Element requiredMember(const Object& object, std::string_view key);
std::string string(Element value);
bool boolean(Element value);
double number(Element value);
// An integer in 0 … 2^64-1, exactly; a fraction, a sign or a larger number fails.
std::uint64_t unsigned64(Element value);
// An integer written without fraction or exponent, as int64 or uint64.
std::int64_t integer(Element value);
Uuid uuid(Element value);
ReferenceDate date(Element value);
Bytes bytes(Element value);
std::vector<std::string> stringList(Element value);

// A case envelope: exactly one key of `object` names one of `cases` (none,
// two, or one named twice fail). Returns the index of that case and its inner
// object (which must be an object; other keys are ignored).
struct Case {
    std::size_t index;
    Object inner;
};
Case caseEnvelope(const Object& object, std::span<const std::string_view> cases);

// Writing.
Json encodeBytes(std::span<const std::uint8_t> bytes);
// `{ name: inner }`.
Json envelope(std::string_view name, Json inner);
// Compact text. Throws coding::EncodingError for a number that is not finite.
std::string dump(const Json& document);

// ---------------------------------------------------------------------------

// The root of `bytes` parsed by this thread's parser, which is kept between
// calls (allocating one per message cost more than the parse); valid until the
// next parse on this thread.
tl::expected<Element, DecodeError> parseRoot(std::string_view bytes);

template <class Read>
auto readDocument(std::string_view bytes, Read&& read) -> tl::expected<decltype(read(std::declval<Element>())), DecodeError>
{
    const auto root = parseRoot(bytes);
    if (!root) return tl::unexpected(root.error());
    try {
        return read(*root);
    } catch (const DecodeError& error) {
        return tl::unexpected(error);
    }
}

}  // namespace tovrin::linkjson
