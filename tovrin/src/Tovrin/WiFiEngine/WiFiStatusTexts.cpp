// What the engine says of itself: paused or not, the radio's trouble, the
// rule that decided, and the one status line under the card's Wi-Fi block.
#include "Tovrin/WiFiEngine/EngineTexts.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"

#include <optional>
#include <string>

namespace tovrin {

using namespace engineTexts;

// A pause ends exactly at its time: with pausedUntil equal to the clock the answer is already
// false, so an expired value needs no clearing to stop counting.
bool WiFiController::paused() const
{
    return preferences_.pausedUntil && *preferences_.pausedUntil > services_.clock();
}

// Speaks only of trouble; for the other scan states detail() goes on to describe the decision.
std::optional<std::string> WiFiController::radioMessage() const
{
    switch (scanState_) {
    case ScanState::failed:
        return Strings::wifi("Could not read Wi-Fi networks.");
    case ScanState::poweredOff:
        return Strings::wifi("Wi-Fi is off.");
    default:
        return std::nullopt;
    }
}

// The result points into preferences_ and holds only until that is changed. It is null without a
// target, without a selected set, or when no rule in that set has the decision's id.
const WiFiRule* WiFiController::decisionRule() const
{
    if (!decision_.hasTarget()) {
        return nullptr;
    }
    // The effective preferences are a copy: find the rule in the stored set
    // that the copy selects.
    const WiFiPreferences effective = effectivePreferences();
    // Points into the local copy above, so only its id may be used and nothing from it returned.
    const WiFiRuleSet* selected = effective.selected();
    if (!selected) {
        return nullptr;
    }
    for (const auto& set : preferences_.sets) {
        if (set.id != selected->id) {
            continue;
        }
        for (const auto& rule : set.rules) {
            if (rule.id == decision_.rule) {
                return &rule;
            }
        }
        return nullptr;
    }
    return nullptr;
}

std::optional<std::string> WiFiController::ruleName() const
{
    if (const WiFiRule* rule = decisionRule()) {
        return rule->name;
    }
    return std::nullopt;
}

// The order of the checks is the order of importance: the first that applies gives the line, and
// some deliberately give none. Moving one changes which message hides which.
std::optional<std::string> WiFiController::detail() const
{
    if (auto choice = manualChoice()) {
        return Strings::wifi("Manual until scene ends") + separator + choice->network;
    }
    const auto scene = currentScene();
    if (scene && sceneState_.unknown().contains(scene->id)) {
        return Strings::wifi("Waiting for scene conditions");
    }
    if (effectivePreferences().mode == WiFiMode::off) {
        return std::nullopt;
    }
    if (paused()) {
        return Strings::wifi("Automatic switching paused");
    }
    if (!locationUsable()) {
        return std::nullopt;
    }
    if (auto message = radioMessage()) {
        return message;
    }
    switch (decision_.kind) {
    case WiFiDecision::Kind::connected: {
        // A pending password request suppresses the line, even if the preferred network is out of
        // reach.
        if (passwordNeededForSwitch_) {
            return std::nullopt;
        }
        const WiFiRule* rule = decisionRule();
        // The first network of a rule is its preferred one. With the list A, B and a connection to
        // B, the line names A as unavailable; connected to A, there is no line.
        if (rule && !rule->networks.empty() && rule->networks.front() != decision_.network) {
            return Strings::wifi("Preferred network unavailable") + separator + rule->networks.front();
        }
        return std::nullopt;
    }
    case WiFiDecision::Kind::wait: {
        std::string agents = joined(agentNames(), ", ");
        // Without agent names a general text stands in, so the line never starts with a bare
        // separator.
        if (agents.empty()) {
            agents = Strings::wifi("Waiting for Agent status");
        }
        return agents + separator + Strings::wifi("Pending") + " → " + decision_.network;
    }
    case WiFiDecision::Kind::join:
        return Strings::wifi("Connecting") + " → " + decision_.network;
    case WiFiDecision::Kind::inactive:
    // paused() was already false above, so a decision still marked paused has outlived its pause.
    case WiFiDecision::Kind::paused:
        return Strings::wifi("Checking…");
    case WiFiDecision::Kind::noCandidate:
        return current_ ? Strings::wifi("No match. Keeping this connection.") : Strings::wifi("No matching network");
    }
    return std::nullopt;
}

}  // namespace tovrin
