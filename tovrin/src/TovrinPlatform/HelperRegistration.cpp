#include "TovrinPlatform/HelperRegistration.hpp"

#include "TovrinPlatform/SimulatedWorldFile.hpp"

#include "TovrinPlatform/BusServices.hpp"
#include "TovrinPlatform/HelperInstallation.hpp"

#include "support/stored_file.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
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
    message.setInteractiveAuthorizationAllowed(false);
    return message;
}

std::string failure(const QString& method, const QDBusMessage& reply)
{
    return (method + ": " + reply.errorName() + ": " + reply.errorMessage()).toStdString();
}

constexpr std::array<HelperStatus, 4> allStatuses = {HelperStatus::notRegistered, HelperStatus::enabled,
                                                     HelperStatus::requiresApproval, HelperStatus::notFound};

constexpr std::string_view worldFileName = "world.json";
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
        QObject::connect(systemd_.get(), &LateService::answering, systemd_.get(), [this] {
            const auto listeners = listeners_;
            for (const auto& listener : listeners) {
                listener();
            }
        });
    }
    return *systemd_;
}

bool SystemdHelperRegistration::late() const
{
    return systemd_ && systemd_->isLate();
}

void SystemdHelperRegistration::whenAnswering(std::function<void()> listener)
{
    listeners_.push_back(std::move(listener));
}

HelperStatus SystemdHelperRegistration::status()
{
    auto reply = systemd().call(systemdCall("GetUnitFileState", {QString::fromUtf8(install::socketUnit.data(),
                                                                    static_cast<int>(install::socketUnit.size()))}));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return HelperStatus::notFound;
    }
    const QString state = reply.arguments().constFirst().toString();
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
    const std::array<std::pair<QString, QVariantList>, 3> steps = {{
        {"EnableUnitFiles", {QStringList{unit}, false, false}},
        {"Reload", {}},
        {"StartUnit", {unit, QString("replace")}},
    }};
    for (const auto& [method, arguments] : steps) {
        auto reply = systemd().call(systemdCall(method, arguments));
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

// The world file as an object (empty when there is none); why not, when it
// exists but cannot be read as one: then it is never written over.
tl::expected<nlohmann::json, std::string> readWorld(const std::string& path)
{
    namespace stored = orvane::support::stored_file;
    const auto contents = stored::read(path);
    if (contents.found == stored::Contents::Found::Missing) {
        return nlohmann::json::object();
    }
    if (contents.found == stored::Contents::Found::Unreadable) {
        return tl::make_unexpected(path + " cannot be read (" + contents.problem + ")");
    }
    auto world = nlohmann::json::parse(contents.bytes.data(), contents.bytes.data() + contents.bytes.size(), nullptr,
                                       false);
    if (world.is_discarded() || !world.is_object()) {
        return tl::make_unexpected(path + " is not a JSON object");
    }
    return world;
}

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

bool writeWhole(const std::string& path, const std::string& text)
{
    return replaceWorldFile(path, text).has_value();
}

}  // namespace

HelperStatus SimulatedHelperRegistration::status()
{
    auto world = readWorld(worldFolder_ + "/" + std::string(worldFileName));
    return world ? statusIn(*world) : HelperStatus::notFound;
}

tl::expected<void, std::string> SimulatedHelperRegistration::registerHelper()
{
    const std::string path = worldFolder_ + "/" + std::string(worldFileName);
    auto world = readWorld(path);
    if (!world) {
        return tl::make_unexpected(world.error());
    }
    switch (statusIn(*world)) {
    case HelperStatus::notFound:
        return tl::make_unexpected("the helper is not installed in the simulated world");
    case HelperStatus::enabled:
    case HelperStatus::requiresApproval:
        return {};
    case HelperStatus::notRegistered:
        break;
    }
    (*world)[std::string(statusKey)] = std::string(caseName(HelperStatus::requiresApproval));
    std::error_code ignored;
    std::filesystem::create_directories(worldFolder_, ignored);
    if (!writeWhole(path, world->dump(2) + "\n")) {
        return tl::make_unexpected("cannot write " + path + ": " + std::strerror(errno));
    }
    return {};
}

}  // namespace tovrin
