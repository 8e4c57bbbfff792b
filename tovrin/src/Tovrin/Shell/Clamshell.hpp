#pragma once
// The application's clamshell controller: reads whether system sleep is
// switched off, and switches it through the privileged helper when the
// helper is registered and enabled, otherwise (or when the helper fails,
// cannot be reached or does not answer in time) through the administrator
// prompt running the same switch tool. Also registers the helper and keeps
// a short cache of its state for the card. Main thread only.

#include "Tovrin/Shell/ClamshellHelperClient.hpp"
#include "TovrinModel/ClamshellHelper.hpp"
#include "TovrinModel/SleepManager.hpp"
#include "TovrinModel/SystemLog.hpp"
#include "TovrinPlatform/ClamshellFacilities.hpp"

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tovrin {

class Clamshell final : public ClamshellControlling {
public:
    // A clock that keeps counting while the machine sleeps.
    using Clock = std::function<std::chrono::nanoseconds()>;
    static std::chrono::nanoseconds bootClock();

    static constexpr std::chrono::seconds statusCacheLifetime{5};

    // Tests pass a shorter helper time-out and their own clock.
    Clamshell(ClamshellFacilities facilities, std::shared_ptr<SystemLog> log,
              std::chrono::milliseconds helperTimeout = ClamshellHelperClient::defaultTimeout,
              Clock clock = bootClock);

    std::optional<bool> systemSleepDisabled() override;
    bool hasUnconfirmedWrite() const override;
    // Fails with ClamshellError when the administrator prompt is needed and
    // fails or is dismissed.
    QCoro::Task<void> setDisabled(bool disabled) override;

    // The helper's state, read at most once per 5 seconds; while the
    // registry is late, the last state it told.
    HelperStatus currentHelperStatus();
    // Called once at launch with the stored lid-closed option. A registry
    // that is late then is asked again when it answers.
    void registerAtLaunchIfNeeded(bool preventClamshell);

private:
    HelperStatus helperStatus();
    void registerHelper();
    // The administrator-prompt way: pkexec running the sleep switch.
    QCoro::Task<void> runAdministratorPrompt(bool disabled, bool restartHelper);

    bool hasUnconfirmedWrite_ = false;
    ClamshellHelperClient helperClient_;

    ClamshellFacilities facilities_;
    std::shared_ptr<SystemLog> log_;
    Clock clock_;
    std::optional<HelperStatus> cachedStatus_;
    std::optional<std::chrono::nanoseconds> cacheStamp_;
    // The lid-closed option of a launch check that met a late registry.
    std::optional<bool> launchCheckWaiting_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tovrin
