/*
 * Builds the Wi-Fi card and keeps it in step with a WiFiController. build() makes the widgets
 * once, for either the compact or the full form; after that the controller's signals lead to
 * refresh(), which reads preferences, scene and connection again and pushes them into the widgets.
 * User actions go the other way, into the controller, and the widgets show the outcome at the next
 * refresh(). In the compact form refresh() also hands a new value to the connection summary and
 * picks a row or column layout by width. Fonts are set before the first refresh(), because that
 * choice measures the widgets.
 */
#include "Tovrin/WiFi/WiFiTexts.hpp"
#include "Tovrin/WiFi/WiFiPanel.hpp"

#include "Tovrin/Look/FittedText.hpp"
#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/CardSymbols.hpp"
#include "Tovrin/Look/QtText.hpp"
#include "Tovrin/Look/QuickSettingPicker.hpp"
#include "Tovrin/Look/Strings.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/WiFi/WiFiPasswordEditor.hpp"
#include "Tovrin/WiFi/WiFiTexts.hpp"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <vector>

namespace tovrin {

namespace {

constexpr const char* middleDot = " \u00b7 ";

// Derives the tone from base, the palette of the surrounding widget, and not from the widget's own
// palette, which an earlier call has already changed. Repeated restyling therefore starts from the
// plain colour each time. Both roles are set, so it works for labels and for buttons.
void secondaryText(QWidget* widget, const QPalette& base)
{
    QPalette palette = widget->palette();
    CardLook::setEnabledColor(palette, QPalette::WindowText, CardLook::secondary(base));
    CardLook::setEnabledColor(palette, QPalette::ButtonText, CardLook::secondary(base));
    widget->setPalette(palette);
}

// The green dot before "Current connection".
class ConnectedDot final : public QWidget {
public:
    explicit ConnectedDot(QWidget* parent) : QWidget(parent)
    {
        setObjectName("wifi.summary.dot");
        setFixedSize(6, 6);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // The colour is read from the palette at paint time, so the dot needs no restyling when
        // the theme changes.
        painter.setBrush(CardLook::green(palette()));
        painter.drawEllipse(QRectF(0, 0, 6, 6));
    }
};

// A one pixel line across the card. Like the dot, it takes its colour from the palette while
// painting.
class PanelDivider final : public QWidget {
public:
    explicit PanelDivider(QWidget* parent) : QWidget(parent)
    {
        setObjectName("wifi.summary.divider");
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter(this).fillRect(rect(), CardLook::withOpacity(CardLook::primary(palette()), 0.15));
    }
};

// A button drawn as a link.
QPushButton* linkButton(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    // Without border and padding the text lines up with the labels above it. The sheet names no
    // colour, which leaves it to the palette that WiFiPanel::restyle() sets.
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; }"));
    return button;
}

}  // namespace

// ---- connection summary --------------------------------------------------------

std::string WiFiConnectionSummary::title(const Value& value)
{
    // A known network wins over the disconnected flag: with network "Home" the title is "Home"
    // whatever the flag says. With neither, the state is unknown and the dash stands for it.
    if (value.network) {
        return *value.network;
    }
    return value.disconnected ? Strings::wifi("No Wi-Fi connection") : emDash;
}

WiFiConnectionSummary::WiFiConnectionSummary(QWidget* parent) : QWidget(parent)
{
    setObjectName("wifi.summary");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 2, 0, 2);
    column->setSpacing(3);
    auto* header = new QHBoxLayout;
    header->setSpacing(5);
    dot_ = new ConnectedDot(this);
    caption_ = new QLabel(qs(Strings::wifi("Current connection")), this);
    header->addWidget(dot_, 0, Qt::AlignVCenter);
    header->addWidget(caption_);
    header->addStretch(1);
    column->addLayout(header);
    // Each may name a network or a rule: wrapped, inside a word too where it
    // must; the headline on at most two lines.
    auto* title = new WrappedLabel(this);
    title->setMaximumLines(2);
    // setMaximumLines() belongs to WrappedLabel while the member is a plain QLabel pointer, hence
    // the local variable first.
    title_ = title;
    title_->setObjectName("wifi.summary.title");
    column->addWidget(title_);
    rule_ = new WrappedLabel(this);
    rule_->setObjectName("wifi.summary.rule");
    column->addWidget(rule_);
    detail_ = new WrappedLabel(this);
    detail_->setObjectName("wifi.summary.detail");
    column->addWidget(detail_);
    // An empty layout that holds the place below the detail line, so that setValue() can add and
    // remove the password button without disturbing the other rows.
    passwordHost_ = new QVBoxLayout;
    passwordHost_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(passwordHost_);
    restyle();
}

// Stores the value first and then brings each widget in line with it. The password button's action
// reads value_ when pressed, so a reused button still works with the newest callback.
void WiFiConnectionSummary::setValue(Value value)
{
    value_ = std::move(value);
    dot_->setVisible(value_.network.has_value());
    const QString title = qs(WiFiConnectionSummary::title(value_));
    title_->setText(title);
    // The headline may be cut after two lines, so the tooltip carries the whole network name.
    // Without a network it explains what the line is about.
    title_->setToolTip(value_.network ? qs(*value_.network) : qs(Strings::wifi("Current connection")));
    rule_->setVisible(value_.rule.has_value());
    if (value_.rule) {
        rule_->setText(qs(Strings::wifi("Rule matched") + middleDot + *value_.rule));
    }
    const std::string wanted = value_.missingPassword.value_or(std::string());
    // refresh() comes here on every controller change, so the button is kept while it still asks
    // for the same network; rebuilding it would lose the keyboard focus. Its accessible name is
    // the title made from the SSID and serves as the key: "Home" to "Home" keeps it, "Home" to
    // "Office" replaces it, and no missing password removes it.
    if (password_ != nullptr && (!value_.missingPassword || password_->accessibleName() !=
                                                                 qs(MissingPasswordButton::title(wanted)))) {
        delete password_;
        password_ = nullptr;
    }
    if (value_.missingPassword && password_ == nullptr) {
        // The action reads the value in force when pressed.
        password_ = new MissingPasswordButton(wanted, true, false, [this, wanted] {
            // A copy: opening the workspace redraws the card, which replaces
            // the value while its action runs.
            const auto open = value_.openPassword;
            if (open) {
                open(wanted);
            }
        }, this);
        passwordHost_->addWidget(password_);
    }
    // A missing password takes the place of the detail, so the two are not shown together.
    detail_->setVisible(!value_.missingPassword && value_.detail.has_value());
    detail_->setText(value_.detail ? qs(*value_.detail) : QString());
}

// setValue() may delete this button and make another, so callers should ask again each time, as
// orderTabs() does, and not keep the pointer. It is null while no password is missing.
QWidget* WiFiConnectionSummary::passwordButton() const { return password_; }

void WiFiConnectionSummary::restyle()
{
    caption_->setFont(CardLook::font(CardLook::TextStyle::caption));
    secondaryText(caption_, palette());
    title_->setFont(CardLook::font(CardLook::TextStyle::headline));
    for (QLabel* label : {rule_, detail_}) {
        label->setFont(CardLook::font(CardLook::TextStyle::caption));
        secondaryText(label, palette());
    }
}

void WiFiConnectionSummary::changeEvent(QEvent* event)
{
    // restyle() changes the palettes of the child labels and not this widget's own, so it does not
    // trigger this event again.
    if (event->type() == QEvent::PaletteChange) {
        restyle();
    }
    QWidget::changeEvent(event);
}

// ---- pause button --------------------------------------------------------------

PauseButton::PauseButton(QWidget* parent) : QPushButton(parent)
{
    setObjectName("wifi.pause");
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    restyle();
    // restyle() measures by running setPaused() through both states, which changes paused_ on the
    // way. The starting state is therefore set after it.
    setPaused(false);
}

void PauseButton::setPaused(bool paused)
{
    paused_ = paused;
    setText(qs(paused ? Strings::wifi("Resume") : Strings::wifi("Pause for 1 hour")));
    // The accessible name follows the visible label, so it has to be set after setText().
    setAccessibleName(text());
    setToolTip(qs(paused ? Strings::wifi("Resume automatic switching") : Strings::wifi("Pause automatic switching for one hour")));
    // The icon is drawn in the palette's current colour and does not follow later changes by
    // itself; changeEvent() makes it again when the palette changes.
    setIcon(CardSymbols::icon(paused ? "play.fill" : "pause", CardLook::primary(palette()), 12));
}

void PauseButton::restyle()
{
    // Font and icon size come first because both enter the size hint measured below.
    setFont(CardLook::font(CardLook::TextStyle::caption));
    setIconSize(QSize(12, 12));
    // Both labels take part in the size, so toggling never moves the button.
    int widest = 0;
    // The size hint depends on the text in place, so each label is put in and measured. If they
    // need 80 and 130 pixels, the button is fixed at 130 for both states.
    for (const bool paused : {false, true}) {
        setPaused(paused);
        widest = std::max(widest, QPushButton::sizeHint().width());
    }
    setFixedWidth(widest);
    setPaused(paused_);
}

void PauseButton::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) {
        if (event->type() == QEvent::PaletteChange) {
            setIcon(CardSymbols::icon(paused_ ? "play.fill" : "pause", CardLook::primary(palette()), 12));
        }
    }
    QPushButton::changeEvent(event);
}

// ---- card ----------------------------------------------------------------------

std::string WiFiPanel::title(WiFiMode mode)
{
    switch (mode) {
    case WiFiMode::off:
        return Strings::wifi("Off");
    case WiFiMode::waitForAgent:
        return Strings::wifi("Wait for Agent");
    case WiFiMode::force:
        return Strings::wifi("Force switch");
    }
    // Reached only for a value outside the three modes; the switch has no default, so a compiler
    // can warn when a mode is added without a title.
    return {};
}

QString WiFiPanel::symbol(WiFiMode mode)
{
    switch (mode) {
    case WiFiMode::off:
        return QStringLiteral("power");
    case WiFiMode::waitForAgent:
        return QStringLiteral("hourglass");
    case WiFiMode::force:
        return QStringLiteral("bolt.fill");
    }
    return {};
}

std::string WiFiPanel::ruleSetTitle(bool compact, bool hasScene)
{
    return Strings::wifi(compact && hasScene ? "Scene rule set" : "Current rule set");
}

// The order of the tests decides what is shown. A detail is passed on as it is, even without
// authorization. With no detail, an authorized panel gets nothing and the summary hides the line;
// otherwise the text says "Checking…" while access is being checked, and that location access is
// required in the other cases.
std::optional<std::string> WiFiPanel::compactDetail(const std::optional<std::string>& detail, bool authorized,
                                                    WiFiLocationAccess access)
{
    if (detail) {
        return detail;
    }
    if (authorized) {
        return std::nullopt;
    }
    return Strings::wifi(access == WiFiLocationAccess::checking ? "Checking…" : "Location access required");
}

std::string WiFiPanel::sceneLine(bool compact, const std::string& scene, const std::optional<std::string>& setName)
{
    std::string line = Strings::wifi("Active scene") + middleDot + scene;
    // In the compact form the chooser already shows the effective rule set. In the full form it
    // shows the global one, so this line has to name the set in force: scene "Office" with set
    // "Work" gives "Active scene · Office · Work".
    if (!compact && setName) {
        line += middleDot + *setName;
    }
    return line;
}

WiFiPanel::WiFiPanel(WiFiController* controller, bool compact, std::function<void()> openWorkspace,
                     QWidget* parent)
    : QWidget(parent), controller_(controller), compact_(compact), openWorkspace_(std::move(openWorkspace))
{
    setObjectName(compact_ ? "panel.card.wifi" : "overview.daily");
    build();
    // The controller may be null. The card is then built and styled but refresh() returns at once,
    // and the actions do nothing.
    if (controller_) {
        connect(controller_, &WiFiController::changed, this, &WiFiPanel::refresh);
        connect(&controller_->location(), &WiFiLocation::accessChanged, this, &WiFiPanel::refresh);
    }
    // Must come before refresh(), which measures the title, menu and pause button to choose the
    // layout; their fonts have to be in place by then.
    restyle();
    refresh();
}

void WiFiPanel::build()
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(9);

    auto* headingRow = new QHBoxLayout;
    headingRow->setSpacing(6);
    icon_ = new QLabel(this);
    heading_ = new QLabel(qs(Strings::wifi("Keep Wi-Fi Connected")), this);
    heading_->setObjectName("wifi.heading");
    headingRow->addWidget(icon_);
    headingRow->addWidget(heading_);
    headingRow->addStretch(1);
    column->addLayout(headingRow);

    std::vector<ModePicker::Option> options;
    for (const auto mode : allWiFiModes) {
        // fromUtf8() gets a bare pointer here and reads up to a terminating null, so the text
        // behind rawValue() must end with one.
        options.push_back({QString::fromUtf8(rawValue(mode).data()), qs(title(mode)), symbol(mode)});
    }
    modes_ = new ModePicker(qs(Strings::wifi("Switch mode")), options, this);
    modes_->setObjectName("wifi.mode");
    // The adapter gets the modes in the same order as the options above, both taken from
    // allWiFiModes. The two lists must stay in step, since one holds the buttons and the other the
    // values they stand for.
    modeAdapter_ = std::make_unique<ModePickerOf<WiFiMode>>(
        modes_, std::vector<WiFiMode>(allWiFiModes.begin(), allWiFiModes.end()));
    modeAdapter_->onSelect([this](const WiFiMode& mode) {
        if (controller_) {
            // compact_ tells the controller which preferences the choice is meant for: the compact
            // card acts on the driving scene if there is one, the full form on the global
            // preferences.
            controller_->selectMode(mode, compact_);
        }
    });
    column->addWidget(modes_);

    // Made before the two forms part, as both need it. The code below puts it into a layout.
    pause_ = new PauseButton(this);
    connect(pause_, &QPushButton::clicked, this, [this] {
        if (controller_) {
            controller_->togglePause();
        }
    });

    scene_ = new WrappedLabel(this);
    scene_->setObjectName("wifi.scene");
    resume_ = linkButton(qs(Strings::wifi("Resume automatic switching")), this);
    resume_->setObjectName("wifi.resumeAutomatic");
    connect(resume_, &QPushButton::clicked, this, [this] {
        if (controller_) {
            controller_->resumeAutomaticNetwork();
        }
    });

    // Turns a menu index into a rule-set id through the list that refresh() filled last. A cleared
    // selection (-1) or an index past the end is ignored: with three sets only 0, 1 and 2 go
    // through. The lambda is copied into each handler, so it may outlive build().
    const auto choose = [this](int index) {
        if (controller_ && index >= 0 && index < static_cast<int>(choiceIds_.size())) {
            controller_->selectRuleSet(choiceIds_[static_cast<std::size_t>(index)], compact_);
        }
    };

    if (compact_) {
        summary_ = new WiFiConnectionSummary(this);
        column->addWidget(summary_);
        summaryDivider_ = new PanelDivider(this);
        column->addWidget(summaryDivider_);

        horizontalRow_ = new QWidget(this);
        horizontalRow_->setObjectName("wifi.policy.horizontal");
        auto* row = new QHBoxLayout(horizontalRow_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        horizontalTitle_ = plainLabel(horizontalRow_);
        horizontalTitle_->setObjectName("wifi.ruleSet.title");
        horizontalTitle_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        row->addWidget(horizontalTitle_, 0, Qt::AlignVCenter);
        horizontalMenu_ = new ChoiceMenu(horizontalRow_);
        horizontalMenu_->setObjectName("wifi.ruleSet.menu");
        row->addWidget(horizontalMenu_, 0, Qt::AlignVCenter);
        row->addStretch(1);
        row->addSpacing(6);
        // activated is sent for a user's pick and not for changes made by code, so the refresh()
        // in the handler does not call it again.
        connect(horizontalMenu_, &QComboBox::activated, this, [this, choose](int index) {
            choose(index);
            // Shows what the controller holds, whatever was picked.
            refresh();
        });
        column->addWidget(horizontalRow_);

        verticalColumn_ = new QWidget(this);
        verticalColumn_->setObjectName("wifi.policy.vertical");
        verticalLayout_ = new QVBoxLayout(verticalColumn_);
        verticalLayout_->setContentsMargins(0, 0, 0, 0);
        verticalLayout_->setSpacing(6);
        picker_ = new QuickSettingPicker(qs(ruleSetTitle(true, false)), "list.bullet", verticalColumn_);
        picker_->setObjectName("wifi.ruleSet.picker");
        picker_->onChoose = [this, choose](int index) {
            choose(index);
            refresh();
        };
        verticalLayout_->addWidget(picker_);
        column->addWidget(verticalColumn_);
        // Matches the initial value of horizontal_, which is true. choosePolicyLayout() relies on
        // the flag and the visible container agreeing.
        verticalColumn_->hide();
        // The pause button starts in the row. choosePolicyLayout() moves this one button between
        // row and column, so there is a single pause state to keep.
        static_cast<QHBoxLayout*>(horizontalRow_->layout())->addWidget(pause_, 0, Qt::AlignVCenter);
        column->addWidget(scene_);
        column->addWidget(resume_, 0, Qt::AlignLeft);
    } else {
        picker_ = new QuickSettingPicker(qs(ruleSetTitle(false, false)), "list.bullet", this);
        picker_->setObjectName("wifi.ruleSet.picker");
        picker_->onChoose = [this, choose](int index) {
            choose(index);
            refresh();
        };
        column->addWidget(picker_);
        column->addWidget(scene_);
        column->addWidget(resume_, 0, Qt::AlignLeft);
        column->addWidget(pause_, 0, Qt::AlignLeft);
    }
}

// Needs a controller; refresh() tests for one before calling. The effective preferences include a
// scene's choice, the others are the global ones.
WiFiPreferences WiFiPanel::panelPreferences() const
{
    return compact_ ? controller_->effectivePreferences() : controller_->preferences();
}

void WiFiPanel::refresh()
{
    if (!controller_) {
        return;
    }
    const WiFiPreferences preferences = panelPreferences();
    const auto scene = controller_->currentScene();
    modeAdapter_->setSelected(preferences.mode);

    // The rule sets, in list order; the selection is the panel's own.
    choiceIds_.clear();
    std::vector<QString> names;
    int selected = -1;
    // Names and ids are filled in the same pass, so an index in either menu is also an index into
    // choiceIds_. With sets A, B and C and B selected, selected becomes 1; if the selected id
    // matches no set, it stays -1.
    for (const auto& set : controller_->preferences().sets) {
        if (preferences.selectedID == set.id) {
            selected = static_cast<int>(choiceIds_.size());
        }
        choiceIds_.push_back(set.id);
        names.push_back(qs(set.name));
    }
    const WiFiRuleSet* chosen = preferences.selected();
    const QString setTitle = qs(ruleSetTitle(compact_, scene.has_value()));
    const QString tooltip = chosen != nullptr ? qs(chosen->name) : setTitle;
    picker_->caption()->setText(setTitle);
    picker_->menu()->setAccessibleName(setTitle);
    picker_->setChoices(names);
    picker_->setSelected(selected);
    picker_->menu()->setToolTip(tooltip);
    const bool pauseShown = preferences.mode != WiFiMode::off;
    pause_->setPaused(controller_->paused());
    // With switching off there is nothing to pause. The visibility is settled before
    // choosePolicyLayout() runs, because a hidden button takes no width there.
    pause_->setVisible(pauseShown);

    if (compact_) {
        const bool on = controller_->effectivePreferences().mode != WiFiMode::off;
        summary_->setVisible(on);
        summaryDivider_->setVisible(on);
        if (on) {
            WiFiLocation& location = controller_->location();
            const bool authorized = location.isAuthorized();
            // The action captures a guarded pointer and a copy of the callback instead of this.
            // Opening the workspace may change a good deal, and the action must not depend on the
            // panel still being there when it goes on.
            QPointer<WiFiController> controller = controller_;
            auto open = openWorkspace_;
            // The second field says that there is no connection. A missing network name proves
            // that only after a complete scan with location access; before that the flag is false
            // and the title shows a dash.
            summary_->setValue({controller_->current(),
                            controller_->scanState() == WiFiController::ScanState::complete && authorized,
                            controller_->ruleName(),
                            compactDetail(controller_->detail(), authorized, location.access()),
                            controller_->passwordNeededForSwitch(),
                            [controller, open](const std::string& ssid) {
                                // The workspace is in front, on the starred
                                // tab, before the sheet is asked for.
                                if (open) {
                                    open();
                                }
                                if (controller) {
                                    controller->setPasswordTarget(WiFiController::PasswordTarget{ssid});
                                }
                            }});
        }
        horizontalTitle_->setText(setTitle);
        // Tells whether the list was filled anew, which showCurrent() needs to know when it sets
        // the selection.
        const bool refilled = QuickSettingPicker::showChoices(*horizontalMenu_, names);
        QuickSettingPicker::showCurrent(*horizontalMenu_, selected, refilled);
        horizontalMenu_->setToolTip(tooltip);
        horizontalMenu_->setAccessibleName(setTitle);
        // Runs last in this block, as it measures the title and the menu that have just been
        // filled.
        choosePolicyLayout();
    }

    scene_->setVisible(scene.has_value());
    if (scene) {
        const WiFiPreferences effective = controller_->effectivePreferences();
        // Points to the set in force under the scene, or is null when none is selected; the line
        // then names the scene alone.
        const WiFiRuleSet* inForce = effective.selected();
        scene_->setText(qs(sceneLine(compact_, scene->name,
                                     inForce != nullptr ? std::optional<std::string>(inForce->name) : std::nullopt)));
    }
    // Offered only when a network was chosen by hand while a scene is active, since that choice is
    // what the button ends.
    resume_->setVisible(scene.has_value() && controller_->manualChoice().has_value());
    // Needed even if choosePolicyLayout() has just done it: that returns early when the layout
    // stays the same, while the password button may have been replaced.
    orderTabs();
}

// Tab follows the order a person reads, whatever order the controls were
// made in: the pause button is made first and moves between the two
// layouts, and the password button comes and goes.
void WiFiPanel::orderTabs()
{
    // Starts at the last mode button, so the mode picker keeps its own inner order and the rest
    // follows it. The picker must have at least one button.
    std::vector<QWidget*> order{modes_->button(modes_->count() - 1)};
    if (compact_) {
        if (QWidget* password = summary_->passwordButton()) {
            order.push_back(password);
        }
        order.push_back(horizontalMenu_);
    }
    // Both menus are in the compact chain, although only one layout shows at a time; Qt skips
    // hidden widgets when Tab is pressed.
    order.push_back(picker_->menu());
    if (compact_) {
        order.insert(order.end(), {pause_, resume_});
    } else {
        order.insert(order.end(), {resume_, pause_});
    }
    // setTabOrder() links two widgets at a time, so the chain is built pair by pair from the
    // front. A, B, C gives A to B, then B to C.
    for (std::size_t i = 1; i < order.size(); ++i) {
        QWidget::setTabOrder(order[i - 1], order[i]);
    }
}

void WiFiPanel::choosePolicyLayout()
{
    if (!compact_) {
        return;
    }
    // The horizontal layout whenever its natural width fits.
    const int pauseWidth = pause_->isHidden() ? 0 : pause_->sizeHint().width() + 6;
    const int needed = horizontalTitle_->sizeHint().width() + 6 + horizontalMenu_->sizeHint().width() + 6 + pauseWidth;
    const bool fits = needed <= width();
    // Nothing to do when the choice is the same and its container is already the one shown.
    // Without this test every resize would move the button and emit the signal, to which the owner
    // may answer with another resize.
    if (fits == horizontal_ && (horizontal_ ? !horizontalRow_->isHidden() : !verticalColumn_->isHidden())) {
        return;
    }
    horizontal_ = fits;
    // Adding the button to the other layout gives it a new parent, which can disturb its hidden
    // flag. The flag is read before the move and put back after it.
    const bool pauseHidden = pause_->isHidden();
    if (horizontal_) {
        static_cast<QHBoxLayout*>(horizontalRow_->layout())->addWidget(pause_, 0, Qt::AlignVCenter);
    } else {
        verticalLayout_->addWidget(pause_, 0, Qt::AlignRight);
    }
    pause_->setHidden(pauseHidden);
    horizontalRow_->setVisible(horizontal_);
    verticalColumn_->setVisible(!horizontal_);
    orderTabs();
    emit policyLayoutChanged();
}

void WiFiPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // width() already has the new value here, so the choice is made for the size just given.
    choosePolicyLayout();
}

void WiFiPanel::restyle()
{
    heading_->setFont(CardLook::font(CardLook::TextStyle::headline));
    icon_->setPixmap(CardSymbols::pixmap("wifi", CardLook::primary(palette()), 15, devicePixelRatioF()));
    scene_->setFont(CardLook::font(CardLook::TextStyle::caption));
    secondaryText(scene_, palette());
    resume_->setFont(CardLook::font(CardLook::TextStyle::caption));
    QPalette link = resume_->palette();
    CardLook::setEnabledColor(link, QPalette::ButtonText, CardLook::link(palette()));
    resume_->setPalette(link);
    // The row exists only in the compact form; in the full form these pointers stay null.
    if (horizontalTitle_ != nullptr) {
        horizontalTitle_->setFont(CardLook::font(CardLook::TextStyle::caption));
        secondaryText(horizontalTitle_, palette());
        horizontalMenu_->setFont(CardLook::font(CardLook::TextStyle::caption));
    }
}

void WiFiPanel::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        restyle();
    }
    QWidget::changeEvent(event);
}

}  // namespace tovrin
