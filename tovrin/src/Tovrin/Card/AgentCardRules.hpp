#pragma once
// What the agent card draws for an AgentActivityUI, as plain functions the
// view calls: the title, the clock texts, the grace bar's fill, the status
// dot's colour and whether it pulses.

#include "Tovrin/Shell/AgentActivityUI.hpp"

#include <string>
#include <vector>

namespace tovrin::AgentCardRules {

// Whole minutes and seconds, "%d:%02d"; seconds cut toward zero, negatives
// as 0, minutes not wrapped into hours (75 minutes read 75:00).
std::string clock(double seconds);

// The part of the grace period still ahead, within 0 and 1; 0 without a
// total.
double graceFraction(WallClock::time_point endsAt, double total, WallClock::time_point now);

// The title: the running count, grace, standby or unavailable.
std::string title(const AgentActivityUI& activity);
// The grace line: the title, " · ", the time left.
std::string graceLine(const AgentActivityUI::Grace& grace, WallClock::time_point now);
// One line per task for the first three: name, two blanks, time since first seen.
std::vector<std::string> runningLines(const std::vector<RunningTask>& tasks, WallClock::time_point now);
// The line under the title for standby and unavailable; empty otherwise.
std::string subtitle(const AgentActivityUI& activity);

struct DotColour {
    enum class Tint { green, secondary } tint;
    double opacity;

    friend bool operator==(const DotColour&, const DotColour&) = default;
};

DotColour dotColour(const AgentActivityUI& activity);
// Only a running dot pulses, and only with reduce motion off.
bool pulses(const AgentActivityUI& activity, bool reduceMotion);

}  // namespace tovrin::AgentCardRules
