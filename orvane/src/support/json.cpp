/*
 * Reads JSON text through simdjson's DOM and turns it into nlohmann values, single typed fields or
 * text again. A Parser yields an element that points into the parser's own storage; from there the
 * element is either copied into a value that lives on its own, picked apart field by field, or
 * written straight back out. Failures travel as plain strings inside tl::expected, and the first
 * one ends the work. Both writers share the same string and number functions, so a parsed text and
 * the value built from it print alike. Because an element does not tell where in the text it
 * stood, the functions that locate a problem scan the raw text a second time to find its byte,
 * line and column.
 */
#include "support/json.hpp"
#include "support/json_string.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <vector>

#include "support/text.hpp"

namespace orvane::support::json {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

std::string parse_error_text(simdjson::error_code code) {
    switch (code) {
        case simdjson::EMPTY:
            return "no JSON value: the text is empty or only whitespace";
        case simdjson::TAPE_ERROR:
            return "not exactly one JSON value: misplaced or missing punctuation, or content after "
                   "the value";
        case simdjson::DEPTH_ERROR:
            return std::string(json_depth::TOO_DEEP);
        case simdjson::UTF8_ERROR:
            return "invalid UTF-8";
        case simdjson::STRING_ERROR:
            return "invalid string: bad escape or unpaired surrogate";
        case simdjson::UNESCAPED_CHARS:
            return "control character not escaped in a string";
        case simdjson::UNCLOSED_STRING:
            return "unterminated string";
        case simdjson::NUMBER_ERROR:
            return "invalid number, or one out of range (an integer beyond 64 bits)";
        case simdjson::T_ATOM_ERROR:
        case simdjson::F_ATOM_ERROR:
        case simdjson::N_ATOM_ERROR:
            return "invalid literal (expected true, false or null)";
        default:
            return simdjson::error_message(code);
    }
}

// An early true does not promise room for `size` bytes: simdjson's parse grows the capacity by
// itself and keeps the depth already set. Only the depth has to be right before the first parse.
bool allocate(simdjson::dom::parser& parser, std::size_t size, std::size_t depth) {
    // An unallocated parser would grow with simdjson's default depth of 1024; fix ours first.
    if (parser.max_depth() == depth && parser.capacity() != 0) return true;
    return parser.allocate(std::max<std::size_t>(size, simdjson::dom::MINIMAL_DOCUMENT_CAPACITY),
                           depth) == simdjson::SUCCESS;
}

// Levels of arrays and objects, the outermost counting as the first; 0 for a scalar.
std::size_t depth_of(element value) {
    // A scalar adds nothing and each container adds one to its deepest child: in [1,[2]] the 2
    // gives 0, the inner array 1 and the outer one 2. An empty container counts as a level too,
    // which is what simdjson's own limit leaves out. The recursion goes no deeper than the parser
    // that built the element allowed.
    std::size_t deepest = 0;
    if (value.type() == element_type::ARRAY) {
        simdjson::dom::array array = value.get_array().value_unsafe();
        for (element child : array) deepest = std::max(deepest, depth_of(child));
        return deepest + 1;
    }
    if (value.type() == element_type::OBJECT) {
        simdjson::dom::object object = value.get_object().value_unsafe();
        for (simdjson::dom::key_value_pair member : object) {
            deepest = std::max(deepest, depth_of(member.value));
        }
        return deepest + 1;
    }
    return 0;
}

// Agents written in JavaScript write every whole number below 1e21 in plain digits, so a line can
// hold an integer beyond 64 bits, which simdjson refuses. JavaScript reads it as the nearest
// double; so do we: the copy of the text with ".0" after each such integer, or nothing when it
// holds none (the refusal had another cause).
bool beyond_64_bits(std::string_view digits, bool negative) {
    // A leading zero only comes with a single digit in valid JSON; others fail the parse anyway.
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    // With equal lengths, digit strings sort as their numbers do, so no arithmetic that could
    // overflow is needed. The positive 18446744073709551616 has the limit's 20 digits and differs
    // in the last one, 6 against 5, so it is beyond. The negative limit itself still fits, as the
    // lowest signed value.
    if (digits.size() != limit.size()) return digits.size() > limit.size();
    return digits > limit;
}

std::optional<std::string> widen_big_integers(std::string_view text) {
    std::string out;
    // Everything in `text` before this offset is already in `out`. It also serves as the flag for
    // "nothing widened": an integer ends past offset 0, so the value stays 0 only when none was
    // found.
    std::size_t copied = 0;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '"') {
            // Strings are stepped over whole, since digits inside them are text. A backslash takes
            // the next byte with it, so that an escaped quote does not end the string early.
            for (++i; i < n && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
            ++i;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            ++i;
            continue;
        }
        const bool negative = c == '-';
        const std::size_t start = i + (negative ? 1 : 0);
        std::size_t end = start;
        while (end < n && text[end] >= '0' && text[end] <= '9') ++end;
        const bool fraction_or_exponent = end < n && (text[end] == '.' || text[end] == 'e' || text[end] == 'E');
        // A number with a fraction or exponent is already read as a double and stays as written. A
        // minus with no digits after it gives an empty digit string, which is within the limit,
        // and is left for the parser to refuse.
        if (!fraction_or_exponent && beyond_64_bits(text.substr(start, end - start), negative)) {
            // In [18446744073709551616,1] the number runs from offset 1 to 21: the first 21 bytes
            // go out, then ".0", and `copied` becomes 21. The remaining ",1]" follows either with
            // the next hit or with the final append.
            out.append(text, copied, end - copied);
            out += ".0";
            copied = end;
        }
        // The rest of a number (fraction, exponent) holds no integer of its own.
        while (end < n && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.' || text[end] == 'e' ||
                           text[end] == 'E' || text[end] == '+' || text[end] == '-')) {
            ++end;
        }
        // Moves on by at least one byte in each round, so the scan is sure to end.
        i = std::max(end, i + 1);
    }
    if (copied == 0) return std::nullopt;
    out.append(text, copied);
    return out;
}

// Appended piece by piece: GCC 12's optimiser warns (-Wrestrict) about a literal put before a
// temporary string.
std::string quoted(std::string_view key) {
    std::string out;
    out.reserve(key.size() + 2);
    out += '`';
    out += key;
    out += '`';
    return out;
}

// Gives, for instance: invalid type for `port`: string "80", expected a number.
std::string invalid_type(element value, std::string_view key, std::string_view expected) {
    return "invalid type for " + quoted(key) + ": " + describe(value) + ", expected " +
           std::string(expected);
}

// ---- conversion ------------------------------------------------------------------------------

template <class J>
bool convert(element value, J& out, Duplicates duplicates, std::string& error) {
    // Whatever `out` held is replaced. When a nested value fails, `out` stays partly filled, so a
    // caller must drop it on false, as the wrapper below does.
    switch (value.type()) {
        case element_type::NULL_VALUE:
            out = nullptr;
            return true;
        case element_type::BOOL:
            out = value.get_bool().value_unsafe();
            return true;
        case element_type::INT64:
            // simdjson reports an integer as INT64 whenever it fits and as UINT64 only above that
            // range. A small positive number is therefore stored signed here, while nlohmann's own
            // reader would store it unsigned; equal_values evens out that difference.
            out = value.get_int64().value_unsafe();
            return true;
        case element_type::UINT64:
            out = value.get_uint64().value_unsafe();
            return true;
        case element_type::DOUBLE:
            out = value.get_double().value_unsafe();
            return true;
        case element_type::STRING:
            // Copies the characters out of the parser's storage, so the finished value can outlive
            // the parser.
            out = typename J::string_t(value.get_string().value_unsafe());
            return true;
        case element_type::ARRAY: {
            simdjson::dom::array array = value.get_array().value_unsafe();
            out = J::array();
            auto& items = out.template get_ref<typename J::array_t&>();
            // simdjson's array size saturates at 0xFFFFFF. That does no harm here, as it is only a
            // hint for the reservation and the loop goes by the elements themselves.
            items.reserve(array.size());
            for (element child : array) {
                // The child is built in place. The reference to the last item holds during the
                // call, because the recursion adds only to the child and not to `items`.
                items.emplace_back();
                if (!convert(child, items.back(), duplicates, error)) return false;
            }
            return true;
        }
        case element_type::OBJECT: {
            simdjson::dom::object object = value.get_object().value_unsafe();
            out = J::object();
            auto& members = out.template get_ref<typename J::object_t&>();
            if constexpr (requires { members.reserve(std::size_t{}); }) {
                members.reserve(object.size());  // ordered objects are vectors
            }
            for (simdjson::dom::key_value_pair member : object) {
                // For a key already present, emplace adds nothing and returns the old member,
                // whose value the convert below then overwrites; this is how the last one wins. An
                // ordered object keeps the key at its first place: {"a":1,"b":2,"a":3} becomes
                // a=3, b=2.
                auto [it, inserted] = members.emplace(typename J::string_t(member.key), J());
                if (!inserted && duplicates == Duplicates::Fail) {
                    error = "duplicate field " + quoted(member.key);
                    return false;
                }
                if (!convert(member.value, it->second, duplicates, error)) return false;
            }
            return true;
        }
    }
    error = "unknown JSON element";
    return false;
}

template <class J>
tl::expected<J, std::string> convert(element value, Duplicates duplicates) {
    J out;
    std::string error;
    if (!convert(value, out, duplicates, error)) return tl::make_unexpected(std::move(error));
    return out;
}

template <class J>
tl::expected<J, std::string> parse_and_convert(std::string_view text, Duplicates duplicates) {
    // The parser ends with this call. That is sound because convert has copied everything out of
    // its storage before the return.
    Parser parser;
    auto root = parser.parse(text);
    if (!root) return tl::make_unexpected(std::move(root.error()));
    // `duplicates` is checked here and not by the parser, so a repeated key comes to light only
    // once the whole text has proved to be valid JSON.
    return convert<J>(*root, duplicates);
}

// ---- equality --------------------------------------------------------------------------------

template <class J>
bool equal_values(const J& a, const J& b) {
    using nlohmann::detail::value_t;
    const auto is_integer = [](value_t t) {
        return t == value_t::number_integer || t == value_t::number_unsigned;
    };
    if (is_integer(a.type()) && is_integer(b.type())) {
        // Both integers, maybe stored one signed and one unsigned: compare mathematically.
        const bool a_neg = a.type() == value_t::number_integer && a.template get<std::int64_t>() < 0;
        const bool b_neg = b.type() == value_t::number_integer && b.template get<std::int64_t>() < 0;
        // Negative numbers are settled before the unsigned comparison, where -1 would turn into
        // 18446744073709551615 and match that number. Two negatives are both stored signed, so
        // reading them as signed loses nothing.
        if (a_neg || b_neg) {
            return a_neg && b_neg && a.template get<std::int64_t>() == b.template get<std::int64_t>();
        }
        return a.template get<std::uint64_t>() == b.template get<std::uint64_t>();
    }
    // An integer and a float differ even when they stand for the same number: 1 is not equal to
    // 1.0.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case value_t::array: {
            const auto& x = a.template get_ref<const typename J::array_t&>();
            const auto& y = b.template get_ref<const typename J::array_t&>();
            return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                              [](const J& p, const J& q) { return equal_values(p, q); });
        }
        case value_t::object: {
            if (a.size() != b.size()) return false;
            // Members are looked up by key, so their order does not count, not even for ordered
            // objects. With the sizes equal and keys unique, finding each member of `a` in `b` is
            // enough; the reverse check is not needed.
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !equal_values(it.value(), *other)) return false;
            }
            return true;
        }
        case value_t::number_float:
            return a.template get<double>() == b.template get<double>();
        default:
            // null, boolean, string (byte for byte), binary
            return a == b;
    }
}

// ---- writing ---------------------------------------------------------------------------------

// Shortest round-trip digits, laid out in plain notation between 1e-5 and 1e16 and in exponent
// notation outside; a whole number in plain notation keeps ".0" so it reads back as a float.
void write_double(std::string& out, double value) {
    // JSON has no notation for infinity or NaN, so they are written as null and do not read back
    // as numbers.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));

    // "-d.ddde±XX" → sign, digits without the point, decimal exponent
    std::string_view mantissa = scientific.substr(0, scientific.find('e'));
    // from_chars accepts a minus but not a plus, hence the skipped first character for an exponent
    // such as "+02".
    int exponent = 0;
    const std::string_view exp_text = scientific.substr(mantissa.size() + 1);
    std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0),
                    exp_text.data() + exp_text.size(), exponent);
    if (mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    char digit_buffer[24];  // at most 17 significant digits
    std::size_t count = 0;
    for (char c : mantissa) {
        if (c != '.') digit_buffer[count++] = c;
    }
    const std::string_view digits(digit_buffer, count);
    const int length = static_cast<int>(count);
    // For 150 the scientific form is "1.5e+02": digits "15", length 2, exponent 2, so point is 3.
    // Zero gives "0e+00", so point is 1, and it comes out as "0.0".
    const int point = exponent + 1;  // digits before the decimal point

    if (length <= point && point <= 16) {
        // The digits end at or before the point and zeros fill the gap: with "15" and point 3 this
        // writes 15, one zero and ".0", giving 150.0. The largest power of ten in this form is
        // 1e15, whose point is 16; 1e16 has point 17 and goes to the exponent form.
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (0 < point && point <= 16) {
        // The point falls inside the digits: 12.5 has digits "125" and point 2, so "12", a point
        // and "5".
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (-5 < point && point <= 0) {
        // The number is below 1 and -point zeros come first: 0.00001 is "1e-05", so point is -4
        // and four zeros precede the 1. The next power down, 1e-6, has point -5 and goes to the
        // exponent form.
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        // One digit stands before the point, and the point is left out when no digit would follow
        // it: 1e16, 1.5e300, 1e-6. The exponent has no plus sign and no padding zeros, and its "e"
        // is what makes the text read back as a float.
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(point - 1);
    }
}

// Indexed by unsigned byte. The vector loop in next_escaped tests for the same set, the quote, the
// backslash and all bytes below 0x20, so a change here has to be made there too. Bytes of 0x80 and
// above are not in it and pass through as UTF-8.
constexpr std::array<bool, 256> escaped_bytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = true;
    table['"'] = table['\\'] = true;
    return table;
}();

// The offset of the first byte at or after `from` that needs an escape, or text.size().
std::size_t next_escaped(std::string_view text, std::size_t from) {
    const char* data = text.data();
    const std::size_t n = text.size();
    std::size_t i = from;
#if defined(__SSE2__)
    // Sixteen bytes at a time: most of a conversation is long runs that need no escape.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x1F);
    // The bound keeps each 16-byte load inside the text; up to 15 bytes left over go through the
    // table loop below.
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        // A byte is a control character when the unsigned minimum with 0x1F leaves it as it is.
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                          _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v));
        const int mask = _mm_movemask_epi8(hits);
        // Bit k of the mask stands for byte i + k, so the lowest set bit is the first hit: a mask
        // of binary 1000 gives i + 3. The test for zero must come first, as counting trailing
        // zeros of 0 is undefined.
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    for (; i < n; ++i) {
        if (escaped_bytes[static_cast<unsigned char>(data[i])]) return i;
    }
    return n;
}

// Appends the quoted string, copying the runs between escapes whole. It does not look at the
// encoding, so the text must already be valid UTF-8 for the output to be JSON; write_string sees
// to that for text from elsewhere.
void write_escaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t start = 0;
    for (std::size_t i = next_escaped(text, 0); i < text.size(); i = next_escaped(text, i + 1)) {
        const auto c = static_cast<unsigned char>(text[i]);
        out.append(text, start, i - start);
        // The next run starts after the escaped byte, which the switch writes in its escaped form.
        // After the last hit, `start` marks the tail that the append below the loop adds.
        start = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(text, start);
    out += '"';
}

// Text that is not valid UTF-8 is written through lossy_utf8 instead of failing, as the writers
// have no way to report an error. Such a string does not read back byte for byte.
void write_string(std::string& out, std::string_view text) {
    if (simdjson::validate_utf8(text.data(), text.size())) {
        write_escaped(out, text);
    } else {
        write_escaped(out, text::lossy_utf8(text));
    }
}

template <class Int>
void write_integer(std::string& out, Int value) {
    // The longest 64-bit integer, the lowest signed one, takes 20 characters, so to_chars cannot
    // run out of room.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void newline(std::string& out, std::size_t indent) {
    out += '\n';
    out.append(indent, ' ');
}

template <class J>
void write_value(std::string& out, const J& value, bool pretty, std::size_t indent) {
    using nlohmann::detail::value_t;
    // `indent` is the indentation of the line on which this value starts; items go two columns
    // deeper and the closing bracket returns to it. In pretty form {"a":[1]} puts "a" at column 2,
    // the 1 at 4, the inner bracket back at 2 and the brace at 0. `indent` has no effect in
    // compact form.
    switch (value.type()) {
        case value_t::null:
        case value_t::discarded:
            out += "null";
            return;
        case value_t::boolean:
            out += value.template get<bool>() ? "true" : "false";
            return;
        case value_t::number_integer:
            write_integer(out, value.template get<std::int64_t>());
            return;
        case value_t::number_unsigned:
            write_integer(out, value.template get<std::uint64_t>());
            return;
        case value_t::number_float:
            write_double(out, value.template get<double>());
            return;
        case value_t::string:
            write_string(out, value.template get_ref<const typename J::string_t&>());
            return;
        case value_t::binary: {
            // Never built by the watcher; written as its bytes so that writing cannot fail.
            J bytes = J::array();
            for (auto byte : value.get_binary()) bytes.push_back(byte);
            write_value(out, bytes, pretty, indent);
            return;
        }
        case value_t::array: {
            // Without this case the pretty form would put a line break between the brackets of an
            // empty array; the same holds for objects below.
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : value.template get_ref<const typename J::array_t&>()) {
                if (!first) out += ',';
                first = false;
                if (pretty) newline(out, indent + 2);
                write_value(out, item, pretty, indent + 2);
            }
            if (pretty) newline(out, indent);
            out += ']';
            return;
        }
        case value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.template get_ref<const typename J::object_t&>()) {
                if (!first) out += ',';
                first = false;
                if (pretty) newline(out, indent + 2);
                write_string(out, key);
                out += pretty ? ": " : ":";
                write_value(out, member, pretty, indent + 2);
            }
            if (pretty) newline(out, indent);
            out += '}';
            return;
        }
    }
}

// As write_value over to_value(value, Duplicates::LastWins), straight from the parsed text: keys
// in byte order, a repeated key written once with its last value.
void write_element(std::string& out, element value, bool pretty, std::size_t indent) {
    switch (value.type()) {
        case element_type::NULL_VALUE:
            out += "null";
            return;
        case element_type::BOOL:
            out += value.get_bool().value_unsafe() ? "true" : "false";
            return;
        case element_type::INT64:
            write_integer(out, value.get_int64().value_unsafe());
            return;
        case element_type::UINT64:
            write_integer(out, value.get_uint64().value_unsafe());
            return;
        case element_type::DOUBLE:
            write_double(out, value.get_double().value_unsafe());
            return;
        case element_type::STRING:
            write_string(out, value.get_string().value_unsafe());
            return;
        case element_type::ARRAY: {
            simdjson::dom::array array = value.get_array().value_unsafe();
            if (array.begin() == array.end()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (element item : array) {
                if (!first) out += ',';
                first = false;
                if (pretty) newline(out, indent + 2);
                write_element(out, item, pretty, indent + 2);
            }
            if (pretty) newline(out, indent);
            out += ']';
            return;
        }
        case element_type::OBJECT: {
            simdjson::dom::object object = value.get_object().value_unsafe();
            if (object.begin() == object.end()) {
                out += "{}";
                return;
            }
            // Holds views and elements that refer to the parser's storage, so sorting moves no
            // strings. It is built anew for each object, because simdjson gives members in the
            // order of the text.
            std::vector<std::pair<std::string_view, element>> members;
            for (simdjson::dom::key_value_pair member : object) members.emplace_back(member.key, member.value);
            // Stable: of a repeated key, the last one stays last among its equals.
            std::stable_sort(members.begin(), members.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            out += '{';
            bool first = true;
            for (std::size_t i = 0; i < members.size(); ++i) {
                // Equal keys are neighbours after the sort, and all but the last of them are
                // passed over. {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3 and is written as
                // {"a":2,"b":3}.
                if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
                if (!first) out += ',';
                // Set only once a member is really written. Testing for i == 0 instead would put a
                // comma in front when the first entries are skipped as repeats.
                first = false;
                if (pretty) newline(out, indent + 2);
                write_string(out, members[i].first);
                out += pretty ? ": " : ":";
                write_element(out, members[i].second, pretty, indent + 2);
            }
            if (pretty) newline(out, indent);
            out += '}';
            return;
        }
    }
    // Reached only for a type outside the cases above; null keeps the surrounding text valid JSON.
    out += "null";
}

template <class J>
std::string write_document(const J& value, Layout layout) {
    std::string out;
    write_value(out, value, layout == Layout::Pretty, 0);
    return out;
}

}  // namespace

// ---- Parser ----------------------------------------------------------------------------------

Parser::Parser() = default;
Parser::~Parser() = default;
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;

// The text may end anywhere, as simdjson is allowed to copy it into a padded buffer. The element
// returned refers to this Parser's storage and must not be used after its next parse or its end.
tl::expected<element, std::string> Parser::parse(std::string_view text) {
    return parse_text(text, true);
}

// Saves that copy. The caller must own at least SIMDJSON_PADDING readable bytes past the end of
// the text, because simdjson reads beyond it.
tl::expected<element, std::string> Parser::parse_padded(std::string_view text) {
    return parse_text(text, false);
}

// Tells a lack of memory or capacity from a fault in the text itself. The match is on the whole
// message, so it has to be asked before a caller adds a key or position to the error.
bool Parser::is_resource_failure(std::string_view error) {
    return error == parse_error_text(simdjson::MEMALLOC) || error == parse_error_text(simdjson::CAPACITY);
}

// simdjson's depth limit does not count an empty array or object at the bottom: a parser limited
// to 127 passes 126 full levels with an empty one below, but refuses 127 full levels. So parse at
// 127 (everything that passes is within the limit), and only when that fails on depth parse again
// one level deeper and count the levels.
//
// An integer beyond 64 bits fails with NUMBER_ERROR; the text is then read once more with each
// such integer made a double (widen_big_integers). The elements never point into the text, so
// the widened copy may go once it is parsed.
tl::expected<element, std::string> Parser::parse_text(std::string_view text, bool copy) {
    auto root = parse_once(text, copy);
    if (!root && root.error() == simdjson::NUMBER_ERROR) {
        // The widened text is parsed with copying allowed even when the caller's was padded, since
        // a fresh string promises no padding. If nothing was widened, the first NUMBER_ERROR
        // stands; otherwise the outcome of the second parse counts, errors included.
        if (const auto widened = widen_big_integers(text)) root = parse_once(*widened, true);
    }
    if (!root) return tl::make_unexpected(parse_error_text(root.error()));
    return *root;
}

tl::expected<element, simdjson::error_code> Parser::parse_once(std::string_view text, bool copy) {
    if (text.empty()) return tl::make_unexpected(simdjson::EMPTY);
    if (!allocate(parser_, text.size(), max_depth)) return tl::make_unexpected(simdjson::MEMALLOC);
    element root;
    auto error = parser_.parse(text.data(), text.size(), copy).get(root);
    // Any outcome other than a depth error is final, so the second parser costs ordinary texts
    // nothing.
    if (error != simdjson::DEPTH_ERROR) {
        if (error) return tl::make_unexpected(error);
        return root;
    }
    // Made at the first text that needs it and kept for later ones. It is a separate parser so
    // that parser_ keeps its own depth and need not be allocated again for the next text.
    if (!deep_) deep_ = std::make_unique<simdjson::dom::parser>();
    if (!allocate(*deep_, text.size(), max_depth + 1)) return tl::make_unexpected(simdjson::MEMALLOC);
    error = deep_->parse(text.data(), text.size(), copy).get(root);
    if (error) return tl::make_unexpected(error);
    // One level deeper, simdjson also lets through 127 full levels with an empty container below,
    // which makes 128. Counting refuses that one and keeps the text with exactly 127 full levels.
    if (depth_of(root) > max_depth) return tl::make_unexpected(simdjson::DEPTH_ERROR);
    return root;
}

// ---- fields ----------------------------------------------------------------------------------

namespace detail {

std::optional<std::string> find_fields(simdjson::dom::object object, std::span<Field> fields,
                                       Duplicates duplicates) {
    // Members that no field asks for are ignored, even when repeated. A field whose key does not
    // occur keeps its value unset, which is how the caller can tell it is missing. The values must
    // be unset on entry, or with Duplicates::Fail the first match would count as a repeat.
    for (simdjson::dom::key_value_pair member : object) {
        for (Field& field : fields) {
            if (field.key != member.key) continue;
            if (field.value && duplicates == Duplicates::Fail) {
                return "duplicate field " + quoted(field.key);
            }
            field.value = member.value;
            // A member goes to the first field with its key, so the keys in `fields` should differ
            // from each other.
            break;
        }
    }
    return std::nullopt;
}

// Accepts a record in two shapes: an object matched by key, or an array matched by position. The
// order of `fields` is therefore part of the format for the array shape, and reordering them
// changes what such a record means.
std::optional<std::string> find_record_fields(element record, std::span<Field> fields,
                                              Duplicates duplicates) {
    if (record.type() == element_type::OBJECT) {
        return find_fields(record.get_object().value_unsafe(), fields, duplicates);
    }
    if (record.type() != element_type::ARRAY) {
        return "invalid type: " + describe(record) + ", expected an object or an array of " +
               std::to_string(fields.size()) + " values";
    }
    simdjson::dom::array values = record.get_array().value_unsafe();
    std::size_t count = 0;
    for ([[maybe_unused]] element value : values) ++count;
    // The array must have exactly one value for each field, with no optional tail: for three
    // fields, [1,2] gives "invalid length 2, expected an array of 3 values". No field is touched
    // before this check has passed.
    if (count != fields.size()) {
        return "invalid length " + std::to_string(count) + ", expected an array of " +
               std::to_string(fields.size()) + " values";
    }
    std::size_t i = 0;
    for (element value : values) fields[i++].value = value;
    return std::nullopt;
}

}  // namespace detail

std::string describe(element value) {
    switch (value.type()) {
        case element_type::NULL_VALUE:
            return "null";
        case element_type::BOOL:
            return value.get_bool().value_unsafe() ? "boolean `true`" : "boolean `false`";
        case element_type::INT64:
            return "integer `" + std::to_string(value.get_int64().value_unsafe()) + "`";
        case element_type::UINT64:
            return "integer `" + std::to_string(value.get_uint64().value_unsafe()) + "`";
        case element_type::DOUBLE: {
            std::string out = "floating point `";
            write_double(out, value.get_double().value_unsafe());
            return out + "`";
        }
        case element_type::STRING: {
            std::string out = "string ";
            // Escapes directly, without the UTF-8 check of write_string: simdjson has already
            // validated any string it hands out.
            write_escaped(out, value.get_string().value_unsafe());
            return out;
        }
        case element_type::ARRAY:
            return "sequence";
        case element_type::OBJECT:
            return "map";
    }
    return "value";
}

// ---- where a problem lies ----------------------------------------------------------------------

namespace {

// The four characters JSON allows as white space. The C library's isspace would also take vertical
// tabs and form feeds.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t i) {
    while (i < text.size() && is_space(text[i])) ++i;
    return i;
}

// Past the string that starts at i (its opening quote).
std::size_t skip_string(std::string_view text, std::size_t i) {
    // For an unterminated string the result is the end of the text. A backslash as the very last
    // byte pushes i past the end, which is why the size is returned there and not i.
    for (++i; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return text.size();
}

// Past the value that starts at i.
std::size_t skip_value(std::string_view text, std::size_t i) {
    if (i >= text.size()) return i;
    if (text[i] == '"') return skip_string(text, i);
    if (text[i] == '{' || text[i] == '[') {
        // Braces and brackets share one counter, and strings are skipped whole so that a bracket
        // inside one does not count. In [1,{"a":"]"}],2 the depth goes 1, 2, 1, 0 and the result
        // is 13, just past the outer bracket. The first byte is an opening one, so the counter is
        // at least 1 before it is ever lowered.
        std::size_t depth = 0;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '"') {
                i = skip_string(text, i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return i;
    }
    while (i < text.size() && !is_space(text[i]) && text[i] != ',' && text[i] != ']' && text[i] != '}') ++i;
    return i;
}

// The start of the value one step inside the container at i; none when there is no such value.
std::optional<std::size_t> step_into(std::string_view text, std::size_t i, const PathStep& step) {
    if (i >= text.size()) return std::nullopt;
    if (step.is_index) {
        if (text[i] != '[') return std::nullopt;
        std::size_t at = skip_space(text, i + 1);
        // `n` is the index of the value that starts at `at`. For index 1 in [10, 20], the first
        // round moves from offset 1 past the 10, the comma and the space to 5, and the second
        // returns 5.
        for (std::size_t n = 0; at < text.size() && text[at] != ']'; ++n) {
            if (n == step.index) return at;
            at = skip_space(text, skip_value(text, at));
            if (at < text.size() && text[at] == ',') at = skip_space(text, at + 1);
        }
        return std::nullopt;
    }
    if (text[i] != '{') return std::nullopt;
    std::optional<std::size_t> found;
    std::size_t seen = 0;
    std::size_t at = skip_space(text, i + 1);
    while (at < text.size() && text[at] == '"') {
        const std::size_t key_end = skip_string(text, at);
        // The bytes between the quotes, as they stand in the text with escapes not decoded. For
        // "id" at offset 1, key_end is 5 and the length 5 - 1 - 2 = 2.
        const std::string_view key = text.substr(at + 1, key_end - at - 2);
        at = skip_space(text, key_end);
        if (at < text.size() && text[at] == ':') at = skip_space(text, at + 1);
        if (key == step.key) {
            found = at;
            // Occurrences count from 1, and 0 asks for the last one: `seen` is at least 1 here, so
            // 0 does not match, the scan runs to the end and `found` keeps the latest hit. Asking
            // for a third occurrence where there are two gives nothing.
            if (++seen == step.occurrence) return found;
        }
        at = skip_space(text, skip_value(text, at));
        if (at < text.size() && text[at] == ',') at = skip_space(text, at + 1);
    }
    return step.occurrence == 0 ? found : std::nullopt;
}

// Finds where a text stops being JSON; the reader's own parse has already said that it does.
struct ProblemFinder : nlohmann::json_sax<Value> {
    // Set only by parse_error. The other callbacks accept what they are given and return true, as
    // false would stop the parse before the problem is met.
    std::optional<std::size_t> offset;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        // nlohmann gives the number of bytes read, the offending one included, so position 5 means
        // offset 4. Position 0 is kept at 0, as the subtraction would wrap around.
        offset = position == 0 ? 0 : position - 1;
        return false;
    }
};

}  // namespace

// A step that leads nowhere ends the walk, and the place reached so far is the answer: for a
// missing key, that is the start of the object that lacks it. In {"a": [10, 20]}, key a and then
// index 1 lead to offset 6 and then 11; Where::Last gives 12, the last byte of the 20.
std::size_t locate(std::string_view text, std::span<const PathStep> path, Where where) {
    std::size_t at = skip_space(text, 0);
    for (const PathStep& step : path) {
        const auto inner = step_into(text, at, step);
        if (!inner) break;
        at = *inner;
    }
    if (where == Where::Last) {
        const std::size_t end = skip_value(text, at);
        return end > at ? end - 1 : at;
    }
    return at;
}

std::size_t problem_offset(std::string_view text) {
    ProblemFinder finder;
    try {
        // Runs in strict mode, so content after the value is a problem too, and comments are not
        // accepted. An exception is swallowed, since the finder's offset or the fallbacks below
        // still give an answer.
        Value::sax_parse(text, &finder, nlohmann::json::input_format_t::json, true, false);
    } catch (const std::exception&) {
    }
    if (finder.offset) return std::min(*finder.offset, text.size());
    // nlohmann's reader sets no depth limit, so a text that is only nested too deeply passes it
    // and is placed by this separate check.
    if (const auto deep = json_depth::too_deep_at(text)) return *deep;
    // What only the strict reader refuses (a lone surrogate in an escape, say): named by its end.
    return text.size();
}

std::string at_position(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    // At the end the column is the bytes the last line holds: what was read of it.
    const std::size_t column = offset == text.size() ? offset - line_start : offset - line_start + 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::optional<std::string_view> first_repeated(simdjson::dom::object object, std::span<const std::string_view> keys) {
    std::vector<std::size_t> counts(keys.size(), 0);
    for (simdjson::dom::key_value_pair pair : object) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // The count goes up only when the key matches. The key returned is the one whose
            // second occurrence comes first in the object, not the first in `keys`: with keys a
            // and b, members b, a, b, a give b. The view returned is the caller's own, from
            // `keys`.
            if (keys[i] == pair.key && ++counts[i] == 2) return keys[i];
        }
    }
    return std::nullopt;
}

template <>
tl::expected<std::string_view, std::string> get(element value, std::string_view key) {
    if (value.type() != element_type::STRING) {
        return tl::make_unexpected(invalid_type(value, key, "a string"));
    }
    // A view into the parser's storage, not a copy: it has to be copied if it is to outlast the
    // parser or its next parse.
    return value.get_string().value_unsafe();
}

template <>
tl::expected<bool, std::string> get(element value, std::string_view key) {
    // Nothing is converted: neither 1 nor the string "true" passes for a boolean.
    if (value.type() != element_type::BOOL) {
        return tl::make_unexpected(invalid_type(value, key, "a boolean"));
    }
    return value.get_bool().value_unsafe();
}

namespace {

// An integer within [min, max]; `expected` names the range in the error text.
template <class Int>
tl::expected<Int, std::string> get_integer(element value, std::string_view key,
                                           std::string_view expected) {
    const auto out_of_range = [&] {
        // "invalid value" is used for an integer outside the range, "invalid type" for anything
        // that is not an integer.
        return tl::make_unexpected("invalid value for " + quoted(key) + ": " + describe(value) +
                                   ", expected " + std::string(expected));
    };
    if (value.type() == element_type::INT64) {
        const std::int64_t v = value.get_int64().value_unsafe();
        // std::in_range compares mathematically, so -1 is refused for an unsigned type instead of
        // wrapping, and 4294967296 is refused for 32 bits. The cast after it therefore keeps the
        // value.
        if (!std::in_range<Int>(v)) return out_of_range();
        return static_cast<Int>(v);
    }
    if (value.type() == element_type::UINT64) {
        const std::uint64_t v = value.get_uint64().value_unsafe();
        if (!std::in_range<Int>(v)) return out_of_range();
        return static_cast<Int>(v);
    }
    // Doubles end here even when whole, such as 5.0. So does an integer beyond 64 bits, which
    // parse_text has turned into a double: it is reported as a floating point value of the wrong
    // type, not as out of range.
    return tl::make_unexpected(invalid_type(value, key, expected));
}

}  // namespace

template <>
tl::expected<std::int64_t, std::string> get(element value, std::string_view key) {
    return get_integer<std::int64_t>(value, key, "a signed 64-bit integer");
}

template <>
tl::expected<std::uint64_t, std::string> get(element value, std::string_view key) {
    return get_integer<std::uint64_t>(value, key, "an unsigned 64-bit integer");
}

template <>
tl::expected<std::uint32_t, std::string> get(element value, std::string_view key) {
    return get_integer<std::uint32_t>(value, key, "an unsigned 32-bit integer");
}

template <>
tl::expected<double, std::string> get(element value, std::string_view key) {
    // Integers are accepted too, so that 3 and 3.0 both serve as a number. Beyond 2^53 the
    // conversion may round: 9007199254740993 becomes 9007199254740992.
    switch (value.type()) {
        case element_type::DOUBLE:
            return value.get_double().value_unsafe();
        case element_type::INT64:
            return static_cast<double>(value.get_int64().value_unsafe());
        case element_type::UINT64:
            return static_cast<double>(value.get_uint64().value_unsafe());
        default:
            return tl::make_unexpected(invalid_type(value, key, "a number"));
    }
}

template <>
tl::expected<simdjson::dom::object, std::string> get(element value, std::string_view key) {
    if (value.type() != element_type::OBJECT) {
        return tl::make_unexpected(invalid_type(value, key, "an object"));
    }
    return value.get_object().value_unsafe();
}

template <>
tl::expected<simdjson::dom::array, std::string> get(element value, std::string_view key) {
    if (value.type() != element_type::ARRAY) {
        return tl::make_unexpected(invalid_type(value, key, "an array"));
    }
    return value.get_array().value_unsafe();
}

template <>
tl::expected<element, std::string> get(element value, std::string_view) {
    // Takes any type and cannot fail; it lets generic code ask for a field's raw element in the
    // same way as for a typed one.
    return value;
}

// ---- whole values ----------------------------------------------------------------------------

tl::expected<Value, std::string> to_value(element element, Duplicates duplicates) {
    return convert<Value>(element, duplicates);
}

// Keeps members in the order of the text, where to_value follows the order of its own object type.
// The result holds its own data and no longer needs the parser.
tl::expected<OrderedValue, std::string> to_ordered_value(element element, Duplicates duplicates) {
    return convert<OrderedValue>(element, duplicates);
}

tl::expected<Value, std::string> parse_value(std::string_view text, Duplicates duplicates) {
    return parse_and_convert<Value>(text, duplicates);
}

tl::expected<OrderedValue, std::string> parse_ordered_value(std::string_view text,
                                                            Duplicates duplicates) {
    return parse_and_convert<OrderedValue>(text, duplicates);
}

bool equal(const Value& a, const Value& b) { return equal_values(a, b); }
bool equal(const OrderedValue& a, const OrderedValue& b) { return equal_values(a, b); }

std::string write(const Value& value, Layout layout) { return write_document(value, layout); }
std::string write(const OrderedValue& value, Layout layout) {
    return write_document(value, layout);
}

// Lets a caller put together JSON piece by piece with the same escaping and UTF-8 repair as write.
// Commas, colons and brackets between the pieces are the caller's part, here and in the two
// functions below.
void append_string(std::string& out, std::string_view text) { write_string(out, text); }

void append_double(std::string& out, double value) { write_double(out, value); }

void append_element(std::string& out, simdjson::dom::element value, Layout layout) {
    // Indentation starts at 0 whatever `out` already holds, so a pretty element added inside other
    // indented text lines up with the left margin.
    write_element(out, value, layout == Layout::Pretty, 0);
}

}  // namespace orvane::support::json
