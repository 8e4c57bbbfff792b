#pragma once
// The network chosen by hand for as long as the current scene lasts: the
// choice in force with the way back to automatic switching, and a menu of the
// verified networks that can be joined now. It keeps nothing: it reads the
// Wi-Fi controller whenever the controller publishes and calls its
// chooseNetwork and resumeAutomaticNetwork.

#include <QWidget>

#ifndef Q_MOC_RUN
#include <optional>
#include <set>
#include <string>
#include <vector>
#endif

class QLabel;
class QMenu;
class QPushButton;
class QToolButton;

namespace tovrin {

class WiFiController;

class SceneNetworkPicker final : public QWidget {
    Q_OBJECT
public:
    explicit SceneNetworkPicker(WiFiController& controller, QWidget* parent = nullptr);
    void refresh();

    // The verified networks that are nearby or the current one, each once,
    // in ascending order.
    static std::vector<std::string> candidates(const std::set<std::string>& verified,
                                               const std::vector<std::string>& nearby,
                                               const std::optional<std::string>& current);

    // The networks the menu offers, in its order (for tests).
    std::vector<std::string> offered() const { return offered_; }

private:
    WiFiController& controller_;
    QWidget* manualRow_;
    QLabel* manualNetwork_;
    QPushButton* resume_;
    QToolButton* menuButton_;
    QMenu* menu_;
    std::vector<std::string> offered_;
};

}  // namespace tovrin
