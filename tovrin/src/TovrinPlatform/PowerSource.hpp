#pragma once
// Whether the machine runs on mains power: true on mains, false on a battery,
// none when that cannot be read.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovrin {

class SystemLog;

class PowerSource {
public:
    virtual ~PowerSource() = default;
    virtual std::optional<bool> onAC() = 0;
};

// The kernel's power supplies under <root> (normally /sys/class/power_supply):
// an online supply of type Mains, USB or Wireless means mains power; a
// battery with nothing online means battery; no supply at all is a machine
// without a battery, so mains; a folder that cannot be read answers none.
// Supplies of peripherals (scope "Device") do not count.
class SysfsPowerSource final : public PowerSource {
public:
    explicit SysfsPowerSource(std::string root = "/sys/class/power_supply");
    std::optional<bool> onAC() override;

private:
    std::string root_;
};

// "onAC" in world.json of the simulated world: true, false, or null for
// unknown; absent (or no file) is mains, as on a desktop. A file that is not
// a JSON object answers none.
class SimulatedPowerSource final : public PowerSource {
public:
    explicit SimulatedPowerSource(std::string worldFolder);
    std::optional<bool> onAC() override;

private:
    std::string worldFolder_;
};

class FakePowerSource final : public PowerSource {
public:
    std::optional<bool> answer = true;
    std::optional<bool> onAC() override { return answer; }
};

}  // namespace tovrin
