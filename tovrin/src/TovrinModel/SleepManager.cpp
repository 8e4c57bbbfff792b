/*
 * Carries out a wanted SleepConfig and undoes it again. apply, stop and recoverIfNeeded all reach
 * the sleep switch through configureClamshell, which weighs the stored flag and the system's
 * report before it writes. The flag is set only once the switch is, or is reported to be, as
 * wanted, so a failed write leaves it for a later recoverIfNeeded.
 */
#include "TovrinModel/SleepManager.hpp"

#include <exception>
#include <string>
#include <utility>

namespace tovrin {

namespace {

std::string describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& known) {
        return known.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

SleepManager::SleepManager(std::shared_ptr<PowerAssertionControlling> power,
                           std::shared_ptr<ClamshellControlling> clamshell,
                           std::shared_ptr<UserDefaults> defaults,
                           std::shared_ptr<SystemLog> log)
    : power_(std::move(power))
    , clamshell_(std::move(clamshell))
    , defaults_(std::move(defaults))
    , log_(std::move(log))
{
}

bool SleepManager::flag() const
{
    return defaults_->boolValue(flagKey).value_or(false);
}

QCoro::Task<bool> SleepManager::configureClamshell(bool disabled)
{
    const bool unconfirmed = clamshell_->hasUnconfirmedWrite();
    if (!disabled && !flag()) {
        // We never switched sleep off; only an unconfirmed write of ours can
        // have done so.
        if (!unconfirmed) {
            co_return false;
        }
    } else if (!unconfirmed) {
        // The system's report can be trusted: skip a write that changes nothing.
        const std::optional<bool> reported = clamshell_->systemSleepDisabled();
        // An unknown report falls through to the write. With the flag true, a report of false and
        // disabled false, the flag is cleared here without a write.
        if (reported && *reported == disabled) {
            defaults_->setBool(flagKey, disabled);
            co_return false;
        }
    }
    // The order matters: when setDisabled throws, the flag keeps its old value.
    co_await clamshell_->setDisabled(disabled);
    defaults_->setBool(flagKey, disabled);
    co_return true;
}

QCoro::Task<void> SleepManager::apply(SleepConfig config)
{
    power_->setAssertions(config.preventSystemSleep, config.preventDisplaySleep);
    co_await configureClamshell(config.disableClamshell);
}

QCoro::Task<void> SleepManager::stop()
{
    // Released before the switch is touched, so a failure there cannot leave the assertions held.
    power_->setAssertions(false, false);
    std::exception_ptr failure;
    try {
        co_await configureClamshell(false);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log_->write(std::string(resetFailedLogPrefix) + describe(failure));
    }
}

QCoro::Task<bool> SleepManager::recoverIfNeeded()
{
    if (!flag()) {
        co_return false;
    }
    const bool wrote = co_await configureClamshell(false);
    co_return wrote;
}

}  // namespace tovrin
