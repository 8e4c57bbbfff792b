// The place picker: its number rules, how each way of pinning leaves the name,
// the search's late answers, the current-location lookup, and the map.

#include "Tovrin/WiFi/PlaceMap.hpp"
#include "Tovrin/WiFi/WiFiPlacePicker.hpp"

#include "Tovrin/Look/Appearance.hpp"
#include "Tovrin/Look/WindowPlacement.hpp"

#include "PlaceTestSupport.hpp"
#include "WidgetTesting.hpp"
#include "X11Child.hpp"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>
#include <numbers>

namespace tovrin {
namespace {

using testing::FakePlaceSearch;
using testing::LocationFixture;
using testing::VirtualTimers;

// ---- number rules -----------------------------------------------------------------

TEST(PlaceNumbers, RadiusTextSavesOnlyPositiveFiniteNumbers)
{
    // The draft's own radius of 250 appears in no row below, so a matching radius can only have
    // come from the text.
    const std::optional<PlatformPlace> draft = PlatformPlace{48.85, 2.35, 250, std::nullopt};
    // An empty radius here means that no place at all comes back, not a place without a radius.
    struct Case {
        const char* text;
        std::optional<double> radius;
    };
    // A comma counts as the decimal mark, and spaces or a leading tab are dropped, but a trailing
    // newline spoils the number. 1e3 is read as 1000, while 1e999 is beyond what a double can hold
    // and is refused along with inf and nan.
    const Case cases[] = {
        {"12,5", 12.5},  {" 300 ", 300},   {"\t300", 300},  {"300\n", std::nullopt}, {"0", std::nullopt},
        {"-5", std::nullopt}, {"abc", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
        {"", std::nullopt},  {"+7", 7},    {"+-7", std::nullopt}, {"0x10", std::nullopt}, {"1e3", 1000},
        {"12 5", std::nullopt}, {"1e999", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto place = selectedPlace(draft, QString::fromUtf8(c.text), QString());
        // Both sides must agree on whether there is a place before the radius is read, so the
        // assertion stops the test at the first row that disagrees.
        ASSERT_EQ(place.has_value(), c.radius.has_value()) << '"' << c.text << '"';
        if (place) {
            EXPECT_EQ(place->radius, *c.radius) << c.text;
            EXPECT_EQ(place->latitude, 48.85);
        }
    }
    // A good radius and name are not enough: with no draft there is no coordinate, so nothing can
    // be saved.
    EXPECT_FALSE(selectedPlace(std::nullopt, "250", "Home"));
}

TEST(PlaceNumbers, NameOfOnlySpacesSavesNoName)
{
    const std::optional<PlatformPlace> draft = PlatformPlace{1, 2, 250, std::nullopt};
    // The arrow reads the optional without checking it, which holds because the draft and the
    // radius 250 are both valid. The blank name must come back as no name, not as an empty string.
    EXPECT_EQ(selectedPlace(draft, "250", " \n\t ")->name, std::nullopt);
    // Unlike the radius text, a name may end in a newline: it is trimmed with the spaces, and the
    // place is still returned.
    EXPECT_EQ(selectedPlace(draft, "250", "  Office \n")->name, "Office");
}

TEST(PlaceNumbers, TypedCoordinatesMustBeInRange)
{
    struct Case {
        const char* latitude;
        const char* longitude;
        std::optional<MapCoordinate> coordinate;
    };
    // The limits themselves are allowed: 90 and 180 pass, 91 and 181 do not. One bad half refuses
    // the pair, so "1" with "east" gives nothing although the latitude is fine.
    const Case cases[] = {
        {"91", "0", std::nullopt},        {"0", "181", std::nullopt},   {"45,5", "7", MapCoordinate{45.5, 7}},
        {"-90", "-180", MapCoordinate{-90, -180}}, {"90", "180", MapCoordinate{90, 180}},
        {" 1 ", "2", MapCoordinate{1, 2}}, {"", "2", std::nullopt},       {"1", "east", std::nullopt},
        {"inf", "0", std::nullopt},
    };
    for (const auto& c : cases) {
        // Comparing the optionals directly covers both outcomes: two empty ones are equal, and two
        // full ones must match in latitude and longitude.
        EXPECT_EQ(enteredCoordinate(QString::fromUtf8(c.latitude), QString::fromUtf8(c.longitude)), c.coordinate)
            << c.latitude << " " << c.longitude;
    }
}

TEST(PlaceNumbers, FieldTextsAtStart)
{
    // Both locales are spelled out so that the expected texts do not depend on the settings of the
    // machine running the test.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    EXPECT_EQ(radiusFieldText(250, english), "250");
    EXPECT_EQ(radiusFieldText(87.5, english), "87.5");
    // The comma written here can be read back, since the radius rules accept "12,5" as 12.5.
    EXPECT_EQ(radiusFieldText(87.5, german), "87,5");
    EXPECT_EQ(radiusFieldText(1234.5, german), "1234,5");  // no grouping
    EXPECT_EQ(radiusFieldText(0.1, english), "0.1");
    EXPECT_EQ(coordinateText(52.52), "52.52");
    EXPECT_EQ(coordinateText(-0.1), "-0.1");
    // The sum is not the same double as 0.3, and the text has to show that, while -0.1 above stays
    // short. A coordinate is written with as many digits as it needs and is not rounded to look
    // neat.
    EXPECT_EQ(coordinateText(0.1 + 0.2), "0.30000000000000004");
}

// ---- the sheet ------------------------------------------------------------------------

class PlacePickerTest : public ::testing::Test {
protected:
    // Builds the picker on the fixture's fakes and shows it, because a child widget only counts as
    // visible while its window is. The save callback captures the fixture, so a picker must not
    // outlive the test body that made it.
    std::unique_ptr<WiFiPlacePicker> make(std::optional<PlatformPlace> place = std::nullopt)
    {
        auto picker = std::make_unique<WiFiPlacePicker>(
            place, world.location, [this](PlatformPlace chosen) { saved.push_back(chosen); }, search,
            waits.factory());
        picker->resize(550, 520);
        picker->show();
        return picker;
    }
    // A missing child is reported by name but still returned as null, since a fatal assertion
    // cannot be used in a function that returns a value. Callers dereference the result at once,
    // so renaming an object in the picker breaks them here first.
    template <class T>
    static T* child(QWidget& parent, const char* name)
    {
        auto* found = parent.findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // A click in the middle of the map.
    static void clickMap(WiFiPlacePicker& picker, QPoint offset = {})
    {
        // The centre is where an existing place sits when the picker opens, so a test that needs a
        // different coordinate passes an offset.
        QTest::mouseClick(picker.map(), Qt::LeftButton, {}, picker.map()->rect().center() + offset);
    }
    // Plays the search service's reply to the numbered call, counted from 0 in the order the
    // searches began. An empty list is turned into the notFound failure. The callback runs even
    // when that search was cancelled, which is how the late answers are produced.
    void answer(std::size_t call, std::vector<PlaceSearchItem> items)
    {
        PlaceSearchAnswer reply;
        reply.items = std::move(items);
        if (reply.items.empty()) {
            reply.failure = PlaceSearchFailure::notFound;
        }
        search->calls.at(call).done(std::move(reply));
    }

    LocationFixture world;
    // Shared with each picker, so a test can inspect the recorded calls and answer them while the
    // picker is still using the search.
    std::shared_ptr<FakePlaceSearch> search = std::make_shared<FakePlaceSearch>();
    // No real time passes: a wait ends only when a test calls fireAll.
    VirtualTimers waits;
    // Each save adds one entry, so the size also shows whether a save happened at all.
    std::vector<PlatformPlace> saved;
};

TEST_F(PlacePickerTest, NewSheetHasNothingToSave)
{
    auto picker = make();
    // The radius field already holds a valid 250, so it is the missing pin alone that keeps the
    // name and Save disabled.
    EXPECT_FALSE(child<QLineEdit>(*picker, "placeName")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(*picker, "placeSave")->isEnabled());
    EXPECT_EQ(child<QLineEdit>(*picker, "placeRadius")->text(), "250");
    EXPECT_EQ(child<QLineEdit>(*picker, "placeLatitude")->text(), "");
    EXPECT_EQ(child<QLineEdit>(*picker, "placeLongitude")->text(), "");
    EXPECT_FALSE(picker->map()->circle());
    EXPECT_FALSE(child<QPushButton>(*picker, "applyCoordinates")->isEnabled());
}

TEST_F(PlacePickerTest, NewSheetLooksAroundTheFix)
{
    // Access and the fix are in place before the picker is made, so the camera can start there
    // without a lookup being asked for.
    world.setAccess(LocationAuthorizationStatus::authorizedAlways);
    world.deliverFix(47.37, 8.54);
    auto picker = make();
    const auto& camera = picker->map()->camera();
    // The camera keeps its centre in projected units, so it is turned back into degrees before
    // comparing.
    EXPECT_NEAR(MapCamera::latitudeOf(camera.y), 47.37, 1e-9);
    EXPECT_NEAR(MapCamera::longitudeOf(camera.x), 8.54, 1e-9);
    // 8,000 metres across the map's height (its smaller side).
    EXPECT_NEAR(camera.metresPerPixel() * picker->map()->height(), 8000, 1);
}

TEST_F(PlacePickerTest, ExistingPlaceShowsItsCircleAndCanBeSaved)
{
    auto picker = make(PlatformPlace{52.52, 13.405, 1000, "Office"});
    ASSERT_TRUE(picker->map()->circle());
    EXPECT_EQ(picker->map()->circle()->radius, 1000);
    // The map's height spans 3.5 times the radius: 1000 metres gives 3500.
    EXPECT_NEAR(picker->map()->camera().metresPerPixel() * picker->map()->height(), 3500, 1);
    EXPECT_EQ(child<QLineEdit>(*picker, "placeName")->text(), "Office");
    EXPECT_EQ(child<QLineEdit>(*picker, "placeLatitude")->text(), "52.52");
    ASSERT_TRUE(child<QPushButton>(*picker, "placeSave")->isEnabled());

    auto small = make(PlatformPlace{52.52, 13.405, 10, std::nullopt});
    // By the same factor a radius of 10 would span only 35 metres, so the view stops at a least
    // span of 800.
    EXPECT_NEAR(small->map()->camera().metresPerPixel() * small->map()->height(), 800, 1);

    child<QLineEdit>(*picker, "placeRadius")->setText("0");
    EXPECT_FALSE(child<QPushButton>(*picker, "placeSave")->isEnabled());
    EXPECT_EQ(picker->map()->circle()->radius, 1000);  // the draft's radius stays drawn
    child<QLineEdit>(*picker, "placeRadius")->setText("12,5");
    QTest::mouseClick(child<QPushButton>(*picker, "placeSave"), Qt::LeftButton);
    ASSERT_EQ(saved.size(), 1u);
    // The typed radius replaces the draft's 1000, while the coordinate and the name are carried
    // over unchanged.
    EXPECT_EQ(saved[0], (PlatformPlace{52.52, 13.405, 12.5, "Office"}));
    EXPECT_FALSE(picker->isVisible());
}

TEST_F(PlacePickerTest, EachWayOfPinningLeavesItsName)
{
    // One picker goes through all three ways of pinning in turn, so each step starts from the name
    // the step before it left behind.
    auto picker = make(PlatformPlace{48.0, 2.0, 300, "Home"});
    auto* name = child<QLineEdit>(*picker, "placeName");

    // The offset moves the pin off the old centre, so the new latitude must differ from 48. A
    // clicked point has no name of its own, so "Home" is cleared.
    clickMap(*picker, {30, 10});
    EXPECT_EQ(name->text(), "");
    ASSERT_TRUE(picker->draft());
    EXPECT_EQ(picker->draft()->radius, 300);  // the radius of the place selected before
    EXPECT_NE(picker->draft()->latitude, 48.0);

    name->setText("Typed");
    // The coordinate rows are opened first, so that the mouse click on the apply button below
    // lands on a shown widget.
    child<QToolButton>(*picker, "enterCoordinates")->click();
    child<QLineEdit>(*picker, "placeLatitude")->setText("45,5");
    child<QLineEdit>(*picker, "placeLongitude")->setText("7");
    QTest::mouseClick(child<QPushButton>(*picker, "applyCoordinates"), Qt::LeftButton);
    // Typed coordinates leave the name alone, unlike a click on the map, which clears it, or a
    // search result, which replaces it.
    EXPECT_EQ(name->text(), "Typed");
    EXPECT_EQ(picker->draft()->latitude, 45.5);
    // Applying rewrites the field from the pinned number, so the typed "45,5" comes back as
    // "45.5".
    EXPECT_EQ(child<QLineEdit>(*picker, "placeLatitude")->text(), "45.5");

    child<QLineEdit>(*picker, "placeQuery")->setText("Paris");
    QTest::mouseClick(child<QPushButton>(*picker, "placeSearch"), Qt::LeftButton);
    ASSERT_EQ(search->calls.size(), 1u);
    // The region centres on the pinned draft.
    ASSERT_TRUE(search->calls[0].region);
    EXPECT_EQ(search->calls[0].region->latitude, 45.5);
    EXPECT_EQ(search->calls[0].region->span, 40000);
    // The second item has neither name nor detail, yet it must still get a row, which makes two
    // results.
    answer(0, {{"Paris", "Île-de-France Region, France", 48.85341, 2.3488}, {std::nullopt, std::nullopt, 1, 1}});
    ASSERT_EQ(picker->results().size(), 2u);
    auto rows = picker->findChildren<QPushButton*>("placeResult");
    ASSERT_EQ(rows.size(), 2);
    // Choosing a row pins its coordinate, overwrites the typed name and empties the result list.
    rows[0]->click();
    EXPECT_EQ(name->text(), "Paris");
    EXPECT_TRUE(picker->results().empty());
    EXPECT_EQ(picker->draft()->latitude, 48.85341);
}

TEST_F(PlacePickerTest, ALateAnswerOfACancelledSearchChangesNothing)
{
    auto picker = make();
    auto* query = child<QLineEdit>(*picker, "placeQuery");
    query->setText("Paris");
    QTest::keyClick(query, Qt::Key_Return);
    ASSERT_EQ(search->calls.size(), 1u);
    EXPECT_TRUE(picker->searching());

    // setText emits textChanged but not textEdited, so the cancelling must hang on the former for
    // this step to reach it.
    query->setText("Pari");  // editing cancels
    EXPECT_TRUE(search->calls[0].run->cancelled);
    EXPECT_FALSE(picker->searching());
    // The fake delivers the answer despite the cancel, so it is the picker that has to drop it: no
    // rows and no notice.
    answer(0, {{"Paris", std::nullopt, 48.85, 2.35}});
    EXPECT_TRUE(picker->results().empty());
    EXPECT_FALSE(picker->notice());

    // A newer search replaces an older one: only the newer answers.
    QTest::keyClick(query, Qt::Key_Return);
    // The text is still "Pari". Each Return starts a search of its own, so these two are calls 1
    // and 2 after the cancelled call 0.
    QTest::keyClick(query, Qt::Key_Return);
    ASSERT_EQ(search->calls.size(), 3u);
    answer(1, {{"Old", std::nullopt, 1, 1}});
    EXPECT_TRUE(picker->results().empty());
    answer(2, {});
    EXPECT_EQ(picker->notice(), "No places found");
    // Built by hand because the answer helper can only report notFound.
    PlaceSearchAnswer failed;
    failed.failure = PlaceSearchFailure::unavailable;
    QTest::keyClick(query, Qt::Key_Return);
    search->calls.at(3).done(failed);
    EXPECT_EQ(picker->notice(), "Place search unavailable");
    // The settings button belongs to refused location access; a failed search must not bring it
    // up.
    EXPECT_FALSE(child<QPushButton>(*picker, "openLocationSettings")->isVisible());
}

TEST_F(PlacePickerTest, ABlankQueryStartsNoSearch)
{
    auto picker = make();
    child<QLineEdit>(*picker, "placeQuery")->setText("  \t ");
    EXPECT_FALSE(child<QPushButton>(*picker, "placeSearch")->isEnabled());
    // Return does not go through the disabled button, so the blank check has to hold on this path
    // too.
    QTest::keyClick(child<QLineEdit>(*picker, "placeQuery"), Qt::Key_Return);
    EXPECT_TRUE(search->calls.empty());
}

TEST_F(PlacePickerTest, PinningOrSearchingEndsTheLookup)
{
    // Access is allowed but no fix is delivered, so a lookup stays open until something ends it.
    world.setAccess(LocationAuthorizationStatus::authorizedAlways);
    auto picker = make();
    auto* current = child<QPushButton>(*picker, "useCurrentLocation");
    // A search, a click on the map and applied coordinates each have to end a running lookup. The
    // last one uses click() instead of a mouse event, as the coordinate rows are not opened in
    // this test.
    const std::function<void()> ends[] = {
        [&] {
            child<QLineEdit>(*picker, "placeQuery")->setText("Lyon");
            QTest::mouseClick(child<QPushButton>(*picker, "placeSearch"), Qt::LeftButton);
        },
        [&] { clickMap(*picker); },
        [&] {
            child<QLineEdit>(*picker, "placeLatitude")->setText("1");
            child<QLineEdit>(*picker, "placeLongitude")->setText("2");
            child<QPushButton>(*picker, "applyCoordinates")->click();
        },
    };
    for (const auto& end : ends) {
        // The same picker is used for each pass, so this also shows that a lookup can be started
        // again after being ended.
        QTest::mouseClick(current, Qt::LeftButton);
        ASSERT_TRUE(picker->locating());
        EXPECT_FALSE(current->isEnabled());
        end();
        EXPECT_FALSE(picker->locating());
        EXPECT_TRUE(current->isEnabled());
        // The ended lookup's waits do nothing.
        for (int i = 0; i < 40; ++i) {
            waits.fireAll();
        }
        EXPECT_FALSE(picker->notice());
    }
}

TEST_F(PlacePickerTest, DeniedAccessEndsTheLookupAtOnce)
{
    world.setAccess(LocationAuthorizationStatus::denied);
    auto picker = make();
    // No wait is fired after this click: the refusal has to be noticed during the click itself.
    QTest::mouseClick(child<QPushButton>(*picker, "useCurrentLocation"), Qt::LeftButton);
    EXPECT_FALSE(picker->locating());
    EXPECT_EQ(picker->notice(), "Location unavailable");
    auto* settings = child<QPushButton>(*picker, "openLocationSettings");
    ASSERT_TRUE(settings->isVisible());
    QTest::mouseClick(settings, Qt::LeftButton);
    EXPECT_EQ(world.manager->settingsOpened, 1);
}

TEST_F(PlacePickerTest, ThirtyWaitsWithoutAFixGiveUp)
{
    world.setAccess(LocationAuthorizationStatus::authorizedAlways);
    auto picker = make();
    QTest::mouseClick(child<QPushButton>(*picker, "useCurrentLocation"), Qt::LeftButton);
    EXPECT_EQ(world.manager->locationRequests, 1);
    // One wait of half a second is pending after the click. At that length, thirty waits come to
    // 15 seconds.
    ASSERT_EQ(waits.intervals, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)});
    // Checks the edge from both sides: after 29 waits the lookup is still running without a
    // notice, and the thirtieth ends it.
    for (int i = 0; i < 29; ++i) {
        waits.fireAll();
    }
    EXPECT_TRUE(picker->locating());
    EXPECT_FALSE(picker->notice());
    waits.fireAll();
    EXPECT_FALSE(picker->locating());
    EXPECT_EQ(picker->notice(), "Location unavailable");
    // Access is allowed: nothing to open in the settings.
    EXPECT_FALSE(child<QPushButton>(*picker, "openLocationSettings")->isVisible());
}

TEST_F(PlacePickerTest, AFixDuringTheLookupPinsTheCurrentLocation)
{
    world.setAccess(LocationAuthorizationStatus::authorizedAlways);
    auto picker = make();
    QTest::mouseClick(child<QPushButton>(*picker, "useCurrentLocation"), Qt::LeftButton);
    // One wait passes empty first, so the fix arrives in the middle of a lookup and not before it.
    waits.fireAll();
    world.deliverFix(47.37, 8.54);
    // Firing once more before looking lets the test hold whether the picker acts on the fix itself
    // or at its next wait.
    waits.fireAll();
    EXPECT_FALSE(picker->locating());
    ASSERT_TRUE(picker->draft());
    EXPECT_EQ(picker->draft()->latitude, 47.37);
    EXPECT_EQ(picker->draft()->radius, 250);  // not the fix's accuracy
    EXPECT_EQ(child<QLineEdit>(*picker, "placeName")->text(), "Current location");
}

TEST_F(PlacePickerTest, OnlyARadiusChangeMovesTheMap)
{
    auto picker = make(PlatformPlace{48.0, 2.0, 300, std::nullopt});
    // Zooming by hand takes the camera away from the view fitted to the radius; otherwise an
    // unwanted refit would land on the same view and go unnoticed.
    QTest::mouseClick(picker->map()->zoomInButton(), Qt::LeftButton);
    const MapCamera zoomed = picker->map()->camera();
    child<QLineEdit>(*picker, "placeName")->setText("Somewhere");
    EXPECT_EQ(picker->map()->camera().worldSize, zoomed.worldSize);
    EXPECT_EQ(picker->map()->camera().x, zoomed.x);
    child<QLineEdit>(*picker, "placeRadius")->setText("2000");
    EXPECT_EQ(picker->map()->circle()->radius, 2000);
    // A new radius gives up the hand-made zoom and fits the circle again: 3.5 times 2000 is 7000
    // metres.
    EXPECT_NEAR(picker->map()->camera().metresPerPixel() * picker->map()->height(), 7000, 1);
}

TEST_F(PlacePickerTest, CancelReturnsNothing)
{
    // It starts from a place that could be saved, so the empty list shows that Cancel withheld it.
    auto picker = make(PlatformPlace{48.0, 2.0, 300, std::nullopt});
    QTest::mouseClick(child<QPushButton>(*picker, "placeCancel"), Qt::LeftButton);
    EXPECT_TRUE(saved.empty());
    EXPECT_FALSE(picker->isVisible());
}

// ---- the map -------------------------------------------------------------------------

TEST(PlaceMapProjection, RoundTripsWithinAMetreAtStreetZoom)
{
    const QSizeF view(510, 240);
    // Covers the hemispheres on each side, the origin, and a point near both the pole and the
    // 180th meridian, where a projection is strained the most.
    const MapCoordinate places[] = {{48.85341, 2.3488}, {-33.86785, 151.20732}, {64.13548, -21.89541}, {0, 0},
                                    {84.9, 179.9}};
    for (const auto& place : places) {
        const MapCamera camera = MapCamera::around(place, 800, view);  // street zoom: 800 m across
        // The offsets stay inside the view, which reaches 255 by 120 from its centre. One has
        // fractions, so rounding to whole pixels would show.
        for (const QPointF offset : {QPointF(0, 0), QPointF(-200, 90), QPointF(173.5, -61.25)}) {
            const QPointF point = QPointF(view.width() / 2, view.height() / 2) + offset;
            const MapCoordinate there = camera.toCoordinate(point, view);
            const QPointF back = camera.toView(there, view);
            // The error is measured in pixels and turned into metres. With 800 metres over 240
            // pixels, one pixel is about 3.3 metres, so the limit is under a third of a pixel.
            EXPECT_LT(std::hypot(back.x() - point.x(), back.y() - point.y()) * camera.metresPerPixel(), 1.0);
        }
        const QPointF centre = camera.toView(place, view);
        const MapCoordinate again = camera.toCoordinate(centre, view);
        const double north = (again.latitude - place.latitude) * 111132.954;
        // Meridians draw together towards the poles, so a degree of longitude is scaled by the
        // cosine of the latitude: at 84.9 that is about 0.09.
        const double east = (again.longitude - place.longitude) * 111319.491 * std::cos(place.latitude * std::numbers::pi / 180);
        EXPECT_LT(std::hypot(north, east), 1.0);
    }
}

TEST(PlaceMapClicks, OnlyAStillClickOffTheButtonsPins)
{
    PlaceMap map(std::nullopt, PlatformPlace{48.85, 2.35, 0, std::nullopt}, nullptr);
    map.resize(510, 240);
    map.show();
    std::vector<MapCoordinate> pins;
    // The map was built without a pin callback; refresh supplies one that records each pinned
    // coordinate.
    map.refresh(std::nullopt, [&](MapCoordinate coordinate) { pins.push_back(coordinate); });

    const double before = map.camera().worldSize;
    QTest::mouseClick(map.zoomInButton(), Qt::LeftButton);
    QTest::mouseClick(map.zoomOutButton(), Qt::LeftButton);
    EXPECT_TRUE(pins.empty());
    // Compared exactly, so zooming in and out again must undo itself without drift.
    EXPECT_EQ(map.camera().worldSize, before);

    const double x = map.camera().x;
    QTest::mousePress(&map, Qt::LeftButton, {}, QPoint(100, 100));
    // As in a real drag, the move event names no button as its cause but lists the left one as
    // held. Press to release runs 60 pixels right and 20 down.
    QMouseEvent move(QEvent::MouseMove, QPointF(160, 120), map.mapToGlobal(QPointF(160, 120)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&map, &move);
    QTest::mouseRelease(&map, Qt::LeftButton, {}, QPoint(160, 120));
    EXPECT_TRUE(pins.empty());
    EXPECT_NE(map.camera().x, x);  // it moved instead

    // A still click right after the drag must pin, so the drag may leave nothing behind that
    // swallows it. The pinned coordinate is then projected back and has to land on the clicked
    // pixel.
    QTest::mouseClick(&map, Qt::LeftButton, {}, QPoint(255, 120));
    ASSERT_EQ(pins.size(), 1u);
    const QPointF at = map.camera().toView(pins[0], QSizeF(map.size()));
    EXPECT_NEAR(at.x(), 255, 0.01);
    EXPECT_NEAR(at.y(), 120, 0.01);
}

// ---- the map's texts, as drawn on a real display -------------------------------------

// With the fonts a desktop has, which the offscreen platform's stand-ins do
// not measure alike: on a screen as large as most, and on a small one.
TEST(PlaceMapLabels, RunOnAPrivateX11Display)
{
    if (testing::onX11()) {
        GTEST_SKIP() << "this is the child's display";
    }
    // Hands over the name of the suite below, whose test skips itself unless it is on X11.
    testing::runOnPrivateX11Display("PlaceMapLabelsX11.*");
}

TEST(PlaceMapLabels, RunOnASmallPrivateX11Display)
{
    if (testing::onX11()) {
        GTEST_SKIP() << "this is the child's display";
    }
    testing::runOnPrivateX11Display("PlaceMapLabelsX11.*", testing::WindowManager::none,
                                    QStringLiteral("1024x600x24"));
}

// The degrees along the map's edges, the towns and the scale: wherever the
// picker's real map stands, no text lies over another or under a zoom button (in the top left
// corner a parallel's label met the first meridian's), in both appearances
// and at each size the picker takes: as it opens on this screen, with its
// coordinate rows open, and at its least.
TEST(PlaceMapLabelsX11, NoTextLiesOverAnother)
{
    // Tells a plain run apart from the one on the private display; the label widths are only meant
    // to be judged there.
    if (!testing::onX11()) {
        GTEST_SKIP() << "runs on X11 only";
    }
    WindowPlacement::keepWindowsOnScreen();
    captureSystemAppearance();
    struct Where {
        double latitude;
        double longitude;
        double radius;
    };
    // Radii run from 100 metres to 800 kilometres. The point at 0.0001, 0.0001 lies about 11
    // metres from both the equator and the first meridian, so both lines cross the middle of the
    // map.
    std::vector<Where> places{{48.8566, 2.3522, 250},   {-33.8688, 151.2093, 2000}, {64.1466, -21.9426, 50000},
                              {0.0001, 0.0001, 100},    {-54.8, -68.3, 800000},     {40.7128, -74.006, 5000},
                              {35.6762, 139.6503, 1500}, {51.5074, -0.1278, 20000}};
    // Parallels and meridians come every few dozen pixels: stepping the
    // centre by less lands a line at each height and width in turn.
    for (int step = 0; step < 40; ++step) {
        // 0.0007 degrees of latitude is about 78 metres. A radius of 250 makes the map's smaller
        // side span 875, so each step shifts the view by roughly an eleventh of it.
        places.push_back({48.84 + step * 0.0007, 2.33 + step * 0.0011, 250});
    }
    for (const AppAppearance appearance : {AppAppearance::light, AppAppearance::dark}) {
        SCOPED_TRACE(std::string(rawValue(appearance)));
        apply(appearance);
        testing::LocationFixture world;
        WiFiPlacePicker picker(std::nullopt, world.location, [](PlatformPlace) {}, defaultPlaceSearch());
        picker.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker, testing::generousMilliseconds));
        PlaceMap& map = *picker.map();
        struct Size {
            const char* what;
            std::function<bool()> take;  // true once taken
        };
        // The order matters because the sizes build on each other: the rows opened in the second
        // step are still open when the third shrinks the picker to its minimum.
        const std::vector<Size> sizes{
            {"as it opens", [] { return true; }},
            {"with its coordinate rows",
             [&] {
                 picker.findChild<QAbstractButton*>("enterCoordinates")->click();
                 return QTest::qWaitFor(
                     [&] {
                         auto* latitude = picker.findChild<QWidget*>("placeLatitude");
                         return latitude != nullptr && latitude->isVisible();
                     },
                     testing::generousMilliseconds);
             }},
            {"at its least",
             [&] {
                 picker.resize(picker.minimumSize());
                 return QTest::qWaitFor([&] { return picker.size() == picker.minimumSize(); },
                                        testing::generousMilliseconds);
             }},
        };
        for (const Size& size : sizes) {
            SCOPED_TRACE(size.what);
            ASSERT_TRUE(size.take());
            // Lets pending layout and resize events run, so the map has its new size before its
            // labels are measured.
            QCoreApplication::processEvents();
            for (const Where& where : places) {
                map.refresh(PlatformPlace{where.latitude, where.longitude, where.radius, std::nullopt},
                            [](MapCoordinate) {});
                // repaint draws at once, where update would only queue it, so the areas read next
                // belong to this place and not to the one before.
                map.repaint();
                const std::vector<QRectF>& areas = map.labelAreas();
                // With fewer than two texts the overlap checks would pass without comparing
                // anything.
                ASSERT_GE(areas.size(), 2u) << where.latitude << "," << where.longitude;
                // Nor under the zoom buttons.
                for (const QToolButton* button : {map.zoomInButton(), map.zoomOutButton()}) {
                    for (const QRectF& area : areas) {
                        // Rectangles that only share an edge do not intersect, so a label may
                        // touch a button. The geometry is in the parent's coordinates, which match
                        // the label areas as long as the buttons sit directly on the map.
                        EXPECT_FALSE(area.intersects(QRectF(button->geometry())))
                            << "at " << where.latitude << "," << where.longitude << ": the text at " << area.x()
                            << "," << area.y() << " under the button " << button->text().toStdString();
                    }
                }
                for (std::size_t i = 0; i < areas.size(); ++i) {
                    // Starting past i compares each pair once and no text with itself: three texts
                    // give 0-1, 0-2 and 1-2.
                    for (std::size_t j = i + 1; j < areas.size(); ++j) {
                        EXPECT_FALSE(areas[i].intersects(areas[j]))
                            << "at " << where.latitude << "," << where.longitude << " on a map of "
                            << map.width() << "x" << map.height() << ": the texts at " << areas[i].x() << ","
                            << areas[i].y() << " " << areas[i].width() << "x" << areas[i].height() << " and "
                            << areas[j].x() << "," << areas[j].y() << " " << areas[j].width() << "x"
                            << areas[j].height();
                    }
                }
            }
        }
    }
    apply(AppAppearance::system);
}

}  // namespace
}  // namespace tovrin
