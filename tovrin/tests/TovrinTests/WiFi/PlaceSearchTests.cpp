// The offline place search: its ranking and titles, and real queries over the
// installed town data, through the picker as the user sees them.

#include "Tovrin/WiFi/PlaceSearch.hpp"
#include "Tovrin/WiFi/WiFiPlacePicker.hpp"

#include "Common/Eventually.hpp"
#include "PlaceTestSupport.hpp"
#include "WidgetTesting.hpp"

#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// With no region the library's order stands. With a region around Paris the two French rows move
// to the front in their own order, and the rest follow in theirs.
TEST(PlaceSearchRanking, TownsInTheRegionComeFirstInLibraryOrder)
{
    // The rows cover a place inside the region besides the centre (Cormeilles-en-Parisis, about 12
    // km north and 10 km west), one with only a name, and one with only a country.
    const std::vector<GeonamesMatch> matches = {
        {"Paris", "Texas", "United States of America", 33.66094, -95.55551},
        {"Paris", "Île-de-France Region", "France", 48.85341, 2.3488},
        {"Cormeilles-en-Parisis", "Île-de-France Region", "France", 48.97111, 2.20491},
        {"Nowhere", "", "", 0, 0},
        {"", "", "Atlantis", 1, 1},
    };
    const auto plain = rankPlaces(matches, std::nullopt);
    ASSERT_EQ(plain.size(), 5u);
    EXPECT_EQ(plain[0].title, "Texas, United States of America");
    // Region and country both empty give no title at all, not an empty string. One of them empty
    // leaves just the other, without a comma.
    EXPECT_EQ(plain[3].title, std::nullopt);
    EXPECT_EQ(plain[4].name, std::nullopt);
    EXPECT_EQ(plain[4].title, "Atlantis");

    const auto nearParis = rankPlaces(matches, PlaceSearchRegion{48.86, 2.34, 40000});
    ASSERT_EQ(nearParis.size(), 5u);
    EXPECT_EQ(nearParis[0].title, "Île-de-France Region, France");
    EXPECT_EQ(nearParis[1].name, "Cormeilles-en-Parisis");
    EXPECT_EQ(nearParis[2].title, "Texas, United States of America");
}

TEST(PlaceSearchRanking, AtMostTwentyFive)
{
    std::vector<GeonamesMatch> many(40, GeonamesMatch{"Town", "Region", "Country", 10, 10});
    // The one town inside the region is the last of 40, so it survives only if the ranking runs
    // before the cut to 25.
    many.back().latitude = 50;
    const auto items = rankPlaces(many, PlaceSearchRegion{50, 10, 40000});
    ASSERT_EQ(items.size(), 25u);
    EXPECT_EQ(items[0].latitude, 50);
}

TEST(PlaceSearchRegion, TwentyKilometresEachWay)
{
    // The 40000 is the full width in metres, so the edges lie 20 km from the centre. A degree of
    // longitude shrinks with the cosine of the latitude, from about 111 km to 73 km here.
    const PlaceSearchRegion region{48.85, 2.35, 40000};
    EXPECT_TRUE(region.contains(48.85, 2.35));
    EXPECT_TRUE(region.contains(48.85 + 0.17, 2.35));   // 18.9 km north
    EXPECT_FALSE(region.contains(48.85 + 0.19, 2.35));  // 21.1 km north
    EXPECT_TRUE(region.contains(48.85, 2.35 + 0.26));   // 19.0 km east at this latitude
    EXPECT_FALSE(region.contains(48.85, 2.35 + 0.28));  // 20.5 km east
    const PlaceSearchRegion dateLine{0, 179.95, 40000};
    // The two longitudes are 0.1 degree apart, about 11 km, though plain subtraction gives 359.9.
    EXPECT_TRUE(dateLine.contains(0, -179.95));
}

// Waits for the search's answer on the main thread.
PlaceSearchAnswer ask(PlaceSearch& search, const std::string& query, std::optional<PlaceSearchRegion> region = {})
{
    std::optional<PlaceSearchAnswer> answer;
    auto run = search.start(query, region, [&](PlaceSearchAnswer reply) { answer = std::move(reply); });
    EXPECT_TRUE(eventually([&] { return answer.has_value(); }, 120s)) << query;
    // After a timeout the caller gets a default answer, so the failed expectation is reported
    // without reading an empty optional.
    return answer.value_or(PlaceSearchAnswer{});
}

TEST(GeonamesPlaceSearch, FindsParisFranceFirst)
{
    GeonamesPlaceSearch search;
    const auto answer = ask(search, "Paris");
    EXPECT_FALSE(answer.failure);
    ASSERT_FALSE(answer.items.empty());
    // The limit keeps the iterator inside a list of fewer than three results. The French Paris may
    // stand anywhere among them.
    const auto firstThree = answer.items.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, answer.items.size()));
    const auto first = std::find_if(answer.items.begin(), firstThree, [](const PlaceSearchItem& item) {
        return item.name == "Paris" && item.title && item.title->ends_with(", France");
    });
    ASSERT_NE(first, firstThree);
    EXPECT_NEAR(first->latitude, 48.85, 0.05);
    EXPECT_NEAR(first->longitude, 2.35, 0.05);

    // Near Texas, its Paris comes first.
    const auto texas = ask(search, "Paris", PlaceSearchRegion{33.66, -95.56, 40000});
    ASSERT_FALSE(texas.items.empty());
    EXPECT_TRUE(texas.items[0].title && texas.items[0].title->starts_with("Texas"));
}

TEST(GeonamesPlaceSearch, NothingMatchingIsNotFound)
{
    GeonamesPlaceSearch search;
    const auto answer = ask(search, "Xqzzyqqvw");
    EXPECT_TRUE(answer.items.empty());
    // No match is reported as a failure of its own, not as a successful empty answer.
    EXPECT_EQ(answer.failure, PlaceSearchFailure::notFound);
}

TEST(GeonamesPlaceSearch, TheMapHasTownsMostPopulousFirst)
{
    GeonamesPlaceSearch search;
    const auto towns = search.towns();
    // This stops the test before the indexing below could read past a short list.
    ASSERT_GT(towns->size(), 10000u);
    EXPECT_GE((*towns)[0].population, (*towns)[1].population);
    EXPECT_GE((*towns)[1].population, towns->back().population);
}

TEST(GeonamesPlaceSearch, ThePickerSaysNoPlacesFound)
{
    testing::LocationFixture world;
    auto search = std::make_shared<GeonamesPlaceSearch>();
    WiFiPlacePicker picker(std::nullopt, world.location, [](PlatformPlace) {}, search);
    picker.show();
    auto* query = picker.findChild<QLineEdit*>("placeQuery");
    ASSERT_NE(query, nullptr);
    query->setText("Xqzzyqqvw");
    QTest::keyClick(query, Qt::Key_Return);
    ASSERT_TRUE(eventually([&] { return !picker.searching(); }, 120s));
    EXPECT_EQ(picker.notice(), "No places found");

    // The second search must also clear the notice that the first one left.
    query->setText("Paris");
    QTest::keyClick(query, Qt::Key_Return);
    ASSERT_TRUE(eventually([&] { return !picker.searching(); }, 120s));
    ASSERT_FALSE(picker.results().empty());
    EXPECT_FALSE(picker.notice());
}

}  // namespace
}  // namespace tovrin
