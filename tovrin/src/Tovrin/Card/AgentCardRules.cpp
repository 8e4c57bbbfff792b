/*
 * Turns an agent activity and a given moment into the texts, fractions and colour choices of the
 * card, without touching any widget. The functions keep no state and take the current time as an
 * argument, so the same input gives the same result for the same string table. The line builders
 * combine clock with the table's texts, and the remaining functions each pick a result by the kind
 * of activity.
 */
#include "Tovrin/Card/AgentCardRules.hpp"

#include "Tovrin/Look/Strings.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace tovrin::AgentCardRules {

namespace {

double secondsBetween(WallClock::time_point from, WallClock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

std::string clock(double seconds)
{
    // NaN and infinity become 0 here because converting them to an integer is undefined. 3725.9 is
    // cut to 3725 and reads 62:05.
    const double whole = std::isfinite(seconds) ? std::trunc(seconds) : 0;
    const auto total = whole > 0 ? static_cast<long long>(whole) : 0LL;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    return text;
}

double graceFraction(WallClock::time_point endsAt, double total, WallClock::time_point now)
{
    // The negated test also catches a NaN total. With 45 of 60 seconds left the result is 0.75,
    // and after the end it is 0.
    if (!(total > 0)) {
        return 0;
    }
    return std::clamp(secondsBetween(now, endsAt) / total, 0.0, 1.0);
}

std::string title(const AgentActivityUI& activity)
{
    if (const auto* running = std::get_if<AgentActivityUI::Running>(&activity.value)) {
        const auto count = static_cast<std::int64_t>(running->tasks.size());
        // Only exactly one task takes the singular text; an empty list uses the plural one with 0.
        return Strings::format(count == 1 ? "panel.agent.runningOne" : "panel.agent.running", {count});
    }
    if (activity.isGrace()) {
        return Strings::text("panel.agent.grace");
    }
    if (std::holds_alternative<AgentActivityUI::Standby>(activity.value)) {
        return Strings::text("panel.agent.standby");
    }
    return Strings::text("panel.agent.unavailable");
}

std::string graceLine(const AgentActivityUI::Grace& grace, WallClock::time_point now)
{
    // The span runs from now to the end, so it counts down and stays at 0:00 once the end has
    // passed.
    return Strings::fill("%@ · %@", {Strings::text("panel.agent.grace"), clock(secondsBetween(now, grace.endsAt))});
}

std::vector<std::string> runningLines(const std::vector<RunningTask>& tasks, WallClock::time_point now)
{
    std::vector<std::string> lines;
    // The first three in the order given: nothing is sorted here, so the caller's order decides
    // which tasks appear.
    for (std::size_t i = 0; i < tasks.size() && i < 3; ++i) {
        lines.push_back(Strings::fill("%@  %@", {tasks[i].name, clock(secondsBetween(tasks[i].startedAt, now))}));
    }
    return lines;
}

std::string subtitle(const AgentActivityUI& activity)
{
    if (std::holds_alternative<AgentActivityUI::Standby>(activity.value)) {
        return Strings::text("panel.agent.standbySub");
    }
    if (std::holds_alternative<AgentActivityUI::Unavailable>(activity.value)) {
        return Strings::text("panel.agent.unavailableSub");
    }
    // Running and grace have no such line.
    return {};
}

DotColour dotColour(const AgentActivityUI& activity)
{
    if (activity.isRunning()) {
        return {DotColour::Tint::green, 1.0};
    }
    if (std::holds_alternative<AgentActivityUI::Standby>(activity.value)) {
        return {DotColour::Tint::secondary, 1.0};
    }
    // Grace and unavailable share this faded tint. A tint is named rather than a colour, so no
    // palette is needed here.
    return {DotColour::Tint::secondary, 0.6};
}

bool pulses(const AgentActivityUI& activity, bool reduceMotion)
{
    return activity.isRunning() && !reduceMotion;
}

}  // namespace tovrin::AgentCardRules
