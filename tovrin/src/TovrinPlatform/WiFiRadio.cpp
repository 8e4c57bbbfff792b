/*
 * Scans for Wi-Fi networks, joins one and confirms it, and fetches passwords, turning the
 * platform's answers into the engine's own results. A join checks that it is still wanted,
 * associates by the personal or the open path, and then polls until the interface has stayed on
 * the target long enough. Each wait may let the world change, so permission and the current
 * network are asked again after the slow steps. Refusals from the platform pass through one
 * mapping, while an empty network name is treated as no name throughout.
 */
#include "TovrinPlatform/WiFiRadio.hpp"

#include "TovrinPlatform/OffMainThread.hpp"

#include <QCoroTimer>

#include <fmt/format.h>

#include <utility>

namespace tovrin {

namespace {

using JoinResult = tl::expected<void, WiFiRadio::JoinError>;

tl::unexpected<WiFiRadio::JoinError> fail(WiFiRadio::JoinFailure failure)
{
    return tl::unexpected(WiFiRadio::JoinError(failure));
}

// Translates a refusal of the platform into the join's error. A radio that is off becomes
// unavailable, and a rejection keeps its code.
tl::unexpected<WiFiRadio::JoinError> fail(const WiFiRadioRefusal& refusal)
{
    switch (refusal.kind) {
    case WiFiRadioRefusal::Kind::poweredOff:
        return fail(WiFiRadio::JoinFailure::unavailable());
    case WiFiRadioRefusal::Kind::rejected:
        return fail(WiFiRadio::JoinFailure::rejected(refusal.code));
    case WiFiRadioRefusal::Kind::failed:
        // Leaves the switch for the return below, which keeps both code and message as a platform
        // error and so also serves a kind outside the enum.
        break;
    }
    return tl::unexpected(WiFiRadio::JoinError(WiFiPlatformError{refusal.code, refusal.message}));
}

class SystemClock final : public WiFiRadio::Clock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    QCoro::Task<void> sleep(std::chrono::milliseconds duration) override { co_await QCoro::sleepFor(duration); }
};

using PasswordRead = SecretStoreResult<std::optional<std::string>>;

// The secret store's reads block on the Secret Service, so the read runs off
// the main thread; the join awaits it without holding the main thread. Not a
// coroutine itself: g++ 12 mishandles a lambda made inside a co_await.
QCoro::Task<PasswordRead> readPassword(std::shared_ptr<const WiFiPasswordStore> store, std::string ssid)
{
    return awaitOffMainThread([store = std::move(store), ssid = std::move(ssid)] { return store->read(ssid); });
}

}  // namespace

// Chooses the same cases as message(), so a new kind needs a branch in both.
std::string_view WiFiRadio::JoinFailure::key() const
{
    switch (kind) {
    case Kind::credential:
        return code == SecretStoreStatus::itemNotFound ? "wifi.Set up the Wi-Fi password for automatic switching."
                                                    : "wifi.Could not use the saved Wi-Fi password";
    case Kind::rejected:
        // The key names the platform the texts were first written for; the
        // English text names this one.
        return "wifi.macOS rejected the connection";
    case Kind::unavailable:
        return "wifi.Not nearby";
    case Kind::cancelled:
        return "wifi.Switch cancelled";
    case Kind::unconfirmed:
        return "wifi.Target connection was not confirmed";
    }
    // Reached only by a value outside the enum, since each named kind returns above.
    return {};
}

std::string WiFiRadio::JoinFailure::message() const
{
    switch (kind) {
    case Kind::credential:
        if (code == SecretStoreStatus::itemNotFound) {
            return "Set up the Wi-Fi password for automatic switching.";
        }
        // The status numbers are another platform's; what the store said is what helps here.
        return fmt::format("Could not use the saved Wi-Fi password ({})", 
                           detail.empty() ? SecretStoreError{static_cast<int>(code), {}}.reason() : detail);
    case Kind::rejected:
        return fmt::format("NetworkManager rejected the connection ({})", code);
    case Kind::unavailable:
        return "Not nearby";
    case Kind::cancelled:
        return "Switch cancelled";
    case Kind::unconfirmed:
        return "Target connection was not confirmed";
    }
    return {};
}

std::optional<WiFiRadio::JoinFailure> asJoinFailure(const WiFiRadio::JoinError& error)
{
    if (const auto* failure = std::get_if<WiFiRadio::JoinFailure>(&error)) {
        return *failure;
    }
    if (const auto* platform = std::get_if<WiFiPlatformError>(&error)) {
        // The platform's message is dropped here and only its code survives: code 7 with any text
        // becomes rejected(7).
        return WiFiRadio::JoinFailure::rejected(platform->code);
    }
    return std::nullopt;
}

std::shared_ptr<WiFiRadio::Clock> WiFiRadio::systemClock()
{
    return std::make_shared<SystemClock>();
}

WiFiRadio::WiFiRadio(Facilities facilities)
    : facilities_(std::move(facilities))
{
}

// Reduces the platform's list of access points to sets of names, so several access points of one
// network count once.
QCoro::Task<tl::expected<WiFiRadio::Snapshot, WiFiRadio::ScanError>> WiFiRadio::scan()
{
    using Result = tl::expected<Snapshot, ScanError>;
    const WiFiRadioResult<WiFiRadioReading> reading = co_await facilities_.radio->scan();
    if (!reading) {
        // Only this kind becomes poweredOff. Other refusals keep the platform's code and message
        // for the caller.
        if (reading.error().kind == WiFiRadioRefusal::Kind::poweredOff) {
            co_return Result(tl::unexpect, Failure::poweredOff);
        }
        co_return Result(tl::unexpect, WiFiPlatformError{reading.error().code, reading.error().message});
    }
    // Later calls name the interface by this text, so a reading without one is useless to them.
    if (reading->device.empty()) {
        co_return Result(tl::unexpect, Failure::poweredOff);
    }
    Snapshot snapshot;
    snapshot.device = reading->device;
    for (const auto& accessPoint : reading->accessPoints) {
        // Hidden networks send no name and cannot be chosen by one.
        if (accessPoint.ssid.empty()) {
            continue;
        }
        snapshot.scanned.insert(accessPoint.ssid);
        if (accessPoint.personal) {
            snapshot.personal.insert(accessPoint.ssid);
        }
    }
    // Three access points without a single name give unreadable, while hearing none at all is a
    // successful, empty snapshot.
    if (!reading->accessPoints.empty() && snapshot.scanned.empty()) {
        co_return Result(tl::unexpect, Failure::unreadable);
    }
    if (reading->current && !reading->current->empty()) {
        snapshot.current = reading->current;
    }
    co_return snapshot;
}

QCoro::Task<std::optional<std::string>> WiFiRadio::current(std::string device)
{
    std::optional<std::string> network = co_await facilities_.radio->current(std::move(device));
    if (network && network->empty()) {
        network.reset();
    }
    co_return network;
}

// Unlike current(), this keeps "could not tell" apart from "on no network", so a caller need not
// take silence for a disconnection.
QCoro::Task<WiFiRadioResult<std::optional<std::string>>> WiFiRadio::currentNetwork(std::string device)
{
    WiFiRadioResult<std::optional<std::string>> network = co_await facilities_.radio->currentNetwork(std::move(device));
    // Three layers are tested in turn: the platform answered, it reported a network, and the name
    // is empty. The reset clears only the inner optional, so the result remains a success.
    if (network && *network && (*network)->empty()) {
        network->reset();
    }
    co_return network;
}

std::optional<bool> WiFiRadio::onAC()
{
    return facilities_.power->onAC();
}

// Takes its arguments by value because the caller's may be gone before the coroutine resumes. The
// helpers take references into this frame, which holds until they have been awaited.
QCoro::Task<tl::expected<void, WiFiRadio::JoinError>> WiFiRadio::join(std::string target, Snapshot snapshot,
                                                                      std::function<bool()> permitted,
                                                                      std::function<bool()> cancelled)
{
    // permitted is called without a test for emptiness, so it must hold a function. cancelled may
    // be empty, and confirm() checks for that.
    if (!permitted()) {
        co_return fail(JoinFailure::cancelled());
    }
    const std::optional<std::string> before = co_await current(snapshot.device);
    // Already there: success at once, without association or the stability wait.
    if (before == target) {
        co_return JoinResult();
    }
    JoinResult associated;
    // The snapshot decides, not a fresh look. A target outside its personal set takes the open
    // path, even one the scan did not hear.
    if (snapshot.personal.contains(target)) {
        associated = co_await associatePersonal(target, snapshot.device, before, permitted);
    } else {
        associated = co_await associateOpen(target, snapshot.device);
    }
    if (!associated) {
        co_return associated;
    }
    // An accepted association is not yet a connection, so success is decided by what the interface
    // reports from here on.
    co_return co_await confirm(target, snapshot.device, cancelled);
}

QCoro::Task<tl::expected<void, WiFiRadio::JoinError>> WiFiRadio::associatePersonal(
    const std::string& target, const std::string& device, const std::optional<std::string>& before,
    const std::function<bool()>& permitted)
{
    // The snapshot holds only names, so the target is scanned for again to get an access point
    // with its strength.
    const WiFiRadioResult<std::vector<WiFiAccessPoint>> heard = co_await facilities_.radio->scanFor(device, target);
    if (!heard) {
        co_return fail(heard.error());
    }
    const WiFiAccessPoint* strongest = nullptr;
    for (const auto& accessPoint : *heard) {
        // The platform's list is filtered again by name and security, so a password is not offered
        // to an open network of the same name. Strictly greater keeps the first of equals: of
        // strengths 40, 70 and 70, the second is chosen.
        if (accessPoint.ssid == target && accessPoint.personal &&
            (strongest == nullptr || accessPoint.strength > strongest->strength)) {
            strongest = &accessPoint;
        }
    }
    if (strongest == nullptr || strongest->ssid.empty()) {
        co_return fail(JoinFailure::unavailable());
    }
    const WiFiAccessPoint chosen = *strongest;
    // The scan took time, so permission is asked again before the secret store is touched.
    if (!permitted()) {
        co_return fail(JoinFailure::cancelled());
    }

    const PasswordRead password = co_await readPassword(facilities_.passwords, chosen.ssid);
    if (!password) {
        co_return fail(JoinFailure::credential(password.error().status, password.error().reason()));
    }
    // The read worked but nothing is saved. This status makes message() ask the user to set up a
    // password, where other statuses report a failed read.
    if (!password->has_value()) {
        co_return fail(JoinFailure::credential(SecretStoreStatus::itemNotFound));
    }
    if (!permitted()) {
        co_return fail(JoinFailure::cancelled());
    }
    // Something else moved the interface while the password was fetched.
    const std::optional<std::string> now = co_await current(device);
    // Empty optionals compare equal, so being on no network both times passes. Going from "home"
    // to none, or to another network, cancels the join.
    if (now != before) {
        co_return fail(JoinFailure::cancelled());
    }
    // The double dereference unwraps first the result and then the optional, both tested above.
    const WiFiRadioResult<void> started = co_await facilities_.radio->associate(device, chosen, **password);
    if (!started) {
        co_return fail(started.error());
    }
    co_return JoinResult();
}

QCoro::Task<tl::expected<void, WiFiRadio::JoinError>> WiFiRadio::associateOpen(const std::string& target,
                                                                               const std::string& device)
{
    WiFiAccessPoint named;
    named.ssid = target;
    // Only the name is filled in and no password is given; the access point's other fields keep
    // their defaults.
    const WiFiRadioResult<void> started = co_await facilities_.radio->associate(device, named, std::nullopt);
    if (!started) {
        co_return fail(started.error());
    }
    co_return JoinResult();
}

// Polls the interface until it has been seen on the target for stableFor without a break, or the
// window closes.
QCoro::Task<tl::expected<void, WiFiRadio::JoinError>> WiFiRadio::confirm(const std::string& target,
                                                                         const std::string& device,
                                                                         const std::function<bool()>& cancelled)
{
    Clock& clock = *facilities_.clock;
    const auto deadline = clock.now() + confirmationWindow;
    std::optional<std::chrono::steady_clock::time_point> stableSince;
    while (clock.now() < deadline) {
        // An empty function means the caller cannot cancel. This gives Cancelled, which
        // asJoinFailure() files as no failure, unlike JoinFailure::cancelled().
        if (cancelled && cancelled()) {
            co_return tl::unexpected(JoinError(Cancelled{}));
        }
        // The platform gave up on this join (a wrong password, for one): no
        // point waiting out the window.
        if (const std::optional<int> reason = facilities_.radio->endedJoin()) {
            co_return fail(JoinFailure::rejected(*reason));
        }
        const std::optional<std::string> network = co_await current(device);
        if (network == target) {
            const auto now = clock.now();
            // The first sighting only starts the count. If polls find the target at 3 s and lose
            // it at 4 s, then find it again at 4.25 s, success comes at about 6.25 s, not at 5 s.
            if (!stableSince) {
                stableSince = now;
            } else if (now - *stableSince >= stableFor) {
                co_return JoinResult();
            }
        } else {
            // One poll on another network, or on none, discards the time gathered so far.
            stableSince.reset();
        }
        co_await clock.sleep(confirmationPoll);
        // Asked again after the sleep, because the loop may end here: a cancellation during the
        // last wait would otherwise be reported as unconfirmed.
        if (cancelled && cancelled()) {
            co_return tl::unexpected(JoinError(Cancelled{}));
        }
    }
    // Also the end for a target that arrived too late: first seen at 11 s, it cannot gather 2 s
    // before the window of 12 s closes.
    co_return fail(JoinFailure::unconfirmed());
}

QCoro::Task<SecretStoreResult<std::string>> WiFiRadio::importSystemPassword(std::string ssid)
{
    using Answer = std::pair<int, std::optional<std::string>>;
    // The core decides which domain's answer counts; its lookup is
    // synchronous, so the answers are fetched first, the user's only when the
    // system's leaves the question open.
    const Answer system = co_await facilities_.radio->savedPassword(SavedPasswordDomain::system, ssid);
    // The system's answer settles it with a non-empty password, or with an error other than
    // itemNotFound. A missing item, or success with an empty password, sends the question on to
    // the user's store.
    const bool systemSettles = (system.first == SecretStoreStatus::success && system.second && !system.second->empty()) ||
                               (system.first != SecretStoreStatus::success && system.first != SecretStoreStatus::itemNotFound);
    // Stands as "not found" when the user's store is not asked, so the lookup below has an answer
    // for either domain.
    Answer user{SecretStoreStatus::itemNotFound, std::nullopt};
    if (!systemSettles) {
        user = co_await facilities_.radio->savedPassword(SavedPasswordDomain::user, ssid);
    }
    // The lambda borrows both answers from this frame, which holds because find() calls it before
    // returning.
    co_return WiFiSavedPassword::find(ssid, [&](SavedPasswordDomain domain, std::string_view) {
        return domain == SavedPasswordDomain::system ? system : user;
    });
}

}  // namespace tovrin
