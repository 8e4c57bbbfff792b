/*
 * Builds the workspace's widgets and keeps them in step with the shared card model and Wi-Fi
 * controller. A sidebar row only writes the wanted page into the model; the model's change signal
 * then runs refresh(), which swaps the page, unless an open dialog holds it, and updates the rows,
 * the header and the observation of agents. Dialogs found open are watched until they hide or are
 * destroyed, after which a queued call retries the postponed page change and any waiting password
 * request. The settings controls work alike: input goes to the store, model or controller, and
 * refresh() reads back what it then holds.
 */
#include "Tovrin/Workspace/WorkspaceWindow.hpp"

#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/CardSymbols.hpp"
#include "Tovrin/Look/QtText.hpp"
#include "Tovrin/WiFi/ConnectionOverview.hpp"
#include "Tovrin/Workspace/PluginsPage.hpp"
#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/Card/CardView.hpp"
#include "Tovrin/Workspace/ScenesPage.hpp"
#include "Tovrin/Workspace/SleepSettings.hpp"
#include "Tovrin/Look/Strings.hpp"
#include "Tovrin/WiFiEngine/WiFiActivityLog.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/WiFi/WiFiLibrary.hpp"
#include "Tovrin/WiFi/WiFiPasswordEditor.hpp"
#include "Tovrin/Workspace/WiFiRulesPage.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"

#include <QButtonGroup>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace tovrin {

namespace {

QGroupBox* section(const QString& heading, QWidget* parent)
{
    auto* box = new QGroupBox(heading, parent);
    auto* column = new QVBoxLayout(box);
    // Without a heading the top margin matches the 12 at the bottom. Callers reach the column
    // through box->layout() and may rely on it being a QVBoxLayout.
    column->setContentsMargins(14, heading.isEmpty() ? 12 : 8, 14, 12);
    column->setSpacing(10);
    return box;
}

// A hairline in the foreground colour.
class Hairline final : public QWidget {
public:
    Hairline(Qt::Orientation orientation, QWidget* parent) : QWidget(parent)
    {
        if (orientation == Qt::Horizontal) {
            setFixedHeight(1);
        } else {
            setFixedWidth(1);
        }
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // The colour is read from the palette at each paint, so a change of appearance needs no
        // stored colour updated. The temporary painter ends with the statement.
        QPainter(this).fillRect(rect(), CardLook::withOpacity(CardLook::primary(palette()), 0.15));
    }
};

// The sidebar's ground: a shade apart from the page, in either appearance.
class SidebarGround final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter(this).fillRect(rect(), CardLook::sidebar(palette()));
    }
};

// One segment of a segmented control: the chosen one filled blue.
class Segment final : public QPushButton {
public:
    Segment(const QString& text, QWidget* parent) : QPushButton(text, parent)
    {
        // An exclusive QButtonGroup tracks its choice by checked state, so a segment has to be
        // checkable.
        setCheckable(true);
        setFont(CardLook::font(CardLook::TextStyle::callout));
    }
    // A text 50 px wide in a font 17 px high asks for 78 by 33.
    QSize sizeHint() const override
    {
        // Room round the text for the focus frame, clear of it.
        return {fontMetrics().horizontalAdvance(text()) + 28, fontMetrics().height() + 16};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPalette& p = palette();
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
        // Checked is tested before pressed, so pressing the chosen segment leaves its fill as it
        // is.
        if (isChecked()) {
            painter.fillPath(shape, CardLook::accent(p));
        } else if (isDown()) {
            painter.fillPath(shape, CardLook::withOpacity(CardLook::primary(p), 0.12));
        }
        painter.setPen(isChecked() ? CardLook::onAccent(p) : CardLook::primary(p));
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter, text());
        if (showsFocusFrame(*this)) {
            drawFocusFrame(painter, QRectF(rect()), 6, p, isChecked());
        }
    }
};

// The ground of a segmented control.
class SegmentGround final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 8, 8);
        painter.fillPath(shape, CardLook::withOpacity(CardLook::primary(palette()), 0.08));
    }
};

// Pages that other parts of the application fill.
QWidget* placeholder(WorkspacePage page, QWidget* parent)
{
    // makePage() falls back to this for a page that none of its cases handles. The parent may be
    // null, as the page host's layout adopts the widget.
    auto* widget = new QWidget(parent);
    widget->setObjectName("workspace.placeholder." + key(page));
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(8, 8, 8, 8);
    auto* heading = new QLabel(title(page), widget);
    heading->setFont(CardLook::font(CardLook::TextStyle::title3, QFont::DemiBold));
    column->addWidget(heading);
    auto* note = new SecondaryLabel(qs(Strings::text("workspace.pageUnavailable")), widget);
    note->setFont(CardLook::font(CardLook::TextStyle::callout));
    note->setWordWrap(true);
    column->addWidget(note);
    column->addStretch(1);
    return widget;
}

}  // namespace

// ---- sidebar row ---------------------------------------------------------------

SidebarRow::SidebarRow(WorkspacePage page, QWidget* parent) : QAbstractButton(parent), page_(page)
{
    setObjectName("workspace.sidebar." + key(page));
    setText(title(page));
    setAccessibleName(title(page));
    // Checked is the shown page, which assistive technology reads as
    // selected; a click never checks it by itself.
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setFont(CardLook::font(CardLook::TextStyle::callout));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SidebarRow::setShown(bool shown)
{
    // shown_ drives the painting and the checked state serves assistive technology; both change
    // together here. An unchanged state returns early, so a refresh of all rows repaints only
    // those that differ.
    if (shown_ == shown) {
        return;
    }
    shown_ = shown;
    setChecked(shown);
    update();
}

// The 36 taken off the width is the sidebar column's left and right margins of 18 each, set in the
// WorkspaceWindow constructor.
QSize SidebarRow::sizeHint() const { return {WorkspaceWindow::sidebarWidth - 36, 36}; }

void SidebarRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& p = palette();
    if (shown_) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 6, 6);
        painter.fillPath(shape, CardLook::withOpacity(CardLook::blue(p), 0.14));
    } else if (isDown()) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 6, 6);
        painter.fillPath(shape, CardLook::withOpacity(CardLook::primary(p), 0.06));
    }
    const int middle = height() / 2;
    // In a row 36 high the middle is 18, so the 16 px symbol spans 10 to 26 vertically, and 10 to
    // 26 horizontally. The text starts at 36, and a width of width() - 44 ends it 8 px before the
    // right edge.
    painter.drawPixmap(QPoint(8 + 2, middle - 8),
                       CardSymbols::pixmap(symbol(page_), CardLook::primary(p), 16, devicePixelRatioF()));
    painter.setPen(CardLook::primary(p));
    painter.setFont(font());
    painter.drawText(QRect(8 + 20 + 8, 0, width() - 44, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    if (showsFocusFrame(*this)) {
        drawFocusFrame(painter, QRectF(rect()), 6, p);
    }
}

// ---- appearance ----------------------------------------------------------------

AppearancePicker::AppearancePicker(std::shared_ptr<UserDefaults> defaults, QWidget* parent)
    : QWidget(parent), defaults_(std::move(defaults))
{
    setObjectName("settings.appearance");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* label = new QLabel(qs(Strings::text("wifi.Appearance")), this);
    label->setFont(CardLook::font(CardLook::TextStyle::callout));
    row->addWidget(label);
    row->addStretch(1);
    auto* ground = new SegmentGround(this);
    ground->setAccessibleName(label->text());
    auto* segments = new QHBoxLayout(ground);
    segments->setContentsMargins(2, 2, 2, 2);
    segments->setSpacing(2);
    group_ = new QButtonGroup(this);
    group_->setExclusive(true);
    int index = 0;
    for (const auto appearance : allAppAppearances) {
        auto* segment = new Segment(title(appearance), ground);
        segment->setObjectName(QStringLiteral("settings.appearance.%1")
                                   .arg(QString::fromUtf8(rawValue(appearance).data())));
        // The id is the appearance's position in allAppAppearances. The click handler and
        // refresh() both index by it, so segments must be added in that order.
        group_->addButton(segment, index++);
        segments->addWidget(segment);
    }
    row->addWidget(ground);
    // idClicked comes from user clicks only, so the setChecked() calls in refresh() do not lead
    // back here.
    connect(group_, &QButtonGroup::idClicked, this, [this](int id) {
        choose(allAppAppearances.at(static_cast<std::size_t>(id)), *defaults_);
        refresh();
    });
    refresh();
}

AppAppearance AppearancePicker::selection() const { return storedAppearance(*defaults_); }

void AppearancePicker::refresh()
{
    const auto chosen = selection();
    for (std::size_t i = 0; i < allAppAppearances.size(); ++i) {
        // An exclusive group ignores unchecking its current button; checking the chosen one is
        // what releases the old one. The order in which the loop meets them therefore does not
        // matter.
        group_->button(static_cast<int>(i))->setChecked(allAppAppearances[i] == chosen);
    }
}

// ---- settings page -------------------------------------------------------------

WorkspaceSettingsPage::WorkspaceSettingsPage(WiFiController& controller, CardModel& model,
                                             std::shared_ptr<UserDefaults> defaults, QWidget* parent)
    : QWidget(parent), controller_(controller), model_(model)
{
    setObjectName("settings");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(16);

    auto* general = section({}, this);
    // The store is moved into the picker; this page keeps no copy, so nothing later in the
    // constructor may use `defaults`.
    general->layout()->addWidget(new AppearancePicker(std::move(defaults), general));
    auto* loginRow = new OptionRow("power", qs(Strings::text("panel.loginItem.title")), std::nullopt, general);
    login_ = loginRow->toggle();
    login_->setObjectName("settings.loginItem");
    general->layout()->addWidget(loginRow);
    column->addWidget(general);

    auto* wifi = section(qs(Strings::text("wifi.Wi-Fi")), this);
    auto* intervalRow = new QHBoxLayout;
    auto* intervalLabel = new QLabel(qs(Strings::text("wifi.Scan interval when disconnected")), wifi);
    intervalLabel->setFont(CardLook::font(CardLook::TextStyle::callout));
    intervalRow->addWidget(intervalLabel, 1);
    interval_ = new QComboBox(wifi);
    interval_->setObjectName("settings.scanInterval");
    interval_->setAccessibleName(intervalLabel->text());
    for (const auto choice : allWiFiScanIntervals) {
        // The choice's number travels as item data, so refresh() can find the entry by value and
        // not by its text.
        interval_->addItem(qs(label(choice)), static_cast<int>(choice));
    }
    intervalRow->addWidget(interval_);
    // The cast holds because section() installs a QVBoxLayout; plain QLayout has no addLayout().
    static_cast<QVBoxLayout*>(wifi->layout())->addLayout(intervalRow);
    column->addWidget(wifi);
    column->addStretch(1);

    // The switch asks the application; it shows what the model then holds.
    connect(login_, &QAbstractButton::clicked, this, [this] { model_.onToggleLoginItem(); });
    // `activated` fires only when the user picks an entry, so setCurrentIndex() in refresh()
    // cannot write back to the controller. The index matches allWiFiScanIntervals because the
    // entries were added in its order.
    connect(interval_, &QComboBox::activated, this, [this](int index) {
        controller_.setDisconnectedScanInterval(allWiFiScanIntervals.at(static_cast<std::size_t>(index)));
    });
    connect(&model_, &CardModel::changed, this, &WorkspaceSettingsPage::refresh);
    connect(&controller_, &WiFiController::changed, this, &WorkspaceSettingsPage::refresh);
    refresh();
}

void WorkspaceSettingsPage::refresh()
{
    login_->setOn(model_.launchAtLogin());
    const int seconds = static_cast<int>(controller_.disconnectedScanInterval());
    // An interval that is not among the entries gives -1 from findData(), which leaves the box
    // without a selection.
    interval_->setCurrentIndex(interval_->findData(seconds));
}

// ---- Wi-Fi page ----------------------------------------------------------------

WiFiWorkspacePage::WiFiWorkspacePage(WiFiController& controller, CardModel& model, Edit edit, QWidget* parent)
    : QWidget(parent), controller_(controller), model_(model), edit_(std::move(edit))
{
    setObjectName("wifiPage");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    // The switch keeps its natural size, centred across the page.
    auto* ground = new SegmentGround(this);
    ground->setObjectName("wifiPage.tabs");
    ground->setAccessibleName(QStringLiteral("Wi-Fi"));
    ground->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* segments = new QHBoxLayout(ground);
    segments->setContentsMargins(2, 2, 2, 2);
    segments->setSpacing(2);
    tabs_ = new QButtonGroup(this);
    tabs_->setExclusive(true);
    const std::pair<WiFiWorkspaceTab, const char*> tabs[] = {{WiFiWorkspaceTab::overview, "Connection overview"},
                                                             {WiFiWorkspaceTab::starred, "Starred Wi-Fi"}};
    for (const auto& [tab, text] : tabs) {
        auto* segment = new Segment(qs(Strings::text(std::string("wifi.") + text)), ground);
        segment->setObjectName(tab == WiFiWorkspaceTab::overview ? "wifiPage.tab.overview" : "wifiPage.tab.starred");
        // Here the id is the enum's own value, which the click handler casts back to a tab;
        // showTab() uses it to find the segment.
        tabs_->addButton(segment, static_cast<int>(tab));
        segments->addWidget(segment);
    }
    column->addWidget(ground, 0, Qt::AlignHCenter);
    host_ = new QVBoxLayout;
    host_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(host_, 1);

    // The window shows the tab the model then holds, once it may.
    connect(tabs_, &QButtonGroup::idClicked, this, [this](int id) {
        model_.setWifiTab(static_cast<WiFiWorkspaceTab>(id));
        // The click has already moved the check to the new segment. If an open sheet kept the
        // window from switching tabs, built_ is still the old tab, and this call moves the check
        // back to what is on show.
        showTab(*built_);
    });
    // Gives built_ a value before any click can dereference it.
    showTab(model_.wifiTab());
}

void WiFiWorkspacePage::showTab(WiFiWorkspaceTab tab)
{
    // built_ is empty on the first call and so differs from either tab, which makes that call
    // build the content. Asking for the tab already built keeps its widget and only sets the
    // check.
    if (built_ != tab) {
        built_ = tab;
        if (content_) {
            // deleteLater() keeps the old widget alive until the event loop runs, so it is hidden
            // and taken out of the layout now. Deleting it at once could destroy an object whose
            // own signal led here.
            content_->hide();
            host_->removeWidget(content_);
            content_->deleteLater();
        }
        if (tab == WiFiWorkspaceTab::starred) {
            content_ = new WiFiLibrary(&controller_, this);
        } else {
            content_ = new ConnectionOverview(&controller_, edit_, this);
        }
        host_->addWidget(content_, 1);
    }
    tabs_->button(static_cast<int>(tab))->setChecked(true);
}

// ---- window content ------------------------------------------------------------

WorkspaceWindow::WorkspaceWindow(WiFiController* controller, CardModel* model,
                                   std::shared_ptr<UserDefaults> defaults, QWidget* parent)
    : QWidget(parent), controller_(controller), model_(model), defaults_(std::move(defaults))
{
    setObjectName("WorkspaceWindow");
    setMinimumSize(900, 465);
    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* sidebar = new QScrollArea(this);
    sidebar->setObjectName("workspace.sidebar");
    sidebar->setFixedWidth(sidebarWidth);
    sidebar->setFrameShape(QFrame::NoFrame);
    // No Tab stop of its own, where the focus would show nowhere: it
    // follows the focus of the rows inside it, as the card's does.
    sidebar->setFocusPolicy(Qt::NoFocus);
    sidebar->setWidgetResizable(true);
    sidebar->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* sidebarContent = new SidebarGround;
    auto* column = new QVBoxLayout(sidebarContent);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(19);
    // The header needs both objects. Without them the window is built without one, which refresh()
    // allows for.
    if (model_ && controller_) {
        header_ = new PanelHeader(*model_, &controller_->location(), sidebarContent);
        column->addWidget(header_);
    }
    column->addWidget(new Hairline(Qt::Horizontal, sidebarContent));
    auto* list = new QVBoxLayout;
    list->setSpacing(0);
    for (const auto page : allWorkspacePages) {
        auto* row = new SidebarRow(page, sidebarContent);
        // A click does not touch the rows or the page. It changes the model, and refresh() then
        // marks the row whose page is really shown, which stays the old one while a sheet is open.
        connect(row, &QAbstractButton::clicked, this, [this, page] {
            if (model_ && model_->workspacePage() != page) {
                model_->setWorkspacePage(page);
            }
        });
        rows_.push_back(row);
        list->addWidget(row);
    }
    column->addLayout(list);
    column->addStretch(1);
    // The scroll area takes ownership of the content, which was created without a parent.
    sidebar->setWidget(sidebarContent);
    root->addWidget(sidebar);
    root->addWidget(new Hairline(Qt::Vertical, this));

    auto* pageArea = new QWidget(this);
    pageArea->setObjectName("workspace.page");
    pageHost_ = new QVBoxLayout(pageArea);
    pageHost_->setContentsMargins(12, 12, 12, 12);
    root->addWidget(pageArea, 1);

    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    quit->setContext(Qt::WindowShortcut);
    connect(quit, &QShortcut::activated, this, [this] {
        if (model_) {
            model_->onQuit();
        }
    });

    if (model_) {
        connect(model_, &CardModel::changed, this, &WorkspaceWindow::refresh);
    }
    if (controller_) {
        connect(controller_, &WiFiController::changed, this, &WorkspaceWindow::presentPasswordSheet);
        // Recorded at construction so that only a later change of the selected set counts in
        // followSelectedSet(), not the selection already in force.
        followedSelection_ = controller_->preferences().selectedID;
        connect(controller_, &WiFiController::changed, this, &WorkspaceWindow::followSelectedSet);
    }
    // Builds the first page, since built_ does not yet match the model's page. Without a model it
    // returns at once and the page area stays empty.
    refresh();
}

WorkspaceWindow::~WorkspaceWindow()
{
    // Ends an observation still running, so the model is not left observing for a window that is
    // gone.
    if (observing_ && model_) {
        model_->onObserveAgents(false);
    }
    // The sheets may outlive this part of the window (its QWidget part deletes
    // them): their going must not call back into a window already taken down.
    for (const QPointer<QWidget>& sheet : watchedSheets_) {
        if (sheet) {
            // Cuts both ways into sheetClosed(): the destroyed signal here and the hide event seen
            // by the filter below.
            disconnect(sheet, &QObject::destroyed, this, nullptr);
            sheet->removeEventFilter(this);
        }
    }
}

void WorkspaceWindow::refresh()
{
    if (!model_) {
        return;
    }
    const WorkspacePage page = model_->workspacePage();
    // Null when there is no page yet or another kind of page is shown. In the else branch below it
    // cannot be null: with the page unchanged, only a differing Wi-Fi tab makes `asked` true.
    auto* wifiPage = qobject_cast<WiFiWorkspacePage*>(page_.data());
    const bool asked = built_ != page || (wifiPage != nullptr && wifiPage->shownTab() != model_->wifiTab());
    // While a sheet is open the model may already name another page, but the old one stays so that
    // nothing typed is lost. Calling heldBySheet() also starts watching that sheet, whose closing
    // runs refresh() again and makes the change.
    if (asked && !heldBySheet()) {
        if (built_ != page) {
            showPage(page);
        } else {
            wifiPage->showTab(model_->wifiTab());
        }
    }
    for (auto* row : rows_) {
        // Compared with built_ and not with the model, so the marked row agrees with the visible
        // page while a change is postponed.
        row->setShown(row->page() == built_);
    }
    if (header_ != nullptr) {
        header_->refresh();
    }
    // Runs after a page change because it reads built_.
    updateObservation();
}

void WorkspaceWindow::showPage(WorkspacePage page)
{
    if (page_) {
        page_->hide();
        // Leaving the parent takes the old page out of the layout and out of the window's
        // children, so heldBySheet() no longer finds dialogs below it.
        page_->setParent(nullptr);
        // The change can start inside the page itself: the edit callback passed to the Wi-Fi page
        // sets the model's page, which can lead here. Deletion therefore waits until that call has
        // returned.
        page_->deleteLater();
    }
    built_ = page;
    page_ = makePage(page);
    // Pages are made without a parent; adding one to the layout gives it to the page area.
    pageHost_->addWidget(page_);
}

QWidget* WorkspaceWindow::makePage(WorkspacePage page)
{
    switch (page) {
    case WorkspacePage::sleep:
        return new SleepSettings(*model_);
    case WorkspacePage::plugins:
        return new PluginsPage(*controller_, *model_);
    case WorkspacePage::settings:
        return new WorkspaceSettingsPage(*controller_, *model_, defaults_);
    case WorkspacePage::wifi:
        return new WiFiWorkspacePage(*controller_, *model_, [this](std::optional<Uuid> rule) {
            if (!controller_ || !model_) {
                return;
            }
            // The order matters. editSet() selects the set's first rule, a rule given by the
            // caller then replaces that choice, and only after both is the rules page requested,
            // so it is built with the final selection in place.
            editSet(controller_->effectivePreferences().selectedID);
            if (rule) {
                selectedRule = rule;
            }
            model_->setWorkspacePage(WorkspacePage::rules);
        });
    case WorkspacePage::scenes:
        // "Edit rule set" opens the rule set in force on the rule-sets page.
        return new ScenesPage(*controller_, [this] {
            if (controller_ && model_) {
                editSet(controller_->effectivePreferences().selectedID);
                model_->setWorkspacePage(WorkspacePage::rules);
            }
        });
    case WorkspacePage::rules:
        return new WiFiRulesPage(*this, *controller_, *model_);
    case WorkspacePage::log:
        return new WiFiLogView(&controller_->activityLog());
    }
    return placeholder(page, nullptr);
}

void WorkspaceWindow::editSet(std::optional<Uuid> set)
{
    settingsSet = set;
    // A pending delete confirmation survives only if it concerns the set now being edited; for
    // another set it is dropped.
    if (confirmDeleteSet != set) {
        confirmDeleteSet.reset();
    }
    // The old rule selection belonged to the previous set, so it restarts at the new set's first
    // rule, or at nothing without a controller.
    selectedRule = controller_ ? rulesEditing::firstRule(controller_->preferences(), set) : std::nullopt;
    refreshRulesPage();
}

void WorkspaceWindow::chooseFirstRule()
{
    // Makes the same choice as editSet() but leaves the edited set and a pending delete
    // confirmation alone.
    selectedRule = controller_ ? rulesEditing::firstRule(controller_->preferences(), settingsSet) : std::nullopt;
    refreshRulesPage();
}

void WorkspaceWindow::refreshRulesPage()
{
    // With any other page shown the cast gives null and there is nothing to refresh.
    if (auto* rules = qobject_cast<WiFiRulesPage*>(page_.data())) {
        rules->refresh();
    }
}

void WorkspaceWindow::followSelectedSet()
{
    const auto selected = controller_->preferences().selectedID;
    // The controller's change signal need not mean a new selection. Comparing with the last one
    // seen keeps the set being edited when something else changed.
    if (selected != followedSelection_) {
        // Stored before editSet() so that a change signal raised during it is not taken for
        // another new selection.
        followedSelection_ = selected;
        editSet(selected);
    }
}

void WorkspaceWindow::updateObservation()
{
    // isVisible stays true while the window is minimised.
    const bool want = isVisible() && model_ && built_ == WorkspacePage::sleep;
    // Only transitions reach the model, so its start and stop calls alternate. Refreshing
    // repeatedly on the sleep page asks for the observation once.
    if (want == observing_ || !model_) {
        return;
    }
    // Updated before the call, so a refresh that the model triggers from inside it finds no
    // difference and stops here.
    observing_ = want;
    model_->onObserveAgents(want);
}

void WorkspaceWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Only a window without a chosen set takes the controller's selection; showing it again keeps
    // the set that was being edited.
    if (!settingsSet && controller_) {
        editSet(controller_->preferences().selectedID);
    }
    updateObservation();
    // A request made while the window was hidden was turned away by the visibility test in
    // presentPasswordSheet(), so it is tried again now.
    presentPasswordSheet();
}

void WorkspaceWindow::presentPasswordSheet()
{
    if (!controller_ || !controller_->passwordTarget()) {
        return;
    }
    // A sheet open (or hidden with the window), for another network too,
    // keeps what was typed in it: the request waits until it closes.
    if (sheet_ || !isVisible() || heldBySheet()) {
        return;
    }
    // Copied, because the controller's target can move to another network while this sheet is
    // open; both callbacks must speak of the network the sheet was opened for.
    const std::string ssid = controller_->passwordTarget()->id;
    // The callbacks can run after the controller is gone, so they hold a guarded pointer and test
    // it.
    QPointer<WiFiController> controller = controller_;
    sheet_ = new WiFiPasswordEditor(
        ssid,
        [controller, ssid](bool saved) {
            if (controller) {
                controller->passwordChanged(ssid, saved);
            }
        },
        WiFiPasswordEditor::services(*controller_), window());
    sheet_->setWindowModality(Qt::WindowModal);
    // However the sheet goes, the request is over.
    connect(sheet_, &QDialog::finished, this, [this, controller, ssid] {
        if (sheet_) {
            // The dialog is still emitting `finished`, so it may not be deleted on the spot.
            sheet_->deleteLater();
        }
        // The request for this network is over; one made meanwhile for
        // another is presented next.
        if (controller && controller->passwordTarget() && controller->passwordTarget()->id == ssid) {
            // Clears the request only if it is still this sheet's. If the target moved from one
            // network to a second while the sheet was open, the ids differ, and the branch below
            // leaves the second in place and presents it.
            controller->setPasswordTarget(std::nullopt);
        } else if (controller) {
            // Deletion is only scheduled, so sheet_ would still look open to the queued call; it
            // is reset by hand. If no request is left, that call returns at once.
            sheet_ = nullptr;
            QMetaObject::invokeMethod(this, &WorkspaceWindow::presentPasswordSheet, Qt::QueuedConnection);
        }
    });
    // open() returns immediately, so the result arrives through the callback and `finished`.
    sheet_->open();
}

void WorkspaceWindow::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // A spontaneous hide comes from the window system, as when minimising, and leaves the
    // observation running; only a hide made by the application ends it.
    if (!event->spontaneous()) {
        updateObservation();
    }
}

bool WorkspaceWindow::heldBySheet()
{
    bool held = false;
    // Sheets are the window's dialogs, at any depth (a page's, a sheet's own);
    // menus and drop-downs are popups, which close by themselves.
    for (QWidget* child : window()->findChildren<QWidget*>()) {
        const Qt::WindowType type = child->windowType();
        const bool sheet = type == Qt::Window || type == Qt::Dialog || type == Qt::Sheet;
        // A sheet that went out of sight with its window is not visible but still open. The
        // optional hiddenWithWindow test is what makes it count.
        if (!sheet || !(child->isVisible() || (hiddenWithWindow && hiddenWithWindow(child)))) {
            continue;
        }
        // The search goes on after the first hit because each open sheet has to be watched, not
        // just one.
        held = true;
        // The same sheet is found again on later calls. Watching it twice would connect its
        // destroyed signal twice and run sheetClosed() twice for one closing.
        if (std::find(watchedSheets_.begin(), watchedSheets_.end(), child) == watchedSheets_.end()) {
            // Drops the entries of sheets already destroyed, so the list does not grow with each
            // dialog opened.
            std::erase_if(watchedSheets_, [](const QPointer<QWidget>& sheet) { return sheet.isNull(); });
            watchedSheets_.emplace_back(child);
            // Two signs are watched because a sheet may be hidden and kept, or deleted outright.
            // The hide arrives through eventFilter(), the deletion through the signal below.
            child->installEventFilter(this);
            connect(child, &QObject::destroyed, this, &WorkspaceWindow::sheetClosed);
        }
    }
    return held;
}

void WorkspaceWindow::sheetClosed()
{
    // After the sheet's own close has run: its page drops it, the password
    // sheet ends its request.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Both steps that heldBySheet() can block are retried. A sheet that hides and is then
            // destroyed queues this twice; the second run finds the page already right. If the
            // window is destroyed first, the queued call is dropped.
            refresh();
            presentPasswordSheet();
        },
        Qt::QueuedConnection);
}

bool WorkspaceWindow::eventFilter(QObject* watched, QEvent* event)
{
    // A minimised window's sheets hide spontaneously and stay open.
    if (event->type() == QEvent::Hide && !event->spontaneous()) {
        sheetClosed();
    }
    // The event is only observed: the base class's answer is returned, so the sheet still handles
    // its own hide.
    return QWidget::eventFilter(watched, event);
}

}  // namespace tovrin
