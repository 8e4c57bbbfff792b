/*
 * Builds the Wi-Fi page as one scrolling column: the connection status, the rules of the set in
 * force, and the daily settings. When the controller reports a change, the status reads a single
 * snapshot of facts and derives its headline, note and names from that, while the page compares
 * the rule set with the one on show and rebuilds the rows only if they differ. Without a
 * controller both refreshes return early and leave the widgets unfilled. Text colours are computed
 * from the palette and set by hand, so a palette change has to restyle the labels and rebuild the
 * rows.
 */
#include "Tovrin/WiFi/WiFiTexts.hpp"
#include "Tovrin/WiFi/ConnectionOverview.hpp"

#include "Tovrin/Look/FittedText.hpp"
#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/CardSymbols.hpp"
#include "Tovrin/Look/QtText.hpp"
#include "Tovrin/Look/Strings.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"
#include "Tovrin/WiFiEngine/WiFiLocation.hpp"
#include "Tovrin/WiFi/WiFiPanel.hpp"
#include "Tovrin/WiFi/WiFiPasswordEditor.hpp"
#include "Tovrin/WiFi/WiFiTexts.hpp"

#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tovrin {

namespace {

// A value the user may select and copy.
QLabel* selectableValue(QWidget* parent)
{
    // A network's name wraps, inside a word too where it must.
    auto* label = new WrappedLabel(parent);
    // Without the keyboard flag Qt gives such a label click focus only, so the values add no Tab
    // stops.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

// Gives the widget's text the secondary colour or, with an opacity, the primary colour at that
// strength: 0.75 is three quarters. The colour is computed from `base`, which must be a palette
// that has not been faded itself; starting from the widget's own would fade the text further on
// each call.
void fadedText(QWidget* widget, const QPalette& base, std::optional<qreal> opacity = std::nullopt)
{
    QPalette palette = widget->palette();
    CardLook::setEnabledColor(palette, QPalette::WindowText,
                              opacity ? CardLook::withOpacity(CardLook::primary(base), *opacity) : CardLook::secondary(base));
    widget->setPalette(palette);
}

// Puts the separator between parts: "A" and "B" with ", " give "A, B". No parts give an empty
// string, and empty parts at the front get no separator, because the test is whether any text has
// been written yet.
std::string joined(const std::vector<std::string>& parts, const std::string& separator)
{
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) {
            out += separator;
        }
        out += part;
    }
    return out;
}

// A section of the grouped form: its box holds the rows.
QGroupBox* formSection(QWidget* parent)
{
    // The box's layout is a QVBoxLayout, and the overview casts it back to that type for the
    // rules, so the two must change together.
    auto* box = new QGroupBox(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(10);
    return box;
}

}  // namespace

// ---- status: texts -------------------------------------------------------------

ConnectionStatus::Facts ConnectionStatus::Facts::read(WiFiController& controller, const WiFiLocation& location)
{
    // Takes everything the texts depend on in one go, so that the functions below need neither the
    // controller nor the location and one refresh works from one set of values.
    Facts facts;
    facts.effectiveMode = controller.effectivePreferences().mode;
    if (const auto manual = controller.manualChoice()) {
        facts.manualNetwork = manual->network;
    }
    // The scene counts as undecided when its id is among those the scene state lists as unknown.
    // With no current scene the flag keeps its default.
    if (const auto scene = controller.currentScene()) {
        facts.sceneUndecided = controller.sceneState().unknown().count(scene->id) != 0;
    }
    facts.paused = controller.paused();
    facts.access = location.access();
    facts.authorized = location.isAuthorized();
    facts.radioMessage = controller.radioMessage();
    facts.decision = controller.decision();
    facts.detail = controller.detail();
    facts.ruleName = controller.ruleName();
    // The names are asked for only while the decision is to wait, the one case in which note()
    // uses them. The callback is optional, and without it the list stays empty.
    if (facts.decision.kind == WiFiDecision::Kind::wait && controller.agentNames) {
        facts.agentNames = controller.agentNames();
    }
    facts.passwordNeeded = controller.passwordNeededForSwitch();
    facts.lastJoinFailure = controller.lastJoinFailure();
    return facts;
}

// The first condition that holds gives the text, so the order is the priority. A manual choice
// comes before everything: with the mode off and a manual network set, the headline is still the
// manual one. The decision is looked at only when nothing above it applies.
std::string ConnectionStatus::headline(const Facts& facts)
{
    if (facts.manualNetwork) {
        return Strings::wifi("Manual until scene ends");
    }
    if (facts.sceneUndecided) {
        return Strings::wifi("Waiting for scene conditions");
    }
    if (facts.effectiveMode == WiFiMode::off) {
        return Strings::wifi("Automatic switching is off");
    }
    if (facts.paused) {
        return Strings::wifi("Paused");
    }
    // Checked before the authorization, so that access still being determined is not reported as
    // access that is required.
    if (facts.access == WiFiLocationAccess::checking) {
        return Strings::wifi("Checking…");
    }
    if (!facts.authorized) {
        return Strings::wifi("Location access required");
    }
    if (facts.radioMessage) {
        return *facts.radioMessage;
    }
    switch (facts.decision.kind) {
    case WiFiDecision::Kind::connected:
        return Strings::wifi("Connected");
    case WiFiDecision::Kind::wait:
        return Strings::wifi("Waiting to switch");
    case WiFiDecision::Kind::join:
        return Strings::wifi("Connecting");
    case WiFiDecision::Kind::inactive:
        return Strings::wifi("Checking…");
    case WiFiDecision::Kind::paused:
        return Strings::wifi("Paused");
    // Leaves the switch for the return below, the only place where a needed password changes the
    // headline. In the other states the password shows only as its own button.
    case WiFiDecision::Kind::noCandidate:
        break;
    }
    return Strings::wifi(facts.passwordNeeded ? "Wi-Fi password required" : "No matching network");
}

// A manual network is named whatever the mode, pause or location access. A network chosen by the
// decision is named only when switching is on, not paused and authorized, and the decision has a
// target. Otherwise the result is empty and the view shows a dash.
std::optional<std::string> ConnectionStatus::target(const Facts& facts)
{
    if (facts.manualNetwork) {
        return facts.manualNetwork;
    }
    if (facts.authorized && facts.effectiveMode != WiFiMode::off && !facts.paused && facts.decision.hasTarget()) {
        return facts.decision.network;
    }
    return std::nullopt;
}

// The second line under the headline, or none where the headline says enough. A radio message
// suppresses it even when location access is missing, because that test comes first.
std::optional<std::string> ConnectionStatus::note(const Facts& facts)
{
    if (facts.effectiveMode == WiFiMode::off || facts.paused || facts.radioMessage) {
        return std::nullopt;
    }
    if (!facts.authorized) {
        if (facts.access == WiFiLocationAccess::checking) {
            return std::nullopt;
        }
        return Strings::wifi("Location access is needed to list nearby Wi-Fi.");
    }
    switch (facts.decision.kind) {
    case WiFiDecision::Kind::connected:
        // The controller's detail wins over the rule's name. With neither, the result is empty and
        // the note is hidden.
        return facts.detail ? facts.detail : facts.ruleName;
    case WiFiDecision::Kind::join:
        return facts.ruleName;
    case WiFiDecision::Kind::wait:
        // Names the agents being waited for, such as "A, B". An empty list gets a general text
        // instead, so the note is not blank.
        if (facts.agentNames.empty()) {
            return Strings::wifi("Waiting for Agent status");
        }
        return joined(facts.agentNames, ", ");
    case WiFiDecision::Kind::inactive:
    case WiFiDecision::Kind::paused:
    case WiFiDecision::Kind::noCandidate:
        break;
    }
    return std::nullopt;
}

// True only if there is a failure, which lets refresh() read lastJoinFailure without a further
// test. A failure of the very network whose password is needed is left out, as the password button
// already stands for it. With no password needed, the comparison with the empty optional is
// unequal and the failure shows.
bool ConnectionStatus::showsFailure(const Facts& facts)
{
    return facts.lastJoinFailure && facts.lastJoinFailure->ssid != facts.passwordNeeded && facts.authorized &&
           facts.effectiveMode != WiFiMode::off;
}

// Without location access the current network is withheld, even if the controller knows one.
std::optional<std::string> ConnectionStatus::currentConnection(const Facts& facts,
                                                               const std::optional<std::string>& current)
{
    return facts.authorized ? current : std::nullopt;
}

// ---- status: view --------------------------------------------------------------

ConnectionStatus::ConnectionStatus(WiFiController* controller, WiFiLocation* location, QWidget* parent)
    : QWidget(parent), controller_(controller), location_(location)
{
    setObjectName("connectionStatus");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto* header = new QVBoxLayout;
    header->setSpacing(3);
    // Both may name a network, a rule or an agent.
    headline_ = new WrappedLabel(this);
    headline_->setObjectName("connectionStatus.headline");
    header->addWidget(headline_);
    note_ = new WrappedLabel(this);
    note_->setObjectName("connectionStatus.note");
    header->addWidget(note_);
    column->addLayout(header);

    passwordRow_ = new QWidget(this);
    passwordHost_ = new QVBoxLayout(passwordRow_);
    passwordHost_->setContentsMargins(0, 0, 0, 0);
    column->addWidget(passwordRow_);

    // Puts a caption on the left and the value on the right, which takes the remaining width. The
    // caption is kept in rowLabels_ so that restyle() can reach it, and the row is returned so
    // that a caller can hide caption and value together.
    const auto labelledRow = [this, column](const char* title, QWidget* value) {
        auto* row = new QWidget(this);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(12);
        auto* label = new QLabel(qs(Strings::wifi(title)), row);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        rowLabels_.push_back(label);
        line->addWidget(label, 0, Qt::AlignTop);
        line->addWidget(value, 1);
        value->setParent(row);
        column->addWidget(row);
        return row;
    };

    auto* failureValue = new QWidget(this);
    auto* failureStack = new QVBoxLayout(failureValue);
    failureStack->setContentsMargins(0, 0, 0, 0);
    failureStack->setSpacing(6);
    failureMessage_ = selectableValue(failureValue);
    failureMessage_->setObjectName("connectionStatus.failure.message");
    failureStack->addWidget(failureMessage_);
    failurePassword_ = new QPushButton(qs(Strings::wifi("Wi-Fi password…")), failureValue);
    failurePassword_->setObjectName("connectionStatus.failure.password");
    failureStack->addWidget(failurePassword_, 0, Qt::AlignRight);
    retry_ = new QPushButton(qs(Strings::wifi("Retry")), failureValue);
    retry_->setObjectName("connectionStatus.failure.retry");
    failureStack->addWidget(retry_, 0, Qt::AlignRight);
    failureRow_ = labelledRow("Last connection failure", failureValue);
    failureRow_->setObjectName("connectionStatus.failure");

    current_ = selectableValue(this);
    current_->setObjectName("connectionStatus.current");
    labelledRow("Current connection", current_);
    target_ = selectableValue(this);
    target_->setObjectName("connectionStatus.target");
    labelledRow("Switch target", target_);

    // The failure is read at the click, not when the button was shown, because it may have been
    // cleared or replaced since then.
    connect(failurePassword_, &QPushButton::clicked, this, [this] {
        if (controller_ && controller_->lastJoinFailure()) {
            controller_->setPasswordTarget(WiFiController::PasswordTarget{controller_->lastJoinFailure()->ssid});
        }
    });
    connect(retry_, &QPushButton::clicked, this, [this] {
        if (!controller_ || controller_->busy()) {
            return;
        }
        // The block on failed networks and the recorded failure both go before the refresh, so
        // that it starts with neither in place.
        controller_->clearFailedUntil();
        controller_->setLastJoinFailure(std::nullopt);
        controller_->refresh();
    });
    if (controller_) {
        connect(controller_, &WiFiController::changed, this, &ConnectionStatus::refresh);
    }
    if (location_) {
        connect(location_, &WiFiLocation::accessChanged, this, &ConnectionStatus::refresh);
    }
    // Fonts and colours come first, then the texts; from here on the signals above call only
    // refresh().
    restyle();
    refresh();
}

// Fills the whole view from a fresh snapshot. It needs both the controller and the location, and
// changes nothing if either is missing.
void ConnectionStatus::refresh()
{
    if (!controller_ || !location_) {
        return;
    }
    const Facts facts = Facts::read(*controller_, *location_);
    headline_->setText(qs(headline(facts)));
    const auto noted = note(facts);
    note_->setVisible(noted.has_value());
    note_->setText(noted ? qs(*noted) : QString());

    const std::string needed = facts.passwordNeeded.value_or(std::string());
    // The button is made for one network, and its accessible name tells which. It is deleted when
    // no password is needed or another network's is, and otherwise kept, so that an unrelated
    // change does not replace it under the user's pointer or focus.
    if (password_ != nullptr && (!facts.passwordNeeded || password_->accessibleName() !=
                                                              qs(MissingPasswordButton::title(needed)))) {
        delete password_;
        password_ = nullptr;
    }
    if (facts.passwordNeeded && password_ == nullptr) {
        // The callback holds a guarded pointer and its own copy of the name, so it does nothing
        // once the controller is gone.
        QPointer<WiFiController> controller = controller_;
        password_ = new MissingPasswordButton(needed, true, false, [controller, needed] {
            if (controller) {
                controller->setPasswordTarget(WiFiController::PasswordTarget{needed});
            }
        }, passwordRow_);
        passwordHost_->addWidget(password_);
    }
    passwordRow_->setVisible(facts.passwordNeeded.has_value());

    const bool failure = showsFailure(facts);
    failureRow_->setVisible(failure);
    if (failure) {
        failureMessage_->setText(qs(facts.lastJoinFailure->message));
        // The password button is offered only if the failed network is among the personal ones.
        failurePassword_->setVisible(controller_->personalNetworks().count(facts.lastJoinFailure->ssid) != 0);
        retry_->setEnabled(!controller_->busy());
    }
    current_->setText(qs(currentConnection(facts, controller_->current()).value_or(emDash)));
    target_->setText(qs(target(facts).value_or(emDash)));
}

// Safe to repeat, since the faded colours start from this widget's palette and not from the
// labels' own.
void ConnectionStatus::restyle()
{
    headline_->setFont(CardLook::font(CardLook::TextStyle::headline));
    note_->setFont(CardLook::font(CardLook::TextStyle::callout));
    fadedText(note_, palette());
    for (QLabel* label : rowLabels_) {
        label->setFont(CardLook::font(CardLook::TextStyle::callout));
    }
    for (QLabel* value : {failureMessage_, current_, target_}) {
        value->setFont(CardLook::font(CardLook::TextStyle::callout));
        fadedText(value, palette(), 0.75);
    }
}

// The labels carry colours of their own, which do not follow a new palette until they are computed
// again.
void ConnectionStatus::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        restyle();
    }
    QWidget::changeEvent(event);
}

// ---- rule row ------------------------------------------------------------------

RuleRowButton::RuleRowButton(int position, const WiFiRule& rule, QWidget* parent) : QAbstractButton(parent)
{
    // The position counts from 1 and serves both the object name and the visible number, so the
    // first rule is "overview.rule.1" and reads "1.".
    setObjectName(QStringLiteral("overview.rule.%1").arg(position));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(qs(rule.name));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 4, 4, 4);
    row->setSpacing(10);
    auto* number = new QLabel(QString::number(position) + QLatin1Char('.'), this);
    number->setObjectName("overview.rule.number");
    number->setFont(CardLook::clockFont(CardLook::TextStyle::callout));
    fadedText(number, palette());
    row->addWidget(number, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = new OneLineLabel(this);
    name->setObjectName("overview.rule.name");
    name->setText(qs(rule.name));
    name->setFont(CardLook::font(CardLook::TextStyle::callout));
    texts->addWidget(name);
    // A rule without networks gets no second line. Otherwise they appear in the rule's order, as
    // in "A → B".
    if (!rule.networks.empty()) {
        auto* networks = new WrappedLabel(this);
        networks->setObjectName("overview.rule.networks");
        networks->setText(qs(joined(rule.networks, " \u2192 ")));
        networks->setFont(CardLook::font(CardLook::TextStyle::caption));
        fadedText(networks, palette());
        texts->addWidget(networks);
    }
    row->addLayout(texts, 1);
    if (!rule.enabled) {
        auto* off = new QLabel(qs(Strings::wifi("Off")), this);
        off->setObjectName("overview.rule.off");
        off->setFont(CardLook::font(CardLook::TextStyle::callout));
        fadedText(off, palette());
        row->addWidget(off, 0, Qt::AlignVCenter);
    }
    auto* chevron = new QLabel(this);
    // The colour and the pixel ratio are fixed in the pixmap here. A palette change therefore
    // needs a new row, which the overview provides by rebuilding.
    chevron->setPixmap(CardSymbols::pixmap("chevron.right", CardLook::withOpacity(CardLook::primary(palette()), 0.3),
                                           11, devicePixelRatioF()));
    row->addWidget(chevron, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The labels in the layout are the row's whole content, so the layout gives both sizes. With the
// fixed vertical policy the hint is also the row's height.
QSize RuleRowButton::sizeHint() const { return layout()->sizeHint(); }
QSize RuleRowButton::minimumSizeHint() const { return layout()->minimumSize(); }

// Draws only the pressed background and the focus frame. The labels are child widgets and paint
// themselves on top.
void RuleRowButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (isDown()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(CardLook::withOpacity(CardLook::primary(palette()), 0.08));
        painter.drawRoundedRect(QRectF(rect()), 5, 5);
    }
    if (showsFocusFrame(*this)) {
        drawFocusFrame(painter, QRectF(rect()), 5, palette());
    }
}

// ---- overview ------------------------------------------------------------------

ConnectionOverview::ConnectionOverview(WiFiController* controller, Edit edit, QWidget* parent)
    : QWidget(parent), controller_(controller), edit_(std::move(edit))
{
    setObjectName("connectionOverview");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // No Tab stop of its own: it follows the focus of the controls inside.
    scroll->setFocusPolicy(Qt::NoFocus);
    // The content takes the width of the viewport, so long texts wrap or are cut instead of
    // needing the horizontal bar, which is off.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(8);

    const auto header = [this, content](const QString& text) {
        auto* label = plainLabel(content);
        label->setText(text);
        headers_.push_back(label);
        return label;
    };

    auto* statusBox = formSection(content);
    // The location belongs to the controller, so without a controller the status gets null for
    // both.
    status_ = new ConnectionStatus(controller_, controller_ ? &controller_->location() : nullptr, statusBox);
    statusBox->layout()->addWidget(status_);
    column->addWidget(statusBox);

    column->addSpacing(8);
    auto* rulesHeader = new QHBoxLayout;
    auto* priority = header(qs(Strings::wifi("Rule priority")));
    priority->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    rulesHeader->addWidget(priority);
    rulesHeader->addSpacing(12);
    // The set's name takes what the row leaves, cut with "…".
    rulesSetName_ = new OneLineLabel(content);
    rulesSetName_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    headers_.push_back(rulesSetName_);
    rulesSetName_->setObjectName("overview.rules.set");
    rulesHeader->addWidget(rulesSetName_, 1);
    column->addLayout(rulesHeader);
    rulesBox_ = formSection(content);
    rulesBox_->setObjectName("overview.rules");
    rules_ = static_cast<QVBoxLayout*>(rulesBox_->layout());
    rules_->setSpacing(2);
    column->addWidget(rulesBox_);

    column->addSpacing(8);
    column->addWidget(header(qs(Strings::wifi("Daily settings"))));
    auto* dailyBox = formSection(content);
    panel_ = new WiFiPanel(controller_, false, nullptr, dailyBox);
    dailyBox->layout()->addWidget(panel_);
    column->addWidget(dailyBox);
    column->addStretch(1);
    // The scroll area takes ownership of the content here, after its layout has been set and
    // filled.
    scroll->setWidget(content);

    // Runs after the last header has been added, so that the set's name is styled along with the
    // titles.
    for (QLabel* label : headers_) {
        label->setFont(CardLook::font(CardLook::TextStyle::caption, QFont::DemiBold));
        fadedText(label, palette());
    }
    if (controller_) {
        connect(controller_, &WiFiController::changed, this, &ConnectionOverview::refresh);
    }
    refresh();
}

void ConnectionOverview::refresh()
{
    if (!controller_) {
        return;
    }
    const WiFiPreferences effective = controller_->effectivePreferences();
    // Points into the local copy of the preferences, so the set is copied below before it is kept.
    const WiFiRuleSet* set = effective.selected();
    rulesSetName_->setText(set != nullptr ? qs(set->name) : QString());
    std::optional<WiFiRuleSet> shown = set != nullptr ? std::optional<WiFiRuleSet>(*set) : std::nullopt;
    // Most changes leave the rules alone, and skipping the rebuild keeps the rows and their focus.
    // rulesBuilt_ covers the first call: with no set in force both sides are empty and equal, and
    // without the flag the hint would never be built.
    if (rulesBuilt_ && shown == shownSet_) {
        return;
    }
    rulesBuilt_ = true;
    shownSet_ = std::move(shown);
    rebuildRules();
}

// Replaces all the rows with those of shownSet_, which must be set before the call. The focus is
// noted before the old rows are deleted and restored on both ways out.
void ConnectionOverview::rebuildRules()
{
    const FocusKeeper keeper(rulesBox_);
    // Taking an item out of the layout deletes neither the item nor its widget, so both are
    // deleted here.
    while (QLayoutItem* item = rules_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // No set in force lists no rules either: the same hint.
    if (!shownSet_ || shownSet_->rules.empty()) {
        auto* hint = new QLabel(qs(Strings::wifi("Add a rule to choose conditions and networks.")), rulesBox_);
        hint->setObjectName("overview.rules.empty");
        hint->setWordWrap(true);
        hint->setFont(CardLook::font(CardLook::TextStyle::callout));
        fadedText(hint, palette());
        rules_->addWidget(hint);
        auto* editSet = new QPushButton(qs(Strings::wifi("Edit rule set")), rulesBox_);
        editSet->setObjectName("overview.rules.edit");
        connect(editSet, &QPushButton::clicked, this, [this] {
            if (edit_) {
                // No id means the set as a whole; a rule's row passes its own id instead.
                edit_(std::nullopt);
            }
        });
        rules_->addWidget(editSet, 0, Qt::AlignLeft);
        keeper.restore(rulesBox_);
        return;
    }
    int position = 1;
    for (const auto& rule : shownSet_->rules) {
        auto* row = new RuleRowButton(position++, rule, rulesBox_);
        // Copied for the click handler, which runs long after the loop and must not refer to a
        // rule in a set that may have been replaced.
        const Uuid id = rule.id;
        connect(row, &QAbstractButton::clicked, this, [this, id] {
            if (edit_) {
                edit_(id);
            }
        });
        rules_->addWidget(row);
    }
    keeper.restore(rulesBox_);
}

// The headers are recoloured in place. The rows and the hint took their colours when they were
// made, so clearing rulesBuilt_ forces refresh() to build them again although the set is the same.
// The status section handles the change itself.
void ConnectionOverview::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        for (QLabel* label : headers_) {
            fadedText(label, palette());
        }
        rulesBuilt_ = false;
        refresh();
    }
    QWidget::changeEvent(event);
}

}  // namespace tovrin
