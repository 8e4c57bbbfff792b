/*
 * Turns system sleep off and on, first through a registered helper and, when that does not settle
 * it, through an administrator prompt. setDisabled() picks the path from the helper's status, and
 * runAdministratorPrompt() reports failure by throwing. Around this sit the helper's registration,
 * with a check at launch, and a status cache that registering clears. A launch check that systemd
 * leaves unanswered is kept and run again from the callback the constructor installs.
 */
#include "Tovrin/Shell/Clamshell.hpp"

#include "TovrinModel/ClamshellError.hpp"

#include <QString>

#include <string>
#include <utility>

#include <time.h>

namespace tovrin {

std::chrono::nanoseconds Clamshell::bootClock()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Members initialise in declaration order: helperClient_ must be declared before facilities_,
// since it reads the transport from the parameter that facilities_ moves from.
Clamshell::Clamshell(ClamshellFacilities facilities, std::shared_ptr<SystemLog> log,
                     std::chrono::milliseconds helperTimeout, Clock clock)
    : helperClient_(facilities.transport, helperTimeout),
      facilities_(std::move(facilities)),
      log_(std::move(log)),
      clock_(std::move(clock))
{
    if (facilities_.registration) {
        facilities_.registration->whenAnswersAgain(alive_, [this] {
            cachedStatus_.reset();
            cacheStamp_.reset();
            if (const auto waiting = launchCheckWaiting_) {
                // Cleared before the retry, which stores it anew if the answer is late again.
                launchCheckWaiting_.reset();
                registerAtLaunchIfNeeded(*waiting);
            }
        });
    }
}

std::optional<bool> Clamshell::systemSleepDisabled()
{
    return facilities_.sleepState->systemSleepDisabled();
}

bool Clamshell::hasUnconfirmedWrite() const
{
    return hasUnconfirmedWrite_;
}

HelperStatus Clamshell::helperStatus()
{
    return facilities_.registration->status();
}

HelperStatus Clamshell::currentHelperStatus()
{
    const auto now = clock_();
    if (cachedStatus_ && cacheStamp_ && now - *cacheStamp_ < statusCacheLifetime) {
        return *cachedStatus_;
    }
    const HelperStatus status = helperStatus();
    // A late answer does not replace a known status, yet the stamp is renewed, so the next query
    // waits out a full cache lifetime. With nothing cached even a late status is stored, which
    // keeps the dereference below valid.
    if (!facilities_.registration->late() || !cachedStatus_) {
        cachedStatus_ = status;
    }
    cacheStamp_ = now;
    return *cachedStatus_;
}

void Clamshell::registerHelper()
{
    if (auto registered = facilities_.registration->registerHelper(); !registered) {
        log_->write("clamshell helper register failed: " + registered.error());
    }
    cachedStatus_.reset();
    cacheStamp_.reset();
}

void Clamshell::registerAtLaunchIfNeeded(bool preventClamshell)
{
    const HelperStatus status = helperStatus();
    const std::string line = std::string("Tovrin launch-register: clamshell=") + (preventClamshell ? "true" : "false");
    if (facilities_.registration->late()) {
        log_->write(line + " status unknown: systemd has not answered; asked again when it does");
        launchCheckWaiting_ = preventClamshell;
        return;
    }
    log_->write(line + " status=" + std::string(caseName(status)));
    if (shouldRegisterHelperAtLaunch(preventClamshell, status)) {
        registerHelper();
    }
}

QCoro::Task<void> Clamshell::setDisabled(bool disabled)
{
    const HelperDecision decision = clamshellDecision(helperStatus());
    if (decision.shouldRegister) {
        registerHelper();
    }
    bool restartHelper = false;
    if (decision.backend == ClamshellBackend::helper) {
        const HelperCallResult result = co_await helperClient_.setDisableSleep(disabled);
        switch (result) {
        case HelperCallResult::succeeded:
            hasUnconfirmedWrite_ = false;
            co_return;
        case HelperCallResult::connectionFailed:
            // Only a failed connection asks for a helper restart along with the prompt; a refusal
            // or a timeout goes to the prompt without one.
            restartHelper = true;
            break;
        case HelperCallResult::failed:
            break;
        case HelperCallResult::timedOut:
            // The helper may still have made the change.
            hasUnconfirmedWrite_ = true;
            break;
        }
    }
    co_await runAdministratorPrompt(disabled, restartHelper);
    // Reached only when the prompt succeeded. After a timeout followed by a dismissed dialog, the
    // exception skips this line and the flag stays true.
    hasUnconfirmedWrite_ = false;
}

QCoro::Task<void> Clamshell::runAdministratorPrompt(bool disabled, bool restartHelper)
{
    auto command = ClamshellHelper::authorizedSleepChangeCommand(disabled, restartHelper, facilities_.sleepSwitch);
    const AdministratorRun run = co_await facilities_.prompt->run(std::move(command));
    if (!run.exitStatus) {
        // A run that gives no exit status is reported as -1.
        throw ClamshellError::commandFailed(-1);
    }
    const int status = *run.exitStatus;
    if (status != 0) {
        // pkexec's own status for a dismissed password dialog; what anything
        // printed does not count.
        if (status == AdministratorPrompt::dismissedStatus) {
            throw ClamshellError::authorizationCancelled();
        }
        throw ClamshellError::commandFailed(status);
    }
    if (restartHelper) {
        const QString output = QString::fromUtf8(run.standardOutput.data(),
                                                 static_cast<qsizetype>(run.standardOutput.size()));
        log_->write("Tovrin helper restart: " + output.trimmed().toStdString());
    }
}

}  // namespace tovrin
