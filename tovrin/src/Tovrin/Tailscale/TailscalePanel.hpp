#pragma once
// The Tailscale section of the card and of the features page: the client's
// state in the header, the mode picker, and the failure note while the last
// attempt failed. A view over one controller that it does not own; it
// re-reads the controller on every change and asks it for a check each time
// it is shown.

#include "Tovrin/Look/ModePicker.hpp"
#include "Tovrin/Tailscale/TailscaleController.hpp"

#include <QPointer>
#include <QWidget>

#include <memory>

class QLabel;

namespace tovrin {

class TailscalePanel final : public QWidget {
    Q_OBJECT

public:
    // The state title's colour when connected.
    static QColor connectedColour(const QPalette& palette);
    // The picker's symbol for a mode.
    static QString symbol(TailscaleMode mode);

    explicit TailscalePanel(TailscaleController* controller, QWidget* parent = nullptr);

    void refresh();

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void restyle();

    QPointer<TailscaleController> controller_;
    QLabel* symbol_;
    QLabel* title_;
    QLabel* state_;
    // Shows the mode in force and reports a choice to the controller.
    ModePicker* picker_;
    std::unique_ptr<ModePickerOf<TailscaleMode>> modes_;
    QLabel* failure_;
};

}  // namespace tovrin
