/*
 * Turns the location manager's signals into an access state and a usable position, and asks the
 * user for access in a small window. Access depends on the services switch, which is read
 * asynchronously, on the authorisation and on whether the user was already asked; refreshAccess
 * must run once before it leaves its initial state. Position requests are spaced out, and one made
 * before the user has decided is remembered until access is allowed. Listeners hear of changes
 * through onChange, not of repeated equal values.
 */
#include "Tovrin/WiFiEngine/WiFiLocation.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

namespace tovrin {

WiFiLocation::WiFiLocation(std::shared_ptr<LocationManager> manager, Clock clock, QObject* parent)
    : QObject(parent), manager_(std::move(manager)), clock_(std::move(clock))
{
    connect(manager_.get(), &LocationManager::authorizationChanged, this, &WiFiLocation::refreshAccess);
    connect(manager_.get(), &LocationManager::locationUpdated, this, &WiFiLocation::locationUpdated);
    // A failed request leaves the last location in place; the next refreshFix asks again.
    connect(manager_.get(), &LocationManager::fixSourceChanged, this, &WiFiLocation::fixSourceChanged);
}

void WiFiLocation::refreshAccess()
{
    // Numbers this read, so an overtaken answer can be recognised: if read 5 starts before read 4
    // has answered, the answer to 4 finds a counter of 5 and is dropped.
    const std::uint64_t check = ++accessCheck_;
    manager_->readServicesEnabled([self = QPointer(this), check](bool enabled) {
        if (self == nullptr || self->accessCheck_ != check) {
            return;
        }
        self->servicesEnabled_ = enabled;
        self->updateAccess();
    });
}

void WiFiLocation::updateAccess()
{
    // The switch has not been read yet, so there is nothing to judge by and the former access
    // stays.
    if (!servicesEnabled_) {
        return;
    }
    const auto status = manager_->authorizationStatus();
    // Once the user has decided, or the services are off, the asking is forgotten. Should the
    // authorisation become undetermined again, request may ask anew.
    if (!*servicesEnabled_ || status != LocationAuthorizationStatus::notDetermined) {
        requested_ = false;
    }
    const WiFiLocationAccess next(*servicesEnabled_, status, requested_);
    if (next == access_) {
        return;
    }
    // Set before the signal and before refreshFix below, which both read it; otherwise the
    // remembered request would be refused.
    access_ = next;
    emit accessChanged();
    if (next != WiFiLocationAccess::notRequested && next != WiFiLocationAccess::waiting) {
        if (next == WiFiLocationAccess::allowed && awaitingAuthorizationForFix_) {
            refreshFix();
        }
        awaitingAuthorizationForFix_ = false;
    }
    if (onChange) {
        onChange();
    }
}

void WiFiLocation::request()
{
    // A switch that has not been read yet is empty, not false, and does not stop the question.
    if (servicesEnabled_ == false) {
        return;
    }
    if (manager_->authorizationStatus() != LocationAuthorizationStatus::notDetermined) {
        return;
    }
    if (requested_) {
        return;
    }
    // Set before updateAccess, so that the state already counts the question as asked, and before
    // the manager is called, so that a repeated call returns early.
    requested_ = true;
    updateAccess();
    // The question brings itself to the front.
    manager_->requestAuthorization();
    manager_->requestLocation();
}

std::optional<PlatformPlace> WiFiLocation::fix() const
{
    if (access_ != WiFiLocationAccess::allowed ||
        manager_->authorizationStatus() != LocationAuthorizationStatus::authorizedAlways) {
        return std::nullopt;
    }
    const auto reading = manager_->location();
    // The negated comparison also rejects NaN, not just a negative accuracy.
    if (!reading || !(reading->horizontalAccuracy >= 0)) {
        return std::nullopt;
    }
    // The age counts in both directions, so a reading stamped in the future expires too. With a
    // lifetime of 180 seconds, 179 passes, while 180 and -200 do not.
    const double age = ReferenceClock::seconds(clock_()) - ReferenceClock::seconds(reading->timestamp);
    if (!(std::fabs(age) < static_cast<double>(fixLifetime.count()))) {
        return std::nullopt;
    }
    return PlatformPlace{reading->latitude, reading->longitude, reading->horizontalAccuracy, std::nullopt};
}

void WiFiLocation::refreshFix()
{
    const auto status = manager_->authorizationStatus();
    // access_ holds the last computed state while the status is read now, so a permission
    // withdrawn in between stops the request. If access was refused, neither branch applies and
    // the call does nothing.
    if (access_ == WiFiLocationAccess::allowed && status == LocationAuthorizationStatus::authorizedAlways) {
        const ReferenceDate now = clock_();
        if (lastFixRequest_) {
            const double since = ReferenceClock::seconds(now) - ReferenceClock::seconds(*lastFixRequest_);
            // A clock set back counts as too soon.
            if (since < static_cast<double>(fixRequestSpacing.count())) {
                return;
            }
        }
        lastFixRequest_ = now;
        manager_->requestLocation();
        return;
    }
    if (status == LocationAuthorizationStatus::notDetermined) {
        awaitingAuthorizationForFix_ = true;
    }
}

void WiFiLocation::openSettings()
{
    manager_->openSettings();
}

void WiFiLocation::locationUpdated()
{
    // Compares the filtered position, not the raw reading. An update that leaves no valid fix is
    // therefore reported once, if there was one before, and an identical position is not reported
    // again.
    auto current = fix();
    if (current == reportedFix_) {
        return;
    }
    reportedFix_ = std::move(current);
    if (onChange) {
        onChange();
    }
}

// ---- the question ------------------------------------------------------------------

void LocationQuestionDialog::ask(std::optional<bool> current, std::function<void(bool allowed)> answered)
{
    // A repeated question replaces the callback even if the window is already open, so an answer
    // goes to the latest asker.
    answered_ = std::move(answered);
    if (dialog_ == nullptr) {
        auto* dialog = new QDialog;
        dialog->setObjectName("locationQuestion");
        // The window deletes itself when closed, which empties the QPointer dialog_; a later
        // question then builds a new one.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setModal(false);
        dialog->setWindowTitle(QStringLiteral("Location access"));

        auto* layout = new QVBoxLayout(dialog);
        auto* question = new QLabel(QStringLiteral("Allow Tovrin to use this computer's location?"), dialog);
        question->setObjectName("locationQuestionText");
        QFont bold = question->font();
        bold.setBold(true);
        question->setFont(bold);
        layout->addWidget(question);
        auto* reason = new QLabel(QStringLiteral("Wi-Fi automation scans and switches networks only when allowed, "
                                                 "and place conditions compare this location with their places."),
                                  dialog);
        reason->setObjectName("locationQuestionReason");
        reason->setWordWrap(true);
        layout->addWidget(reason);
        auto* state = new QLabel(dialog);
        state->setObjectName("locationQuestionCurrent");
        layout->addWidget(state);

        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        auto* deny = new QPushButton(QStringLiteral("Don't Allow"), dialog);
        deny->setObjectName("locationDeny");
        auto* allow = new QPushButton(QStringLiteral("Allow"), dialog);
        allow->setObjectName("locationAllow");
        allow->setDefault(true);
        buttons->addWidget(deny);
        buttons->addWidget(allow);
        layout->addLayout(buttons);

        auto answer = [this, dialog](bool allowed) {
            // The callback moves to a local and runs last, after the window is closed, so nothing
            // here uses this object once the caller's code has started.
            auto callback = std::move(answered_);
            answered_ = nullptr;
            dialog->close();
            if (callback) {
                callback(allowed);
            }
        };
        QObject::connect(allow, &QPushButton::clicked, dialog, [answer] { answer(true); });
        QObject::connect(deny, &QPushButton::clicked, dialog, [answer] { answer(false); });
        dialog_ = dialog;
    }
    // Runs for a new and an open window alike, so the line shows the present setting each time.
    // Without a known setting it is hidden.
    if (auto* state = dialog_->findChild<QLabel*>("locationQuestionCurrent")) {
        state->setText(!current ? QString() : *current ? QStringLiteral("Currently: Allowed")
                                                       : QStringLiteral("Currently: Denied"));
        state->setVisible(current.has_value());
    }
    dialog_->show();
    dialog_->raise();
    dialog_->activateWindow();
}

}  // namespace tovrin
