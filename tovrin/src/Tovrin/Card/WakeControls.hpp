#pragma once
// The card of the wake feature: a title, the three-way mode switch and what
// belongs to the chosen mode (nothing, the agent card, or the duration
// chooser). It never changes the model: choices go to the model's actions,
// and refresh() shows what the model then holds.

#include "Tovrin/Look/ModePicker.hpp"

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <memory>

#ifndef Q_MOC_RUN
#include "TovrinModel/AwakeMode.hpp"
#include "TovrinModel/KeepDuration.hpp"
#endif

namespace tovrin {

class AgentCard;
class CardModel;
class QuickSettingPicker;

// The length in hours and minutes, zero units left out: "15 minutes",
// "1 hour", "1 hour, 30 minutes".
QString formatDuration(double seconds);
QString durationTitle(KeepDuration duration);

class WakeControls final : public QWidget {
    Q_OBJECT
public:
    explicit WakeControls(CardModel& model, QWidget* parent = nullptr);

    void refresh();
    ModePicker* switcher() const { return switcher_; }
    AgentCard* agentCard() const { return agentCard_; }
    QuickSettingPicker* durationSection() const { return duration_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void restyle();

    CardModel& model_;
    QLabel* icon_;
    QLabel* title_;
    ModePicker* switcher_;
    std::unique_ptr<ModePickerOf<AwakeMode>> adapter_;
    AgentCard* agentCard_;
    QuickSettingPicker* duration_;
};

}  // namespace tovrin
