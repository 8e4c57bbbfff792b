/*
 * Checks how scanned network names and the current network are split into two lists, `ready` and
 * `otherNearby`, each entry carrying the action offered for it. The inputs are the nearby names,
 * the current name, the verified and starred sets and a busy flag; the lists are read straight
 * after construction. The later tests cover the sorting, which ignores case and compares digits as
 * numbers.
 */
#include <gtest/gtest.h>

#include "TovrinModel/WiFiLibraryNetworks.hpp"

namespace tovrin {
namespace {

using Action = WiFiLibraryNetworks::Entry::Action;
using Entries = std::vector<WiFiLibraryNetworks::Entry>;

// Mode, pause, rule sets and selection are held at neutral values, so a case varies only in its
// verified and starred names.
WiFiPreferences prefs(std::set<std::string> verified, std::set<std::string> starred) {
    return WiFiPreferences(WiFiMode::off, std::nullopt, {}, std::nullopt, std::move(verified), std::move(starred));
}

TEST(WiFiLibraryNetworks, SplitAndActions) {
    // The current network leads its list even when the scan missed it. While unverified it sits in
    // `ready`, but moves to `otherNearby` when `busy` is true, keeping the `verify` action; once
    // verified it stays in `ready` either way. Starred names are dropped from both lists, and
    // names are compared by canonical equivalence, so "e" plus U+0301 matches U+00E9.
    const struct {
        const char* name;
        std::vector<std::string> nearby;
        std::optional<std::string> current;
        WiFiPreferences preferences;
        bool busy;
        Entries ready;
        Entries other;
    } cases[] = {
        {"nothing around", {}, std::nullopt, prefs({}, {}), false, {}, {}},
        {"current listed although unseen, first", {"Alpha"}, "Zulu", prefs({}, {}), false,
         {{"Zulu", Action::verify}}, {{"Alpha", Action::connectAndVerify}}},
        {"current while a join runs", {"Alpha"}, "Zulu", prefs({}, {}), true, {},
         {{"Zulu", Action::verify}, {"Alpha", Action::connectAndVerify}}},
        {"verified current is starrable, first", {"Alpha", "Beta"}, "Zulu", prefs({"Zulu", "Beta"}, {}), true,
         {{"Zulu", Action::star}, {"Beta", Action::star}}, {{"Alpha", Action::connectAndVerify}}},
        {"starred networks are never listed", {"Home", "Cafe"}, "Home", prefs({"Home", "Cafe"}, {"Home"}), false,
         {{"Cafe", Action::star}}, {}},
        {"empty names and duplicates", {"", "Beta", "Beta", ""}, "", prefs({}, {}), false, {},
         {{"Beta", Action::connectAndVerify}}},
        {"unverified others whatever busy is", {"B", "A"}, std::nullopt, prefs({}, {}), true, {},
         {{"A", Action::connectAndVerify}, {"B", Action::connectAndVerify}}},
        {"canonically equal names count once", {"Cafe\u0301", "Caf\u00E9"}, "Caf\u00E9", prefs({}, {}), false,
         {{"Caf\u00E9", Action::verify}}, {}},
        {"starred in another normal form", {"Cafe\u0301"}, std::nullopt, prefs({"Caf\u00E9"}, {"Caf\u00E9"}), false, {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const WiFiLibraryNetworks lists(c.nearby, c.current, c.preferences, c.busy);
        EXPECT_EQ(lists.ready, c.ready);
        EXPECT_EQ(lists.otherNearby, c.other);
    }
}

// With nothing verified, starred or current, each non-empty name lands in `otherNearby`, so that
// list alone shows the sort order.
std::vector<std::string> order(std::vector<std::string> nearby) {
    const WiFiLibraryNetworks lists(nearby, std::nullopt, prefs({}, {}), false);
    std::vector<std::string> names;
    for (const auto& e : lists.otherNearby) names.push_back(e.id);
    return names;
}

TEST(WiFiLibraryNetworks, FinderLikeOrder) {
    EXPECT_EQ(order({"Net 10", "Net 2", "Net 1"}), (std::vector<std::string>{"Net 1", "Net 2", "Net 10"}));
    // Plain byte order would put "Cafe 2" first, because an upper-case C sorts below a lower-case
    // one; ignoring case, the shorter name leads.
    EXPECT_EQ(order({"Cafe 2", "cafe"}), (std::vector<std::string>{"cafe", "Cafe 2"}));
    EXPECT_EQ(order({"beta", "Alpha", "alpha 3", "Gamma"}),
              (std::vector<std::string>{"Alpha", "alpha 3", "beta", "Gamma"}));
    // Both spellings listed, in one fixed order whatever the scan order.
    const auto homes = order({"home", "Home"});
    // Names that differ only in case are separate networks and must not be merged like duplicates.
    ASSERT_EQ(homes.size(), 2u);
    EXPECT_EQ(order({"Home", "home"}), homes);
}

TEST(WiFiLibraryNetworks, VerifiedNetworksKeepTheOrderInReady) {
    // Given in reverse, so the expected 9 before 10 can come neither from scan order nor from
    // comparing characters, where "1" precedes "9".
    const WiFiLibraryNetworks lists({"Net 10", "Net 9", "Other"}, std::nullopt, prefs({"Net 10", "Net 9"}, {}), false);
    EXPECT_EQ(lists.ready, (Entries{{"Net 9", Action::star}, {"Net 10", Action::star}}));
    EXPECT_EQ(lists.otherNearby, (Entries{{"Other", Action::connectAndVerify}}));
}

}  // namespace
}  // namespace tovrin
