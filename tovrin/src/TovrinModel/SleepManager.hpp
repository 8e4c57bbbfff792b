#pragma once
// Turns a wanted SleepConfig into power assertions and the system sleep
// switch, and remembers under "clamshellModified" that it switched system
// sleep off, so a run that ended without switching it back is repaired at the
// next launch.
//
// The manager is used from the main thread, and its callers never run two of
// its operations at once (they come from one serial chain). It must outlive
// every task it returns.

#include "TovrinModel/SleepConfig.hpp"
#include "TovrinModel/SystemLog.hpp"
#include "TovrinModel/UserDefaults.hpp"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string_view>

namespace tovrin {

class PowerAssertionControlling {
public:
    virtual ~PowerAssertionControlling() = default;
    // Afterwards the system assertion is held exactly when `system` is true,
    // the display assertion exactly when `display` is true.
    virtual void setAssertions(bool system, bool display) = 0;
};

class ClamshellControlling {
public:
    virtual ~ClamshellControlling() = default;
    // Whether system sleep is switched off now; none when unknown.
    virtual std::optional<bool> systemSleepDisabled() = 0;
    // An earlier change may or may not have taken effect, so the reported
    // state cannot be trusted.
    virtual bool hasUnconfirmedWrite() const = 0;
    // true switches system sleep off. May fail, typically with ClamshellError.
    virtual QCoro::Task<void> setDisabled(bool disabled) = 0;
};

class SleepManager {
public:
    static constexpr std::string_view flagKey = "clamshellModified";
    static constexpr std::string_view resetFailedLogPrefix =
        "Tovrin: clamshell 复位失败,保留 clamshellModified 标志待下次启动复位: ";

    SleepManager(std::shared_ptr<PowerAssertionControlling> power,
                 std::shared_ptr<ClamshellControlling> clamshell,
                 std::shared_ptr<UserDefaults> defaults,
                 std::shared_ptr<SystemLog> log);

    // Sets the assertions, then the sleep switch. A failed switch change is
    // rethrown; the assertions stay as set.
    QCoro::Task<void> apply(SleepConfig config);
    // Releases everything. Never fails: a failed switch change is logged and
    // the flag kept, so the next launch repairs it.
    QCoro::Task<void> stop();
    // When the flag says an earlier run left system sleep off, switches it
    // back on. True when it had to write.
    QCoro::Task<bool> recoverIfNeeded();

private:
    QCoro::Task<bool> configureClamshell(bool disabled);
    bool flag() const;

    std::shared_ptr<PowerAssertionControlling> power_;
    std::shared_ptr<ClamshellControlling> clamshell_;
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<SystemLog> log_;
};

}  // namespace tovrin
