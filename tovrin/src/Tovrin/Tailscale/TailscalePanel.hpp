#pragma once
// The Tailscale section of the card and of the features page: the client's
// state in the header, the mode picker, and the failure note while the last
// attempt failed. A view over one controller that it does not own; it
// re-reads the controller on every change and asks it for a check each time
// it is shown.

#include <QPointer>
#include <QWidget>

class QAbstractButton;
class QButtonGroup;
class QLabel;

namespace tovrin {

class TailscaleController;

class TailscalePanel final : public QWidget {
    Q_OBJECT

public:
    // The state title's colour when connected.
    static QColor connectedColour();

    explicit TailscalePanel(TailscaleController* controller, QWidget* parent = nullptr);

    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QPointer<TailscaleController> controller_;
    QLabel* state_;
    // One button per mode, in the order of the modes; the picker shows the
    // mode in force and reports a choice to the controller.
    QButtonGroup* picker_;
    QLabel* failure_;
};

}  // namespace tovrin
