/*
 * Builds the sleep page once, in the constructor, and from then on only updates its widgets.
 * Control runs in a loop: a click calls an action of the card model, the model emits changed, and
 * refresh() copies the model's values into the switches, the approval row and the agent text. The
 * page keeps no setting of its own, so a switch shows what the model holds and not merely that it
 * was pressed. refresh() needs its widgets to exist, which is why the constructor calls it last.
 */
#include "Tovrin/Workspace/SleepSettings.hpp"

#include "Tovrin/Look/FittedText.hpp"
#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/Look/QtText.hpp"
#include "Tovrin/Look/Strings.hpp"
#include "Tovrin/Card/WakeControls.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tovrin {

namespace {

// Gives the box a QVBoxLayout of its own; the constructor adds rows through box->layout() and
// casts it back to that type, so the layout class must not change alone. An empty title leaves no
// heading above the rows, so the top margin is 12 instead of 8.
QGroupBox* sleepSection(const QString& title, QWidget* parent)
{
    auto* box = new QGroupBox(title, parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(14, title.isEmpty() ? 12 : 8, 14, 12);
    column->setSpacing(8);
    return box;
}

}  // namespace

SleepSettings::SleepSettings(CardModel& model, QWidget* parent) : QWidget(parent), model_(model)
{
    setObjectName("sleep");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("sleep.scroll");
    scroll->setFrameShape(QFrame::NoFrame);
    // No Tab stop of its own: it follows the focus of the controls inside.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);
    // Created without a parent: the scroll area takes ownership when setWidget() is called, after
    // the sections have been filled in.
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(16);

    auto* wakeSection = sleepSection({}, content);
    wake_ = new WakeControls(model_, wakeSection);
    wakeSection->layout()->addWidget(wake_);
    column->addWidget(wakeSection);

    auto* lidSection = sleepSection(qs(Strings::text("workspace.displayAndLid")), content);
    lidSection->setObjectName("sleep.displayAndLid");
    display_ = new OptionRow("display", qs(Strings::text("panel.displaySleep.title")),
                             qs(Strings::text("panel.displaySleep.subtitle")), lidSection);
    display_->toggle()->setObjectName("sleep.displaySleep");
    lid_ = new OptionRow("macbook.and.visionpro", qs(Strings::text("panel.clamshell.title")),
                         qs(Strings::text("panel.clamshell.needsAdmin")), lidSection);
    lid_->toggle()->setObjectName("sleep.clamshell");
    approve_ = new ChevronRow("lock.open", qs(Strings::text("panel.helper.approve")), true, lidSection);
    approve_->setObjectName("sleep.approveHelper");
    lidSection->layout()->addWidget(display_);
    lidSection->layout()->addWidget(lid_);
    lidSection->layout()->addWidget(approve_);
    column->addWidget(lidSection);

    auto* agentSection = sleepSection({}, content);
    agentSection->setObjectName("sleep.agent");
    auto* agentRow = new QHBoxLayout;
    agentRow->setSpacing(10);
    auto* agentLabel = new QLabel(qs(Strings::text("Agent")), agentSection);
    agentLabel->setFont(CardLook::font(CardLook::TextStyle::callout));
    // The running agents' names, wrapped within the row.
    auto* agentValue = new WrappedLabel(agentSection);
    agentValue->setSecondary(true);
    // The member is a plain QLabel pointer, so setSecondary() has to be called through the
    // WrappedLabel pointer before this.
    agentValue_ = agentValue;
    agentValue_->setObjectName("sleep.agentMonitor");
    agentValue_->setFont(CardLook::font(CardLook::TextStyle::callout));
    agentValue_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The caption keeps its own width, and the stretch of 1 given to the value below hands it the
    // rest of the row to wrap in.
    agentLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    agentRow->addWidget(agentLabel);
    agentRow->addWidget(agentValue_, 1);
    // The cast holds because sleepSection() installs a QVBoxLayout; the QLayout that layout()
    // returns has no addLayout().
    static_cast<QVBoxLayout*>(agentSection->layout())->addLayout(agentRow);
    agentSettings_ = new ChevronRow("puzzlepiece.extension", qs(Strings::text("panel.agent.settings")), false,
                                    agentSection);
    agentSettings_->setObjectName("sleep.agentSettings");
    agentSection->layout()->addWidget(agentSettings_);
    column->addWidget(agentSection);
    // Takes up spare height, so that the sections stay together at the top of a tall window.
    column->addStretch(1);
    scroll->setWidget(content);

    // Each press asks the application; the switch follows the model.
    connect(display_->toggle(), &QAbstractButton::clicked, this, [this] { model_.onToggleDisplaySleep(); });
    connect(lid_->toggle(), &QAbstractButton::clicked, this, [this] { model_.onToggleClamshell(); });
    connect(approve_, &QAbstractButton::clicked, this, [this] { model_.onEnableHelper(); });
    connect(agentSettings_, &QAbstractButton::clicked, this, [this] { model_.onOpenAgentSettings(); });
    connect(&model_, &CardModel::changed, this, &SleepSettings::refresh);
    // Fills the widgets for the first time, without waiting for the model to emit changed.
    refresh();
}

// Only reads the model. It runs on each changed signal, so calling one of the model's actions from
// here could start the loop again.
void SleepSettings::refresh()
{
    display_->toggle()->setOn(model_.allowDisplaySleep());
    lid_->toggle()->setOn(model_.preventClamshell());
    approve_->setVisible(model_.showHelperApprovalHint());
    agentValue_->setText(qs(model_.agentMonitorText()));
}

}  // namespace tovrin
