// The texts of the Wi-Fi views as pure functions of the controller's state:
// the connection overview's headline, target, note and failure row, the
// card's compact detail, rule-set title and scene line, the summary's title,
// the missing-password button's name, and what the starred networks library
// shows: its nearby message, sections, starred-row status and password
// control. No widget is made.

#include "Tovrin/WiFi/ConnectionOverview.hpp"
#include "Tovrin/WiFi/WiFiLibrary.hpp"
#include "Tovrin/WiFi/WiFiPanel.hpp"
#include "Tovrin/WiFi/WiFiPasswordEditor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace tovrin {
namespace {

using Facts = ConnectionStatus::Facts;
using Access = WiFiLocationAccess;

// The id carried by the decisions of this suite, made once at start-up. It is random, so no
// expected text may depend on it; the rule's readable name reaches the texts through
// Facts::ruleName instead.
const Uuid rule = Uuid::random();

// The usual world of the cases: switching on, location authorised,
// connected to Office by the rule "Work".
Facts world(const std::function<void(Facts&)>& change = {})
{
    // A fresh Facts is built and returned by value on each call, so what one case changes cannot
    // reach the next.
    Facts facts;
    facts.effectiveMode = WiFiMode::force;
    facts.access = Access::allowed;
    facts.authorized = true;
    // The decision supplies the target network, "Office", while the rule's name is set apart from
    // it below. A case that replaces the decision therefore keeps "Work" as its rule name, which
    // is why the join to "Home" still expects "Work" as its note.
    facts.decision = WiFiDecision::connected(rule, "Office");
    facts.ruleName = "Work";
    // The default argument is an empty std::function, and calling one throws
    // std::bad_function_call, so plain world() has to skip the call.
    if (change) {
        change(facts);
    }
    return facts;
}

// One row of the table: a state and the three texts expected from it. A nullopt means that the
// function returns no text at all, which is different from an empty string.
struct Case {
    const char* name;
    Facts facts;
    std::string headline;
    std::optional<std::string> target;
    std::optional<std::string> note;
};

TEST(ConnectionStatusTexts, HeadlineTargetAndNoteFollowTheirPrecedence)
{
    // Most rows change one thing in the usual world, so their expected texts show what that single
    // fact does. The first manual row piles five opposing facts on top of the manual choice to
    // show that its headline and target beat them together. The rows do not fix an order between,
    // say, paused and mode off, since no row sets just those two.
    const Case cases[] = {
        {"connected, rule name as note", world(), "Connected", "Office", "Work"},
        {"connected, the detail before the rule", world([](Facts& f) { f.detail = "Preferred network unavailable · Home"; }),
         "Connected", "Office", "Preferred network unavailable · Home"},
        {"manual choice wins over everything",
         world([](Facts& f) {
             // Undecided scene, mode off, paused and denied location each have a headline of their
             // own further down. Here none of them shows, and the note is gone as well, although
             // the denied location would otherwise supply one.
             f.manualNetwork = "Cafe";
             f.sceneUndecided = true;
             f.effectiveMode = WiFiMode::off;
             f.paused = true;
             f.authorized = false;
             f.access = Access::denied;
         }),
         "Manual until scene ends", "Cafe", std::nullopt},
        {"manual choice while location is denied",
         world([](Facts& f) {
             // The same denied location as in the row above, but without the undecided scene, the
             // mode off and the pause. The headline and target stay the same and the location note
             // comes back, so it is one of those three facts that suppresses it.
             f.manualNetwork = "Cafe";
             f.authorized = false;
             f.access = Access::denied;
         }),
         "Manual until scene ends", "Cafe", "Location access is needed to list nearby Wi-Fi."},
        {"scene conditions unknown", world([](Facts& f) { f.sceneUndecided = true; }), "Waiting for scene conditions",
         "Office", "Work"},
        {"mode off", world([](Facts& f) { f.effectiveMode = WiFiMode::off; }), "Automatic switching is off",
         std::nullopt, std::nullopt},
        {"paused", world([](Facts& f) { f.paused = true; }), "Paused", std::nullopt, std::nullopt},
        {"location being read",
         world([](Facts& f) {
             // Access still being read gives no note, unlike denied access below: nothing is asked
             // of the user until the answer is known. The target disappears too, although the
             // decision still names "Office".
             f.access = Access::checking;
             f.authorized = false;
         }),
         "Checking…", std::nullopt, std::nullopt},
        {"location denied, even while connected",
         world([](Facts& f) {
             // The decision is still connected to "Office" here, yet neither the network nor the
             // rule name appears. Missing location access outranks the decision in all three
             // texts.
             f.access = Access::denied;
             f.authorized = false;
         }),
         "Location access required", std::nullopt, "Location access is needed to list nearby Wi-Fi."},
        {"allowed but the manager is not authorised always",
         world([](Facts& f) { f.authorized = false; }), "Location access required", std::nullopt,
         "Location access is needed to list nearby Wi-Fi."},
        {"radio off: its message, no note", world([](Facts& f) { f.radioMessage = "Wi-Fi is off."; }), "Wi-Fi is off.",
         "Office", std::nullopt},
        {"scan failed", world([](Facts& f) { f.radioMessage = "Could not read Wi-Fi networks."; }),
         "Could not read Wi-Fi networks.", "Office", std::nullopt},
        {"wait with two agents",
         world([](Facts& f) {
             // The names are joined with a comma and a space in the order given, and they replace
             // the rule name as the note. With an empty list, as in the next row, a fixed waiting
             // text stands in their place.
             f.decision = WiFiDecision::wait(rule, "Home");
             f.agentNames = {"Claude Code", "Codex"};
         }),
         "Waiting to switch", "Home", "Claude Code, Codex"},
        {"wait without agents", world([](Facts& f) { f.decision = WiFiDecision::wait(rule, "Home"); }),
         "Waiting to switch", "Home", "Waiting for Agent status"},
        {"join", world([](Facts& f) { f.decision = WiFiDecision::join(rule, "Home"); }), "Connecting", "Home", "Work"},
        {"inactive", world([](Facts& f) { f.decision = WiFiDecision::inactive(); }), "Checking…", std::nullopt,
         std::nullopt},
        {"decision paused", world([](Facts& f) { f.decision = WiFiDecision::paused(); }), "Paused", std::nullopt,
         std::nullopt},
        {"no candidate", world([](Facts& f) { f.decision = WiFiDecision::noCandidate(); }), "No matching network",
         std::nullopt, std::nullopt},
        {"no candidate while a password is needed",
         world([](Facts& f) {
             // The same decision as in the row above gives "No matching network" on its own. The
             // needed password changes the headline but is not named in the target or the note;
             // the network's name is left to the missing-password button.
             f.decision = WiFiDecision::noCandidate();
             f.passwordNeeded = "Home";
         }),
         "Wi-Fi password required", std::nullopt, std::nullopt},
    };
    // The rows are independent and the checks are EXPECTs, so one wrong text does not hide the
    // others. The trace adds the row's name, since the three checks below share their line numbers
    // among all rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The three functions read the same Facts separately, so each has to apply the precedence
        // for itself. Checking them side by side catches a change that updates the headline and
        // forgets the target or the note.
        EXPECT_EQ(ConnectionStatus::headline(c.facts), c.headline);
        EXPECT_EQ(ConnectionStatus::target(c.facts), c.target);
        EXPECT_EQ(ConnectionStatus::note(c.facts), c.note);
    }
}

// The rule checked here is that a recorded failure shows while switching is on and location is
// authorised, unless the network that failed is the very one whose password is being asked for.
TEST(ConnectionStatusTexts, TheFailureRowStandsAsideForThePasswordButton)
{
    // The first member is the network's name, which is compared with passwordNeeded; the second is
    // the message for the row. The value is local to the test, so the lambdas below capture by
    // reference, which they need not do for the namespace-level rule.
    const WiFiController::JoinFailure failedA{"A", "A · NetworkManager rejected the connection (9)"};
    const struct {
        const char* name;
        Facts facts;
        bool shown;
    } cases[] = {
        {"no failure", world(), false},
        {"a failure", world([&](Facts& f) { f.lastJoinFailure = failedA; }), true},
        {"failure of A while B waits for a password",
         world([&](Facts& f) {
             // The failure is about "A" and the password about "B", so both pieces of information
             // are needed and the failure row stays.
             f.lastJoinFailure = failedA;
             f.passwordNeeded = "B";
         }),
         true},
        {"failure of the network waiting for a password",
         world([&](Facts& f) {
             // Both facts now name "A". The password button already tells the user what to do
             // about it, so the failure row gives way.
             f.lastJoinFailure = failedA;
             f.passwordNeeded = "A";
         }),
         false},
        {"mode off",
         world([&](Facts& f) {
             // The failure is still in the facts and is merely not shown, so hiding the row does
             // not depend on anyone clearing lastJoinFailure.
             f.lastJoinFailure = failedA;
             f.effectiveMode = WiFiMode::off;
         }),
         false},
        {"location not authorised",
         world([&](Facts& f) {
             // Access is left at allowed and only the authorised flag is cleared, which is enough
             // to hide the row.
             f.lastJoinFailure = failedA;
             f.authorized = false;
         }),
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectionStatus::showsFailure(c.facts), c.shown) << c.name;
    }
}

TEST(ConnectionStatusTexts, CurrentConnectionOnlyWhileLocationIsAuthorised)
{
    // The second argument is the network the machine is on. The decision in world() also names
    // "Office", but the nullopt check below shows that it does not stand in for a missing current
    // network.
    EXPECT_EQ(ConnectionStatus::currentConnection(world(), std::string("Office")), "Office");
    EXPECT_EQ(ConnectionStatus::currentConnection(world(), std::nullopt), std::nullopt);
    // Access is still allowed in these facts, so it is the authorised flag alone that withholds
    // the name.
    EXPECT_EQ(ConnectionStatus::currentConnection(world([](Facts& f) { f.authorized = false; }), std::string("Office")),
              std::nullopt);
}

// The detail line has three sources in order: a text from the engine, nothing when location is
// authorised, and otherwise a text chosen by the access state.
TEST(WiFiPanelTexts, CompactDetail)
{
    // The first row pairs an engine detail with denied location to show that the detail wins. In
    // the unauthorised rows without a detail, checking has its own text and the other four access
    // values share one, including allowed.
    const struct {
        std::optional<std::string> detail;
        bool authorized;
        Access access;
        std::optional<std::string> expected;
    } cases[] = {
        {"Connecting → Home", false, Access::denied, "Connecting → Home"},
        {std::nullopt, true, Access::allowed, std::nullopt},
        {std::nullopt, false, Access::checking, "Checking…"},
        {std::nullopt, false, Access::denied, "Location access required"},
        {std::nullopt, false, Access::servicesOff, "Location access required"},
        {std::nullopt, false, Access::notRequested, "Location access required"},
        // Allowed, but the manager not authorised always.
        {std::nullopt, false, Access::allowed, "Location access required"},
    };
    for (const auto& c : cases) {
        // The table has no names, so a failure prints the inputs instead. The value_or call
        // matters there, because most rows have no detail to print.
        EXPECT_EQ(WiFiPanel::compactDetail(c.detail, c.authorized, c.access), c.expected)
            << c.detail.value_or("none") << " " << c.authorized;
    }
}

TEST(WiFiPanelTexts, RuleSetTitleAndSceneLine)
{
    // The first argument says whether the form is the compact card, the second whether a scene is
    // in play. Only the two together give "Scene rule set", because the card edits the scene's
    // rule set while the full form edits the global one.
    EXPECT_EQ(WiFiPanel::ruleSetTitle(true, false), "Current rule set");
    EXPECT_EQ(WiFiPanel::ruleSetTitle(true, true), "Scene rule set");
    EXPECT_EQ(WiFiPanel::ruleSetTitle(false, true), "Current rule set");
    EXPECT_EQ(WiFiPanel::ruleSetTitle(false, false), "Current rule set");

    // The card leaves out the scene's rule set, since its own menu already shows it. The full
    // form's menu shows the global rule set, so there the scene's set, "Work", is appended.
    EXPECT_EQ(WiFiPanel::sceneLine(true, "Evening", std::string("Work")), "Active scene · Evening");
    EXPECT_EQ(WiFiPanel::sceneLine(false, "Evening", std::string("Work")), "Active scene · Evening · Work");
    // Without a rule-set name the separator is dropped too, so the line does not end in a dangling
    // dot.
    EXPECT_EQ(WiFiPanel::sceneLine(false, "Evening", std::nullopt), "Active scene · Evening");
}

TEST(WiFiPanelTexts, ModeTitlesAndSymbols)
{
    // The enum values are checked one by one against literal texts, so a renamed or swapped title
    // fails here even if the picker's order is unchanged.
    EXPECT_EQ(WiFiPanel::title(WiFiMode::off), "Off");
    EXPECT_EQ(WiFiPanel::title(WiFiMode::waitForAgent), "Wait for Agent");
    EXPECT_EQ(WiFiPanel::title(WiFiMode::force), "Force switch");
    EXPECT_EQ(WiFiPanel::symbol(WiFiMode::off), "power");
    EXPECT_EQ(WiFiPanel::symbol(WiFiMode::waitForAgent), "hourglass");
    EXPECT_EQ(WiFiPanel::symbol(WiFiMode::force), "bolt.fill");
}

TEST(WiFiConnectionSummaryTexts, TitleIsTheNetworkOrWhatIsKnownOfItsAbsence)
{
    // One value is changed step by step, so the order of the steps matters: the network has to be
    // reset before the disconnected flag can decide the title.
    WiFiConnectionSummary::Value value;
    value.network = "Office";
    EXPECT_EQ(WiFiConnectionSummary::title(value), "Office");
    value.network.reset();
    value.disconnected = true;
    EXPECT_EQ(WiFiConnectionSummary::title(value), "No Wi-Fi connection");
    // Neither a network nor a known disconnection: the title is a dash, so that an unread state is
    // not reported as a missing connection.
    value.disconnected = false;
    EXPECT_EQ(WiFiConnectionSummary::title(value), "\u2014");
}

TEST(MissingPasswordButtonTexts, TitleNamesTheNetworkAsTyped)
{
    // The title is the name appended to a fixed text. The name comes from outside the program, so
    // it must not be treated as a format string or as markup, which the second check covers.
    EXPECT_EQ(MissingPasswordButton::title("Home"), "Password required for Home");
    // A percent sign or a placeholder in the name stays as it is.
    EXPECT_EQ(MissingPasswordButton::title("100% %@ <b>x</b>"), "Password required for 100% %@ <b>x</b>");
}

// ---- starred networks library ----------------------------------------------------

using Library = WiFiLibrary;
using ScanState = WiFiController::ScanState;

// Preferences with these networks verified and those starred.
WiFiPreferences remembering(const std::vector<std::string>& verified, const std::vector<std::string>& starred)
{
    // A named set of preferences has one rule set to begin with, so these helpers need not add one
    // before networks are recorded.
    WiFiPreferences preferences("Default");
    for (const auto& ssid : verified) {
        // verify takes the network to record and the one the machine is on. Passing the same name
        // twice plays the situation in which the machine is on that network.
        preferences.verify(ssid, ssid);
    }
    for (const auto& ssid : starred) {
        // A network is verified before it is starred, the same order the library offers: Verify
        // first, then Star. So a name in the second list need not be repeated in the first.
        preferences.verify(ssid, ssid);
        preferences.setStar(ssid, true);
    }
    return preferences;
}

Library::Facts around(const std::function<void(Library::Facts&)>& change = {})
{
    // The counterpart of world() for the library: a finished scan with location authorised, nobody
    // nearby and no current network. The cases rely on that emptiness, for example when plain
    // around() expects "No nearby networks found."
    Library::Facts facts;
    facts.scanState = ScanState::complete;
    facts.authorized = true;
    if (change) {
        change(facts);
    }
    return facts;
}

// The message appears where the nearby list needs explaining. The radio's own message comes first,
// then the scan state decides, and after a complete scan it depends on what is left to list.
TEST(LibraryTexts, TheNearbyMessageForEachScanStateAndLocationCase)
{
    const std::string noLocation = "Location access is needed to list nearby Wi-Fi.";
    struct Row {
        const char* name;
        Library::Facts facts;
        std::optional<std::string> message;
    };
    const Row rows[] = {
        {"complete, nothing around, not connected", around(), "No nearby networks found."},
        {"complete, only the current network, unstarred", around([](auto& f) { f.current = "Home"; }), std::nullopt},
        {"complete, every network starred",
         around([](auto& f) {
             // Both visible networks are starred, so nothing is left to offer, and the text says
             // so instead of claiming that nothing is around. In the next row "Cafe" is unstarred,
             // which leaves an entry to show and no need for a message.
             f.nearby = {"Home", "Office"};
             f.current = "Home";
             f.preferences = remembering({}, {"Home", "Office"});
         }),
         "All nearby networks are already starred."},
        {"complete, one left to star", around([](auto& f) { f.nearby = {"Home", "Cafe"}; f.preferences = remembering({}, {"Home"}); }),
         std::nullopt},
        {"scanning", around([](auto& f) { f.scanState = ScanState::scanning; }), "Scanning for networks…"},
        {"idle, authorised", around([](auto& f) { f.scanState = ScanState::idle; }), std::nullopt},
        {"idle, not authorised",
         around([](auto& f) {
             // Idle with location authorised gives no message; idle without it explains why no
             // scan has results. The flag alone makes the difference between this row and the one
             // before.
             f.scanState = ScanState::idle;
             f.authorized = false;
         }),
         noLocation},
        {"powered off, no radio message", around([](auto& f) { f.scanState = ScanState::poweredOff; }), std::nullopt},
        {"failed, no radio message", around([](auto& f) { f.scanState = ScanState::failed; }), std::nullopt},
        {"the radio's message first, even while scanning",
         around([](auto& f) {
             // Both the radio and the scan have something to say here. The radio's message wins,
             // because "Scanning for networks…" would be misleading with Wi-Fi off.
             f.scanState = ScanState::scanning;
             f.radioMessage = "Wi-Fi is off.";
         }),
         "Wi-Fi is off."},
        {"the radio's message first, even when nothing is around",
         around([](auto& f) { f.radioMessage = "Could not read Wi-Fi networks."; }), "Could not read Wi-Fi networks."},
    };
    for (const auto& row : rows) {
        // The lists are computed from the same facts and handed over separately, so the message
        // judges the lists that are displayed and need not build them a second time.
        EXPECT_EQ(Library::nearbyMessage(row.facts, row.facts.networks()), row.message) << row.name;
    }
}

// Which parts of the library are visible, given its lists. An empty starred section is shown when
// no network is listed above or below it, and the nearby section stays when it has either entries
// or a message.
TEST(LibraryTexts, SectionsShowWhatTheListsHold)
{
    // The four flags of Sections stand, in order, for the ready section, the starred section, the
    // starred section's empty note and the nearby section. In the first row that reads as no ready
    // section, a starred section with its empty note, and a nearby section.
    struct Row {
        const char* name;
        Library::Facts facts;
        Library::Sections sections;
    };
    const Row rows[] = {
        {"nothing at all: an empty starred section and the nearby note", around(), {false, true, true, true}},
        {"all starred: the starred list and the nearby note",
         around([](auto& f) {
             // Both networks have moved to the starred list, so the nearby section holds no
             // entries. It is kept by the message that all of them are starred.
             f.nearby = {"Home", "Office"};
             f.preferences = remembering({}, {"Home", "Office"});
         }),
         {false, true, false, true}},
        {"the current network while idle: ready only",
         around([](auto& f) {
             // "Home" is the current network and not yet verified, which makes it ready to verify.
             // With that row to show, the empty starred section is hidden.
             f.current = "Home";
             f.nearby = {"Home"};
         }),
         {true, false, false, false}},
        {"the current network while busy: it moves to nearby",
         around([](auto& f) {
             // The same network with the controller busy: it cannot be verified just now, so it
             // leaves the ready section and keeps the nearby one visible instead.
             f.current = "Home";
             f.nearby = {"Home"};
             f.busy = true;
         }),
         {false, false, false, true}},
        {"a verified network and a starred one",
         around([](auto& f) {
             // "Cafe" is verified but not starred and so is ready to be starred, while "Home" has
             // its star. Between them they use up the nearby names, so the nearby section is
             // absent.
             f.nearby = {"Cafe", "Home"};
             f.preferences = remembering({"Cafe"}, {"Home"});
         }),
         {true, true, false, false}},
        {"scanning with nothing yet: the scanning note keeps the nearby section",
         around([](auto& f) { f.scanState = ScanState::scanning; }), {false, true, true, true}},
    };
    for (const auto& row : rows) {
        // The same chain as the library needs: lists first, then the message from the lists, then
        // the sections from both. Only the presence of a message matters to sections(), not its
        // wording.
        const auto networks = row.facts.networks();
        const auto message = Library::nearbyMessage(row.facts, networks);
        EXPECT_EQ(Library::sections(networks, Library::starredList(row.facts.preferences), message.has_value()),
                  row.sections)
            << row.name;
    }
}

TEST(LibraryTexts, TheCurrentNetworkLeadsItsListWithVerify)
{
    using Action = WiFiLibraryNetworks::Entry::Action;
    // "Home" stands in the middle of the nearby names on purpose, so that finding it at the front
    // proves it was moved there and did not merely keep its place.
    Library::Facts facts = around([](auto& f) {
        f.current = "Home";
        f.nearby = {"Office", "Home", "Cafe"};
    });
    auto networks = facts.networks();
    // An assertion and not an expectation, because front() on an empty vector is undefined
    // behaviour. The second half repeats it for the other list.
    ASSERT_FALSE(networks.ready.empty());
    EXPECT_EQ(networks.ready.front(), (WiFiLibraryNetworks::Entry{"Home", Action::verify}));
    facts.busy = true;
    // The lists are a result, not a view of the facts, so they have to be asked for again after
    // busy changes. The entry keeps its verify action in the other list; the widget disables its
    // button there.
    networks = facts.networks();
    ASSERT_FALSE(networks.otherNearby.empty());
    EXPECT_EQ(networks.otherNearby.front(), (WiFiLibraryNetworks::Entry{"Home", Action::verify}));
}

TEST(LibraryTexts, TheStarredListIsInPlainByteOrder)
{
    // A locale would put "alpha" before "Beta" and "école" before "Zoo".
    const auto preferences = remembering({}, {"alpha", "Zoo", "Beta", "\u00e9cole", "10", "9"});
    // The order follows the bytes of the UTF-8 text: digits, then capitals, then small letters,
    // then the "é", whose first byte is 0xC3. "10" comes before "9" because the byte for 1 is
    // smaller than that for 9; the names are not read as numbers.
    EXPECT_EQ(Library::starredList(preferences),
              (std::vector<std::string>{"10", "9", "Beta", "Zoo", "alpha", "\u00e9cole"}));
}

// The status is a claim about the present, so nearby and notNearby are given after a complete scan
// alone. Being connected needs no scan and is checked first.
TEST(LibraryTexts, StarredRowStatus)
{
    using Status = Library::StarredStatus;
    struct Row {
        const char* name;
        Library::Facts facts;
        Status status;
    };
    // In the idle row "Home" is in the nearby list and still gets no status, which shows that the
    // scan state is tested before the list is consulted.
    const Row rows[] = {
        {"connected wins over the scan", around([](auto& f) { f.current = "Home"; f.scanState = ScanState::scanning; }),
         Status::connected},
        {"seen by the last complete scan", around([](auto& f) { f.nearby = {"Home"}; }), Status::nearby},
        {"missed by the last complete scan", around([](auto& f) { f.nearby = {"Cafe"}; }), Status::notNearby},
        {"no complete scan: nothing said", around([](auto& f) { f.scanState = ScanState::idle; f.nearby = {"Home"}; }),
         Status::none},
        {"scan failed: nothing said", around([](auto& f) { f.scanState = ScanState::failed; }), Status::none},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Library::starredStatus(row.facts, "Home"), row.status) << row.name;
    }
}

// Whether a row offers a password depends on the network being personal, on its being visible and
// on which kind of row asks. A missing password outranks all of these.
TEST(LibraryTexts, PasswordControl)
{
    using Control = Library::PasswordControl;
    struct Row {
        const char* name;
        Library::Facts facts;
        // Rows with the same facts can differ by this flag alone. Plain around() gives a password
        // control in a starred row and none in a nearby one, since a starred network out of range
        // cannot be seen to be open.
        bool starredRow;
        Control control;
    };
    const Row rows[] = {
        {"starred, visible and open: none", around([](auto& f) { f.nearby = {"Home"}; }), true, Control::none},
        {"starred, out of range: one", around(), true, Control::password},
        {"starred, visible and personal: one",
         around([](auto& f) {
             // Visible in both lists at once: being nearby would mean no control for an open
             // network, and being personal brings the control back.
             f.nearby = {"Home"};
             f.personalNetworks = {"Home"};
         }),
         true, Control::password},
        {"starred, missing password: the missing-password button",
         around([](auto& f) { f.missingPasswords = {"Home"}; }), true, Control::missingPassword},
        {"nearby row, open: none", around([](auto& f) { f.nearby = {"Home"}; }), false, Control::none},
        {"nearby row, out of range and not known personal: none", around(), false, Control::none},
        {"nearby row, personal: one",
         around([](auto& f) {
             f.nearby = {"Home"};
             f.personalNetworks = {"Home"};
         }),
         false, Control::password},
        {"nearby row, personal and missing: the missing-password button",
         around([](auto& f) {
             // These are the facts of the row above plus the missing password, and the result
             // changes from the plain control to the missing-password button, so the two are not
             // offered together.
             f.nearby = {"Home"};
             f.personalNetworks = {"Home"};
             f.missingPasswords = {"Home"};
         }),
         false, Control::missingPassword},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Library::passwordControl(row.facts, "Home", row.starredRow), row.control) << row.name;
    }
}

}  // namespace
}  // namespace tovrin
