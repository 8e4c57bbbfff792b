#pragma once
// JSON for the watcher: strict reading of agents' files over simdjson's DOM, nlohmann values for
// what the watcher builds, and one writer for everything it prints.
//
// Reading is strict: exactly one value with JSON whitespace around it, well-formed UTF-8 and
// escapes (no lone surrogates), at most 127 levels of arrays and objects, integers kept apart from
// floating-point numbers. An integer beyond 64 bits reads as the nearest double, as JavaScript
// (which writes such numbers in plain digits up to 1e21) reads it. simdjson keeps repeated keys, so every reader here decides what a
// repeated key means (Duplicates).

#include <array>
#include <initializer_list>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <tl/expected.hpp>

#include "support/json_depth.hpp"

namespace orvane::support::json {

using Value = nlohmann::json;                // objects keep their keys in byte order
using OrderedValue = nlohmann::ordered_json;  // objects keep the order in which keys were added

// What a reader does with an object that holds the same key twice.
enum class Duplicates { Fail, LastWins };

// Arrays and objects may nest this deep; one level more fails.
inline constexpr std::size_t max_depth = json_depth::MAX_DEPTH;

// Reads single JSON texts. Keeps simdjson's buffers between calls, so one parser per thread serves
// many lines. An element it returns borrows the parser's memory and is valid until its next parse.
class Parser {
public:
    Parser();
    ~Parser();
    Parser(Parser&&) noexcept;
    Parser& operator=(Parser&&) noexcept;

    tl::expected<simdjson::dom::element, std::string> parse(std::string_view text);

    // As parse, without copying: text.data() must be followed by SIMDJSON_PADDING readable bytes
    // (such as the rest of a padded file buffer).
    tl::expected<simdjson::dom::element, std::string> parse_padded(std::string_view text);

    // Whether a failure of parse came from the machine (no memory for the parser's buffers, a
    // text beyond what it takes) and says nothing about the text.
    static bool is_resource_failure(std::string_view error);

private:
    tl::expected<simdjson::dom::element, std::string> parse_text(std::string_view text, bool copy);
    tl::expected<simdjson::dom::element, simdjson::error_code> parse_once(std::string_view text, bool copy);

    simdjson::dom::parser parser_;
    // Allocated one level deeper, used only to tell 127 levels from 128 (see json.cpp).
    std::unique_ptr<simdjson::dom::parser> deep_;
};

// ---- Reading known keys without building a tree ---------------------------------------------

// A key a record reader knows, and its value when the record holds it.
struct Field {
    std::string_view key;
    std::optional<simdjson::dom::element> value;
};

namespace detail {
std::optional<std::string> find_fields(simdjson::dom::object object, std::span<Field> fields,
                                       Duplicates duplicates);
std::optional<std::string> find_record_fields(simdjson::dom::element record,
                                              std::span<Field> fields, Duplicates duplicates);
}  // namespace detail

// Finds the given keys among an object's members in one walk. Other members are ignored, repeated
// or not. A known key given twice fails under Duplicates::Fail; under LastWins its last value counts.
template <std::size_t N>
tl::expected<std::array<Field, N>, std::string> find_fields(
    simdjson::dom::object object, const std::array<std::string_view, N>& keys,
    Duplicates duplicates = Duplicates::Fail) {
    std::array<Field, N> fields;
    for (std::size_t i = 0; i < N; ++i) fields[i].key = keys[i];
    if (auto error = detail::find_fields(object, fields, duplicates)) {
        return tl::make_unexpected(std::move(*error));
    }
    return fields;
}

// For records that may arrive either as an object or as an array of their values in key order.
// An object reads as with find_fields; an array must hold exactly N values, taken as the values of
// the keys in turn. Any other kind fails.
template <std::size_t N>
tl::expected<std::array<Field, N>, std::string> find_record_fields(
    simdjson::dom::element record, const std::array<std::string_view, N>& keys,
    Duplicates duplicates = Duplicates::Fail) {
    std::array<Field, N> fields;
    for (std::size_t i = 0; i < N; ++i) fields[i].key = keys[i];
    if (auto error = detail::find_record_fields(record, fields, duplicates)) {
        return tl::make_unexpected(std::move(*error));
    }
    return fields;
}

// Reads a value as one kind; `key` names it in the error text. T is one of:
//   std::string_view        a string (borrowed from the parser)
//   bool                    true or false
//   std::int64_t            an integer in the signed 64-bit range
//   std::uint64_t           an integer from 0 to 2^64 - 1
//   std::uint32_t           an integer from 0 to 2^32 - 1
//   double                  any number
//   simdjson::dom::object   an object
//   simdjson::dom::array    an array
//   simdjson::dom::element  any value, null included
// A number with a fraction or exponent part is never an integer, even when it is whole.
template <class T>
tl::expected<T, std::string> get(simdjson::dom::element value, std::string_view key) = delete;
template <>
tl::expected<std::string_view, std::string> get(simdjson::dom::element, std::string_view);
template <>
tl::expected<bool, std::string> get(simdjson::dom::element, std::string_view);
template <>
tl::expected<std::int64_t, std::string> get(simdjson::dom::element, std::string_view);
template <>
tl::expected<std::uint64_t, std::string> get(simdjson::dom::element, std::string_view);
template <>
tl::expected<std::uint32_t, std::string> get(simdjson::dom::element, std::string_view);
template <>
tl::expected<double, std::string> get(simdjson::dom::element, std::string_view);
template <>
tl::expected<simdjson::dom::object, std::string> get(simdjson::dom::element, std::string_view);
template <>
tl::expected<simdjson::dom::array, std::string> get(simdjson::dom::element, std::string_view);
template <>
tl::expected<simdjson::dom::element, std::string> get(simdjson::dom::element, std::string_view);

// A key that must be present, and hold a value of kind T (null only for T = element).
template <class T>
tl::expected<T, std::string> required(const Field& field) {
    if (!field.value) return tl::make_unexpected("missing field `" + std::string(field.key) + "`");
    return get<T>(*field.value, field.key);
}

// A key that may be absent or null (both give nothing), and otherwise holds a value of kind T.
template <class T>
tl::expected<std::optional<T>, std::string> optional(const Field& field) {
    if (!field.value || field.value->is_null()) return std::optional<T>{};
    auto value = get<T>(*field.value, field.key);
    if (!value) return tl::make_unexpected(std::move(value.error()));
    return std::optional<T>{std::move(*value)};
}

// "integer `2`", "string \"x\"", "null", ...: how a value found in place of another is named.
std::string describe(simdjson::dom::element value);

// ---- Where a problem lies ----------------------------------------------------------------------
//
// For readers whose messages end with the problem's place in the text, as " at line L column C":
// lines count from 1, a column is the byte within its line counting from 1.

// One step from a value to a value inside it: an object's member by key (its last occurrence, or
// the given one counting from 1) or an array's element by index.
struct PathStep {
    std::string_view key;
    std::size_t index = 0;
    bool is_index = false;
    std::size_t occurrence = 0;  // 0: the last
};
inline PathStep member(std::string_view key, std::size_t occurrence = 0) { return {key, 0, false, occurrence}; }
inline PathStep element_at(std::size_t index) { return {{}, index, true, 0}; }

enum class Where { First, Last };  // the first or the last byte of the value

// The offset of the value the path leads to in a text that parsed; where the path stops leading
// anywhere, the value reached so far.
std::size_t locate(std::string_view text, std::span<const PathStep> path, Where where = Where::First);
inline std::size_t locate(std::string_view text, std::initializer_list<PathStep> path, Where where = Where::First) {
    return locate(text, std::span<const PathStep>(path.begin(), path.size()), where);
}

// The offset of the byte where a text that does not parse goes wrong; its size when it ends too
// early.
std::size_t problem_offset(std::string_view text);

// " at line L column C" for the byte at `offset`; at the end of the text, the column is the
// number of bytes in the last line (an empty text, or one ending in a line feed, gives column 0).
std::string at_position(std::string_view text, std::size_t offset);

// The first of `keys` that the object holds twice, and which.
std::optional<std::string_view> first_repeated(simdjson::dom::object object, std::span<const std::string_view> keys);

// ---- Whole values ----------------------------------------------------------------------------

// The element as a value tree. A repeated key at any depth fails under Duplicates::Fail; under
// LastWins the last value counts (an ordered object keeps the key where it first appeared).
tl::expected<Value, std::string> to_value(simdjson::dom::element element, Duplicates duplicates);
tl::expected<OrderedValue, std::string> to_ordered_value(simdjson::dom::element element,
                                                         Duplicates duplicates);

// Strict parse and conversion in one step, for a text read once.
tl::expected<Value, std::string> parse_value(std::string_view text, Duplicates duplicates);
tl::expected<OrderedValue, std::string> parse_ordered_value(std::string_view text,
                                                            Duplicates duplicates);

// Equality by kind: numbers are equal only when both are integers or both floating-point and
// their values are equal (1 is not 1.0); objects compare as sets of keys, arrays element by
// element, strings byte by byte.
bool equal(const Value& a, const Value& b);
bool equal(const OrderedValue& a, const OrderedValue& b);

// ---- Writing ---------------------------------------------------------------------------------

enum class Layout {
    Compact,  // no whitespace
    Pretty,   // two-space indentation, "key": value, empty containers as [] and {}
};

// Writes a value; never fails. Keys come in the value's own order (byte order for Value, the order
// of building for OrderedValue). Floating-point numbers use the shortest digits that read back as
// the same value and keep ".0" on whole numbers (1e16 and up, and below 1e-5, in exponent form);
// non-finite ones are written as null. Invalid UTF-8 in strings and keys is replaced by U+FFFD.
std::string write(const Value& value, Layout layout = Layout::Compact);
std::string write(const OrderedValue& value, Layout layout = Layout::Compact);

}  // namespace orvane::support::json
