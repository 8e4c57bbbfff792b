#include <gtest/gtest.h>

#include "TovrinModel/PlatformPreferences.hpp"

namespace tovrin {
namespace {

using PF = PlatformFeature;
using Cards = std::vector<PlatformFeature>;

PlatformPreferences with(std::set<PF> plugins, Cards cards) { return PlatformPreferences(plugins, cards, {}, std::nullopt); }

TEST(PlatformPreferences, FirstStartRecords) {
    const PlatformPreferences upgrade(true);
    EXPECT_EQ(upgrade.plugins, (std::set<PF>{PF::wifi, PF::tailscale, PF::devices}));
    EXPECT_EQ(upgrade.cards, (Cards{PF::wake, PF::wifi, PF::tailscale}));
    EXPECT_EQ(*coding::encodeDocument(upgrade),
              R"({"plugins":["wifi","tailscale","devices"],"cards":["wake","wifi","tailscale"],"scenes":[]})");
    EXPECT_EQ(*coding::encodeDocument(PlatformPreferences(false)), R"({"plugins":[],"cards":[],"scenes":[]})");
}

TEST(PlatformPreferences, Enable) {
    const struct {
        const char* name;
        PlatformPreferences before;
        PF feature;
        bool on;
        PlatformPreferences after;
    } cases[] = {
        {"wake cannot be switched on", with({}, {PF::wake}), PF::wake, true, with({}, {PF::wake})},
        {"wake cannot be switched off", with({PF::wifi}, {PF::wake, PF::wifi}), PF::wake, false,
         with({PF::wifi}, {PF::wake, PF::wifi})},
        {"switching on does not pin", with({}, {PF::wake}), PF::devices, true, with({PF::devices}, {PF::wake})},
        {"switching off unpins and keeps the order", with({PF::wifi, PF::tailscale}, {PF::tailscale, PF::wifi, PF::wake}),
         PF::wifi, false, with({PF::tailscale}, {PF::tailscale, PF::wake})},
        {"switching off removes duplicates of a decoded record", with({PF::wifi}, {PF::wifi, PF::wake, PF::wifi}), PF::wifi,
         false, with({}, {PF::wake})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = c.before;
        p.enable(c.feature, c.on);
        EXPECT_EQ(p, c.after);
    }
}

TEST(PlatformPreferences, Pin) {
    const struct {
        const char* name;
        PlatformPreferences before;
        PF feature;
        bool on;
        Cards after;
    } cases[] = {
        {"a plugin that is off", with({}, {}), PF::wifi, true, {}},
        {"wake whatever the plugins", with({}, {PF::wifi}), PF::wake, true, {PF::wifi, PF::wake}},
        {"appended at the end", with({PF::wifi, PF::devices}, {PF::wifi}), PF::devices, true, {PF::wifi, PF::devices}},
        {"already pinned stays in place", with({PF::wifi}, {PF::wifi, PF::wake}), PF::wifi, true, {PF::wifi, PF::wake}},
        {"unpin wake", with({}, {PF::wake, PF::wifi}), PF::wake, false, {PF::wifi}},
        {"unpin keeps the plugin", with({PF::wifi}, {PF::wifi}), PF::wifi, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = c.before;
        p.pin(c.feature, c.on);
        EXPECT_EQ(p.cards, c.after);
        EXPECT_EQ(p.plugins, c.before.plugins);
    }
}

TEST(PlatformPreferences, MoveAndCardOrder) {
    const Cards start{PF::wake, PF::wifi, PF::tailscale, PF::devices};
    const struct {
        PF feature;
        int offset;
        Cards after;
    } moves[] = {
        {PF::wifi, -1, {PF::wifi, PF::wake, PF::tailscale, PF::devices}},
        {PF::wifi, 1, {PF::wake, PF::tailscale, PF::wifi, PF::devices}},
        {PF::wake, -1, start},
        {PF::devices, 1, start},
        {PF::wifi, 0, start},
        {PF::wake, 3, {PF::devices, PF::wifi, PF::tailscale, PF::wake}},
        {PF::wake, 4, start},
    };
    for (const auto& m : moves) {
        SCOPED_TRACE(testing::Message() << rawValue(m.feature) << " by " << m.offset);
        auto p = with({PF::wifi, PF::tailscale, PF::devices}, start);
        p.move(m.feature, m.offset);
        EXPECT_EQ(p.cards, m.after);
    }
    auto unpinned = with({}, {PF::wake});
    unpinned.move(PF::wifi, 0);
    EXPECT_EQ(unpinned.cards, Cards{PF::wake});

    const struct {
        Cards order;
        Cards after;
    } orders[] = {
        {{PF::devices, PF::tailscale, PF::wifi, PF::wake}, {PF::devices, PF::tailscale, PF::wifi, PF::wake}},
        {{PF::wake, PF::wifi, PF::tailscale}, start},
        {{PF::wake, PF::wifi, PF::tailscale, PF::tailscale}, start},
        {{PF::wake, PF::wifi, PF::tailscale, PF::devices, PF::devices}, start},
    };
    for (const auto& o : orders) {
        auto p = with({}, start);
        p.setCardOrder(o.order);
        EXPECT_EQ(p.cards, o.after);
    }
}

TEST(PlatformPreferencesJson, RoundTripAndRefusals) {
    PlatformScene s("Office", std::nullopt);
    PlatformPreferences p({PF::devices, PF::wifi}, {PF::wifi, PF::wake, PF::wifi}, {s}, SceneNetworkChoice{s.id, "Home"});
    const auto text = *coding::encodeDocument(p);
    const auto back = coding::decodeDocument<PlatformPreferences>(text);
    ASSERT_TRUE(back) << back.error().what();
    EXPECT_EQ(*back, p);
    EXPECT_EQ(*coding::encodeDocument(*back), text);

    const auto reordered =
        coding::decodeDocument<PlatformPreferences>(R"({"plugins":["devices","wifi","wifi"],"cards":[],"scenes":[],"manualNetwork":null})");
    ASSERT_TRUE(reordered);
    EXPECT_EQ(*reordered, with({PF::wifi, PF::devices}, {}));
    EXPECT_NE(with({}, {PF::wake, PF::wifi}), with({}, {PF::wifi, PF::wake}));

    const char* refused[] = {
        R"({"plugins":["wifi","bluetooth"],"cards":[],"scenes":[]})",
        R"({"plugins":[],"cards":["Wake"],"scenes":[]})",
        R"({"plugins":[],"cards":[],"scenes":[{}]})",
        R"({"plugins":[],"cards":[]})",
        R"({"plugins":[],"cards":[],"scenes":[],"manualNetwork":{"network":"x"}})",
        R"({"cards":[],"scenes":[]})",
    };
    for (const char* text2 : refused) {
        SCOPED_TRACE(text2);
        EXPECT_FALSE(coding::decodeDocument<PlatformPreferences>(text2));
    }
}

TEST(PlatformPreferencesJson, NonFiniteNumbersFailTheEncodingInsteadOfWritingAnUnreadableRecord) {
    PlatformScene s("Nowhere", std::nullopt);
    s.condition = PlatformCondition(PlatformPredicate::place(PlatformPlace{std::nan(""), 0, 100, std::nullopt}));
    PlatformPreferences p(false);
    p.scenes = {s};
    EXPECT_FALSE(coding::encodeDocument(p));
}

}  // namespace
}  // namespace tovrin
