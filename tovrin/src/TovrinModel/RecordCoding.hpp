#pragma once
// The JSON form of the records the application keeps in user defaults
// (conditions, scenes, rule sets, Wi-Fi and platform preferences).
//
// Objects keep their keys in declaration order. Reading is strict: a missing
// required key, a value of the wrong kind or an unknown raw value fails the
// whole record, nothing is defaulted, and keys the reader does not know are
// ignored. An optional value is left out when absent and reads as absent when
// missing or null.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "TovrinModel/ReferenceDate.hpp"
#include "TovrinModel/Uuid.hpp"

namespace tovrin::coding {

using Json = nlohmann::ordered_json;

class DecodingError : public std::runtime_error {
public:
    enum class Kind { typeMismatch, keyNotFound, valueNotFound, dataCorrupted };

    DecodingError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}

    Kind kind() const { return kind_; }
    std::string description() const { return what(); }

private:
    Kind kind_;
};

// A value JSON cannot hold (a number that is not finite).
class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The one text of an enumeration object whose number of case keys is not one.
inline constexpr std::string_view invalidCaseKeyCount = "Invalid number of keys found, expected one.";

// Reading. Each throws DecodingError.
const Json& requireObject(const Json& value, std::string_view what);
const Json& requireKey(const Json& object, std::string_view key);
// Null when the key is absent or holds null.
const Json* optionalKey(const Json& object, std::string_view key);
const Json& requireArray(const Json& value, std::string_view what);
std::int64_t decodeInteger(const Json& value);
double decodeDouble(const Json& value);
bool decodeBool(const Json& value);
std::string decodeString(const Json& value);
Uuid decodeUuid(const Json& value);
ReferenceDate decodeDate(const Json& value);

// Writing. Whole numbers are written without a fraction (250, not 250.0);
// a number that is not finite throws EncodingError.
Json encodeNumber(double value);
Json encodeDate(ReferenceDate date);
inline Json encodeUuid(const Uuid& id) { return id.uuidString(); }

// Each record type provides toJson(const T&) and a specialisation of fromJson.
template <class T>
T fromJson(const Json& value);

// Whole documents, as text.
Json parseDocument(std::string_view text);
std::string dumpDocument(const Json& document);

template <class T>
tl::expected<T, DecodingError> decodeDocument(std::string_view text) {
    try {
        return fromJson<T>(parseDocument(text));
    } catch (const DecodingError& error) {
        return tl::unexpected(error);
    } catch (const nlohmann::ordered_json::exception& error) {
        return tl::unexpected(DecodingError(DecodingError::Kind::dataCorrupted, error.what()));
    }
}

template <class T>
tl::expected<std::string, EncodingError> encodeDocument(const T& record) {
    try {
        return dumpDocument(toJson(record));
    } catch (const EncodingError& error) {
        return tl::unexpected(error);
    }
}

}  // namespace tovrin::coding
