// A record read back from the settings nests 127 levels at most: one nested deeper is refused as
// a whole before the decoder, which walks condition groups by recursion, ever sees it.

#include <gtest/gtest.h>

#include "TovrinModel/PlatformCondition.hpp"
#include "TovrinModel/RecordCoding.hpp"

#include <algorithm>
#include <string>

namespace tovrin {
namespace {

// `groups` condition groups, each holding the next, around one leaf condition.
std::string nestedCondition(int groups, const std::string& leafPredicate)
{
    const std::string id = R"("id":"7C4D1F2A-5B6E-4F80-9A1B-2C3D4E5F6A7B")";
    std::string text;
    text.reserve(static_cast<std::size_t>(groups) * 100 + 100);
    for (int i = 0; i < groups; ++i) {
        text += "{" + id + R"(,"predicate":{"group":{"_0":"all","_1":[)";
    }
    text += "{" + id + R"(,"predicate":)" + leafPredicate + "}";
    for (int i = 0; i < groups; ++i) {
        text += "]}}}";
    }
    return text;
}

// The deepest level of arrays and objects in a text without strings holding brackets.
int depthOf(const std::string& text)
{
    int depth = 0;
    int deepest = 0;
    for (const char c : text) {
        if (c == '{' || c == '[') deepest = std::max(deepest, ++depth);
        if (c == '}' || c == ']') --depth;
    }
    return deepest;
}

TEST(RecordDepth, ARecordNestedBeyond127LevelsIsRefusedAsAWhole)
{
    // A condition is an object holding "predicate", which holds its case: a group adds the case's
    // payload and its array of members, four levels each.
    const std::string idle = R"({"agentIdle":{"_0":true}})";
    const std::string weekdays = R"({"weekdays":{"_0":[1]}})";
    struct Case {
        const char* name;
        std::string text;
        int levels;
        bool decodes;
    };
    const Case cases[] = {
        {"127", nestedCondition(31, idle), 127, true},
        {"128", nestedCondition(31, weekdays), 128, false},
        {"100000", nestedCondition(25'000, idle), 100'003, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(depthOf(c.text), c.levels);
        const auto decoded = coding::decodeDocument<PlatformCondition>(c.text);
        ASSERT_EQ(decoded.has_value(), c.decodes) << (decoded ? "" : decoded.error().description());
        if (!c.decodes) {
            EXPECT_EQ(decoded.error().kind(), coding::DecodingError::Kind::dataCorrupted);
            EXPECT_NE(decoded.error().description().find("nested more than 127 levels deep"), std::string::npos)
                << decoded.error().description();
        }
    }
}

}  // namespace
}  // namespace tovrin
