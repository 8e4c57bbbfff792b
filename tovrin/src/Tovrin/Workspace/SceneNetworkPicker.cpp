/*
 * Shows the network chosen by hand and offers a menu of others to choose. Each controller change
 * leads to refresh, which shows or hides the two parts separately and computes the list of names.
 * The menu's actions are rebuilt only when that list differs from offered_. Choosing a name or
 * resuming just calls the controller; the display catches up with its next change signal.
 */
#include "Tovrin/Workspace/SceneNetworkPicker.hpp"

#include "Tovrin/Look/FittedText.hpp"
#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/QtText.hpp"
#include "Tovrin/Look/Strings.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tovrin {


std::vector<std::string> SceneNetworkPicker::candidates(const std::set<std::string>& verified,
                                                        const std::vector<std::string>& nearby,
                                                        const std::optional<std::string>& current)
{
    // With verified {Attic, Cafe, Home}, nearby [Home, Zoo, Home] and current Cafe the result is
    // [Cafe, Home]: Attic is out of reach and Zoo is not verified. The set gives the ascending
    // order.
    std::set<std::string> joinable;
    for (const auto& ssid : verified) {
        // The current network counts even when the nearby list lacks it. An empty current equals
        // no name, so it adds nothing.
        const bool seen = std::find(nearby.begin(), nearby.end(), ssid) != nearby.end() || current == ssid;
        if (seen) {
            joinable.insert(ssid);
        }
    }
    return {joinable.begin(), joinable.end()};
}

SceneNetworkPicker::SceneNetworkPicker(WiFiController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller)
{
    setObjectName("scenes.networkPicker");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    manualRow_ = new QWidget(this);
    manualRow_->setObjectName("scenes.networkPicker.manual");
    auto* manual = new QVBoxLayout(manualRow_);
    manual->setContentsMargins(0, 0, 0, 0);
    manual->setSpacing(6);
    auto* valueRow = new QHBoxLayout;
    auto* label = new QLabel(qs(Strings::text("wifi.Manual until scene ends")), manualRow_);
    label->setFont(CardLook::font(CardLook::TextStyle::callout));
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    valueRow->addWidget(label);
    manualNetwork_ = new OneLineLabel(manualRow_, true);
    manualNetwork_->setObjectName("scenes.networkPicker.manualNetwork");
    manualNetwork_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    manualNetwork_->setFont(CardLook::font(CardLook::TextStyle::callout));
    valueRow->addWidget(manualNetwork_, 1);
    manual->addLayout(valueRow);
    resume_ = new QPushButton(qs(Strings::text("wifi.Resume automatic switching")), manualRow_);
    resume_->setObjectName("scenes.networkPicker.resume");
    resume_->setAutoDefault(false);
    manual->addWidget(resume_, 0, Qt::AlignLeft);
    column->addWidget(manualRow_);

    menuButton_ = new MenuButton(this);
    menuButton_->setObjectName("scenes.networkPicker.menu");
    menuButton_->setText(qs(Strings::text("wifi.Select network until scene ends")));
    menuButton_->setPopupMode(QToolButton::InstantPopup);
    menuButton_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    menu_ = new QMenu(menuButton_);
    menu_->setObjectName("scenes.networkPicker.networks");
    menuButton_->setMenu(menu_);
    column->addWidget(menuButton_, 0, Qt::AlignLeft);

    connect(resume_, &QPushButton::clicked, this, [this] { controller_.resumeAutomaticNetwork(); });
    connect(&controller_, &WiFiController::changed, this, &SceneNetworkPicker::refresh);
    refresh();
}

void SceneNetworkPicker::refresh()
{
    const auto choice = controller_.manualChoice();
    manualRow_->setVisible(choice.has_value());
    if (choice && manualNetwork_->text() != qs(choice->network)) {
        manualNetwork_->setText(qs(choice->network));
    }

    const auto scene = controller_.currentScene();
    // The scene is tested before its id is read. A scene whose state is still unknown gets no
    // menu.
    const bool menuShown = scene && !controller_.sceneState().unknown().contains(scene->id);
    menuButton_->setVisible(menuShown);
    // A hidden menu gets an empty list, which clears its old actions below; they are built anew
    // once it is shown again.
    const auto names =
        menuShown ? candidates(controller_.preferences().verified(), controller_.nearby(), controller_.current())
                  : std::vector<std::string>();
    if (names != offered_) {
        offered_ = names;
        // The menu may be open: its actions are replaced, never deleted under it.
        for (QAction* action : menu_->actions()) {
            menu_->removeAction(action);
            action->deleteLater();
        }
        for (const auto& name : offered_) {
            QAction* action = addNameEntry(*menu_, qs(name));
            action->setObjectName(qs("scenes.networkPicker.network." + name));
            // The name is captured by value, because offered_ is replaced on a later refresh while
            // this action may still exist.
            connect(action, &QAction::triggered, this, [this, name] { controller_.chooseNetwork(name); });
        }
    }
    // Set outside the list check, since the controller can become busy or idle while the names
    // stay the same.
    menuButton_->setEnabled(!offered_.empty() && !controller_.busy());
}

}  // namespace tovrin
