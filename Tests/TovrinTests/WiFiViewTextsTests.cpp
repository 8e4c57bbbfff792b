// The texts of the Wi-Fi views as pure functions of the controller's state:
// the connection overview's headline, target, note and failure row, the
// card's compact detail, rule-set title and scene line, the summary's title
// and the missing-password button's name. No widget is made.

#include "Tovrin/ConnectionOverview.hpp"
#include "Tovrin/WiFiPanel.hpp"
#include "Tovrin/WiFiPasswordEditor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace tovrin {
namespace {

using Facts = ConnectionStatus::Facts;
using Access = WiFiLocationAccess;

// One id shared by every decision in the tables. Its value may be random because no expected text
// contains it; the rule is shown by its name, which is a separate fact.
const Uuid rule = Uuid::random();

// The usual world of the cases: switching on, location authorised,
// connected to Office by the rule "Work".
Facts world(const std::function<void(Facts&)>& change = {})
{
    // Each call builds new facts, so a change made for one case cannot leak into another. A case
    // states just its difference from this baseline, and everything it does not mention still
    // holds, such as the decision "connected to Office".
    Facts facts;
    facts.effectiveMode = WiFiMode::force;
    facts.access = Access::allowed;
    facts.authorized = true;
    facts.decision = WiFiDecision::connected(rule, "Office");
    facts.ruleName = "Work";
    // The default argument is an empty function, and calling that would throw.
    if (change) {
        change(facts);
    }
    return facts;
}

// One row of the table below. A target or note of nullopt means that the line is absent, which is
// different from an empty text.
struct Case {
    const char* name;
    Facts facts;
    std::string headline;
    std::optional<std::string> target;
    std::optional<std::string> note;
};

// Checks three functions against the same facts, because each has its own precedence: a fact that
// decides the headline may leave the target or the note alone. An undecided scene, for example,
// changes the headline while "Office" and "Work" remain.
TEST(ConnectionStatusTexts, HeadlineTargetAndNoteFollowTheirPrecedence)
{
    const Case cases[] = {
        {"connected, rule name as note", world(), "Connected", "Office", "Work"},
        {"connected, the detail before the rule", world([](Facts& f) { f.detail = "Preferred network unavailable · Home"; }),
         "Connected", "Office", "Preferred network unavailable · Home"},
        {"manual choice wins over everything",
         world([](Facts& f) {
             // Sets several facts that would each give another headline, to show that the manual
             // network beats them together. The location note is missing here but present in the
             // next case, which drops the undecided scene, the off mode and the pause and keeps
             // the denied access.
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
             // Headline and target come from the manual choice, while the note still comes from
             // the denied location access.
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
             // Access is not authorised here either, yet the headline differs from the denied
             // case: while the state is still being read, nothing is asked of the user.
             f.access = Access::checking;
             f.authorized = false;
         }),
         "Checking…", std::nullopt, std::nullopt},
        {"location denied, even while connected",
         world([](Facts& f) {
             // The decision is still the baseline's connection to Office, so the missing target
             // shows that denied access hides a network that is already known.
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
             // While waiting, the note names the agents, joined by a comma and a space, in place
             // of the rule name "Work". The next case has no agent names and falls back to a
             // general text, again not to the rule.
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
             // The needed password replaces the headline "No matching network" of the case before.
             // The network's name is not given as target or note.
             f.decision = WiFiDecision::noCandidate();
             f.passwordNeeded = "Home";
         }),
         "Wi-Fi password required", std::nullopt, std::nullopt},
    };
    // The trace adds the case's name to a failure of any of the three checks, which otherwise
    // would not tell the row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ConnectionStatus::headline(c.facts), c.headline);
        EXPECT_EQ(ConnectionStatus::target(c.facts), c.target);
        EXPECT_EQ(ConnectionStatus::note(c.facts), c.note);
    }
}

// The failure row is hidden when the network that failed is the very one a password is needed for,
// since the password button already speaks for it. It is also hidden when the mode is off or
// location is not authorised.
TEST(ConnectionStatusTexts, TheFailureRowStandsAsideForThePasswordButton)
{
    // The first part is the network's name, the second the message shown. The cases vary the
    // network waiting for a password: "B" keeps the row, "A" hides it.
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
             f.lastJoinFailure = failedA;
             f.passwordNeeded = "B";
         }),
         true},
        {"failure of the network waiting for a password",
         world([&](Facts& f) {
             f.lastJoinFailure = failedA;
             f.passwordNeeded = "A";
         }),
         false},
        {"mode off",
         world([&](Facts& f) {
             f.lastJoinFailure = failedA;
             f.effectiveMode = WiFiMode::off;
         }),
         false},
        {"location not authorised",
         world([&](Facts& f) {
             f.lastJoinFailure = failedA;
             f.authorized = false;
         }),
         false},
    };
    // The name goes into the message because the rows share one check and are told apart by
    // nothing else.
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectionStatus::showsFailure(c.facts), c.shown) << c.name;
    }
}

// Covers the name of the network in use, which is passed on unchanged or withheld.
TEST(ConnectionStatusTexts, CurrentConnectionOnlyWhileLocationIsAuthorised)
{
    EXPECT_EQ(ConnectionStatus::currentConnection(world(), std::string("Office")), "Office");
    EXPECT_EQ(ConnectionStatus::currentConnection(world(), std::nullopt), std::nullopt);
    // Access remains "allowed" in this world and just the authorised flag is cleared, so the flag
    // alone is enough to hide the name.
    EXPECT_EQ(ConnectionStatus::currentConnection(world([](Facts& f) { f.authorized = false; }), std::string("Office")),
              std::nullopt);
}

// The rows show the order of the decision: a detail is used whatever the access, then authorised
// access gives no text, and without authorisation the access state picks between "Checking…" and
// the request for access.
TEST(WiFiPanelTexts, CompactDetail)
{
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
    // The message prints the detail, or "none", and the flag. The access state is not part of it,
    // so rows that differ in access alone look the same there; the expected and actual texts help
    // to tell them apart.
    for (const auto& c : cases) {
        EXPECT_EQ(WiFiPanel::compactDetail(c.detail, c.authorized, c.access), c.expected)
            << c.detail.value_or("none") << " " << c.authorized;
    }
}

TEST(WiFiPanelTexts, RuleSetTitleAndSceneLine)
{
    // All four combinations of the two flags are tried, and the scene title needs both. Either
    // flag on its own leaves "Current rule set".
    EXPECT_EQ(WiFiPanel::ruleSetTitle(true, false), "Current rule set");
    EXPECT_EQ(WiFiPanel::ruleSetTitle(true, true), "Scene rule set");
    EXPECT_EQ(WiFiPanel::ruleSetTitle(false, true), "Current rule set");
    EXPECT_EQ(WiFiPanel::ruleSetTitle(false, false), "Current rule set");

    // With the first flag set, the rule set's name is left out although "Work" is passed. With it
    // cleared, the name is appended after another separator, and without a name the line ends
    // after the scene, with no separator left hanging.
    EXPECT_EQ(WiFiPanel::sceneLine(true, "Evening", std::string("Work")), "Active scene · Evening");
    EXPECT_EQ(WiFiPanel::sceneLine(false, "Evening", std::string("Work")), "Active scene · Evening · Work");
    EXPECT_EQ(WiFiPanel::sceneLine(false, "Evening", std::nullopt), "Active scene · Evening");
}

TEST(WiFiPanelTexts, ModeTitlesAndSymbols)
{
    EXPECT_EQ(WiFiPanel::title(WiFiMode::off), "Off");
    EXPECT_EQ(WiFiPanel::title(WiFiMode::waitForAgent), "Wait for Agent");
    EXPECT_EQ(WiFiPanel::title(WiFiMode::force), "Force switch");
    // Symbols are answered as names, so they can be compared as text without loading a picture.
    EXPECT_EQ(WiFiPanel::symbol(WiFiMode::off), "power");
    EXPECT_EQ(WiFiPanel::symbol(WiFiMode::waitForAgent), "hourglass");
    EXPECT_EQ(WiFiPanel::symbol(WiFiMode::force), "bolt.fill");
}

// One value is changed step by step through three states: a known network, a known absence of one,
// and neither.
TEST(WiFiConnectionSummaryTexts, TitleIsTheNetworkOrWhatIsKnownOfItsAbsence)
{
    WiFiConnectionSummary::Value value;
    value.network = "Office";
    EXPECT_EQ(WiFiConnectionSummary::title(value), "Office");
    // The network has to be cleared first, so that the title below rests on the disconnected flag.
    value.network.reset();
    value.disconnected = true;
    EXPECT_EQ(WiFiConnectionSummary::title(value), "No Wi-Fi connection");
    value.disconnected = false;
    // With no network and no confirmed disconnection the title is an em dash, which claims
    // neither.
    EXPECT_EQ(WiFiConnectionSummary::title(value), "\u2014");
}

// The title is built as plain text around the name. Markup in the name is not escaped either, so
// "<b>x</b>" comes out with its brackets, and whatever displays the title has to treat it as plain
// text.
TEST(MissingPasswordButtonTexts, TitleNamesTheNetworkAsTyped)
{
    EXPECT_EQ(MissingPasswordButton::title("Home"), "Password required for Home");
    // A percent sign or a placeholder in the name stays as it is.
    EXPECT_EQ(MissingPasswordButton::title("100% %@ <b>x</b>"), "Password required for 100% %@ <b>x</b>");
}

}  // namespace
}  // namespace tovrin
