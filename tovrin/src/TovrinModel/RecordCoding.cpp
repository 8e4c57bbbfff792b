/*
 * Provides the checked steps from which record readers and writers are built, and the passage
 * between JSON text and values. The require functions hand back references into the value they
 * were given, so that value must outlive their use, while the decode functions return copies; a
 * value of the wrong kind ends in a DecodingError. Numbers are written so that the readers here
 * recover the same value.
 */
#include "TovrinModel/RecordCoding.hpp"

#include "support/json_depth.hpp"

#include <cmath>
#include <limits>

namespace tovrin::coding {

namespace {

// Never returning lets decodeInteger end with this call without a return value.
[[noreturn]] void mismatch(const std::string& expected, const Json& found) {
    throw DecodingError(DecodingError::Kind::typeMismatch,
                        "Expected to decode " + expected + " but found " + std::string(found.type_name()) + ".");
}

}  // namespace

const Json& requireObject(const Json& value, std::string_view what) {
    if (!value.is_object()) mismatch(std::string(what), value);
    return value;
}

// Expects an object already checked by requireObject. An absent key and a null value are told
// apart by the kind of error, whereas optionalKey treats them alike.
const Json& requireKey(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        throw DecodingError(DecodingError::Kind::keyNotFound,
                            "No value associated with key \"" + std::string(key) + "\".");
    }
    if (it->is_null()) {
        throw DecodingError(DecodingError::Kind::valueNotFound,
                            "Expected a value for key \"" + std::string(key) + "\" but found null.");
    }
    return *it;
}

const Json* optionalKey(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const Json& requireArray(const Json& value, std::string_view what) {
    if (!value.is_array()) mismatch(std::string(what), value);
    return value;
}

std::int64_t decodeInteger(const Json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            // The parser stores non-negative integers as unsigned; 9223372036854775808, one above
            // the signed maximum, would turn negative in the cast.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw DecodingError(DecodingError::Kind::dataCorrupted, "Number does not fit in a signed 64-bit integer.");
            }
            return static_cast<std::int64_t>(u);
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        // A number written with a fraction is an integer only when it is whole.
        const double d = value.get<double>();
        // Accepts 3.0 and refuses 3.5. The lower bound, -2^63, is itself a valid result; the upper
        // is excluded because 2^63 does not fit, and casting a double out of range is undefined.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            return static_cast<std::int64_t>(d);
        }
        throw DecodingError(DecodingError::Kind::dataCorrupted, "Number is not an integer.");
    }
    mismatch("an integer", value);
}

// Integers are accepted as well, which encodeNumber relies on: it writes 250.0 as 250.
double decodeDouble(const Json& value) {
    if (!value.is_number()) mismatch("a number", value);
    return value.get<double>();
}

bool decodeBool(const Json& value) {
    if (!value.is_boolean()) mismatch("a Boolean", value);
    return value.get<bool>();
}

std::string decodeString(const Json& value) {
    if (!value.is_string()) mismatch("a string", value);
    return value.get<std::string>();
}

Uuid decodeUuid(const Json& value) {
    const std::string text = decodeString(value);
    const auto id = Uuid::parse(text);
    if (!id) throw DecodingError(DecodingError::Kind::dataCorrupted, "Attempted to decode UUID from invalid UUID string.");
    return *id;
}

ReferenceDate decodeDate(const Json& value) { return ReferenceClock::fromSeconds(decodeDouble(value)); }

Json encodeNumber(double value) {
    // The JSON library would write such a number as null, which requireKey refuses on reading.
    if (!std::isfinite(value)) throw EncodingError("Unable to encode a number that is not finite.");
    constexpr double exactIntegerLimit = 9007199254740992.0;  // 2^53
    // Below 2^53 a whole double converts to an integer exactly. Negative zero stays a double,
    // since an integer would lose its sign.
    if (std::trunc(value) == value && std::fabs(value) < exactIntegerLimit && !(value == 0 && std::signbit(value))) {
        return static_cast<std::int64_t>(value);
    }
    return value;
}

Json encodeDate(ReferenceDate date) { return encodeNumber(ReferenceClock::seconds(date)); }

Json parseDocument(std::string_view text) {
    // A record nested deeper than any reader takes is refused before a
    // recursive decoder walks it.
    if (const auto deep = orvane::support::json_depth::too_deep_at(text)) {
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            "The given data was not valid JSON. " + orvane::support::json_depth::too_deep_message(*deep));
    }
    try {
        // Only syntax errors are converted here; other exceptions of the library pass on, and
        // decodeDocument turns them into a DecodingError.
        return Json::parse(text);
    } catch (const Json::parse_error& error) {
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            std::string("The given data was not valid JSON. ") + error.what());
    }
}

std::string dumpDocument(const Json& document) {
    // Compact output with non-ASCII text left unescaped. Invalid UTF-8 is replaced by U+FFFD; the
    // strict handler would throw an exception that encodeDocument does not catch.
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tovrin::coding
