#pragma once
// Whether system sleep is switched off right now, read from where the sleep
// switch tool writes it. On Linux the answer is always definite.

#include <optional>
#include <string>

namespace tovrin {

class SystemSleepState {
public:
    virtual ~SystemSleepState() = default;
    // true while system sleep is switched off; none when unknown.
    virtual std::optional<bool> systemSleepDisabled() = 0;
};

// Switched off while every sleep target is masked at run time, that is a
// link to /dev/null in systemd's run-time unit folder.
class SystemdSleepState final : public SystemSleepState {
public:
    // Tests pass a folder of their own.
    explicit SystemdSleepState(std::string runtimeUnitFolder);
    SystemdSleepState();
    std::optional<bool> systemSleepDisabled() override;

private:
    std::string runtimeUnitFolder_;
};

// The simulated world's state: "1" in its sleep state file means switched
// off; anything else, or no file, means on; a file that cannot be read (not a
// regular file, no permission) leaves it unknown.
class SimulatedSleepState final : public SystemSleepState {
public:
    explicit SimulatedSleepState(std::string worldFolder);
    std::optional<bool> systemSleepDisabled() override;

private:
    std::string worldFolder_;
};

class FakeSystemSleepState final : public SystemSleepState {
public:
    std::optional<bool> value = false;
    int reads = 0;

    std::optional<bool> systemSleepDisabled() override
    {
        ++reads;
        return value;
    }
};

}  // namespace tovrin
