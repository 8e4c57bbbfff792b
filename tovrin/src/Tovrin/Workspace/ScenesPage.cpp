/*
 * Lists the scenes as rows, with an overview of the connection below, and opens the sheet that
 * edits a scene and the alert that deletes one. Moving, switching and deleting go through change,
 * which alters a copy of the platform record and hands it back; the sheet's result goes through
 * saveScene instead. refresh compares the controller's scenes and their state with shown_ and
 * rebuilds the rows only on a difference. editor_ and alert_ are set while a sheet or alert is up
 * and keep a second one from opening.
 */
#include "Tovrin/Workspace/ScenesPage.hpp"

#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/CardSymbols.hpp"
#include "Tovrin/Look/QtText.hpp"
#include "Tovrin/WiFi/ConnectionOverview.hpp"
#include "Tovrin/WiFi/WiFiTexts.hpp"
#include "Tovrin/Workspace/SceneEditor.hpp"
#include "Tovrin/Workspace/SceneNetworkPicker.hpp"
#include "Tovrin/Look/Strings.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"

#include <QAbstractButton>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tovrin {

namespace {


// Returns a titled box with a vertical layout already in it. The constructor casts the scene box's
// layout to QVBoxLayout, so the type created here must stay that.
QGroupBox* sceneSection(const QString& heading, const QString& name, QWidget* parent)
{
    auto* box = new QGroupBox(heading, parent);
    box->setObjectName(name);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(14, 8, 14, 12);
    column->setSpacing(8);
    return box;
}

// The plain button that opens a scene: its name over its status, the whole
// area clickable.
class SceneLabelButton final : public QAbstractButton {
public:
    explicit SceneLabelButton(QWidget* parent) : QAbstractButton(parent)
    {
        setFocusPolicy(Qt::StrongFocus);
        // The class gives no size hint of its own, so its size comes from the layout that row()
        // puts inside it; Fixed holds the height at that.
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        // Its labels are drawn as page text, not button text.
        setBackgroundRole(QPalette::Window);
        setForegroundRole(QPalette::WindowText);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // At rest there is nothing to paint: the texts are child labels that draw themselves on
        // top. Only a press or the focus adds something behind them.
        if (!isDown() && !showsFocusFrame(*this)) {
            return;
        }
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 4, 4);
        if (isDown()) {
            painter.fillPath(shape, CardLook::withOpacity(CardLook::primary(palette()), 0.08));
        }
        if (showsFocusFrame(*this)) {
            drawFocusFrame(painter, QRectF(rect()), 4, palette());
        }
    }
};

QToolButton* iconButton(const QString& symbol, const QString& label, const QString& name, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setAutoRaise(true);
    // A button that cannot be used is drawn faint, in either appearance.
    const QColor ink = CardLook::primary(parent->palette());
    QIcon icon;
    // Pixmaps for pixel ratios 1 and 2 let Qt choose the one that suits the screen. The Disabled
    // ones are supplied too, as Qt would otherwise derive its own greyed version from the normal
    // icon.
    for (const qreal ratio : {1.0, 2.0}) {
        icon.addPixmap(CardSymbols::pixmap(symbol, ink, 14, ratio), QIcon::Normal);
        icon.addPixmap(CardSymbols::pixmap(symbol, CardLook::withOpacity(ink, 0.3), 14, ratio), QIcon::Disabled);
    }
    button->setIcon(icon);
    button->setIconSize(QSize(14, 14));
    button->setProperty("symbol", symbol);
    button->setAccessibleName(label);
    button->setToolTip(label);
    return button;
}

}  // namespace

// The order of the tests decides: a disabled scene reads "Off" whatever the resolution says, and
// an unknown one is reported as waiting before the active set is looked at. The result is a text
// key, which row() passes through wifiText.
std::string sceneStatusWord(const PlatformScene& scene, const SceneResolution& state)
{
    if (!scene.enabled) {
        return "Off";
    }
    if (state.unknown().contains(scene.id)) {
        return "Waiting for scene conditions";
    }
    if (state.active().contains(scene.id)) {
        return "Scene active";
    }
    return "Waiting for conditions";
}

ScenesPage::ScenesPage(WiFiController& controller, std::function<void()> editRules, QWidget* parent)
    : QWidget(parent), controller_(controller), editRules_(std::move(editRules))
{
    setObjectName("scenes");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // No Tab stop of its own: it follows the focus of the controls inside.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidgetResizable(true);
    auto* inner = new QWidget(scroll);
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(16);

    auto* scenes = sceneSection(wifiText("Scenes"), "scenes.list", inner);
    rowsHost_ = new QVBoxLayout;
    rowsHost_->setContentsMargins(0, 0, 0, 0);
    // The rows get a layout of their own above the create button, so rebuildRows can swap them
    // without disturbing the button's place.
    static_cast<QVBoxLayout*>(scenes->layout())->addLayout(rowsHost_);
    auto* create = new FlatButton(wifiText("Create scene…"), scenes);
    create->setObjectName("scenes.create");
    create->setIcon(CardSymbols::icon("plus", CardLook::primary(palette()), 14));
    scenes->layout()->addWidget(create);
    // Without an alignment the vertical layout could stretch the button across the whole box.
    scenes->layout()->setAlignment(create, Qt::AlignLeft);
    column->addWidget(scenes);

    auto* overview = sceneSection(wifiText("Connection overview"), "scenes.overview", inner);
    activeRow_ = new QWidget(overview);
    activeRow_->setObjectName("scenes.activeScene");
    auto* activeLayout = new QHBoxLayout(activeRow_);
    activeLayout->setContentsMargins(0, 0, 0, 0);
    auto* activeLabel = new QLabel(wifiText("Active scene"), activeRow_);
    activeLabel->setFont(CardLook::font(CardLook::TextStyle::callout));
    activeLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    activeLayout->addWidget(activeLabel);
    activeName_ = new OneLineLabel(activeRow_, true);
    activeName_->setObjectName("scenes.activeScene.name");
    activeName_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    activeName_->setFont(CardLook::font(CardLook::TextStyle::callout));
    activeLayout->addWidget(activeName_, 1);
    overview->layout()->addWidget(activeRow_);
    connectionStatus_ = new ConnectionStatus(&controller_, &controller_.location(), overview);
    overview->layout()->addWidget(connectionStatus_);
    // The picker connects itself to the controller and belongs to the box, so the page needs no
    // pointer to it.
    overview->layout()->addWidget(new SceneNetworkPicker(controller_, overview));
    auto* editRulesButton = new QPushButton(wifiText("Edit rule set"), overview);
    editRulesButton->setObjectName("scenes.editRules");
    editRulesButton->setAutoDefault(false);
    overview->layout()->addWidget(editRulesButton);
    overview->layout()->setAlignment(editRulesButton, Qt::AlignLeft);
    column->addWidget(overview);
    column->addStretch(1);
    scroll->setWidget(inner);
    outer->addWidget(scroll);

    connect(create, &QPushButton::clicked, this, &ScenesPage::createScene);
    connect(editRulesButton, &QPushButton::clicked, this, [this] {
        // Calling an empty std::function throws, so a page made without this callback ignores the
        // button.
        if (editRules_) {
            editRules_();
        }
    });
    connect(&controller_, &WiFiController::changed, this, &ScenesPage::refresh);
    refresh();
}

void ScenesPage::refresh()
{
    // The state is compared along with the scenes because the rows show it: a scene that becomes
    // active without being edited still needs a new status text.
    auto now = std::make_pair(controller_.platform().scenes, controller_.sceneState());
    if (!shown_ || *shown_ != now) {
        shown_ = std::move(now);
        rebuildRows();
    }
    // A confirmation for a scene deleted meanwhile goes, deleting nothing.
    if (alert_ && deleting_) {
        const auto& scenes = controller_.platform().scenes;
        const Uuid id = deleting_->id;
        if (std::none_of(scenes.begin(), scenes.end(), [&](const PlatformScene& s) { return s.id == id; })) {
            QMessageBox* alert = alert_;
            alert_ = nullptr;
            deleting_.reset();
            // Disconnected before it is hidden, so the finished handler cannot run for this alert
            // and clear the alert_ or deleting_ of a later one.
            alert->disconnect(this);
            alert->hide();
            alert->deleteLater();
        }
    }
    const auto current = controller_.currentScene();
    activeRow_->setVisible(current.has_value());
    // When no scene is current the row is hidden and keeps its old text, which is replaced here
    // once a scene with another name becomes current.
    if (current && activeName_->text() != qs(current->name)) {
        activeName_->setText(qs(current->name));
    }
}

void ScenesPage::rebuildRows()
{
    // A row's control pressed from the keyboard keeps the focus in the new rows.
    const FocusKeeper keeper(rows_);
    if (rows_) {
        // Never deleted under a control's own signal: detach now, free later.
        rows_->hide();
        // Losing its parent also takes the old widget out of rowsHost_, so the new one does not
        // end up below it.
        rows_->setParent(nullptr);
        rows_->deleteLater();
    }
    auto* rows = new QWidget;
    rows->setObjectName("scenes.rows");
    auto* column = new QVBoxLayout(rows);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    // Relies on refresh having filled shown_ just before; rebuildRows must not be called while it
    // is empty.
    const auto& scenes = shown_->first;
    for (std::size_t i = 0; i < scenes.size(); ++i) {
        column->addWidget(row(scenes[i], i, scenes.size(), rows));
    }
    rows_ = rows;
    // Placed first, then shown: shown without a parent it would be a window
    // of its own for a moment, which takes the keyboard and closes the card.
    rowsHost_->addWidget(rows);
    // An empty list hides the container, so it takes no room above the create button.
    rows->setVisible(!scenes.empty());
    // Comes last, when the new rows are placed and visible, because a hidden widget cannot take
    // the keyboard focus.
    keeper.restore(rows);
}

QWidget* ScenesPage::row(const PlatformScene& scene, std::size_t index, std::size_t count, QWidget* parent)
{
    auto* widget = new QWidget(parent);
    widget->setObjectName(QStringLiteral("scenes.row.%1").arg(index));
    widget->setProperty("sceneId", qs(scene.id.uuidString()));
    // The id goes along with its scene when the order changes, while the index in the object name
    // stays with the position: after a move down, row 0 is another scene.
    widget->setProperty("focusKey", qs(scene.id.uuidString()));
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* open = new SceneLabelButton(widget);
    open->setObjectName("scenes.row.open");
    auto* texts = new QVBoxLayout(open);
    // Room for the focus frame round the texts, clear of them.
    texts->setContentsMargins(6, 4, 6, 4);
    texts->setSpacing(1);
    // Names are the user's own text, never markup, cut to the row's room.
    auto* name = new OneLineLabel(open);
    name->setText(qs(scene.name));
    name->setObjectName("scenes.row.name");
    name->setFont(CardLook::font(CardLook::TextStyle::callout));
    // Lets presses on the text fall through to the button underneath; otherwise the labels could
    // receive them first.
    name->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(name);
    const QString statusText = wifiText(sceneStatusWord(scene, shown_->second));
    auto* status = new SecondaryLabel(statusText, open);
    status->setObjectName("scenes.row.status");
    status->setTextFormat(Qt::PlainText);
    status->setFont(CardLook::font(CardLook::TextStyle::caption));
    status->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(status);
    // The texts are separate labels, so the button has to be given both for assistive technology,
    // such as "Night, Off" in English.
    open->setAccessibleName(qs(scene.name) + QStringLiteral(", ") + statusText);
    layout->addWidget(open);
    layout->addStretch(1);

    // Copied because scene refers into shown_, which refresh replaces while the old row's handlers
    // may still be alive.
    const Uuid id = scene.id;
    auto* up = iconButton("arrow.up", wifiText("Move up"), "scenes.row.up", widget);
    up->setEnabled(index != 0);
    layout->addWidget(up);
    auto* down = iconButton("arrow.down", wifiText("Move down"), "scenes.row.down", widget);
    // With three scenes the last has index 2, and 2 + 1 equals the count, so it cannot go down. A
    // single scene has both arrows disabled.
    down->setEnabled(index + 1 != count);
    layout->addWidget(down);
    auto* trash = iconButton("trash", wifiText("Delete"), "scenes.row.delete", widget);
    layout->addWidget(trash);
    auto* toggle = new Switch(widget);
    toggle->setObjectName("scenes.row.switch");
    toggle->setAccessibleName(qs(scene.name));
    toggle->setOn(scene.enabled);
    layout->addWidget(toggle);

    // Opening and deleting capture the whole scene, as the sheet and the alert work from a copy.
    // Moving and switching carry just the id and look the scene up when pressed.
    connect(open, &QAbstractButton::clicked, this, [this, scene] { edit(scene); });
    connect(up, &QToolButton::clicked, this, [this, id] { move(id, -1); });
    connect(down, &QToolButton::clicked, this, [this, id] { move(id, +1); });
    connect(trash, &QToolButton::clicked, this, [this, scene] { askDelete(scene); });
    // Asks for the opposite of what the switch shows at the click; the rebuild that follows a real
    // change draws the new state.
    connect(toggle, &QAbstractButton::clicked, this, [this, id, toggle] { setSceneEnabled(id, !toggle->isOn()); });
    return widget;
}

// Applies one operation to a copy, so the controller receives the record only when it is complete.
// The direct refresh does not rebuild a second time if the controller's signal has already brought
// the rows up to date, because shown_ then matches.
void ScenesPage::change(const std::function<void(PlatformPreferences&)>& operation)
{
    PlatformPreferences copy = controller_.platform();
    operation(copy);
    controller_.setPlatform(std::move(copy));
    refresh();
}

void ScenesPage::move(const Uuid& scene, int offset)
{
    if (offset != -1 && offset != +1) {
        return;
    }
    // The row's index may be stale: find the scene as the list is now, and
    // exchange only with a neighbour that exists.
    const auto& scenes = controller_.platform().scenes;
    const auto found = std::find_if(scenes.begin(), scenes.end(), [&](const PlatformScene& s) { return s.id == scene; });
    if (found == scenes.end()) {
        return;
    }
    const auto index = static_cast<std::ptrdiff_t>(found - scenes.begin());
    // Signed arithmetic matters: moving the first scene up gives -1, which the check below
    // catches, where an unsigned index would wrap round. With three scenes, moving the last down
    // gives 3 and stops there too.
    const auto other = index + offset;
    if (other < 0 || other >= static_cast<std::ptrdiff_t>(scenes.size())) {
        return;
    }
    // The positions stay valid inside the operation because change copies the same list they were
    // just found in, with nothing altering it in between.
    change([&](PlatformPreferences& p) {
        std::swap(p.scenes[static_cast<std::size_t>(index)], p.scenes[static_cast<std::size_t>(other)]);
    });
}

void ScenesPage::setSceneEnabled(const Uuid& scene, bool enabled)
{
    const auto& scenes = controller_.platform().scenes;
    const auto found = std::find_if(scenes.begin(), scenes.end(), [&](const PlatformScene& s) { return s.id == scene; });
    // A switch in a row whose scene has gone meanwhile does nothing, rather than change the scene
    // now at that position.
    if (found == scenes.end()) {
        return;
    }
    const auto index = static_cast<std::size_t>(found - scenes.begin());
    change([&](PlatformPreferences& p) { p.scenes[index].enabled = enabled; });
}

// ---- the editor sheet ----------------------------------------------------------

void ScenesPage::createScene()
{
    // The new scene goes straight to the sheet and is not stored here, so cancelling leaves
    // nothing to undo.
    edit(PlatformScene(Strings::text("wifi.New scene"), controller_.preferences().selectedID));
}

void ScenesPage::edit(const PlatformScene& scene)
{
    if (editor_) {
        // The sheet is modal: one at a time.
        return;
    }
    draft_ = scene;
    editor_ = new SceneEditor(scene, controller_, [this](const PlatformScene& edited) { saveDraft(edited); }, this);
    // finished is emitted for accept and reject alike, so Save, Cancel, Escape and the sheet
    // closing itself all end in closeEditor.
    connect(editor_, &QDialog::finished, this, &ScenesPage::closeEditor);
    // open returns at once instead of waiting for an answer, so the outcome arrives through the
    // save callback and finished.
    editor_->open();
}

void ScenesPage::saveDraft(const PlatformScene& scene)
{
    // When the controller refuses the scene the sheet stays open with its edits, and the person
    // can change them or cancel.
    if (!controller_.saveScene(scene)) {
        return;
    }
    draft_.reset();
    if (editor_) {
        // accept emits finished, which runs closeEditor before returning, so editor_ is already
        // null after this line and must not be used.
        editor_->accept();
    }
}

void ScenesPage::closeEditor()
{
    // Any dismissal ends the draft.
    draft_.reset();
    if (editor_) {
        // Deleted later, not here: this runs inside a signal of the sheet, and after a save inside
        // its button's handler as well.
        editor_->deleteLater();
        editor_ = nullptr;
    }
}

// ---- deleting ------------------------------------------------------------------

void ScenesPage::askDelete(const PlatformScene& scene)
{
    if (alert_) {
        return;
    }
    // The scene is remembered by value, so the alert knows its target even if the rows are rebuilt
    // while it is open.
    deleting_ = scene;
    auto* alert = new QMessageBox(this);
    alert->setObjectName("scenes.deleteAlert");
    alert->setWindowTitle(wifiText("Delete scene?"));
    alert->setText(wifiText("Delete scene?"));
    auto* remove = alert->addButton(wifiText("Delete"), QMessageBox::DestructiveRole);
    remove->setObjectName("scenes.deleteAlert.delete");
    auto* cancel = alert->addButton(wifiText("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName("scenes.deleteAlert.cancel");
    // Return and Escape both keep the scene; deleting takes a deliberate press.
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    connect(alert, &QMessageBox::finished, this, [this, alert, remove] {
        // Cleared before confirmDelete, whose change calls refresh. With alert_ still set, refresh
        // would find the scene gone and dispose of this alert while its own handler is running.
        alert_ = nullptr;
        // Only the Delete button leads to removal; Escape reports the cancel button, so the scene
        // stays.
        if (alert->clickedButton() == remove) {
            confirmDelete();
        }
        deleting_.reset();
        alert->deleteLater();
    });
    alert_ = alert;
    alert->open();
}

void ScenesPage::confirmDelete()
{
    if (deleting_) {
        const Uuid id = deleting_->id;
        change([&](PlatformPreferences& p) {
            // Matched by id, not position, so a list reordered behind the alert still loses the
            // right scene. If the id is no longer there nothing is erased, and the others keep
            // their order.
            std::erase_if(p.scenes, [&](const PlatformScene& s) { return s.id == id; });
        });
    }
    deleting_.reset();
}

}  // namespace tovrin
