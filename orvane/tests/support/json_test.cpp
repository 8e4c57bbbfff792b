/*
 * Fixes the behaviour of the JSON layer built on simdjson, from accepting text to reading fields,
 * building value trees, comparing them and writing them back. A parser turns text into an element,
 * which is either read in place by the field readers or converted into a tree, sorted or in
 * declared order, that can be written. Failures come back as results holding an error text, so the
 * tests look at has_value before they use a value. An element belongs to the parser that made it,
 * so the tests finish with it before that parser takes the next text.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace json = orvane::support::json;
using json::Duplicates;
using json::Layout;
using simdjson::dom::element_type;

namespace {

// Mixed alternates from the outside in, with arrays at even indexes counted from 0 and objects at
// odd ones.
enum class Nest { Arrays, Objects, Mixed };

// `levels` levels of arrays and/or objects; the innermost holds 1, or is empty.
std::string nested(std::size_t levels, bool empty_bottom, Nest nest) {
    // Opening text grows at its end while closing text grows at its front, so the brackets pair
    // up. Three mixed levels with a filled bottom give [{"k":[1]}], and with an empty bottom
    // [{"k":[]}].
    std::string open, close;
    for (std::size_t i = 0; i < levels; ++i) {
        const bool object = nest == Nest::Objects || (nest == Nest::Mixed && i % 2 == 1);
        const bool last = i + 1 == levels;
        if (object) {
            // The innermost object drops its key when the bottom is empty, since a key without a
            // value would not be JSON.
            open += last && empty_bottom ? "{" : "{\"k\":";
            close.insert(0, "}");
        } else {
            open += "[";
            close.insert(0, "]");
        }
    }
    if (!empty_bottom && levels > 0) open += "1";
    return open + close;
}

std::string compact(const json::OrderedValue& v) { return json::write(v); }

}  // namespace

// ---- strict parsing ---------------------------------------------------------------------------

TEST(JsonParse, AcceptsExactlyOneValueWithJsonWhitespaceAround) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // The NUL case passes an explicit length of 3, because a string built from the bare literal
    // would end before the NUL and look like a valid {}.
    const std::vector<Case> cases = {
        {"object", "{}", true},
        {"whitespace both sides", " \t\r\n{\"a\":1} \r\n\t", true},
        {"scalar", "1", true},
        {"string", "\"x\"", true},
        {"null", "null", true},
        {"empty", "", false},
        {"only whitespace", " \n\t", false},
        {"trailing word", "{} x", false},
        {"two values", "{}{}", false},
        {"two values on two lines", "{}\n{}", false},
        {"trailing comma after value", "{},", false},
        {"form feed is not whitespace", "\f{}", false},
        {"no-break space is not whitespace", "\xc2\xa0{}", false},
        {"byte order mark", "\xef\xbb\xbf{}", false},
        {"NUL after the value", std::string("{}\0", 3), false},
        {"trailing comma inside", "{\"a\":1,}", false},
        {"missing comma", "[1 2]", false},
        {"single quotes", "{'a':1}", false},
        {"leading zero", "01", false},
        {"bad literal", "tru", false},
        {"NaN literal", "NaN", false},
        {"unclosed", "{\"a\":1", false},
    };
    // Sharing one parser also shows that a refused text leaves nothing behind that spoils the next
    // one.
    json::Parser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = parser.parse(c.text);
        EXPECT_EQ(result.has_value(), c.ok) << (result ? "" : result.error());
        // A refusal must always carry some explanation, though its wording is left open here.
        if (!result) {
            EXPECT_FALSE(result.error().empty());
        }
    }
}

TEST(JsonParse, RejectsInvalidUtf8AndUnpairedSurrogates) {
    struct Case {
        const char* name;
        std::string text;
        const char* decoded;  // nullptr: the text must fail
    };
    const std::vector<Case> cases = {
        {"stray continuation byte", "\"a\xff\"", nullptr},
        {"overlong encoding", "\"\xc0\x80\"", nullptr},
        {"encoded surrogate", "\"\xed\xa0\x80\"", nullptr},
        {"above U+10FFFF", "\"\xf4\x90\x80\x80\"", nullptr},
        {"truncated sequence", "\"\xe2\x82\"", nullptr},
        {"invalid byte outside strings", "{} \xff", nullptr},
        {"lone high surrogate", "\"\\ud800\"", nullptr},
        {"lone low surrogate", "\"\\udc00\"", nullptr},
        {"high surrogate then letter escape", "\"\\ud800\\u0041\"", nullptr},
        {"high surrogate then text", "\"\\ud800x\"", nullptr},
        {"unescaped control character", "\"a\x01\"", nullptr},
        {"unknown escape", "\"\\x\"", nullptr},
        {"surrogate pair", "\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},
        {"escaped e acute", "\"\\u00e9\"", "\xc3\xa9"},
        {"raw UTF-8", "\"caf\xc3\xa9\"", "caf\xc3\xa9"},
        {"escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
    };
    json::Parser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = parser.parse(c.text);
        if (!c.decoded) {
            EXPECT_FALSE(result.has_value());
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error();
        // The second argument is only the name to use in an error text; the root value has no key
        // of its own.
        EXPECT_EQ(json::get<std::string_view>(*result, "value").value(), c.decoded);
    }
    // A NUL is allowed inside a string when it is escaped. The expected view needs its length of
    // 3, or it would stop after the "a".
    auto nul = parser.parse("\"a\\u0000b\"");
    ASSERT_TRUE(nul.has_value());
    EXPECT_EQ(json::get<std::string_view>(*nul, "value").value(), std::string_view("a\0b", 3));
}

TEST(JsonParse, NestingOf127LevelsPassesAnd128Fail) {
    // One parser for all cases: a failed or deep parse must not change how the next one is judged.
    json::Parser parser;
    for (Nest nest : {Nest::Arrays, Nest::Objects, Nest::Mixed}) {
        for (bool empty_bottom : {false, true}) {
            // The values sit close to the limit on both sides, with 300 well beyond it. Only
            // arrays and objects count as levels: 127 arrays around the number 1 still pass.
            for (std::size_t levels : {1, 2, 126, 127, 128, 129, 300}) {
                SCOPED_TRACE(testing::Message() << "nest " << static_cast<int>(nest) << ", levels "
                                                << levels << ", empty bottom " << empty_bottom);
                const std::string text = nested(levels, empty_bottom, nest);
                auto result = parser.parse(text);
                EXPECT_EQ(result.has_value(), levels <= 127);
                if (result) {
                    // The element stays usable whichever internal parser produced it.
                    auto value = json::to_ordered_value(*result, Duplicates::Fail);
                    ASSERT_TRUE(value.has_value());
                    // Writing the value back proves that all levels survived, not merely that the
                    // parse reported success. The generated text has no spaces, so it can be
                    // compared as it stands.
                    EXPECT_EQ(compact(*value), text);
                } else {
                    // The error has to name the limit, so changing the limit means changing this
                    // text as well.
                    EXPECT_NE(result.error().find("127"), std::string::npos) << result.error();
                }
            }
        }
    }
}

// Depth is the longest chain of open containers, not their number. The last text below opens 130
// containers, but its deepest chain is the outer array plus 126, so it passes with 127.
TEST(JsonParse, DepthCountsTheDeepestBranch) {
    json::Parser parser;
    const std::string deep126 = nested(126, false, Nest::Arrays);
    const std::string deep127 = nested(127, true, Nest::Objects);
    EXPECT_TRUE(parser.parse("[1," + deep126 + "]").has_value());         // 127 levels
    EXPECT_FALSE(parser.parse("[1," + deep127 + "]").has_value());        // 128 levels
    EXPECT_FALSE(parser.parse("{\"a\":[],\"b\":" + deep127 + "}").has_value());
    EXPECT_TRUE(parser.parse("[[], {}, " + deep126 + ", []]").has_value());
}

TEST(JsonParse, KeepsIntegerKindsApartFromFloats) {
    struct Case {
        std::string text;
        std::optional<element_type> kind;  // nullopt: fails
        const char* written;               // as the value is written back
    };
    // The kind follows from the spelling and the size. 9223372036854775808 is one above the signed
    // maximum and becomes unsigned, 18446744073709551616 is one above the unsigned maximum and
    // becomes a double, and 1e2 is a double although it is whole. "-0" is read as an integer,
    // which has no negative zero, so its sign is gone when it is written.
    const std::vector<Case> cases = {
        {"0", element_type::INT64, "0"},
        {"-1", element_type::INT64, "-1"},
        {"-0", element_type::INT64, "0"},
        {"9223372036854775807", element_type::INT64, "9223372036854775807"},
        {"-9223372036854775808", element_type::INT64, "-9223372036854775808"},
        {"9223372036854775808", element_type::UINT64, "9223372036854775808"},
        {"18446744073709551615", element_type::UINT64, "18446744073709551615"},
        {"1.0", element_type::DOUBLE, "1.0"},
        {"1e2", element_type::DOUBLE, "100.0"},
        {"-1.5E-3", element_type::DOUBLE, "-0.0015"},
        {"0.1", element_type::DOUBLE, "0.1"},
        // Integers beyond 64 bits read as the nearest double, as JavaScript reads them (Node
        // writes every whole number below 1e21 in plain digits); beyond the double range they fail.
        {"18446744073709551616", element_type::DOUBLE, "1.8446744073709552e19"},
        {"20000000000000000000", element_type::DOUBLE, "2e19"},
        {"-20000000000000000000", element_type::DOUBLE, "-2e19"},
        {"-9223372036854775809", element_type::DOUBLE, "-9.223372036854776e18"},
        {"999999999999999900000", element_type::DOUBLE, "9.999999999999999e20"},
        {"123456789012345678901234567890", element_type::DOUBLE, "1.2345678901234568e29"},
        {"1e+21", element_type::DOUBLE, "1e21"},
        {"1" + std::string(400, '0'), std::nullopt, nullptr},
        {"1E400", std::nullopt, nullptr},
        {"1.", std::nullopt, nullptr},
        {".5", std::nullopt, nullptr},
        {"+1", std::nullopt, nullptr},
    };
    json::Parser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto result = parser.parse(c.text);
        // An empty kind marks a text that must fail, so this one comparison covers both outcomes.
        ASSERT_EQ(result.has_value(), c.kind.has_value());
        if (!result) continue;
        EXPECT_EQ(result->type(), *c.kind);
        auto value = json::to_value(*result, Duplicates::Fail);
        ASSERT_TRUE(value.has_value());
        // The conversion must carry the kind over into the tree, because the writer relies on it
        // to print 1.0 and not 1.
        EXPECT_EQ(value->is_number_float(), *c.kind == element_type::DOUBLE);
        EXPECT_EQ(value->is_number_unsigned(), *c.kind == element_type::UINT64);
        EXPECT_EQ(json::write(*value), c.written);
    }
}

TEST(JsonParse, IntegersBeyond64BitsAnywhereInALineReadAsDoubles) {
    struct Case {
        std::string text;
        const char* written;  // nullptr: fails
    };
    // The expected texts come from the sorted tree, which is why "n" is printed before "s"
    // although it was read after it. The refused texts show that accepting oversized integers does
    // not loosen the grammar: a leading zero, a trailing comma or a bare minus sign still fails.
    const std::vector<Case> cases = {
        {R"({"a":[20000000000000000000,-20000000000000000000,1]})", R"({"a":[2e19,-2e19,1]})"},
        // Digits inside strings, even after an escaped quote, are text and stay as they are.
        {R"({"s":"\"20000000000000000000","n":20000000000000000000})", R"({"n":2e19,"s":"\"20000000000000000000"})"},
        {R"({"k20000000000000000000":{"x":1.5e3,"y":20000000000000000000}})",
         R"({"k20000000000000000000":{"x":1500.0,"y":2e19}})"},
        {"  20000000000000000000  ", "2e19"},
        // A line refused for another reason is still refused.
        {R"({"a":20000000000000000000,"b":01})", nullptr},
        {R"({"a":20000000000000000000,})", nullptr},
        {R"({"a":020000000000000000000})", nullptr},
        {R"({"a":-})", nullptr},
    };
    json::Parser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto result = parser.parse(c.text);
        ASSERT_EQ(result.has_value(), c.written != nullptr) << (result ? "" : result.error());
        if (result) {
            EXPECT_EQ(json::write(*json::to_value(*result, Duplicates::Fail)), c.written);
        }

        // The same from a padded buffer, read in place.
        std::string buffer = c.text + std::string(simdjson::SIMDJSON_PADDING, '\0');
        // The view covers the text alone, while the zero bytes behind it stay in the buffer. They
        // have to be there, because simdjson may read up to SIMDJSON_PADDING bytes past the end of
        // its input.
        auto padded = parser.parse_padded(std::string_view(buffer.data(), c.text.size()));
        ASSERT_EQ(padded.has_value(), c.written != nullptr);
        if (padded) {
            EXPECT_EQ(json::write(*json::to_value(*padded, Duplicates::Fail)), c.written);
        }
    }
    // A number where a 32-bit count is read is a double, so such a reader refuses it.
    auto root = parser.parse(R"({"n":20000000000000000000})");
    ASSERT_TRUE(root.has_value());
    EXPECT_FALSE(json::get<std::uint32_t>(root->at_key("n").value_unsafe(), "n").has_value());
    // A failed read would give 0 here and so fail the comparison.
    EXPECT_EQ(json::get<double>(root->at_key("n").value_unsafe(), "n").value_or(0), 2e19);
}

TEST(JsonParse, PaddedLinesInsideALargerBufferReadOnlyTheirOwnBytes) {
    const std::string lines = "{\"a\":1}\n{\"b\":[2,3]}\n";
    // One run of padding at the end serves every line: for the first line, the bytes that follow
    // are the second line and then the zeros.
    std::string buffer = lines + std::string(simdjson::SIMDJSON_PADDING, '\0');
    const std::string_view all(buffer.data(), lines.size());
    json::Parser parser;

    // The first value takes bytes 0 to 6, and the line feed at 7 is left out.
    auto first = parser.parse_padded(all.substr(0, 7));
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(json::write(*json::to_value(*first, Duplicates::Fail)), "{\"a\":1}");

    // Only 12 bytes remain from offset 8, so substr shortens the requested 13. The view holds the
    // 11-byte value and its line feed, which counts as whitespace.
    auto second = parser.parse_padded(all.substr(8, 13));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(json::write(*json::to_value(*second, Duplicates::Fail)), "{\"b\":[2,3]}");

    // The missing brace is the very next byte in memory, so this passes only if the parser keeps
    // to the length of the view.
    EXPECT_FALSE(parser.parse_padded(all.substr(0, 6)).has_value());  // cut before the brace
    EXPECT_FALSE(parser.parse_padded(all).has_value());                // two values
}

// ---- reading known keys ------------------------------------------------------------------------

TEST(JsonFields, FindsKnownKeysAndIgnoresTheRest) {
    json::Parser parser;
    auto root = parser.parse(
        R"({"other":1,"type":"user","other":2,"n":null,"uuid":"u-1","nested":{"type":"x"}})");
    ASSERT_TRUE(root.has_value());
    // The result has one place for each requested key, in the order of the request and not of the
    // text. The search stays at the top level, so the "type" inside "nested" does not replace
    // "user".
    auto fields = json::find_fields(root->get_object().value(),
                                    std::array<std::string_view, 4>{"type", "uuid", "n", "cwd"});
    ASSERT_TRUE(fields.has_value()) << fields.error();
    const auto& [type, uuid, n, cwd] = *fields;
    EXPECT_EQ(json::required<std::string_view>(type).value(), "user");
    EXPECT_EQ(json::required<std::string_view>(uuid).value(), "u-1");
    ASSERT_TRUE(n.value.has_value());  // present, null
    EXPECT_TRUE(n.value->is_null());
    // A key that is absent has no value at all, unlike "n" above, which has a value that is null.
    // The optional and required readers build on this difference.
    EXPECT_FALSE(cwd.value.has_value());
}

TEST(JsonFields, RepeatedKnownKeyFailsOrTakesTheLast) {
    json::Parser parser;
    auto root = parser.parse(R"({"role":"a","x":1,"x":2,"role":"b"})");
    ASSERT_TRUE(root.has_value());
    const simdjson::dom::object object = root->get_object().value();
    const std::array<std::string_view, 1> keys{"role"};

    // Under the strict policy the second "role" makes the whole lookup fail, and the error names
    // the key in backquotes.
    auto strict = json::find_fields(object, keys, Duplicates::Fail);
    ASSERT_FALSE(strict.has_value());
    EXPECT_NE(strict.error().find("`role`"), std::string::npos) << strict.error();

    // The same object can be searched again under another policy, since a lookup does not use up
    // the element.
    auto last = json::find_fields(object, keys, Duplicates::LastWins);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(json::required<std::string_view>((*last)[0]).value(), "b");

    // The repeated "x" is not a known key, so it does not matter.
    EXPECT_TRUE(json::find_fields(object, std::array<std::string_view, 1>{"y"}).has_value());
}

TEST(JsonFields, ReadersAcceptOnlyTheirKind) {
    enum class Kind { String, Bool, I64, U64, U32, Double, Object, Array, Any };
    struct Case {
        const char* value;
        Kind kind;
        bool ok;
    };
    // Whether a number fits a reader depends on its kind first and its range second. 1.0 and 1e0
    // are doubles and so no 32-bit count, though they are whole, while the integer 1 is accepted
    // as a double. 4294967295 is the largest 32-bit count, and 4294967296 is refused rather than
    // cut down to 0.
    const std::vector<Case> cases = {
        {"\"a\"", Kind::String, true},   {"1", Kind::String, false},
        {"null", Kind::String, false},   {"true", Kind::Bool, true},
        {"\"true\"", Kind::Bool, false}, {"0", Kind::Bool, false},
        {"0", Kind::U32, true},          {"4294967295", Kind::U32, true},
        {"-1", Kind::U32, false},        {"4294967296", Kind::U32, false},
        {"1.5", Kind::U32, false},       {"1.0", Kind::U32, false},
        {"1e0", Kind::U32, false},       {"\"1\"", Kind::U32, false},
        {"-9223372036854775808", Kind::I64, true},
        {"9223372036854775808", Kind::I64, false},
        {"2.0", Kind::I64, false},
        {"18446744073709551615", Kind::U64, true},
        {"-1", Kind::U64, false},        {"1.5", Kind::Double, true},
        {"1", Kind::Double, true},       {"\"1.5\"", Kind::Double, false},
        {"{}", Kind::Object, true},      {"[]", Kind::Object, false},
        {"[]", Kind::Array, true},       {"{}", Kind::Array, false},
        {"null", Kind::Any, true},       {"[1,{}]", Kind::Any, true},
    };
    json::Parser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto root = parser.parse(c.value);
        ASSERT_TRUE(root.has_value());
        const auto v = *root;
        std::optional<std::string> error;
        // Each reader returns a different result type, so the lambda takes any of them and keeps
        // only the error. That leaves one check after the switch for all kinds.
        auto check = [&](auto result) {
            if (!result) error = result.error();
        };
        switch (c.kind) {
            case Kind::String: check(json::get<std::string_view>(v, "k")); break;
            case Kind::Bool: check(json::get<bool>(v, "k")); break;
            case Kind::I64: check(json::get<std::int64_t>(v, "k")); break;
            case Kind::U64: check(json::get<std::uint64_t>(v, "k")); break;
            case Kind::U32: check(json::get<std::uint32_t>(v, "k")); break;
            case Kind::Double: check(json::get<double>(v, "k")); break;
            case Kind::Object: check(json::get<simdjson::dom::object>(v, "k")); break;
            case Kind::Array: check(json::get<simdjson::dom::array>(v, "k")); break;
            case Kind::Any: check(json::get<simdjson::dom::element>(v, "k")); break;
        }
        EXPECT_EQ(!error.has_value(), c.ok);
        // Every refusal must name the key it was given, so that a message points at the field.
        if (error) {
            EXPECT_NE(error->find("`k`"), std::string::npos) << *error;
        }
    }

    // The table only shows that the limits are accepted; these lines check that the numbers arrive
    // unchanged.
    auto big = parser.parse("4294967295");
    EXPECT_EQ(json::get<std::uint32_t>(*big, "k").value(), 4294967295u);
    auto min = parser.parse("-9223372036854775808");
    EXPECT_EQ(json::get<std::int64_t>(*min, "k").value(), std::numeric_limits<std::int64_t>::min());
}

TEST(JsonFields, RequiredAndOptionalTreatAbsenceAndNull) {
    json::Parser parser;
    // "slug" is asked for below but left out here, which makes it the absent key beside the two
    // that are null.
    auto root = parser.parse(R"({"uuid":null,"cwd":null,"version":"2.1","isSidechain":"yes","snapshot":null})");
    ASSERT_TRUE(root.has_value());
    auto fields = json::find_fields(
        root->get_object().value(),
        std::array<std::string_view, 6>{"uuid", "cwd", "version", "isSidechain", "snapshot", "slug"});
    ASSERT_TRUE(fields.has_value());
    const auto& [uuid, cwd, version, sidechain, snapshot, slug] = *fields;

    // This text is compared in full, so its exact wording is part of what callers get.
    auto missing = json::required<std::string_view>(slug);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "missing field `slug`");
    EXPECT_FALSE(json::required<std::string_view>(uuid).has_value());  // null is no string

    // The result has two layers: value() takes off the success or error layer, and the empty
    // optional inside says that nothing was there. Null and absence both end up as that empty
    // optional.
    EXPECT_EQ(json::optional<std::string_view>(cwd).value(), std::nullopt);
    EXPECT_EQ(json::optional<std::string_view>(slug).value(), std::nullopt);
    EXPECT_EQ(json::optional<std::string_view>(version).value(), "2.1");
    // Optional excuses absence and null, not a wrong kind. The string "yes" is therefore an error
    // and not an empty value.
    auto wrong = json::optional<bool>(sidechain);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_NE(wrong.error().find("`isSidechain`"), std::string::npos) << wrong.error();

    // A key that takes any value is present when it holds null.
    auto any = json::required<simdjson::dom::element>(snapshot);
    ASSERT_TRUE(any.has_value());
    EXPECT_TRUE(any->is_null());
    EXPECT_FALSE(json::required<simdjson::dom::element>(slug).has_value());
}

TEST(JsonRecord, ArrivesAsObjectOrAsArrayOfItsValuesInKeyOrder) {
    const std::array<std::string_view, 3> keys{"created", "updated", "archived"};
    struct Case {
        const char* text;
        bool ok;
        // The last two members count only for accepted cases; refused ones leave the loop before
        // they are read.
        std::int64_t updated;
        bool archived;
    };
    // An object may leave out a key or add others, but an array has no names and must hold exactly
    // one value for each key. With three keys, [1,2,null] passes and [1,2] fails, though both lack
    // an "archived" value. A repeated key is refused even when both values are the same.
    const std::vector<Case> cases = {
        {R"({"updated":2,"created":1,"extra":[]})", true, 2, false},
        {R"({"created":1,"updated":2,"archived":3})", true, 2, true},
        {"[1,2,null]", true, 2, false},
        {"[1,2,3]", true, 2, true},
        {"[1,2]", false, 0, false},
        {"[1,2,3,4]", false, 0, false},
        {"[]", false, 0, false},
        {"\"1,2,3\"", false, 0, false},
        {"null", false, 0, false},
        {R"({"created":1,"created":1,"updated":2})", false, 0, false},
    };
    json::Parser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto root = parser.parse(c.text);
        ASSERT_TRUE(root.has_value());
        auto fields = json::find_record_fields(*root, keys);
        ASSERT_EQ(fields.has_value(), c.ok) << (fields ? "" : fields.error());
        if (!fields) continue;
        // Every accepted case has 1 as "created", so the table has no column for it.
        EXPECT_EQ(json::required<std::int64_t>((*fields)[0]).value(), 1);
        EXPECT_EQ(json::required<std::int64_t>((*fields)[1]).value(), c.updated);
        // Here value() requires that the read succeeded, and has_value() then tells whether a
        // number was present.
        EXPECT_EQ(json::optional<std::int64_t>((*fields)[2]).value().has_value(), c.archived);
    }

    auto short_array = parser.parse("[1,2]");
    auto error = json::find_record_fields(*short_array, keys);
    ASSERT_FALSE(error.has_value());
    // The error must give both counts, the 2 values that came and the 3 that the keys call for.
    EXPECT_NE(error.error().find("2"), std::string::npos);
    EXPECT_NE(error.error().find("3"), std::string::npos);
}

TEST(JsonRecord, NestedRecordsMayEachUseEitherForm) {
    json::Parser parser;
    auto root = parser.parse(R"(["s-1","/work",{"created":5,"updated":6}])");
    ASSERT_TRUE(root.has_value());
    auto session = json::find_record_fields(*root, std::array<std::string_view, 3>{"id", "directory", "time"});
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(json::required<std::string_view>((*session)[1]).value(), "/work");
    // Reading the third value as a plain element leaves its form open, so the inner lookup can
    // decide between object and array by itself. Here the outer record is an array and the inner
    // one an object.
    auto time = json::find_record_fields(json::required<simdjson::dom::element>((*session)[2]).value(),
                                         std::array<std::string_view, 2>{"created", "updated"});
    ASSERT_TRUE(time.has_value());
    EXPECT_EQ(json::required<std::int64_t>((*time)[1]).value(), 6);
}

// ---- whole values ------------------------------------------------------------------------------

TEST(JsonConvert, ObjectsKeepByteOrderOrDeclaredOrder) {
    // Sorting goes by bytes, not by alphabet: B is 0x42, a is 0x61, b is 0x62, ~ is 0x7E, and é
    // starts with 0xC3 and comes last. The ordered tree returns the input text unchanged.
    const std::string text = R"({"b":1,"a":2,"é":3,"B":4,"~":5})";
    EXPECT_EQ(json::write(*json::parse_value(text, Duplicates::Fail)),
              R"({"B":4,"a":2,"b":1,"~":5,"é":3})");
    EXPECT_EQ(json::write(*json::parse_ordered_value(text, Duplicates::Fail)), text);
}

TEST(JsonConvert, RepeatedKeysAtAnyDepthUnderEachPolicy) {
    struct Case {
        const char* text;
        const char* last_wins_ordered;  // result under LastWins, declared order
        const char* last_wins_sorted;   // result under LastWins, byte order
        bool fails_strictly;
    };
    // When the last value wins in declared order, the key keeps the place of its first appearance:
    // b, a, b gives b with 3 and then a. Equal keys count as repeated only within one object, so a
    // "k" inside another "k", or in neighbouring objects, passes the strict policy.
    const std::vector<Case> cases = {
        {R"({"a":1,"a":2})", R"({"a":2})", R"({"a":2})", true},
        {R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})", R"({"a":2,"b":3})", true},
        {R"({"x":[{"k":1,"k":{"z":0}}]})", R"({"x":[{"k":{"z":0}}]})", R"({"x":[{"k":{"z":0}}]})", true},
        {R"({"k":{"k":1},"j":{"k":2}})", R"({"k":{"k":1},"j":{"k":2}})", R"({"j":{"k":2},"k":{"k":1}})", false},
        {R"([{"k":1},{"k":2}])", R"([{"k":1},{"k":2}])", R"([{"k":1},{"k":2}])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto strict = json::parse_ordered_value(c.text, Duplicates::Fail);
        EXPECT_EQ(!strict.has_value(), c.fails_strictly);
        if (!strict) {
            EXPECT_NE(strict.error().find("duplicate"), std::string::npos) << strict.error();
        }
        // Both kinds of tree must agree on which texts the strict policy refuses.
        EXPECT_EQ(!json::parse_value(c.text, Duplicates::Fail).has_value(), c.fails_strictly);

        auto ordered = json::parse_ordered_value(c.text, Duplicates::LastWins);
        ASSERT_TRUE(ordered.has_value());
        EXPECT_EQ(json::write(*ordered), c.last_wins_ordered);
        auto sorted = json::parse_value(c.text, Duplicates::LastWins);
        ASSERT_TRUE(sorted.has_value());
        EXPECT_EQ(json::write(*sorted), c.last_wins_sorted);
    }
}

TEST(JsonConvert, ParseErrorsComeBackAsTexts) {
    // These helpers parse and convert in one call, and an error from the parsing step has to come
    // through with its own text.
    auto empty = json::parse_value("", Duplicates::Fail);
    ASSERT_FALSE(empty.has_value());
    EXPECT_NE(empty.error().find("empty"), std::string::npos) << empty.error();
    auto utf8 = json::parse_ordered_value("\"\xff\"", Duplicates::Fail);
    ASSERT_FALSE(utf8.has_value());
    EXPECT_NE(utf8.error().find("UTF-8"), std::string::npos) << utf8.error();
}

TEST(JsonEqual, ComparesByKind) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Numbers are equal only within the same kind, so 100 differs from 1e2, while 1.5 and 1.50 are
    // the same double. Strings compare by their decoded bytes, so an escaped é equals a raw one,
    // but not an e followed by a combining accent. The order of keys does not matter, the order of
    // array items does.
    const std::vector<Case> cases = {
        {"1", "1", true},
        {"1", "1.0", false},
        {"[1]", "[1.0]", false},
        {"1.5", "1.50", true},
        {"100", "1e2", false},
        {"-0", "0", true},
        {"18446744073709551615", "18446744073709551615", true},
        {"-1", "18446744073709551615", false},
        {"\"1\"", "1", false},
        {"null", "false", false},
        {"null", "null", true},
        {"\"\xc3\xa9\"", "\"e\xcc\x81\"", false},  // same text, other bytes
        {"\"\\u00e9\"", "\"\xc3\xa9\"", true},
        {R"({"a":1,"b":[2,3]})", R"({"b":[2,3],"a":1})", true},
        {R"({"a":1})", R"({"a":1,"b":null})", false},
        {R"({"a":{"x":1}})", R"({"a":{"x":1.0}})", false},
        {"[1,2]", "[2,1]", false},
        {"[1,2]", "[1,2,3]", false},
        {"[]", "{}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        auto a = json::parse_value(c.a, Duplicates::Fail);
        auto b = json::parse_value(c.b, Duplicates::Fail);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(json::equal(*a, *b), c.equal);
        // Swapping the sides catches a comparison that only checks the keys of the first object
        // and so misses an extra one in the second.
        EXPECT_EQ(json::equal(*b, *a), c.equal);
        auto oa = json::parse_ordered_value(c.a, Duplicates::Fail);
        auto ob = json::parse_ordered_value(c.b, Duplicates::Fail);
        // Ordered trees must give the same answers, although they store {"a":1,"b":[2,3]} and its
        // reverse in different orders.
        EXPECT_EQ(json::equal(*oa, *ob), c.equal);
    }
    // Integers compare by value whether stored signed or unsigned.
    EXPECT_TRUE(json::equal(json::Value(std::int64_t{5}), json::Value(std::uint64_t{5})));
    // Converted to unsigned, -1 would turn into exactly this maximum, so the comparison has to
    // take the sign into account.
    EXPECT_FALSE(json::equal(json::Value(std::int64_t{-1}),
                             json::Value(std::numeric_limits<std::uint64_t>::max())));
    EXPECT_FALSE(json::equal(json::Value(std::int64_t{1}), json::Value(1.0)));
}

// ---- writing ------------------------------------------------------------------------------------

TEST(JsonWrite, FloatsInShortestFormKeepingTheirKind) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole values keep a ".0" so that they read back as doubles. The table also fixes where the
    // exponent form begins: 1e15 is written in plain digits and 1e16 is not, while 1e-5 is plain
    // and 9.5e-6 is not. NaN and the infinities have no JSON form and become null.
    const std::vector<Case> cases = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {1e300, "1e300"},
        {-1e300, "-1e300"},
        {100.0, "100.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {123.456, "123.456"},
        {1.0 / 3.0, "0.3333333333333333"},
        {9007199254740992.0, "9007199254740992.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e17, "1.5e17"},
        {1e-5, "0.00001"},
        {1.25e-5, "0.0000125"},
        {9.5e-6, "9.5e-6"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {4.1752050594835e78, "4.1752050594835e78"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json::write(json::Value(c.value)), c.text);
        // The same number inside an array has to be written exactly as it is at the top level.
        EXPECT_EQ(json::write(json::OrderedValue::array({c.value})),
                  std::string("[") + c.text + "]");
    }
}

TEST(JsonWrite, FloatsReadBackAsTheSameFloat) {
    // The fixed seed gives the same sequence in every run, so a failure can be repeated.
    std::mt19937_64 random(20240601);
    json::Parser parser;
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t bits = random();
        double value;
        // Copying random bits reaches the whole range of doubles, including very small and very
        // large ones, which random numbers from an interval would hardly touch.
        std::memcpy(&value, &bits, sizeof value);
        // NaN and the infinities are written as null and cannot come back as numbers.
        if (!std::isfinite(value)) continue;
        const std::string text = json::write(json::Value(value));
        auto back = parser.parse(text);
        ASSERT_TRUE(back.has_value()) << text;
        ASSERT_EQ(back->type(), element_type::DOUBLE) << text;
        const double read = back->get_double().value();
        // Comparing the bytes also catches a lost sign on zero, since -0.0 == 0.0 is true.
        ASSERT_EQ(std::memcmp(&read, &value, sizeof value), 0) << text;
    }
}

TEST(JsonWrite, CompactAndPrettyLayouts) {
    // The ordered type keeps keys as they were added, so the expected texts below depend on the
    // order of these assignments.
    json::OrderedValue value = json::OrderedValue::object();
    value["name"] = "x";
    value["list"] = json::OrderedValue::array({1, json::OrderedValue::array(), json::OrderedValue::object()});
    value["nested"] = {{"t", true}, {"k", nullptr}};
    value["empty"] = json::OrderedValue::object();
    value["n"] = -7;

    EXPECT_EQ(json::write(value, Layout::Compact),
              R"({"name":"x","list":[1,[],{}],"nested":{"t":true,"k":null},"empty":{},"n":-7})");
    // Each level indents by two spaces, empty containers stay on one line at any depth, and no
    // line feed follows the last brace.
    EXPECT_EQ(json::write(value, Layout::Pretty),
              "{\n"
              "  \"name\": \"x\",\n"
              "  \"list\": [\n"
              "    1,\n"
              "    [],\n"
              "    {}\n"
              "  ],\n"
              "  \"nested\": {\n"
              "    \"t\": true,\n"
              "    \"k\": null\n"
              "  },\n"
              "  \"empty\": {},\n"
              "  \"n\": -7\n"
              "}");
    EXPECT_EQ(json::write(json::Value::array(), Layout::Pretty), "[]");
    EXPECT_EQ(json::write(json::Value("s"), Layout::Pretty), "\"s\"");
}

TEST(JsonWrite, ValuesBuiltInAnyOrderPrintTheirKeysInByteOrder) {
    // Both objects get the same three keys in a different order. The sorted type must hide that,
    // so that equal content gives equal text; "Z" comes first because capitals have lower byte
    // values.
    json::Value one = json::Value::object();
    one["sessionKey"] = "k";
    one["agentKind"] = "root";
    one["Z"] = 1;
    json::Value two = json::Value::object();
    two["Z"] = 1;
    two["sessionKey"] = "k";
    two["agentKind"] = "root";
    EXPECT_EQ(json::write(one), R"({"Z":1,"agentKind":"root","sessionKey":"k"})");
    EXPECT_EQ(json::write(one, Layout::Pretty), json::write(two, Layout::Pretty));
}

TEST(JsonWrite, EscapesStringsAndReplacesInvalidUtf8) {
    struct Case {
        std::string text;
        std::string written;
    };
    // Each invalid part becomes U+FFFD, the bytes EF BF BD. An encoded surrogate gives one for
    // each of its three bytes, but the cut-off sequence E2 82 gives a single one for both. The
    // byte 0x7F and the slash are written as they are. The literal after \xff is split because the
    // b would otherwise be read as another hex digit.
    const std::vector<Case> cases = {
        {"plain", "\"plain\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
        {"\x7f/caf\xc3\xa9 \xf0\x9f\x98\x80", "\"\x7f/caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"x\xe2\x82", "\"x\xef\xbf\xbd\""},
    };
    json::Parser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(json::write(json::Value(c.text)), c.written);
        EXPECT_TRUE(parser.parse(c.written).has_value());  // what we print, we read
    }
    // Keys go through the same replacement as values, so an invalid key cannot make the output
    // unreadable.
    json::OrderedValue bad_key = json::OrderedValue::object();
    bad_key["k\xff"] = "v\xc3";
    EXPECT_EQ(json::write(bad_key), "{\"k\xef\xbf\xbd\":\"v\xef\xbf\xbd\"}");
}

TEST(JsonWrite, ARecordReadAndWrittenInDeclaredOrderIsUnchanged) {
    // The line mixes the things most easily changed on the way: key order, 1.0 beside 0, the
    // largest unsigned 64-bit integer, nulls and escaped quotes.
    const std::string line =
        R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":"Hi \"there\"\n\u00e9"},)"
        R"({"type":"tool_use","id":"t","name":"Bash","input":{"command":"ls","timeout":1.5,"n":0}}],)"
        R"("stop_reason":null,"usage":{"input_tokens":4294967295,"ratio":1.0,"big":18446744073709551615}},)"
        R"("uuid":"u","timestamp":"2025-01-01T00:00:00.000Z","isSidechain":false})";
    auto value = json::parse_ordered_value(line, Duplicates::Fail);
    ASSERT_TRUE(value.has_value()) << value.error();
    // The escaped e acute comes back as raw UTF-8; everything else is written as read.
    std::string expected = line;
    // Six characters of escape are replaced by the two bytes of the letter; the escape occurs only
    // once in the line, so a single replacement is enough.
    expected.replace(expected.find("\\u00e9"), 6, "\xc3\xa9");
    EXPECT_EQ(json::write(*value), expected);
}
