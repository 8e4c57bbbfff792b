#include <gtest/gtest.h>

#include "TovrinModel/PlatformPreferences.hpp"

namespace tovrin {
namespace {

using F = PlatformFeature;
using Cards = std::vector<PlatformFeature>;

PlatformPreferences with(std::set<F> plugins, Cards cards) { return PlatformPreferences(plugins, cards, {}, std::nullopt); }

TEST(PlatformPreferences, FirstStartRecords) {
    const PlatformPreferences upgrade(true);
    EXPECT_EQ(upgrade.plugins, (std::set<F>{F::wifi, F::tailscale, F::devices}));
    EXPECT_EQ(upgrade.cards, (Cards{F::wake, F::wifi, F::tailscale}));
    EXPECT_EQ(*coding::encodeDocument(upgrade),
              R"({"plugins":["wifi","tailscale","devices"],"cards":["wake","wifi","tailscale"],"scenes":[]})");
    EXPECT_EQ(*coding::encodeDocument(PlatformPreferences(false)), R"({"plugins":[],"cards":[],"scenes":[]})");
}

TEST(PlatformPreferences, Enable) {
    const struct {
        const char* name;
        PlatformPreferences before;
        F feature;
        bool on;
        PlatformPreferences after;
    } cases[] = {
        {"wake cannot be switched on", with({}, {F::wake}), F::wake, true, with({}, {F::wake})},
        {"wake cannot be switched off", with({F::wifi}, {F::wake, F::wifi}), F::wake, false,
         with({F::wifi}, {F::wake, F::wifi})},
        {"switching on does not pin", with({}, {F::wake}), F::devices, true, with({F::devices}, {F::wake})},
        {"switching off unpins and keeps the order", with({F::wifi, F::tailscale}, {F::tailscale, F::wifi, F::wake}),
         F::wifi, false, with({F::tailscale}, {F::tailscale, F::wake})},
        {"switching off removes duplicates of a decoded record", with({F::wifi}, {F::wifi, F::wake, F::wifi}), F::wifi,
         false, with({}, {F::wake})},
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
        F feature;
        bool on;
        Cards after;
    } cases[] = {
        {"a plugin that is off", with({}, {}), F::wifi, true, {}},
        {"wake whatever the plugins", with({}, {F::wifi}), F::wake, true, {F::wifi, F::wake}},
        {"appended at the end", with({F::wifi, F::devices}, {F::wifi}), F::devices, true, {F::wifi, F::devices}},
        {"already pinned stays in place", with({F::wifi}, {F::wifi, F::wake}), F::wifi, true, {F::wifi, F::wake}},
        {"unpin wake", with({}, {F::wake, F::wifi}), F::wake, false, {F::wifi}},
        {"unpin keeps the plugin", with({F::wifi}, {F::wifi}), F::wifi, false, {}},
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
    const Cards start{F::wake, F::wifi, F::tailscale, F::devices};
    const struct {
        F feature;
        int offset;
        Cards after;
    } moves[] = {
        {F::wifi, -1, {F::wifi, F::wake, F::tailscale, F::devices}},
        {F::wifi, 1, {F::wake, F::tailscale, F::wifi, F::devices}},
        {F::wake, -1, start},
        {F::devices, 1, start},
        {F::wifi, 0, start},
        {F::wake, 3, {F::devices, F::wifi, F::tailscale, F::wake}},
        {F::wake, 4, start},
    };
    for (const auto& m : moves) {
        SCOPED_TRACE(testing::Message() << rawValue(m.feature) << " by " << m.offset);
        auto p = with({F::wifi, F::tailscale, F::devices}, start);
        p.move(m.feature, m.offset);
        EXPECT_EQ(p.cards, m.after);
    }
    auto unpinned = with({}, {F::wake});
    unpinned.move(F::wifi, 0);
    EXPECT_EQ(unpinned.cards, Cards{F::wake});

    const struct {
        Cards order;
        Cards after;
    } orders[] = {
        {{F::devices, F::tailscale, F::wifi, F::wake}, {F::devices, F::tailscale, F::wifi, F::wake}},
        {{F::wake, F::wifi, F::tailscale}, start},
        {{F::wake, F::wifi, F::tailscale, F::tailscale}, start},
        {{F::wake, F::wifi, F::tailscale, F::devices, F::devices}, start},
    };
    for (const auto& o : orders) {
        auto p = with({}, start);
        p.setCardOrder(o.order);
        EXPECT_EQ(p.cards, o.after);
    }
}

TEST(PlatformPreferencesJson, RoundTripAndRefusals) {
    PlatformScene s("Office", std::nullopt);
    PlatformPreferences p({F::devices, F::wifi}, {F::wifi, F::wake, F::wifi}, {s}, SceneNetworkChoice{s.id, "Home"});
    const auto text = *coding::encodeDocument(p);
    const auto back = coding::decodeDocument<PlatformPreferences>(text);
    ASSERT_TRUE(back) << back.error().what();
    EXPECT_EQ(*back, p);
    EXPECT_EQ(*coding::encodeDocument(*back), text);

    const auto reordered =
        coding::decodeDocument<PlatformPreferences>(R"({"plugins":["devices","wifi","wifi"],"cards":[],"scenes":[],"manualNetwork":null})");
    ASSERT_TRUE(reordered);
    EXPECT_EQ(*reordered, with({F::wifi, F::devices}, {}));
    EXPECT_NE(with({}, {F::wake, F::wifi}), with({}, {F::wifi, F::wake}));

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
