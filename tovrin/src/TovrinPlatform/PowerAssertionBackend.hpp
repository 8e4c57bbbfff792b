#pragma once
// Where power assertions are taken: the facility behind PowerAssertion.
// Chosen once at start-up: D-Bus on Linux (DBusPowerAssertionBackend), the
// simulated world's file with TOVRIN_PLATFORM=sim, the in-memory fake in unit
// tests. Main thread only.

#include "TovrinPlatform/AnswersAgain.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovrin {

enum class PowerAssertionType {
    preventUserIdleSystemSleep,
    preventUserIdleDisplaySleep,
};

// "PreventUserIdleSystemSleep", "PreventUserIdleDisplaySleep".
std::string_view rawValue(PowerAssertionType type);

class PowerAssertionBackend {
public:
    using ID = std::uint32_t;

    virtual ~PowerAssertionBackend() = default;
    // The identifier of the new assertion (never 0); none when it could not
    // be taken.
    virtual std::optional<ID> create(PowerAssertionType type, const std::string& name) = 0;
    // Releasing an identifier that is not held does nothing.
    virtual void release(ID id) = 0;

    // `listener` is called each time a service that was late or absent
    // answers again, so a creation that failed for it can be tried again.
    void whenAnswersAgain(std::weak_ptr<void> alive, std::function<void()> listener)
    {
        answersAgain_.add(std::move(alive), std::move(listener));
    }

protected:
    void tellAnswersAgain() { answersAgain_.tell(); }

private:
    AnswersAgain answersAgain_;
};

// The assertions of the simulated world: <folder>/power-assertions.json, a
// JSON array of {"id", "type", "name"}, rewritten atomically on every change.
// Every call reads the file again, so several backends over one folder (the
// two controllers of the application, a test looking on) agree on it. A file
// that cannot be written makes creation fail.
class SimulatedPowerAssertionBackend final : public PowerAssertionBackend {
public:
    explicit SimulatedPowerAssertionBackend(std::string worldFolder);
    std::optional<ID> create(PowerAssertionType type, const std::string& name) override;
    void release(ID id) override;

    std::string path() const;

private:
    std::string worldFolder_;
};

// In memory, for tests: `failCreation` makes every creation fail.
class FakePowerAssertionBackend final : public PowerAssertionBackend {
public:
    struct Held {
        ID id;
        PowerAssertionType type;
        std::string name;
    };

    bool failCreation = false;
    std::vector<Held> held;
    int creations = 0;
    int releases = 0;

    std::optional<ID> create(PowerAssertionType type, const std::string& name) override;
    void release(ID id) override;

private:
    ID next_ = 1;
};

}  // namespace tovrin
