#pragma once
// The sleep page of the workspace window: the wake controls, the display
// sleep and lid switches with the helper's approval row, and the agent status
// with the way to the agent settings. It changes nothing itself: switches and
// buttons call the panel model's actions, and refresh() shows what the model
// then holds. Whether the page is on screen is reported by the window
// (onObserveAgents), which knows when the page is chosen and when it hides.

#include <QWidget>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace tovrin {

class ChevronRow;
class OptionRow;
class CardModel;
class WakeControls;

class SleepSettings final : public QWidget {
    Q_OBJECT
public:
    explicit SleepSettings(CardModel& model, QWidget* parent = nullptr);

    void refresh();

private:
    CardModel& model_;
    WakeControls* wake_;
    OptionRow* display_;
    OptionRow* lid_;
    ChevronRow* approve_;
    QLabel* agentValue_;
    ChevronRow* agentSettings_;
};

}  // namespace tovrin
