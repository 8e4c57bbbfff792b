/*
 * Reads and changes the registration of the helper's socket unit, through systemd's D-Bus manager
 * in one class and through a key of a JSON world file in the other. The systemd class sends its
 * calls through one LateService, created on first use, and passes that object's answersAgain
 * signal on to its own listeners. Its status() maps a unit file state to a HelperStatus, and
 * registerHelper() runs ordered steps that end at the first failure. Both methods of the simulated
 * class classify the world with statusIn(), so they agree on what a missing or unknown value
 * means.
 */
#include "TovrinPlatform/HelperRegistration.hpp"

#include "TovrinPlatform/SimulatedWorldFile.hpp"

#include "TovrinPlatform/BusServices.hpp"
#include "TovrinPlatform/HelperInstallation.hpp"


#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace tovrin {

namespace {

namespace install = HelperInstallation;

QDBusMessage systemdCall(const QString& method, const QVariantList& arguments)
{
    auto message = QDBusMessage::createMethodCall("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                                  "org.freedesktop.systemd1.Manager", method);
    message.setArguments(arguments);
    // With this off, a call that needs authorisation gets an error reply instead of waiting for a
    // password prompt, so a refusal takes the ordinary failure path.
    message.setInteractiveAuthorizationAllowed(false);
    return message;
}

std::string failure(const QString& method, const QDBusMessage& reply)
{
    return (method + ": " + reply.errorName() + ": " + reply.errorMessage()).toStdString();
}

// statusIn() recognises a stored name by searching this list, so a status left out of it would
// read back as notFound.
constexpr std::array<HelperStatus, 4> allStatuses = {HelperStatus::notRegistered, HelperStatus::enabled,
                                                     HelperStatus::requiresApproval, HelperStatus::notFound};

constexpr std::string_view statusKey = "helperStatus";

}  // namespace

SystemdHelperRegistration::SystemdHelperRegistration(std::optional<QDBusConnection> bus) : bus_(std::move(bus)) {}
SystemdHelperRegistration::~SystemdHelperRegistration() = default;

// Made at the first call, on the thread that asks (the main thread).
LateService& SystemdHelperRegistration::systemd()
{
    if (!systemd_) {
        systemd_ = std::make_unique<LateService>(bus_.value_or(QDBusConnection::systemBus()),
                                                 QStringLiteral("org.freedesktop.systemd1"));
        // The LateService is both sender and context, so the connection ends with it, and the
        // captured object is its owner.
        QObject::connect(systemd_.get(), &LateService::answersAgain, systemd_.get(), [this] { answersAgain_.tell(); });
    }
    return *systemd_;
}

bool SystemdHelperRegistration::late() const
{
    // Before the first call there is no LateService and nothing can be overdue, so this is false;
    // asking does not create one.
    return systemd_ && systemd_->isLate();
}

void SystemdHelperRegistration::whenAnswersAgain(std::weak_ptr<void> alive, std::function<void()> listener)
{
    // Listeners are held here and not by the LateService, so they can be added before the first
    // call creates it.
    answersAgain_.add(std::move(alive), std::move(listener));
}

HelperStatus SystemdHelperRegistration::status()
{
    auto reply = systemd().call(systemdCall("GetUnitFileState", {QString::fromUtf8(install::socketUnit.data(),
                                                                    static_cast<int>(install::socketUnit.size()))}));
    // An error reply ends up as notFound too, so a caller needs late() to tell a slow systemd from
    // a unit that is not there.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return HelperStatus::notFound;
    }
    const QString state = reply.arguments().constFirst().toString();
    // "enabled-runtime" is enablement through links under /run, which lasts until the next boot;
    // it counts as enabled meanwhile.
    if (state == "enabled" || state == "enabled-runtime") {
        return HelperStatus::enabled;
    }
    if (state == "disabled") {
        return HelperStatus::notRegistered;
    }
    return HelperStatus::notFound;
}

tl::expected<void, std::string> SystemdHelperRegistration::registerHelper()
{
    const QString unit = QString::fromUtf8(install::socketUnit.data(), static_cast<int>(install::socketUnit.size()));
    // The order matters: enabling only writes links, Reload makes the manager read them, and
    // StartUnit opens the socket now instead of at the next boot. The two false arguments ask for
    // lasting links and for no overwriting of conflicting ones.
    const std::array<std::pair<QString, QVariantList>, 3> steps = {{
        {"EnableUnitFiles", {QStringList{unit}, false, false}},
        {"Reload", {}},
        {"StartUnit", {unit, QString("replace")}},
    }};
    for (const auto& [method, arguments] : steps) {
        // Each step changes systemd's state: a late answer to an earlier
        // registration stands for no later one.
        auto reply = systemd().call(systemdCall(method, arguments), LateService::notKept());
        // Steps already done are not undone: if StartUnit fails, the unit stays enabled.
        if (reply.type() != QDBusMessage::ReplyMessage) {
            return tl::make_unexpected(failure(method, reply));
        }
    }
    return {};
}

SimulatedHelperRegistration::SimulatedHelperRegistration(std::string worldFolder)
    : worldFolder_(std::move(worldFolder))
{
}

namespace {

// A missing key and null both mean notRegistered, while a number or a string that matches no
// status name exactly means notFound.
HelperStatus statusIn(const nlohmann::json& world)
{
    auto found = world.find(statusKey);
    if (found == world.end() || found->is_null()) {
        return HelperStatus::notRegistered;
    }
    if (found->is_string()) {
        for (auto status : allStatuses) {
            if (found->get<std::string>() == caseName(status)) {
                return status;
            }
        }
    }
    return HelperStatus::notFound;
}

}  // namespace

HelperStatus SimulatedHelperRegistration::status()
{
    auto world = SimulatedWorldFile(worldFolder_).read();
    return world ? statusIn(*world) : HelperStatus::notFound;
}

tl::expected<void, std::string> SimulatedHelperRegistration::registerHelper()
{
    // Decided on the world as it is when it is written: a person's edit of it
    // meanwhile is kept, and decides.
    std::optional<std::string> refused;
    auto written = SimulatedWorldFile(worldFolder_).update([&](nlohmann::json& world) {
        // Cleared first, so a refusal from one run of this callback cannot outlast a later run
        // that accepts.
        refused.reset();
        switch (statusIn(world)) {
        case HelperStatus::notFound:
            refused = "the helper is not installed in the simulated world";
            return false;
        case HelperStatus::enabled:
        case HelperStatus::requiresApproval:
            // No refusal is set, so registering again succeeds and never turns enabled back into
            // requiresApproval.
            return false;
        case HelperStatus::notRegistered:
            break;
        }
        world[std::string(statusKey)] = std::string(caseName(HelperStatus::requiresApproval));
        return true;
    });
    if (!written) {
        return tl::make_unexpected(written.error());
    }
    if (refused) {
        return tl::make_unexpected(*refused);
    }
    return {};
}

}  // namespace tovrin
