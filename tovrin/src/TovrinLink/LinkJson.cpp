/*
 * Reads JSON records strictly with simdjson and writes them compactly from nlohmann values. For
 * reading, parseRoot() copies the text into a buffer kept by the thread and returns an element
 * that points into the thread's parser, so field readers must finish before the next parse on that
 * thread. The readers throw through fail() on a wrong type, and composite ones such as uuid() and
 * bytes() build on string(). For writing, dump() walks the tree recursively and appends to a
 * single string.
 */
#include "TovrinLink/LinkJson.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "TovrinModel/JsonMember.hpp"
#include "TovrinModel/RecordCoding.hpp"

namespace tovrin::linkjson {

namespace {

// Marked noreturn so that the default branches of the switches below need no return value.
[[noreturn]] void fail(std::string message)
{
    throw DecodeError(std::move(message));
}

}  // namespace

tl::expected<Element, DecodeError> parseRoot(std::string_view bytes)
{
    // simdjson refuses a document that reaches its allocated depth, hence one more.
    thread_local simdjson::dom::parser parser;
    thread_local simdjson::padded_string buffer;
    // The first call on a thread allocates, because a fresh parser has another depth limit. Later
    // calls allocate only for a larger document: 100 bytes get room for 65536, and a following
    // document of 70000 bytes raises it to 70000.
    if (parser.max_depth() != maxDepth + 1 || parser.capacity() < bytes.size()) {
        if (const auto error = parser.allocate(std::max<std::size_t>(bytes.size(), 64 * 1024), maxDepth + 1); error) {
            return tl::unexpected(DecodeError(simdjson::error_message(error)));
        }
    }
    if (buffer.size() < bytes.size()) {
        buffer = simdjson::padded_string(std::max<std::size_t>(bytes.size(), 64 * 1024));
    }
    // simdjson reads a little past the end of its input, so the text needs padding behind it that
    // the caller's view may lack. The padded buffer provides it, which is why parse() is told with
    // false not to make its own copy.
    std::copy(bytes.begin(), bytes.end(), buffer.data());
    Element root;
    if (const auto error = parser.parse(buffer.data(), bytes.size(), false).get(root); error) {
        return tl::unexpected(DecodeError(fmt::format("not a JSON document: {}", simdjson::error_message(error))));
    }
    return root;
}

Object object(Element value, std::string_view what)
{
    Object result;
    if (value.get_object().get(result)) fail(fmt::format("{} is not an object", what));
    return result;
}

// Folds a missing key and an explicit null into one absence, so requiredMember() rejects both
// alike.
std::optional<Element> optionalMember(const Object& object, std::string_view key)
{
    const auto found = lastMember(object, key);
    if (!found || found->is_null()) return std::nullopt;
    return found;
}

Element requiredMember(const Object& object, std::string_view key)
{
    const auto found = optionalMember(object, key);
    if (!found) fail(fmt::format("no value for the key \"{}\"", key));
    return *found;
}

std::string string(Element value)
{
    std::string_view text;
    if (value.get_string().get(text)) fail("expected a string");
    return std::string(text);
}

bool boolean(Element value)
{
    bool flag = false;
    if (value.get_bool().get(flag)) fail("expected a Boolean");
    return flag;
}

// Accepts all three of simdjson's number types. Integers beyond 2^53 may be rounded:
// 9007199254740993 becomes 9007199254740992. The unchecked getters rely on the type the switch has
// just matched.
double number(Element value)
{
    switch (value.type()) {
    case simdjson::dom::element_type::INT64:
        return static_cast<double>(value.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64:
        return static_cast<double>(value.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE:
        return value.get_double().value_unsafe();
    default:
        fail("expected a number");
    }
}

// simdjson reports an integer as UINT64 only when it does not fit int64, so a plain 5 arrives as
// INT64 and both cases are needed.
std::uint64_t unsigned64(Element value)
{
    switch (value.type()) {
    case simdjson::dom::element_type::UINT64:
        return value.get_uint64().value_unsafe();
    case simdjson::dom::element_type::INT64: {
        const std::int64_t signedValue = value.get_int64().value_unsafe();
        if (signedValue < 0) fail("expected an unsigned 64-bit integer");
        return static_cast<std::uint64_t>(signedValue);
    }
    default:
        // A fraction, or a number beyond 2^64-1 (simdjson reads it as a double).
        fail("expected an unsigned 64-bit integer");
    }
}

std::int64_t integer(Element value)
{
    switch (value.type()) {
    case simdjson::dom::element_type::INT64:
        return value.get_int64().value_unsafe();
    case simdjson::dom::element_type::UINT64: {
        // Beyond int64: a number no field accepts; saturate so range checks fail.
        return std::numeric_limits<std::int64_t>::max();
    }
    default:
        fail("expected an integer");
    }
}

Uuid uuid(Element value)
{
    const auto id = Uuid::parse(string(value));
    if (!id) fail("expected a UUID");
    return *id;
}

ReferenceDate date(Element value)
{
    return ReferenceClock::fromSeconds(number(value));
}

Bytes bytes(Element value)
{
    auto decoded = base64Decode(string(value));
    if (!decoded) fail("expected Base64 bytes");
    return std::move(*decoded);
}

// One item that is not a string fails the whole list; an empty list gives an empty vector.
std::vector<std::string> stringList(Element value)
{
    simdjson::dom::array list;
    if (value.get_array().get(list)) fail("expected a list");
    std::vector<std::string> result;
    for (const Element item : list) result.push_back(string(item));
    return result;
}

// Walks the fields itself instead of looking keys up, since a lookup would hide a repeated key.
// With the cases a and b, {"b":{},"x":1} gives index 1, while {"a":{},"a":{}} and {"x":1} fail.
Case caseEnvelope(const Object& object, std::span<const std::string_view> cases)
{
    std::optional<Case> found;
    for (const auto field : object) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (field.key != cases[i]) continue;
            if (found) fail("Invalid number of keys found, expected one.");
            // The namespace is spelled out because the parameter named object hides the function.
            // A null or other non-object value under a matching key fails here.
            found = Case{i, linkjson::object(field.value, cases[i])};
        }
    }
    if (!found) fail("Invalid number of keys found, expected one.");
    return *found;
}

Json encodeBytes(std::span<const std::uint8_t> bytes)
{
    return base64Encode(bytes);
}

Json envelope(std::string_view name, Json inner)
{
    Json result = Json::object();
    result[std::string(name)] = std::move(inner);
    return result;
}

namespace {

// Strings without quotes, backslashes, control characters or non-ASCII bytes
// (nearly all the link writes) are copied whole; the rest go through
// nlohmann's escaping, which also repairs invalid UTF-8.
void appendString(std::string& out, const std::string& text)
{
    // The cast to unsigned matters: where char is signed, bytes from 0x80 up would be negative. An
    // empty string counts as plain and comes out as two quotes.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
    });
    if (plain) {
        out += '"';
        out += text;
        out += '"';
    } else {
        out += coding::dumpDocument(Json(text));
    }
}

// Writes containers itself, with a comma before each member but the first, and recurses once for
// each level of nesting. Object members keep the order in which they were inserted.
void append(std::string& out, const Json& value)
{
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ',';
            first = false;
            appendString(out, key);
            out += ':';
            append(out, member);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& member : value) {
            if (!first) out += ',';
            first = false;
            append(out, member);
        }
        out += ']';
    } else if (value.is_string()) {
        appendString(out, value.get_ref<const std::string&>());
    } else {
        // Numbers, Booleans and null end up here; a number that is not finite makes this call
        // throw.
        out += coding::dumpDocument(value);
    }
}

}  // namespace

std::string dump(const Json& document)
{
    std::string out;
    append(out, document);
    return out;
}

}  // namespace tovrin::linkjson
