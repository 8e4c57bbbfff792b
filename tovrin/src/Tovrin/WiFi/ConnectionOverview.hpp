#pragma once
// The connection overview of the workspace's Wi-Fi page, and its status
// block, which the scenes page shows too.
//
// ConnectionStatus says in one headline what automatic switching does, with
// an optional note, the password button, the last failed join with Retry,
// and the current and target networks. Its texts are pure functions of the
// controller's state (`Facts`), so they are tested without widgets.
// ConnectionOverview adds the rules of the set in force and the Wi-Fi card
// in its full form. Both keep no state: they re-read the controller and its
// location on every change. Main thread only.

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#ifndef Q_MOC_RUN
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "TovrinModel/Uuid.hpp"
#include "TovrinModel/WiFiLocationAccess.hpp"
#include "TovrinModel/WiFiPolicy.hpp"
#include "TovrinModel/WiFiPreferences.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>
#endif

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tovrin {

class MissingPasswordButton;
class WiFiLocation;
class WiFiPanel;

class ConnectionStatus final : public QWidget {
    Q_OBJECT
public:
    // What the texts depend on, read from the controller and the location.
    struct Facts {
        WiFiMode effectiveMode = WiFiMode::off;
        std::optional<std::string> manualNetwork;  // the network picked by hand
        bool sceneUndecided = false;               // the current scene's conditions are unknown
        bool paused = false;
        WiFiLocationAccess access = WiFiLocationAccess::checking;
        bool authorized = false;
        std::optional<std::string> radioMessage;
        WiFiDecision decision = WiFiDecision::inactive();
        std::optional<std::string> detail;
        std::optional<std::string> ruleName;
        std::vector<std::string> agentNames;  // read only for a wait
        std::optional<std::string> passwordNeeded;
        std::optional<WiFiController::JoinFailure> lastJoinFailure;

        static Facts read(WiFiController& controller, const WiFiLocation& location);
    };

    static std::string headline(const Facts& facts);
    static std::optional<std::string> target(const Facts& facts);
    static std::optional<std::string> note(const Facts& facts);
    // The failed join is shown: not the network waiting for a password,
    // location authorised, automatic switching on.
    static bool showsFailure(const Facts& facts);
    // "Current connection": the network while location is authorised.
    static std::optional<std::string> currentConnection(const Facts& facts, const std::optional<std::string>& current);

    ConnectionStatus(WiFiController* controller, WiFiLocation* location, QWidget* parent = nullptr);

    void refresh();

protected:
    void changeEvent(QEvent* event) override;

private:
    void restyle();

    QPointer<WiFiController> controller_;
    QPointer<WiFiLocation> location_;
    QLabel* headline_;
    QLabel* note_;
    QWidget* passwordRow_;
    QVBoxLayout* passwordHost_;
    MissingPasswordButton* password_ = nullptr;
    QWidget* failureRow_;
    QLabel* failureMessage_;
    QPushButton* failurePassword_;
    QPushButton* retry_;
    QLabel* current_;
    QLabel* target_;
    std::vector<QLabel*> rowLabels_;
};

// One rule of the priority list: its number, name and networks; pressing it
// opens the rule.
class RuleRowButton final : public QAbstractButton {
    Q_OBJECT
public:
    RuleRowButton(int position, const WiFiRule& rule, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class ConnectionOverview final : public QWidget {
    Q_OBJECT
public:
    // Asks the host to open the rule set in force, and the rule when given.
    using Edit = std::function<void(std::optional<Uuid> rule)>;

    ConnectionOverview(WiFiController* controller, Edit edit, QWidget* parent = nullptr);

    void refresh();
    ConnectionStatus* status() const { return status_; }
    WiFiPanel* panel() const { return panel_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void rebuildRules();

    QPointer<WiFiController> controller_;
    Edit edit_;
    ConnectionStatus* status_;
    QLabel* rulesSetName_;
    QWidget* rulesBox_;
    QVBoxLayout* rules_;
    WiFiPanel* panel_;
    std::vector<QLabel*> headers_;
    // The rule set and rules last shown, so an unrelated change keeps the rows.
    std::optional<WiFiRuleSet> shownSet_;
    bool rulesBuilt_ = false;
};

}  // namespace tovrin
