#pragma once
// The privileged helper's registration with the system: whether its units
// are installed and enabled, and enabling them.

#include "TovrinModel/ClamshellHelper.hpp"
#include "TovrinPlatform/AnswersAgain.hpp"

#include <QDBusConnection>

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <string>
#include <utility>

namespace tovrin {

class LateService;

class HelperRegistration {
public:
    virtual ~HelperRegistration() = default;

    virtual HelperStatus status() = 0;
    // Registers the helper so the system starts it on demand. On failure, a
    // description of what went wrong.
    virtual tl::expected<void, std::string> registerHelper() = 0;
    // The registry did not answer in time: the last status read says nothing
    // of the helper. `whenAnswersAgain`'s listener is called when it
    // answers again (a registry that cannot be late never calls it).
    virtual bool late() const { return false; }
    virtual void whenAnswersAgain(std::weak_ptr<void> alive, std::function<void()> listener)
    {
        (void)alive;
        (void)listener;
    }
};

// systemd's view of the helper's socket unit, asked over the system bus
// without any interactive authorisation: enabled is `enabled`, installed but
// not enabled is `notRegistered`, anything else (missing, masked, no answer)
// is `notFound`. Registering enables and starts the socket unit; an ordinary
// user is normally refused, which the caller logs. Each call waits about a
// second at most; while systemd is late, none waits (`late()`).
class SystemdHelperRegistration final : public HelperRegistration {
public:
    // `bus`: where systemd answers; none: the system bus, taken at the first call.
    explicit SystemdHelperRegistration(std::optional<QDBusConnection> bus = std::nullopt);
    ~SystemdHelperRegistration() override;
    HelperStatus status() override;
    tl::expected<void, std::string> registerHelper() override;
    bool late() const override;
    void whenAnswersAgain(std::weak_ptr<void> alive, std::function<void()> listener) override;

private:
    LateService& systemd();

    std::optional<QDBusConnection> bus_;
    std::unique_ptr<LateService> systemd_;
    AnswersAgain answersAgain_;
};

// The simulated world's state: "helperStatus" in world.json of its folder,
// one of the status names; a missing file or key reads as `notRegistered`,
// an unknown name as `notFound`. Registering a helper that is not registered
// makes it `requiresApproval` (the user approves by setting "enabled"); the
// other keys of the file are kept.
class SimulatedHelperRegistration final : public HelperRegistration {
public:
    explicit SimulatedHelperRegistration(std::string worldFolder);
    HelperStatus status() override;
    tl::expected<void, std::string> registerHelper() override;

private:
    std::string worldFolder_;
};

// Where systemd does not run the machine there is no helper to enable: the
// status is `notFound`, and registering fails with `reason`.
class UnavailableHelperRegistration final : public HelperRegistration {
public:
    explicit UnavailableHelperRegistration(std::string reason) : reason_(std::move(reason)) {}
    HelperStatus status() override { return HelperStatus::notFound; }
    tl::expected<void, std::string> registerHelper() override { return tl::make_unexpected(reason_); }

private:
    std::string reason_;
};

class FakeHelperRegistration final : public HelperRegistration {
public:
    HelperStatus current = HelperStatus::enabled;
    // What registering does: fail with this text, or else move to `afterRegister`.
    std::string registerError;
    HelperStatus afterRegister = HelperStatus::requiresApproval;
    int statusReads = 0;
    int registrations = 0;
    // Reads as a registry that did not answer in time; `answer()` tells the
    // listeners that it answers again.
    bool isLate = false;
    AnswersAgain answersAgain;

    bool late() const override { return isLate; }
    void whenAnswersAgain(std::weak_ptr<void> alive, std::function<void()> listener) override
    {
        answersAgain.add(std::move(alive), std::move(listener));
    }
    void answer() { answersAgain.tell(); }

    HelperStatus status() override
    {
        ++statusReads;
        return current;
    }

    tl::expected<void, std::string> registerHelper() override
    {
        ++registrations;
        if (!registerError.empty()) {
            return tl::make_unexpected(registerError);
        }
        current = afterRegister;
        return {};
    }
};

}  // namespace tovrin
