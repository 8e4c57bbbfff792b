#pragma once
// The seams between the application and what the user sees: the tray icon
// with its card, and alerts. Without a display the headless forms write to
// standard error.

#include <optional>
#include <string>

namespace tovrin {

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // The icon for holding the machine awake, or not.
    virtual void setActive(bool active) = 0;
    // The badge: the network whose password a switch needs, or none.
    virtual void setPasswordNeeded(std::optional<std::string> network) = 0;
    virtual void showCard() = 0;
    // Whether a window of the application is on screen.
    virtual bool hasVisibleWindow() const = 0;
};

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // An informational alert with one button.
    virtual void inform(const std::string& message, const std::string& informative) = 0;
};

// No display: asking for the card says so on standard error.
class HeadlessTrayIcon final : public TrayIcon {
public:
    void setActive(bool active) override { active_ = active; }
    void setPasswordNeeded(std::optional<std::string> network) override { passwordNeeded_ = std::move(network); }
    void showCard() override;
    bool hasVisibleWindow() const override { return false; }
    bool active() const { return active_; }
    const std::optional<std::string>& passwordNeeded() const { return passwordNeeded_; }

private:
    bool active_ = false;
    std::optional<std::string> passwordNeeded_;
};

// Stands in for the tray until it is made, then passes every call on.
class ForwardingTrayIcon final : public TrayIcon {
public:
    void setTarget(TrayIcon* target);
    void setActive(bool active) override;
    void setPasswordNeeded(std::optional<std::string> network) override;
    void showCard() override;
    bool hasVisibleWindow() const override;

private:
    HeadlessTrayIcon headless_;
    TrayIcon* target_ = nullptr;
};

class StandardErrorAlertPresenter final : public AlertPresenter {
public:
    void inform(const std::string& message, const std::string& informative) override;
};

}  // namespace tovrin
