// The Wi-Fi activity log: its bound, its stored form, unreadable stored data
// kept aside, restarts through the real defaults file, and the log page.

#include "WidgetTesting.hpp"

#include "Tovrin/WiFiEngine/WiFiActivityLog.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "TovrinPlatform/JsonFileUserDefaults.hpp"

#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovrin {
namespace {

using Entry = WiFiActivityLog::Entry;

// Copies the bytes one for one, with no terminator and no check of the encoding, so a test can
// also store text that is not valid UTF-8.
UserDefaults::Data dataOf(const std::string& text)
{
    return UserDefaults::Data(text.begin(), text.end());
}

std::string text(const UserDefaults::Data& data)
{
    return std::string(data.begin(), data.end());
}

class WiFiActivityLogTest : public ::testing::Test {
protected:
    // The clock reads the fixture's `now` at each call, so a test can move the time after the log
    // is made. The defaults and the system log are shared with the fixture, which is how a test
    // sees what the log wrote.
    std::unique_ptr<WiFiActivityLog> makeLog()
    {
        return std::make_unique<WiFiActivityLog>(defaults, systemLog, [this] { return now; });
    }

    // Holds only once something is stored as data under the key: the value is dereferenced
    // unchecked, and text that is not JSON makes the parse throw, which fails the test.
    nlohmann::json stored() const { return nlohmann::json::parse(text(*defaults->dataValue(WiFiActivityLog::key))); }

    // `count` entries one minute apart, the newest first.
    static std::vector<Entry> history(int count)
    {
        std::vector<Entry> entries;
        // Counts down, so the largest date comes first: `history(250)` begins with "stored 250" at
        // 15000 seconds and ends with "stored 1" at 60 seconds.
        for (int i = count; i >= 1; --i) {
            entries.push_back({Uuid::random(), ReferenceClock::fromSeconds(60.0 * i), "Rule matched",
                               "stored " + std::to_string(i)});
        }
        return entries;
    }

    // The half second has an exact binary form, so it brings no rounding into a date.
    ReferenceDate now = ReferenceClock::fromSeconds(790000000.5);
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<CapturingSystemLog> systemLog = std::make_shared<CapturingSystemLog>();
};

TEST_F(WiFiActivityLogTest, The201stRecordDropsTheOldest)
{
    auto log = makeLog();
    // One record more than the bound of 200. Entry "1" has to go, which leaves "201" at the front
    // and "2" at the back.
    for (int i = 1; i <= 201; ++i) {
        log->record("Connection attempt", std::to_string(i));
    }
    ASSERT_EQ(log->entries().size(), 200u);
    EXPECT_EQ(log->entries().front().detail, "201");
    EXPECT_EQ(log->entries().back().detail, "2");

    // The stored list must be cut as well and keep the same order, or a restart would bring the
    // dropped entry back.
    const auto list = stored();
    ASSERT_EQ(list.size(), 200u);
    EXPECT_EQ(list.front()["detail"], "201");
    EXPECT_EQ(list.back()["detail"], "2");
}

TEST_F(WiFiActivityLogTest, AStoredListOf250LoadsWholeAndTheNextRecordCutsTo200)
{
    auto entries = history(250);
    // Now "stored 1" is in front and "stored 250" at the back. A log that sorted by date on
    // loading would fail the comparison below.
    std::swap(entries.front(), entries.back());  // not in order: kept as it is
    defaults->setData(WiFiActivityLog::key, dataOf(*WiFiActivityLog::encode(entries)));

    auto log = makeLog();
    // All 250 are there: the bound is applied by a record, not by loading.
    EXPECT_EQ(log->entries(), entries);

    int announced = 0;
    // Connected after the log is made, so only the signals of the record below are counted.
    QObject::connect(log.get(), &WiFiActivityLog::entriesChanged, [&] { ++announced; });
    log->record("Tailscale", "Connected");
    EXPECT_EQ(announced, 2);  // the new entry, then the cut
    ASSERT_EQ(log->entries().size(), 200u);
    EXPECT_EQ(log->entries().front().event, "Tailscale");
    // The new entry and the first 199 loaded ones make 200, and the last 51 go. Position decides,
    // not date: after the swap the dropped ones include "stored 250", the newest by date.
    EXPECT_EQ(std::vector<Entry>(log->entries().begin() + 1, log->entries().end()),
              std::vector<Entry>(entries.begin(), entries.begin() + 199));
    EXPECT_EQ(stored().size(), 200u);
}

TEST_F(WiFiActivityLogTest, TheStoredFormHasTheFourKeysAndSecondsSince2001)
{
    now = ReferenceClock::fromSeconds(60);  // 2001-01-01 00:01:00 UTC
    auto log = makeLog();
    log->record("Scene entered", "");

    const auto list = stored();
    ASSERT_EQ(list.size(), 1u);
    const auto& element = list.front();
    // Exactly four, so an additional key fails here, and the empty detail must still be written as
    // a key.
    EXPECT_EQ(element.size(), 4u);
    // The JSON library compares numbers by value, so this holds whether the date was written as 60
    // or as 60.0.
    EXPECT_EQ(element["date"], 60);
    EXPECT_EQ(element["event"], "Scene entered");
    EXPECT_EQ(element["detail"], "");
    const std::string id = element["id"];
    EXPECT_EQ(id, log->entries().front().id.uuidString());
    // The upper-case form of a random (version 4) UUID: the third group starts with 4 and the
    // fourth with 8, 9, A or B.
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")
                    .match(QString::fromStdString(id))
                    .hasMatch());
}

TEST_F(WiFiActivityLogTest, ReadingIsStrictAboutTheFourKeysAndIgnoresOthers)
{
    // Differs from what the log itself writes in several harmless ways: another order of keys, a
    // lower-case id, and an extra key "x".
    const std::string good =
        R"([{"detail":"Home","event":"Rule matched","date":12.5,"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","x":1}])";
    const auto read = WiFiActivityLog::decode(good);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    // The id is compared in upper case, since the case of the stored letters is not kept.
    EXPECT_EQ(read->front().id.uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(ReferenceClock::seconds(read->front().date), 12.5);
    EXPECT_EQ(read->front().detail, "Home");
    // An empty list is a successful read. An optional without a value would not equal the empty
    // vector, so this also tells "no entries" from "unreadable".
    EXPECT_EQ(WiFiActivityLog::decode("[]"), std::vector<Entry>{});
}

// One stored value that must not load. `what` becomes the test's name, and `value` is the general
// defaults value rather than bytes, because one case stores a string.
struct Unreadable {
    const char* what;
    UserDefaults::Value value;
};

class UnreadableStoredLogTest : public WiFiActivityLogTest, public ::testing::WithParamInterface<Unreadable> {};

// Follows one unreadable value through loading, the first record and a second record. Loading must
// change nothing in the defaults; the first record has to copy the old value aside before it
// overwrites the key, because afterwards the old value would be gone.
TEST_P(UnreadableStoredLogTest, LoadsEmptyAndKeepsTheBytesAsideBeforeTheFirstWrite)
{
    const auto& original = GetParam().value;
    defaults->setObject(WiFiActivityLog::key, original);

    auto log = makeLog();
    // All or nothing: in the "missing detail" case the first element is complete, yet it is not
    // loaded either.
    EXPECT_TRUE(log->entries().empty());
    EXPECT_EQ(defaults->object(WiFiActivityLog::key), original);  // untouched until a record
    EXPECT_FALSE(defaults->contains(WiFiActivityLog::unreadableKey));
    EXPECT_TRUE(systemLog->lines().empty());

    log->record("Connection confirmed", "Office");
    // Compares the whole value with its type, so the string case must be copied as a string and
    // not turned into bytes.
    EXPECT_EQ(defaults->object(WiFiActivityLog::unreadableKey), original);
    EXPECT_EQ(stored().size(), 1u);
    ASSERT_EQ(systemLog->lines().size(), 1u);
    // The key is spelled out here, so a change of the constant's text shows up as a failure.
    EXPECT_NE(systemLog->lines().front().find("wifi.activityLog.v1.unreadable"), std::string::npos);

    // Only the first write: the copy is not replaced by the new log.
    log->record("Connection confirmed", "Home");
    EXPECT_EQ(defaults->object(WiFiActivityLog::unreadableKey), original);
    EXPECT_EQ(systemLog->lines().size(), 1u);
    EXPECT_EQ(stored().size(), 2u);
}

// Most cases are wrong in what they contain, from a missing key to a byte that valid UTF-8 cannot
// hold. The last is wrong only in its type: the same "[]" stored as data would read as an empty
// list.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableStoredLogTest,
    ::testing::Values(
        Unreadable{"missing detail",
                   dataOf(R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","date":1,"event":"a","detail":"b"},)"
                         R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E60","date":2,"event":"a"}])")},
        Unreadable{"date as text",
                   dataOf(R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","date":"1","event":"a","detail":"b"}])")},
        Unreadable{"id not a UUID", dataOf(R"([{"id":"42","date":1,"event":"a","detail":"b"}])")},
        Unreadable{"not an array", dataOf(R"({"entries":[]})")},
        Unreadable{"not JSON", dataOf("[{\"id\":")},
        Unreadable{"not UTF-8", dataOf("[\"\xff\"]")},
        Unreadable{"a text instead of data", std::string("[]")}),
    [](const ::testing::TestParamInfo<Unreadable>& info) {
        // GoogleTest takes only letters, digits and underscores in these names and wants them
        // unique, so "not UTF-8" becomes "not_UTF_8". Two texts that differ only in punctuation
        // would collide.
        std::string name = info.param.what;
        for (auto& c : name) {
            // The cast is needed because `isalnum` is undefined for a negative `char`.
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST_F(WiFiActivityLogTest, AnEntryThatCannotBeEncodedStaysInMemoryOnly)
{
    auto log = makeLog();
    log->record("Scene exited", "Desk");
    // Taken after one good record, so there is a stored list that a failed write could damage.
    const auto before = defaults->object(WiFiActivityLog::key);
    // JSON has no form for NaN, so a list holding an entry with this date cannot be encoded.
    now = ReferenceClock::fromSeconds(std::numeric_limits<double>::quiet_NaN());
    log->record("Scene entered", "Desk");
    EXPECT_EQ(log->entries().size(), 2u);
    // The whole write is left out, not just the bad entry, so the list with "Desk" from the first
    // record stays stored as it was.
    EXPECT_EQ(defaults->object(WiFiActivityLog::key), before);
}

TEST(WiFiActivityLogFileTest, TheLogSurvivesARestart)
{
    QTemporaryDir folder;
    // The test does not create the "tovrin" folder; the file can only be written if the defaults
    // do that themselves.
    const auto file = std::filesystem::path(folder.path().toStdString()) / "tovrin" / "defaults.json";
    auto systemLog = std::make_shared<CapturingSystemLog>();
    std::vector<Entry> written;
    {
        // This block ends the first log and its defaults object before the second pair is made, so
        // what the second log loads can only come from the file.
        WiFiActivityLog log(std::make_shared<JsonFileUserDefaults>(file), systemLog);
        log.record("Visible rule networks", "Home, Office");
        log.record("Manual network selected", "Café ☕");
        // A copy, because the log it comes from is gone by the time of the comparison. The second
        // detail has characters outside ASCII, which must survive the file too.
        written = log.entries();
    }
    WiFiActivityLog again(std::make_shared<JsonFileUserDefaults>(file), systemLog);
    EXPECT_EQ(again.entries(), written);
    // An unreadable stored log would be reported here at the first write; neither log had anything
    // to report.
    EXPECT_TRUE(systemLog->lines().empty());
}

// ---- the log page ------------------------------------------------------------------

class WiFiLogViewTest : public WiFiActivityLogTest {};

TEST_F(WiFiLogViewTest, AnEmptyLogSaysSo)
{
    auto log = makeLog();
    // The view works on a plain pointer to the log, so the log is declared first and outlives it.
    WiFiLogView view(log.get());
    auto* stack = view.findChild<QStackedLayout*>();
    ASSERT_NE(stack, nullptr);
    auto* empty = view.findChild<QLabel*>("activityEmpty");
    ASSERT_NE(empty, nullptr);
    // Both pages can exist at once, so the test asks which one the stack shows, not just whether
    // the label is there.
    EXPECT_EQ(stack->currentWidget(), empty);
    EXPECT_EQ(empty->text(), "No activity yet.");
}

TEST_F(WiFiLogViewTest, RowsFollowTheLogNewestFirst)
{
    auto log = makeLog();
    // Made while the log is still empty, so the rows below can only come from the view following
    // the log's changes.
    WiFiLogView view(log.get());
    log->record("Connection failed", "<b>Office</b>");
    log->record("Something new", "");

    auto* stack = view.findChild<QStackedLayout*>();
    EXPECT_EQ(stack->currentWidget(), view.findChild<QScrollArea*>("activityList"));
    // `findChildren` goes by the order of the child objects, not by their place on screen, so the
    // indices below rely on the view keeping its rows as children in the order it shows them.
    const auto rows = view.findChildren<QWidget*>("activityRow");
    ASSERT_EQ(rows.size(), 2);

    // The newest: an event without a translation shows its own text, and an
    // empty detail shows no line.
    EXPECT_EQ(rows[0]->findChild<QLabel*>("activityEvent")->text(), "Something new");
    // There must be no label at all, not one with an empty text.
    EXPECT_EQ(rows[0]->findChild<QLabel*>("activityDetail"), nullptr);

    auto* detail = rows[1]->findChild<QLabel*>("activityDetail");
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->text(), "<b>Office</b>");
    // `text()` returns the tags in either format; the plain format is what makes the label show
    // them as characters instead of bold type.
    EXPECT_EQ(detail->textFormat(), Qt::PlainText);
    EXPECT_TRUE(detail->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(rows[1]->findChild<QLabel*>("activityEvent")->text(), "Connection failed");
}

TEST_F(WiFiLogViewTest, DatesShowTheShortMonthNameAndSeconds)
{
    // 787000000 seconds after 2001 is 9 December 2025, 19:06:40 UTC. The local time zone can move
    // the day and the hour but not the year, so the pattern fixes only the year and the shape.
    const auto date = WiFiLogView::dateText(ReferenceClock::fromSeconds(787000000), QLocale(QLocale::English,
                                                                                           QLocale::UnitedKingdom));
    EXPECT_TRUE(QRegularExpression(R"(^\d{1,2} [A-Z][a-z]{2} 2025, \d\d:\d\d:\d\d$)").match(date).hasMatch())
        << date.toStdString();
}

// The whole date form is the locale's: its order, punctuation and short
// month name, not one fixed order for every locale.
TEST_F(WiFiLogViewTest, TheLocaleDecidesTheDatesOrderAndForm)
{
    // Noon on the local clock, so the day is the same in every time zone.
    const QDateTime noon(QDate(2026, 12, 15), QTime(12, 0, 0));
    // Unix seconds count from 1970 and these dates from 2001, so the offset between the two is
    // taken away.
    const ReferenceDate date =
        ReferenceClock::fromSeconds(static_cast<double>(noon.toSecsSinceEpoch()) - ReferenceClock::unixOffset);
    const struct {
        const char* locale;
        const char* text;
    } cases[] = {
        {"en_US", "Dec 15, 2026, 12:00:00 PM"},
        {"en_GB", "15 Dec 2026, 12:00:00"},
        {"de_DE", "15. Dez. 2026, 12:00:00"},
        {"fr_FR", "15 d\u00e9c. 2026, 12:00:00"},
        {"ja_JP", "2026\u5e7412\u670815\u65e5, 12:00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WiFiLogView::dateText(date, QLocale(QString::fromLatin1(c.locale))).toStdString(), c.text)
            << c.locale;
    }

    // The log page takes the date and the clock from one locale: the one
    // that formats times (LC_TIME, overridden by LC_ALL, else LANG), whatever
    // the others say.
    const struct {
        const char* lang;
        const char* messages;
        const char* time;
        const char* all;
        // What the page must show. With `LANG` en_US and `LC_TIME` en_GB that is "15 Dec 2026,
        // 12:00:00"; once `LC_ALL` is de_DE, the German form wins over both.
        const char* text;
    } environments[] = {
        {"en_US.UTF-8", "", "en_GB.UTF-8", "", "15 Dec 2026, 12:00:00"},
        {"de_DE.UTF-8", "", "en_US.UTF-8", "", "Dec 15, 2026, 12:00:00 PM"},
        {"en_GB.UTF-8", "", "ja_JP.UTF-8", "", "2026\u5e7412\u670815\u65e5, 12:00:00"},
        {"en_GB.UTF-8", "en_US.UTF-8", "", "", "15 Dec 2026, 12:00:00"},
        {"en_US.UTF-8", "en_US.UTF-8", "en_GB.UTF-8", "de_DE.UTF-8", "15. Dez. 2026, 12:00:00"},
        {"ja_JP.UTF-8", "", "", "", "2026\u5e7412\u670815\u65e5, 12:00:00"},
    };
    // The order must match that of `values` in the loop below, since the two are paired by index.
    const char* const variables[] = {"LANG", "LC_MESSAGES", "LC_TIME", "LC_ALL"};
    // The test program's own values come back however the rows end.
    struct Restore {
        // No value means the variable was not set, and it is then unset again rather than set to
        // an empty text.
        std::vector<std::pair<const char*, std::optional<QByteArray>>> saved;
        ~Restore()
        {
            for (const auto& [variable, value] : saved) {
                if (value) {
                    qputenv(variable, *value);
                } else {
                    qunsetenv(variable);
                }
            }
        }
    } restore;
    for (const char* variable : variables) {
        // Saved before the first row changes anything. `qgetenv` alone gives an empty result for
        // an unset variable too, hence the separate question.
        restore.saved.emplace_back(variable, qEnvironmentVariableIsSet(variable) ? std::optional(qgetenv(variable))
                                                                                : std::nullopt);
    }
    now = date;
    auto log = makeLog();
    log->record("Rule matched", "Office");
    for (const auto& e : environments) {
        const char* const values[] = {e.lang, e.messages, e.time, e.all};
        for (std::size_t i = 0; i < std::size(variables); ++i) {
            // An empty field in a row means that the variable is absent, not that it is set to
            // nothing.
            if (*values[i] == '\0') {
                qunsetenv(variables[i]);
            } else {
                qputenv(variables[i], values[i]);
            }
        }
        // A new view for each row, made after the variables are set, so its date is formatted
        // under that row's environment.
        WiFiLogView view(log.get());
        auto* shown = view.findChild<QLabel*>("activityDate");
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->text().toStdString(), e.text)
            << "LANG=" << e.lang << " LC_MESSAGES=" << e.messages << " LC_TIME=" << e.time << " LC_ALL=" << e.all;
    }
}

}  // namespace
}  // namespace tovrin
