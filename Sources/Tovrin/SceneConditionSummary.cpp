/*
 * Turns a scene's condition into one line of text and shows it in a label. A single test gives its
 * kind; a group gives the kinds of its direct members, set into a text chosen by the group's
 * match. The label reads the condition once, in its constructor, and keeps no reference to it.
 */
#include "Tovrin/SceneConditionSummary.hpp"

#include "Tovrin/CardLook.hpp"
#include "Tovrin/Strings.hpp"

#include <type_traits>

namespace tovrin {

namespace {

std::string kind(const PlatformPredicate& predicate)
{
    // The case is picked at compile time for each alternative, so a branch may use members, such
    // as onAC, that only its own type has.
    return std::visit(
        [](const auto& value) -> std::string {
            using Case = std::decay_t<decltype(value)>;
            using P = PlatformPredicate;
            if constexpr (std::is_same_v<Case, P::Group>) {
                return Strings::text("scenes.condition.group");
            } else if constexpr (std::is_same_v<Case, P::Time>) {
                return Strings::text("scenes.condition.time");
            } else if constexpr (std::is_same_v<Case, P::Weekdays>) {
                return Strings::text("scenes.condition.weekdays");
            } else if constexpr (std::is_same_v<Case, P::Place>) {
                return Strings::text("scenes.condition.place");
            } else if constexpr (std::is_same_v<Case, P::Nearby>) {
                return Strings::text("scenes.condition.nearby");
            } else if constexpr (std::is_same_v<Case, P::PluggedIn>) {
                return Strings::text(value.onAC ? "scenes.condition.pluggedIn" : "scenes.condition.onBattery");
            } else if constexpr (std::is_same_v<Case, P::Display>) {
                return Strings::text("scenes.condition.display");
            } else if constexpr (std::is_same_v<Case, P::Application>) {
                return Strings::text("scenes.condition.application");
            } else if constexpr (std::is_same_v<Case, P::Process>) {
                return Strings::text("scenes.condition.process");
            } else {
                // Takes whatever alternative is not named above and reads its idle member, so a
                // new alternative without one fails to compile until it gets a branch.
                return Strings::text(value.idle ? "scenes.condition.agentIdle" : "scenes.condition.agentWorking");
            }
        },
        predicate.value());
}

std::string matchKey(PlatformMatch match)
{
    switch (match) {
    case PlatformMatch::all:
        return "scenes.condition.all";
    case PlatformMatch::any:
        return "scenes.condition.any";
    case PlatformMatch::none:
        return "scenes.condition.none";
    }
    // Reached only by a value outside the enum.
    return "scenes.condition.all";
}

}  // namespace

std::string SceneConditionSummary::summary(const PlatformCondition& condition)
{
    const auto* group = std::get_if<PlatformPredicate::Group>(&condition.predicate.value());
    // Not a group, so the condition is one test and needs no match text.
    if (group == nullptr) {
        return kind(condition.predicate);
    }
    // Handled before the loop, as a match text around an empty list would say nothing.
    if (group->conditions.empty()) {
        return Strings::text("wifi.No conditions");
    }
    std::string kinds;
    for (const auto& member : group->conditions) {
        // A nested group adds only the word for a group; its own members are not listed. Time
        // followed by Weekdays gives the two kinds with ", " between them, and two tests of one
        // kind repeat it.
        kinds += (kinds.empty() ? "" : ", ") + kind(member.predicate);
    }
    return Strings::format(matchKey(group->match), {kinds});
}

SceneConditionSummary::SceneConditionSummary(const PlatformCondition& condition, QWidget* parent) : QLabel(parent)
{
    setObjectName("sceneEditor.condition");
    setTextFormat(Qt::PlainText);
    setFont(CardLook::font(CardLook::TextStyle::callout));
    // One line: a long list is cut at the box's edge, and the tool tip holds it whole.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setText(QString::fromStdString(summary(condition)));
    // text() is the full string even when the label is drawn cut off.
    setToolTip(text());
}

}  // namespace tovrin
