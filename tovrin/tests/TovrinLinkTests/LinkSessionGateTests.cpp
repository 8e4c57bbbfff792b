// The computer's replay and reorder guard.
#include <gtest/gtest.h>

#include <cstdint>

#include "TovrinLink/LinkSessionGate.hpp"

namespace tovrin {
namespace {

TEST(LinkSessionGate, FreshGateMatchesNobody)
{
    // Before begin() no pair of ids may pass, not even default-made ones. Two fresh gates also
    // differ in their client, so the starting id is no constant that a message could name.
    LinkSessionGate gate;
    EXPECT_FALSE(gate.accept(Uuid::random(), Uuid::random(), 1));
    EXPECT_FALSE(gate.accept(Uuid(), Uuid(), 1));
    EXPECT_NE(gate.client(), LinkSessionGate().client());
}

TEST(LinkSessionGate, SequenceTable)
{
    LinkSessionGate gate;
    const auto client = Uuid::random();
    gate.begin(client);
    const auto session = gate.session();
    constexpr std::uint64_t top = UINT64_MAX;
    // The steps share one gate, so their order matters: a number passes only above the highest one
    // taken. After 1, 5 passes despite the gap, and 3 is then too late though it was never seen.
    // 2^63 would fail under a signed comparison, and 0 after the top value shows that the count
    // does not wrap.
    const std::pair<std::uint64_t, bool> steps[] = {
        {0, false}, {1, true}, {1, false}, {5, true}, {3, false}, {5, false},
        {std::uint64_t{1} << 63, true}, {5, false}, {top, true}, {top, false}, {0, false},
    };
    for (const auto& [sequence, accepted] : steps) {
        EXPECT_EQ(gate.accept(client, session, sequence), accepted) << sequence;
    }
    // A new session numbers from zero again.
    gate.begin(client);
    EXPECT_NE(gate.session(), session);
    EXPECT_FALSE(gate.accept(client, session, top)) << "the old session is gone";
    EXPECT_TRUE(gate.accept(client, gate.session(), 1));
}

TEST(LinkSessionGate, RefusalChangesNothing)
{
    LinkSessionGate gate;
    const auto client = Uuid::random();
    gate.begin(client);
    const auto session = gate.session();
    EXPECT_TRUE(gate.accept(client, session, 3));
    // Both refused calls carry 10. Had either been stored, the 4 below would be refused as too
    // low.
    EXPECT_FALSE(gate.accept(Uuid::random(), session, 10)) << "another client";
    EXPECT_FALSE(gate.accept(client, Uuid::random(), 10)) << "another session";
    EXPECT_TRUE(gate.accept(client, session, 4)) << "the refusals left the count at 3";
    // The same request is taken once only.
    EXPECT_FALSE(gate.accept(client, session, 4));
}

}  // namespace
}  // namespace tovrin
