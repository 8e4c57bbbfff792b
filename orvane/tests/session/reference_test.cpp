#include <gtest/gtest.h>

#include "session/enrichment.hpp"

namespace orvane::session::enrichment {
namespace {

using source::DetectedSession;
using source::SessionProvider;
using source::SessionSurface;

// `wait` enriches only the detected sessions its reference can match; a reference resolves by
// key or id, exact or as a prefix, so every session it could resolve to must pass.
TEST(ReferenceCanMatch, KeyOrIdExactOrPrefixAfterTrimming) {
    const auto codex = DetectedSession::read_only(SessionProvider::Codex, SessionSurface::Unknown, "/w", "abc-123", "w");
    struct Case {
        std::string reference;
        bool matches;
    };
    const std::vector<Case> cases{
        {"abc-123", true},       {"abc", true},          {" abc-1\t", true}, {"codex:abc-123", true},
        {"codex:a", true},       {"codex", true},        {"", true},         {"abd", false},
        {"abc-1234", false},     {"claudeCode:abc", false}, {"bc-123", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reference_can_match(c.reference, codex), c.matches) << "'" << c.reference << "'";
    }
    auto without_id = codex;
    without_id.session_id.reset();
    EXPECT_FALSE(reference_can_match("", without_id));
}

}  // namespace
}  // namespace orvane::session::enrichment
