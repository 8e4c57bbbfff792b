/*
 * Typed access to the awake settings over a shared key-value store. Each getter supplies a default
 * when the store has no usable value, and the two enum settings travel as their raw texts.
 */
#include "TovrinModel/AppState.hpp"

#include <string>
#include <utility>

namespace tovrin {

// The accessors dereference the store without a check, so it must not be null.
AppState::AppState(std::shared_ptr<UserDefaults> defaults)
    : defaults_(std::move(defaults))
{
}

AwakeMode AppState::mode() const
{
    const auto text = defaults_->stringValue(modeKey);
    if (!text) {
        return AwakeMode::off;
    }
    // Unknown text falls back to off, so an unreadable setting never keeps the machine awake.
    return awakeModeFromRawValue(*text).value_or(AwakeMode::off);
}

void AppState::setMode(AwakeMode mode)
{
    // Renaming a raw value would make settings already stored read as the default.
    defaults_->setString(modeKey, std::string(rawValue(mode)));
}

KeepDuration AppState::selectedDuration() const
{
    const auto text = defaults_->stringValue(selectedDurationKey);
    if (!text) {
        return KeepDuration::hour1;
    }
    return keepDurationFromRawValue(*text).value_or(KeepDuration::hour1);
}

void AppState::setSelectedDuration(KeepDuration duration)
{
    defaults_->setString(selectedDurationKey, std::string(rawValue(duration)));
}

bool AppState::allowDisplaySleep() const
{
    return defaults_->boolValue(allowDisplaySleepKey).value_or(false);
}

void AppState::setAllowDisplaySleep(bool allow)
{
    defaults_->setBool(allowDisplaySleepKey, allow);
}

bool AppState::preventClamshell() const
{
    return defaults_->boolValue(preventClamshellKey).value_or(false);
}

void AppState::setPreventClamshell(bool prevent)
{
    defaults_->setBool(preventClamshellKey, prevent);
}

// Returned as stored, with no range check, so callers must cope with zero and negative values.
std::int64_t AppState::graceMinutes() const
{
    return defaults_->integerValue(graceMinutesKey).value_or(defaultGraceMinutes);
}

void AppState::setGraceMinutes(std::int64_t minutes)
{
    defaults_->setInteger(graceMinutesKey, minutes);
}

}  // namespace tovrin
