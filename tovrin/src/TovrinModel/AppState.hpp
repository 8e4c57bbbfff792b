#pragma once
// The awake settings as kept in user defaults. Nothing is cached: every read
// goes to the store, so a value written elsewhere under the same key is seen
// at once, and every write is stored at once.

#include "TovrinModel/AwakeMode.hpp"
#include "TovrinModel/KeepDuration.hpp"
#include "TovrinModel/UserDefaults.hpp"

#include <cstdint>
#include <memory>

namespace tovrin {

class AppState {
public:
    static constexpr std::string_view modeKey = "awakeMode";
    static constexpr std::string_view selectedDurationKey = "selectedDuration";
    static constexpr std::string_view allowDisplaySleepKey = "allowDisplaySleep";
    static constexpr std::string_view preventClamshellKey = "preventClamshell";
    static constexpr std::string_view graceMinutesKey = "agentGraceMinutes";
    static constexpr std::int64_t defaultGraceMinutes = 5;

    explicit AppState(std::shared_ptr<UserDefaults> defaults);

    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }

    // A value of another type, or an unknown text, reads as the default.
    AwakeMode mode() const;
    void setMode(AwakeMode mode);

    KeepDuration selectedDuration() const;
    void setSelectedDuration(KeepDuration duration);

    bool allowDisplaySleep() const;
    void setAllowDisplaySleep(bool allow);

    bool preventClamshell() const;
    void setPreventClamshell(bool prevent);

    // 5 when nothing is stored; a stored 0 stays 0 (snapping to the offered
    // steps is the application's job).
    std::int64_t graceMinutes() const;
    void setGraceMinutes(std::int64_t minutes);

private:
    std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace tovrin
