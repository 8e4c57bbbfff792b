#pragma once
// The phone-link section of the plugins page: the relay to pair through, the
// pairing code while an invitation is open, and the paired phone with its
// revoke button. A view over the host, which it does not own; it keeps no
// link state of its own and redraws on every change of the host. The relay
// choice and the custom address live in the user's settings.

#include <QDBusConnection>
#include <QPointer>
#include <QWidget>

#ifndef Q_MOC_RUN
#include "TovrinLink/PairedDevice.hpp"
#include "TovrinModel/UserDefaults.hpp"
#endif

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;

namespace tovrin {

class LateService;
class PhoneLinkHost;

// The computer's name as the phone will show it, asked of systemd-hostnamed
// at each click (the Generate button): its pretty name, else the host name,
// else "Mac". A click waits for hostnamed a second at most, and not at all
// while it is late. An answer that comes after its click stopped waiting is
// kept, as a name is still true then: the later clicks take the name it
// last gave at once, each asking afresh without waiting for the click
// after it, until hostnamed answers within the second again (a bus-activated
// one answers its first call late on a loaded machine, then at once).
class ComputerName {
public:
    explicit ComputerName(QDBusConnection bus);
    ~ComputerName();
    ComputerName(const ComputerName&) = delete;
    ComputerName& operator=(const ComputerName&) = delete;

    std::string name();
    // hostnamed as the clicks have found it.
    const LateService& hostnamed() const { return *hostnamed_; }

private:
    // Keeps what an answer says of the pretty name; a silence says nothing.
    void keep(const QDBusMessage& answer);

    std::unique_ptr<LateService> hostnamed_;
    // What hostnamed said last: a pretty name, or that it gives none.
    std::optional<std::optional<std::string>> said_;
    // Its last answer came after a click had stopped waiting for it.
    bool answersLate_ = false;
};

class PhoneLinkSettings final : public QWidget {
    Q_OBJECT
public:
    static constexpr std::string_view providerKey = "mobile.provider";
    static constexpr std::string_view customKey = "mobile.customRelay";
    static constexpr std::string_view officialProvider = "official";
    static constexpr std::string_view customProvider = "custom";
    // The QR code's frame and the white border around it, in pixels.
    static constexpr int codeSide = 224;
    static constexpr int codeMargin = 12;

    // The built-in relay address of this build; empty when it has none.
    static std::string official();
    // The computer's name from the pretty name hostnamed gave (if any) and
    // the host name: the first that is not blank, else "Mac".
    static std::string computerName(const std::optional<std::string>& prettyName, const std::string& hostName);

    PhoneLinkSettings(PhoneLinkHost& host, std::shared_ptr<UserDefaults> defaults, QWidget* parent = nullptr);
    // For tests: another built-in address than the build's.
    PhoneLinkSettings(PhoneLinkHost& host, std::shared_ptr<UserDefaults> defaults, std::string builtIn,
                   QWidget* parent = nullptr);
    ~PhoneLinkSettings() override;

    // "official" or "custom" (a stored value of neither kind counts as custom).
    std::string provider() const { return provider_; }
    std::string custom() const;
    // The relay to invite on: the built-in address or the custom one as typed.
    std::string relayInUse() const;
    // The revoke confirmation is showing.
    bool confirming() const;

    // The name advertised in the invitation; the computer's name unless a test replaces it.
    std::function<std::string()> macName = [this] { return names().name(); };

    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The name from systemd-hostnamed on the system bus, followed from the first click on.
    ComputerName& names();
    void build();
    // The revoke button's red, and its face, for the appearance in use.
    void restyleRevoke();
    void setProvider(const std::string& provider);
    void showCode();
    void askToRevoke();

    QPointer<PhoneLinkHost> host_;
    std::unique_ptr<ComputerName> names_;
    std::shared_ptr<UserDefaults> defaults_;
    std::string builtIn_;
    std::string provider_;
    std::optional<std::string> codeShown_;

    // Paired.
    QWidget* paired_ = nullptr;
    QLabel* deviceName_ = nullptr;
    QLabel* deviceRelay_ = nullptr;
    QLabel* pairedReconnecting_ = nullptr;
    QPushButton* revoke_ = nullptr;
    QWidget* revokeWait_ = nullptr;
    // Not paired.
    QWidget* unpaired_ = nullptr;
    QComboBox* providerPicker_ = nullptr;
    QWidget* addressRow_ = nullptr;
    QLineEdit* address_ = nullptr;
    QLabel* unpublished_ = nullptr;
    QLabel* storeMissing_ = nullptr;
    QWidget* code_ = nullptr;
    QLabel* codeImage_ = nullptr;
    QWidget* progress_ = nullptr;
    QWidget* saveWait_ = nullptr;
    QWidget* lookWait_ = nullptr;
    QWidget* revokeLeftWait_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* generate_ = nullptr;
    // Both.
    QLabel* error_ = nullptr;
    QPointer<QMessageBox> confirm_;
    // The phone the confirmation asks about: it revokes that one only, and
    // goes when another phone (or none) is paired meanwhile.
    std::optional<PairedDevice> revoking_;
};

}  // namespace tovrin
