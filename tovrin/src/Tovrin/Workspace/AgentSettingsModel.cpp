/*
 * Holds the grace period and moves it along a fixed list of steps. A step goes through
 * setGraceMinutes(), so the change signal fires before onChanged.
 */
#include "Tovrin/Workspace/AgentSettingsModel.hpp"

#include "Tovrin/Look/Strings.hpp"

#include <algorithm>

namespace tovrin {

AgentSettingsModel::AgentSettingsModel(QObject* parent) : QObject(parent) {}

void AgentSettingsModel::setGraceMinutes(std::int64_t minutes)
{
    graceMinutes_ = minutes;
    emit graceMinutesChanged();
}

void AgentSettingsModel::stepGrace(int steps)
{
    const auto found = std::find(graceSteps_.begin(), graceSteps_.end(), graceMinutes_);
    const std::ptrdiff_t position = found == graceSteps_.end() ? 2 : found - graceSteps_.begin();
    const auto last = static_cast<std::ptrdiff_t>(graceSteps_.size()) - 1;
    // From 7, which is no step, +1 starts at index 2 and gives 10; from 15, +1 is held at index 4.
    const auto moved = std::clamp<std::ptrdiff_t>(position + steps, 0, last);
    setGraceMinutes(graceSteps_[static_cast<std::size_t>(moved)]);
    if (onChanged) {
        onChanged();
    }
}

std::string AgentSettingsModel::graceLabel() const
{
    if (graceMinutes_ == 0) {
        return Strings::text("agentSettings.graceOff");
    }
    return Strings::format("agentSettings.graceMinutes", {graceMinutes_});
}

}  // namespace tovrin
