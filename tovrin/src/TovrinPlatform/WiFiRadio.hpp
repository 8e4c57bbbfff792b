#pragma once
// The one place where the Wi-Fi engine touches the radio and the power
// supply: one scan, the network an interface is on, mains power, the join of
// one network confirmed by a stability wait, and the import of a password the
// system saved. It keeps no state of its own between calls.
//
// Threads: every call runs on the main thread and awaits the radio; the
// blocking read of the application's own password runs on a worker thread.
// `permitted` is always called on the main thread.

#include "TovrinModel/WiFiPasswordStore.hpp"
#include "TovrinPlatform/PowerSource.hpp"
#include "TovrinPlatform/WiFiRadioPlatform.hpp"

#include <QCoroTask>

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace tovrin {

class WiFiRadio {
public:
    // One scan: what was heard, on which interface, and where it is.
    struct Snapshot {
        std::set<std::string> scanned;       // names of every network heard (no empty names)
        std::string device;                  // the interface that scanned; later calls name it
        std::set<std::string> personal;      // names of networks offering a personal security kind
        std::optional<std::string> current;  // the network the interface was on

        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    enum class Failure {
        poweredOff,  // no Wi-Fi interface, its radio is off, or it has no name
        unreadable,  // networks were heard but none of their names could be read
    };

    struct JoinFailure {
        enum class Kind { credential, rejected, unavailable, cancelled, unconfirmed };
        Kind kind = Kind::unavailable;
        std::int64_t code = 0;  // the secret store's status (credential) or the platform's reason (rejected)
        std::string detail;     // credential: the secret store's own words, shown instead of its status

        static JoinFailure credential(int status, std::string detail = {}) {
            return {Kind::credential, status, std::move(detail)};
        }
        static JoinFailure rejected(std::int64_t reason) { return {Kind::rejected, reason, {}}; }
        static JoinFailure unavailable() { return {Kind::unavailable, 0, {}}; }
        static JoinFailure cancelled() { return {Kind::cancelled, 0, {}}; }
        static JoinFailure unconfirmed() { return {Kind::unconfirmed, 0, {}}; }

        // The key of its text in the string tables.
        std::string_view key() const;
        // The text the user sees.
        std::string message() const;

        friend bool operator==(const JoinFailure&, const JoinFailure&) = default;
    };

    // The surrounding task was cancelled while the join waited.
    struct Cancelled {
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };

    using ScanError = std::variant<Failure, WiFiPlatformError>;
    using JoinError = std::variant<JoinFailure, Cancelled, WiFiPlatformError>;

    // Time as the join's waits see it; tests swap in a virtual clock.
    class Clock {
    public:
        virtual ~Clock() = default;
        virtual std::chrono::steady_clock::time_point now() = 0;
        virtual QCoro::Task<void> sleep(std::chrono::milliseconds duration) = 0;
    };
    static std::shared_ptr<Clock> systemClock();

    struct Facilities {
        std::shared_ptr<WiFiRadioPlatform> radio;
        std::shared_ptr<const WiFiPasswordStore> passwords;  // the application's own store
        std::shared_ptr<PowerSource> power;
        std::shared_ptr<Clock> clock = systemClock();
    };

    // How long the join waits for the radio to settle on its target, and how
    // long it must stay there.
    static constexpr std::chrono::seconds confirmationWindow{12};
    static constexpr std::chrono::seconds stableFor{2};
    static constexpr std::chrono::milliseconds confirmationPoll{250};

    explicit WiFiRadio(Facilities facilities);

    QCoro::Task<tl::expected<Snapshot, ScanError>> scan();
    // The network `device` (empty: the interface a scan would use) is on now;
    // none when the interface or the name is absent.
    QCoro::Task<std::optional<std::string>> current(std::string device);
    // The same, or why the platform could not tell (it did not answer).
    QCoro::Task<WiFiRadioResult<std::optional<std::string>>> currentNetwork(std::string device);
    std::optional<bool> onAC();
    // Joins `target` and returns once the interface stayed on it for two
    // seconds. `permitted` answers whether the switch is still wanted;
    // `cancelled` whether the caller gave up waiting.
    QCoro::Task<tl::expected<void, JoinError>> join(std::string target, Snapshot snapshot,
                                                    std::function<bool()> permitted,
                                                    std::function<bool()> cancelled = {});
    // The password the system saved for a network: its own store first, then
    // the user's.
    QCoro::Task<SecretStoreResult<std::string>> importSystemPassword(std::string ssid);

private:
    QCoro::Task<tl::expected<void, JoinError>> associatePersonal(const std::string& target, const std::string& device,
                                                                 const std::optional<std::string>& before,
                                                                 const std::function<bool()>& permitted);
    QCoro::Task<tl::expected<void, JoinError>> associateOpen(const std::string& target, const std::string& device);
    QCoro::Task<tl::expected<void, JoinError>> confirm(const std::string& target, const std::string& device,
                                                       const std::function<bool()>& cancelled);

    Facilities facilities_;
};

// What a join failure is filed under by its callers: a platform error as
// `rejected` with its code, a cancellation as none.
std::optional<WiFiRadio::JoinFailure> asJoinFailure(const WiFiRadio::JoinError& error);

}  // namespace tovrin
