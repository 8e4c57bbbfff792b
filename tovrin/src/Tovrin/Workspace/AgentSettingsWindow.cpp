/*
 * Builds the dialog in which the grace period is stepped. An arrow press runs through the stepper
 * into the model, whose change signal makes the view rewrite its label and the stepper's text, so
 * a change made elsewhere shows up the same way. The widgets hold the model by reference, so it
 * must outlive them. The controller builds the dialog once and reuses it, with Done and the close
 * button both only hiding it.
 */
#include "Tovrin/Workspace/AgentSettingsWindow.hpp"

#include "Tovrin/Look/QtText.hpp"
#include "Tovrin/Workspace/AgentSettingsModel.hpp"
#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/Strings.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"
#include "TovrinModel/AgentDetection.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRect>
#include <QScreen>
#include <QVBoxLayout>

namespace tovrin {

// ---- stepper -------------------------------------------------------------------

GraceStepper::GraceStepper(AgentSettingsModel& model, QWidget* parent) : QAbstractSpinBox(parent), model_(model)
{
    setObjectName("agentSettings.stepper");
    setAccessibleName(qs(Strings::text("agentSettings.grace")));
    // Stops typing but not stepping: the base class offers no steps on a read-only box, while the
    // stepEnabled() override ignores this flag.
    setReadOnly(true);
    setAlignment(Qt::AlignCenter);
    setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    // Only the arrows show: the value is the label beside it.
    setFixedWidth(22);
    setFrame(false);
    lineEdit()->setVisible(false);
    refresh();
}

// The stepper listens to no signal itself, so it refreshes here; changes made elsewhere reach it
// through AgentSettingsView::refresh().
void GraceStepper::stepBy(int steps)
{
    model_.stepGrace(steps);
    refresh();
}

void GraceStepper::refresh()
{
    lineEdit()->setText(qs(model_.graceLabel()));
    // The accessible name stays the title of the setting, and the description carries the value,
    // as the line edit is hidden.
    setAccessibleDescription(qs(model_.graceLabel()));
}

// ---- view ----------------------------------------------------------------------

AgentSettingsView::AgentSettingsView(AgentSettingsModel& model, std::function<void()> onDone, QWidget* parent)
    : QWidget(parent), model_(model)
{
    setObjectName("agentSettings");
    setFixedWidth(fixedWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(14);

    auto* lede = new SecondaryLabel(qs(Strings::text("agentSettings.lede")), this);
    lede->setObjectName("agentSettings.lede");
    lede->setWordWrap(true);
    lede->setFont(CardLook::font(CardLook::TextStyle::caption));
    column->addWidget(lede);

    auto* group = new QVBoxLayout;
    group->setSpacing(4);
    auto* heading = new SecondaryLabel(qs(Strings::text("agentSettings.cli")), this);
    heading->setFont(CardLook::font(CardLook::TextStyle::caption, QFont::DemiBold));
    group->addWidget(heading);
    int index = 0;
    for (const auto provider : AgentDetection::allProviders) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 3, 0, 3);
        row->setSpacing(9);
        row->addWidget(new SymbolLabel("terminal", 15, SymbolLabel::Tone::secondary, 20, this));
        auto* name = new QLabel(qs(AgentDetection::displayName(provider)), this);
        // Numbered by place in allProviders, starting at 0, so reordering that list changes which
        // agent a name finds.
        name->setObjectName(QStringLiteral("agentSettings.provider.%1").arg(index++));
        name->setFont(CardLook::font(CardLook::TextStyle::callout));
        row->addWidget(name, 1);
        group->addLayout(row);
    }
    column->addLayout(group);

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    column->addWidget(line);

    auto* graceRow = new QHBoxLayout;
    auto* graceTitle = new QLabel(qs(Strings::text("agentSettings.grace")), this);
    graceTitle->setFont(CardLook::font(CardLook::TextStyle::callout));
    graceRow->addWidget(graceTitle);
    graceRow->addStretch(1);
    graceLabel_ = new QLabel(this);
    graceLabel_->setObjectName("agentSettings.graceLabel");
    graceLabel_->setFont(CardLook::clockFont(CardLook::TextStyle::callout));
    graceRow->addWidget(graceLabel_);
    stepper_ = new GraceStepper(model_, this);
    graceRow->addWidget(stepper_);
    column->addLayout(graceRow);

    auto* doneRow = new QHBoxLayout;
    doneRow->addStretch(1);
    auto* done = new QPushButton(qs(Strings::text("agentSettings.done")), this);
    done->setObjectName("agentSettings.done");
    done->setDefault(true);
    done->setAutoDefault(true);
    // The callback is moved into the connection and may be empty, in which case the button does
    // nothing.
    connect(done, &QPushButton::clicked, this, [onDone = std::move(onDone)] {
        if (onDone) {
            onDone();
        }
    });
    doneRow->addWidget(done);
    column->addLayout(doneRow);

    // With the view as receiver, the connection ends when the view is destroyed, and the model can
    // live on.
    connect(&model_, &AgentSettingsModel::graceMinutesChanged, this, &AgentSettingsView::refresh);
    // Must come after both graceLabel_ and stepper_ are made, because refresh() uses both; it also
    // gives the label its first text.
    refresh();
}

void AgentSettingsView::refresh()
{
    graceLabel_->setText(qs(model_.graceLabel()));
    stepper_->refresh();
}

// ---- window --------------------------------------------------------------------

AgentSettingsWindowController::AgentSettingsWindowController(AgentSettingsModel& model, QObject* parent)
    : QObject(parent), model_(model)
{
}

// The dialog has no parent to free it. The tracked pointer is null if it was never made or is
// already gone, and deleting null does nothing.
AgentSettingsWindowController::~AgentSettingsWindowController() { delete window_; }

void AgentSettingsWindowController::show()
{
    // Returning here leaves size and place alone, so centring happens only when the dialog is
    // built.
    if (window_) {
        window_->show();
        window_->raise();
        window_->activateWindow();
        return;
    }
    // A title bar and a close button only: no resizing, no minimising.
    auto* window = new QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                            Qt::WindowCloseButtonHint);
    window->setObjectName("agentSettings.window");
    window->setWindowTitle(qs(Strings::text("agentSettings.title")));
    // Closing must not destroy the dialog, or its place would be lost and the next show() would
    // build another.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    // Closing this dialog as the last visible window must not end the application.
    window->setAttribute(Qt::WA_QuitOnClose, false);
    // The callback is stored inside the dialog's own content, so it holds a tracked pointer that
    // turns null with the dialog.
    QPointer<QDialog> weak(window);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // Keeps the dialog at the size its content asks for, so the width follows the view's
    // fixedWidth.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(new AgentSettingsView(model_, [weak] {
        if (weak) {
            weak->hide();
        }
    }, window));
    window_ = window;
    // Settles the size first, since the centring below is worked out from it.
    window->adjustSize();
    if (const QScreen* screen = window->screen()) {
        // Its own area centred: move() would centre the frame's place under
        // a window manager, and the window a title bar lower.
        QRect centred(QPoint(), window->size());
        // The available area leaves out panels and docks. For an area 1440 wide starting at 0, the
        // centre is 719 and a window 380 wide gets its left edge at 530.
        centred.moveCenter(screen->availableGeometry().center());
        window->setGeometry(centred);
    }
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace tovrin
