#pragma once
// What the application asks of lid-closed prevention beyond the sleep
// manager's needs: the helper's state for the card, and its registration at
// launch. Tests put a fake behind it.

#include "Tovrin/Shell/Clamshell.hpp"
#include "TovrinModel/ClamshellHelper.hpp"
#include "TovrinModel/SleepManager.hpp"

#include <memory>

namespace tovrin {

class ClamshellPort : public ClamshellControlling {
public:
    // At most a few seconds old.
    virtual HelperStatus currentHelperStatus() = 0;
    virtual void registerAtLaunchIfNeeded(bool preventClamshell) = 0;
};

class ClamshellAdapter final : public ClamshellPort {
public:
    explicit ClamshellAdapter(std::shared_ptr<Clamshell> clamshell) : clamshell_(std::move(clamshell)) {}

    std::optional<bool> systemSleepDisabled() override { return clamshell_->systemSleepDisabled(); }
    bool hasUnconfirmedWrite() const override { return clamshell_->hasUnconfirmedWrite(); }
    QCoro::Task<void> setDisabled(bool disabled) override { return clamshell_->setDisabled(disabled); }
    HelperStatus currentHelperStatus() override { return clamshell_->currentHelperStatus(); }
    void registerAtLaunchIfNeeded(bool preventClamshell) override
    {
        clamshell_->registerAtLaunchIfNeeded(preventClamshell);
    }

private:
    std::shared_ptr<Clamshell> clamshell_;
};

}  // namespace tovrin
