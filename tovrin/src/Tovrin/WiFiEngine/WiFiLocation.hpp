#pragma once
// The Wi-Fi engine's one owner of the location manager: whether location may
// be read (`access`), the one-time question to the user, fixes requested at
// most every 15 seconds, and the latest fix as a place.
//
// Confined to the main thread. The switch is read through the manager, whose
// answer comes back later; a newer refresh makes an older answer void.

#include "TovrinModel/PlatformCondition.hpp"
#include "TovrinModel/ReferenceDate.hpp"
#include "TovrinModel/WiFiLocationAccess.hpp"
#include "TovrinPlatform/LocationManager.hpp"

#include <QDialog>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tovrin {

class WiFiLocation final : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<ReferenceDate()>;

    // The least time between two requests of a fix.
    static constexpr std::chrono::seconds fixRequestSpacing{15};
    // A fix older (or newer) than this is stale.
    static constexpr std::chrono::seconds fixLifetime{180};

    explicit WiFiLocation(std::shared_ptr<LocationManager> manager, Clock clock = &ReferenceClock::now,
                          QObject* parent = nullptr);

    // `checking` until the first refreshAccess has read the switch.
    WiFiLocationAccess access() const { return access_; }
    // The manager's authorisation, read now.
    LocationAuthorizationStatus authorizationStatus() const { return manager_->authorizationStatus(); }
    // Whether positions can arrive at all (the desktop's location service).
    LocationFixSource fixSource() const { return manager_->fixSource(); }
    // Allowed, and the manager authorised at all times, read now.
    bool isAuthorized() const
    {
        return access_ == WiFiLocationAccess::allowed &&
               manager_->authorizationStatus() == LocationAuthorizationStatus::authorizedAlways;
    }

    // Re-reads the services switch and updates `access`.
    void refreshAccess();
    // Asks the user, at most once while the authorisation is undetermined.
    void request();
    // The position, when access is allowed and the last reading is valid and
    // less than three minutes from now.
    std::optional<PlatformPlace> fix() const;
    // Asks for a new fix, at most every 15 seconds; while undetermined, asks
    // as soon as access becomes allowed.
    void refreshFix();
    // Shows where access is changed.
    void openSettings();

    // Called when `access` changes or a new fix is reported.
    std::function<void()> onChange;

signals:
    void accessChanged();
    void fixSourceChanged();

private:
    void updateAccess();
    void locationUpdated();

    std::shared_ptr<LocationManager> manager_;
    Clock clock_;
    WiFiLocationAccess access_ = WiFiLocationAccess::checking;
    // The running read of the switch; an answer to an older one is dropped.
    std::uint64_t accessCheck_ = 0;
    std::optional<bool> servicesEnabled_;
    // The user was asked in this period of undetermined authorisation.
    bool requested_ = false;
    // A fix was wanted while undetermined: ask for it once allowed.
    bool awaitingAuthorizationForFix_ = false;
    std::optional<ReferenceDate> lastFixRequest_;
    std::optional<PlatformPlace> reportedFix_;
};

// The application's own question for location access: a small window with
// "Allow" and "Don't Allow" that does not block; closing it answers nothing.
// Asked again while open, it comes to the front.
class LocationQuestionDialog final : public LocationQuestion {
public:
    LocationQuestionDialog() = default;
    LocationQuestionDialog(const LocationQuestionDialog&) = delete;
    LocationQuestionDialog& operator=(const LocationQuestionDialog&) = delete;
    // An open question goes with it: its buttons answer through this object.
    ~LocationQuestionDialog() override { delete dialog_.data(); }

    void ask(std::optional<bool> current, std::function<void(bool allowed)> answered) override;

    // The open question, if any (for tests and screenshots).
    QDialog* dialog() const { return dialog_; }

private:
    QPointer<QDialog> dialog_;
    std::function<void(bool)> answered_;
};

}  // namespace tovrin
