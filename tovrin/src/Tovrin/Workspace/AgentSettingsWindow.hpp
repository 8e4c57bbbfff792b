#pragma once
// The agent settings window: the agents Tovrin recognises and the grace
// period, moved in fixed steps by a stepper. One dialog, made on the first
// show() and only hidden when closed, so it comes back where it was left.

#include <QAbstractSpinBox>
#include <QDialog>
#include <QPointer>

class QLabel;

namespace tovrin {

class AgentSettingsModel;

// The stepper: its arrows and keys step the model and it shows the model's
// label; it holds no number of its own.
class GraceStepper final : public QAbstractSpinBox {
    Q_OBJECT
public:
    explicit GraceStepper(AgentSettingsModel& model, QWidget* parent = nullptr);
    void stepBy(int steps) override;
    void refresh();

protected:
    StepEnabled stepEnabled() const override { return StepUpEnabled | StepDownEnabled; }

private:
    AgentSettingsModel& model_;
};

class AgentSettingsView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int fixedWidth = 380;

    AgentSettingsView(AgentSettingsModel& model, std::function<void()> onDone, QWidget* parent = nullptr);
    void refresh();

private:
    AgentSettingsModel& model_;
    QLabel* graceLabel_;
    GraceStepper* stepper_;
};

class AgentSettingsWindowController final : public QObject {
    Q_OBJECT
public:
    explicit AgentSettingsWindowController(AgentSettingsModel& model, QObject* parent = nullptr);
    ~AgentSettingsWindowController() override;

    // Makes the window on first use, then brings it forward.
    void show();
    QDialog* window() const { return window_; }

private:
    AgentSettingsModel& model_;
    QPointer<QDialog> window_;
};

}  // namespace tovrin
