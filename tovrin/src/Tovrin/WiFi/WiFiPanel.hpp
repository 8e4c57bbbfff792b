#pragma once
// The Wi-Fi card: heading, mode picker, and either the compact block of the
// tray card (the connection, the rule-set chooser and pause, the scene) or
// the full block of the connection overview. The compact form acts on the
// scene that drives Wi-Fi when there is one, the full form on the global
// preferences; the controller makes that choice. It keeps no state and
// re-reads the controller on every change. Main thread only.

#include <QPointer>
#include <QPushButton>
#include <QWidget>

#ifndef Q_MOC_RUN
#include "Tovrin/Look/ModePicker.hpp"
#include "TovrinModel/WiFiLocationAccess.hpp"
#include "TovrinModel/WiFiPreferences.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#endif

class QLabel;
class QVBoxLayout;

namespace tovrin {

class ChoiceMenu;
class MissingPasswordButton;
class QuickSettingPicker;
class WiFiController;

// The block of the current connection in the compact card, built from a
// value made anew on every render.
class WiFiConnectionSummary final : public QWidget {
    Q_OBJECT
public:
    struct Value {
        std::optional<std::string> network;
        bool disconnected = false;
        std::optional<std::string> rule;
        std::optional<std::string> detail;
        std::optional<std::string> missingPassword;
        std::function<void(const std::string&)> openPassword;
    };

    // The title line: the network, "No Wi-Fi connection", or a dash.
    static std::string title(const Value& value);

    explicit WiFiConnectionSummary(QWidget* parent = nullptr);
    void setValue(Value value);
    const Value& value() const { return value_; }
    // The button that asks for the missing password, while there is one.
    QWidget* passwordButton() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    void restyle();

    Value value_;
    QWidget* dot_;
    QLabel* caption_;
    QLabel* title_;
    QLabel* rule_;
    QLabel* detail_;
    QVBoxLayout* passwordHost_;
    MissingPasswordButton* password_ = nullptr;
};

// "Pause for 1 hour" or "Resume", always as wide as the wider of the two.
class PauseButton final : public QPushButton {
    Q_OBJECT
public:
    explicit PauseButton(QWidget* parent = nullptr);
    void setPaused(bool paused);
    bool paused() const { return paused_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void restyle();
    bool paused_ = false;
};

class WiFiPanel final : public QWidget {
    Q_OBJECT
public:
    static std::string title(WiFiMode mode);
    static QString symbol(WiFiMode mode);
    // "Scene rule set" in the compact card while a scene drives Wi-Fi.
    static std::string ruleSetTitle(bool compact, bool hasScene);
    // The engine's detail, else what keeps location from being read.
    static std::optional<std::string> compactDetail(const std::optional<std::string>& detail, bool authorized,
                                                    WiFiLocationAccess access);
    // "Active scene · <scene>", in the full form also " · <set in force>".
    static std::string sceneLine(bool compact, const std::string& scene, const std::optional<std::string>& setName);

    WiFiPanel(WiFiController* controller, bool compact, std::function<void()> openWorkspace,
              QWidget* parent = nullptr);

    void refresh();
    bool compact() const { return compact_; }
    WiFiConnectionSummary* summary() const { return summary_; }
    PauseButton* pauseButton() const { return pause_; }
    ModePicker* modePicker() const { return modes_; }
    // The layout of the compact controls in use.
    bool horizontalControls() const { return horizontal_; }

signals:
    // The compact controls changed between their two layouts: the height changed.
    void policyLayoutChanged();

public:
protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void build();
    void choosePolicyLayout();
    void orderTabs();
    void restyle();
    WiFiPreferences panelPreferences() const;

    QPointer<WiFiController> controller_;
    bool compact_;
    std::function<void()> openWorkspace_;
    QLabel* icon_;
    QLabel* heading_;
    ModePicker* modes_;
    std::unique_ptr<ModePickerOf<WiFiMode>> modeAdapter_;
    WiFiConnectionSummary* summary_ = nullptr;
    QWidget* summaryDivider_ = nullptr;
    // Compact: the two layouts of the rule-set chooser and pause.
    QWidget* horizontalRow_ = nullptr;
    QLabel* horizontalTitle_ = nullptr;
    ChoiceMenu* horizontalMenu_ = nullptr;
    QWidget* verticalColumn_ = nullptr;
    QVBoxLayout* verticalLayout_ = nullptr;
    QWidget* horizontalPauseSlot_ = nullptr;
    bool horizontal_ = true;
    // Both forms.
    QuickSettingPicker* picker_ = nullptr;
    QLabel* scene_;
    QPushButton* resume_;
    PauseButton* pause_;
    std::vector<std::optional<Uuid>> choiceIds_;
};

}  // namespace tovrin
