#pragma once
// The Tailscale mode keeper, as far as this build goes: it keeps the chosen
// mode under "tailscale.mode.v1" and starts and stops, but runs no Tailscale
// tool yet, so its state stays `checking`. Main thread only.

#include <QObject>

// moc cannot parse the standard library's C++20 headers: it sees only Qt's.
#ifndef Q_MOC_RUN
#include "TovrinCore/TailscalePolicy.hpp"
#include "TovrinCore/UserDefaults.hpp"


#include <functional>
#include <memory>
#include <string>
#endif

namespace tovrin {

class TailscaleController final : public QObject {
    Q_OBJECT
public:
    static constexpr std::string_view modeKey = "tailscale.mode.v1";

    // Reads the stored mode (monitor when absent or unknown); starts nothing.
    explicit TailscaleController(std::shared_ptr<UserDefaults> defaults, QObject* parent = nullptr);

    void start();
    void stop();
    bool isStarted() const { return started_; }

    // Stores and applies a mode other than the current one.
    void select(TailscaleMode mode);

    TailscaleMode mode() const { return mode_; }
    TailscaleState state() const { return state_; }

    // A state or failure message to report.
    std::function<void(const std::string&)> onEvent;

signals:
    void changed();

private:
    std::shared_ptr<UserDefaults> defaults_;
    TailscaleMode mode_ = TailscaleMode::monitor;
    TailscaleState state_ = TailscaleState::checking;
    bool started_ = false;
};

// "Checking…", "Connected", "Connecting", else the text of "tailscale.<case>".
std::string title(TailscaleState state);

}  // namespace tovrin
