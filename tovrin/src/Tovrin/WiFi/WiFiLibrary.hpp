#pragma once
// The starred networks library, the "Starred Wi-Fi" tab of the workspace's
// Wi-Fi page: the networks around that are not starred yet (verify each,
// by being on it or by letting the engine switch to it, then star it), the
// starred ones (unstar after a confirmation), and the password control of
// each.
//
// The page owns no data: every list and message comes from the controller,
// every action sets state on the controller or asks it to refresh. Its only
// state is the SSID whose confirmation is showing, one for the switch and
// one for the unstar; the workspace builds the page anew each time the tab
// shows, so both start empty. What it shows is computed by static,
// widget-free functions of `Facts`, tested as tables. SSIDs are shown
// verbatim: every label, message and tooltip carrying one is plain text.
// Main thread only.

#include <QPointer>
#include <QWidget>

#ifndef Q_MOC_RUN
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "TovrinModel/WiFiLibraryNetworks.hpp"
#include "TovrinModel/WiFiPreferences.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>
#endif

class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace tovrin {

class WiFiLibrary final : public QWidget {
    Q_OBJECT
public:
    // What the page shows, read from the controller and its location.
    struct Facts {
        std::vector<std::string> nearby;
        std::optional<std::string> current;
        WiFiPreferences preferences{""};
        bool busy = false;
        WiFiController::ScanState scanState = WiFiController::ScanState::idle;
        std::optional<std::string> radioMessage;
        // Location access allowed and the manager authorised at all times.
        bool authorized = false;
        std::set<std::string> personalNetworks;
        std::set<std::string> missingPasswords;

        static Facts read(WiFiController& controller);
        WiFiLibraryNetworks networks() const;
        friend bool operator==(const Facts&, const Facts&) = default;
    };

    // Which sections the list holds.
    struct Sections {
        bool ready = false;
        bool starred = false;
        bool noStarredNote = false;  // "No starred networks yet" heads the starred section
        bool nearby = false;
        friend bool operator==(const Sections&, const Sections&) = default;
    };

    // The status text of a starred row.
    enum class StarredStatus { none, connected, nearby, notNearby };
    // The password control beside a network.
    enum class PasswordControl { none, password, missingPassword };

    // The note at the top of "Nearby networks", if any.
    static std::optional<std::string> nearbyMessage(const Facts& facts, const WiFiLibraryNetworks& networks);
    static Sections sections(const WiFiLibraryNetworks& networks, const std::vector<std::string>& starred,
                             bool message);
    // The starred SSIDs in plain byte order.
    static std::vector<std::string> starredList(const WiFiPreferences& preferences);
    static StarredStatus starredStatus(const Facts& facts, const std::string& ssid);
    // A row of the networks around offers one only for a network with
    // personal security; a starred row always, except for a visible open
    // network.
    static PasswordControl passwordControl(const Facts& facts, const std::string& ssid, bool starredRow);

    explicit WiFiLibrary(WiFiController* controller, QWidget* parent = nullptr);
    ~WiFiLibrary() override;

    // Re-reads the controller; the list is rebuilt only when what it shows
    // changed.
    void refresh();

    // The SSID whose switch-and-verify, or unstar, confirmation is showing.
    const std::optional<std::string>& pendingVerification() const { return pendingVerification_; }
    const std::optional<std::string>& pendingRemoval() const { return pendingRemoval_; }
    // The confirmation on screen, if any (for tests).
    QMessageBox* confirmation() const { return confirmation_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void rebuildList();
    QWidget* section(const char* name, const QString& title, QWidget* parent, QVBoxLayout*& rows);
    QWidget* networkRow(const WiFiLibraryNetworks::Entry& entry, QWidget* parent);
    QWidget* starredRow(const std::string& ssid, QWidget* parent);
    QWidget* passwordButton(const std::string& ssid, QWidget* parent);
    // Sets `pending` to `ssid` and shows its confirmation, which empties
    // `pending` however it closes and runs `confirmed` after its second button.
    void confirm(std::optional<std::string>& pending, const std::string& ssid, const char* name, const char* title,
                 const char* action, bool destructive, std::function<void(const std::string&)> confirmed);
    void restyle();

    QPointer<WiFiController> controller_;
    std::optional<std::string> pendingVerification_;
    std::optional<std::string> pendingRemoval_;
    QPointer<QMessageBox> confirmation_;

    QLabel* hint_;
    QPushButton* refresh_;
    QLabel* message_;
    QProgressBar* progress_;
    QVBoxLayout* listHost_;
    QPointer<QWidget> list_;
    std::optional<Facts> shown_;
};

}  // namespace tovrin
