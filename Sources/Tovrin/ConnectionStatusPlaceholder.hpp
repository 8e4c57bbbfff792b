#pragma once
// Where the Wi-Fi switching status block will go on the scenes page: one
// read-only line with the controller's decision and the network the machine
// is on, redrawn whenever the controller publishes.

#include <QLabel>

#ifndef Q_MOC_RUN
#include <optional>
#include <string>
#endif

namespace tovrin {

class WiFiController;
struct WiFiDecision;

class ConnectionStatusPlaceholder final : public QLabel {
    Q_OBJECT
public:
    explicit ConnectionStatusPlaceholder(WiFiController& controller, QWidget* parent = nullptr);
    void refresh();

    // "Connected · Current network: Office".
    static std::string line(const WiFiDecision& decision, const std::optional<std::string>& current);

private:
    WiFiController& controller_;
};

}  // namespace tovrin
