/*
 * Shows one Wi-Fi rule for editing: its name, its on/off switch, its condition and its ordered
 * networks. The edits made here go through change(), which reads the rule from the handle, alters
 * that copy and writes it back. Display runs the other way: refresh() reads the rule and the
 * controller, then rebuilds the network rows and the menu only when their content differs from
 * what was last shown. It runs at the end of construction and on each `changed` signal of the
 * controller; change() itself redraws nothing. The ruleEditing functions compute lists and
 * statuses from plain values, without touching widgets.
 */
#include "Tovrin/WiFi/WiFiRuleEditor.hpp"

#include "Tovrin/Look/FittedText.hpp"
#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/CardSymbols.hpp"
#include "Tovrin/Look/QtText.hpp"
#include "Tovrin/WiFi/WiFiConditionEditor.hpp"
#include "Tovrin/WiFi/WiFiPasswordEditor.hpp"
#include "Tovrin/WiFi/WiFiTexts.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tovrin {

namespace {

QColor statusOrange(const QPalette& palette)
{
    return CardLook::warning(palette);
}

// A status word in its colour, kept when the appearance changes.
class StatusLabel final : public QLabel {
public:
    StatusLabel(ruleEditing::NetworkStatus status, QWidget* parent)
        : QLabel(wifiText(ruleEditing::statusText(status)), parent), status_(status)
    {
        setFont(CardLook::font(CardLook::TextStyle::caption));
        tint();
    }

protected:
    void changeEvent(QEvent* event) override
    {
        if (event->type() == QEvent::PaletteChange) {
            tint();
        }
        QLabel::changeEvent(event);
    }

private:
    void tint()
    {
        // The colours come from the application's palette because the label's own WindowText is
        // overwritten below and no longer follows the appearance.
        const QPalette& application = QApplication::palette();
        QColor colour = CardLook::secondary(application);
        if (status_ == ruleEditing::NetworkStatus::connected) {
            colour = CardLook::positive(application);
        } else if (status_ == ruleEditing::NetworkStatus::pending) {
            colour = statusOrange(application);
        }
        // setPalette() raises PaletteChange itself and so leads back here through changeEvent();
        // the comparison stops that second pass once the label has the colour.
        if (palette().color(QPalette::Active, QPalette::WindowText) != colour) {
            QPalette own = palette();
            CardLook::setEnabledColor(own, QPalette::WindowText, colour);
            setPalette(own);
        }
    }

    ruleEditing::NetworkStatus status_;
};

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

QLabel* heading(const char* english, QWidget* parent)
{
    auto* label = new QLabel(wifiText(english), parent);
    label->setFont(CardLook::font(CardLook::TextStyle::headline, QFont::DemiBold));
    return label;
}

}  // namespace

// ---- shared small buttons ---------------------------------------------------------

QToolButton* ruleActionButton(const std::string& title, const QString& symbol, std::function<void()> action,
                              QWidget* parent)
{
    // An empty `action` is allowed and makes a click do nothing. The tooltip and the accessible
    // name carry the title, since the button shows only its icon.
    auto* button = new QToolButton(parent);
    const QString text = wifiText(title);
    button->setToolTip(text);
    button->setAccessibleName(text);
    button->setProperty("symbol", symbol);
    // A button that cannot be used is drawn faint, in either appearance.
    const QColor ink = CardLook::primary(QApplication::palette());
    QIcon icon;
    // Each state gets a pixmap for normal and for double pixel density. With a Disabled pixmap
    // supplied, Qt uses it instead of deriving a greyed one from the Normal pixmap.
    for (const qreal ratio : {1.0, 2.0}) {
        icon.addPixmap(CardSymbols::pixmap(symbol, ink, 12, ratio), QIcon::Normal);
        icon.addPixmap(CardSymbols::pixmap(symbol, CardLook::withOpacity(ink, 0.3), 12, ratio), QIcon::Disabled);
    }
    button->setIcon(icon);
    button->setIconSize(QSize(12, 12));
    button->setFixedSize(QSize(22, 22));
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    QObject::connect(button, &QToolButton::clicked, button, [action = std::move(action)] {
        if (action) {
            action();
        }
    });
    return button;
}

// `swap` receives the target position, not an offset. With a count of 3, index 0 enables only
// "down" (target 1), index 1 enables both, and index 2 enables only "up", since 2 + 1 < 3 is
// false. Disabling "up" at index 0 also matters for the arithmetic: the unsigned index - 1 would
// wrap to a huge number there.
QWidget* moveButtons(std::size_t index, std::size_t count, std::function<void(std::size_t)> swap, QWidget* parent)
{
    auto* pair = new QWidget(parent);
    auto* row = new QHBoxLayout(pair);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    auto* up = ruleActionButton("Move up", "arrow.up", [swap, index] { swap(index - 1); }, pair);
    up->setObjectName("move.up");
    up->setEnabled(index > 0);
    auto* down = ruleActionButton("Move down", "arrow.down", [swap, index] { swap(index + 1); }, pair);
    down->setObjectName("move.down");
    down->setEnabled(index + 1 < count);
    row->addWidget(up);
    row->addWidget(down);
    return pair;
}

// ---- pure parts -------------------------------------------------------------------

namespace ruleEditing {

// The starred names that the rule doesn't list yet, compared exactly and with case. For example,
// starred {a, b, c} and networks [c, a] give [b]. When every starred name is already listed the
// result is empty, which disables the add button in refresh().
std::vector<std::string> starredCandidates(const std::set<std::string>& starred,
                                           const std::vector<std::string>& networks)
{
    // A std::string compares its bytes unsigned, so UTF-8 sorts by code point.
    std::vector<std::string> candidates;
    for (const auto& name : starred) {
        if (std::find(networks.begin(), networks.end(), name) == networks.end()) {
            candidates.push_back(name);
        }
    }
    std::sort(candidates.begin(), candidates.end());
    return candidates;
}

// Works on its own copy, drops every entry equal to `name` and keeps the order of the rest.
// Without a match the list comes back unchanged, which removeNetwork() uses to tell that there is
// nothing to write.
std::vector<std::string> removing(std::vector<std::string> networks, const std::string& name)
{
    networks.erase(std::remove(networks.begin(), networks.end(), name), networks.end());
    return networks;
}

// The order of the tests sets the precedence: the current network is "connected" even if a
// decision to wait names it too. Pending needs both the rule and the network to match, so a
// network listed in two rules is pending only in the rule that the decision belongs to.
NetworkStatus networkStatus(const std::string& network, const Uuid& rule, const StatusFacts& facts)
{
    if (facts.current == network) {
        return NetworkStatus::connected;
    }
    if (facts.decision.kind == WiFiDecision::Kind::wait && facts.decision.rule == rule &&
        facts.decision.network == network) {
        return NetworkStatus::pending;
    }
    // Absence from the nearby list counts only after a complete scan; in any other scan state the
    // network gets no status.
    if (facts.scanState == WiFiController::ScanState::complete &&
        std::find(facts.nearby.begin(), facts.nearby.end(), network) == facts.nearby.end()) {
        return NetworkStatus::notNearby;
    }
    return NetworkStatus::none;
}

const char* statusText(NetworkStatus status)
{
    switch (status) {
    case NetworkStatus::connected:
        return "Connected";
    case NetworkStatus::pending:
        return "Pending";
    case NetworkStatus::notNearby:
        return "Not nearby";
    case NetworkStatus::none:
        break;
    }
    return "";
}

}  // namespace ruleEditing

// ---- editor -----------------------------------------------------------------------

WiFiRuleEditor::WiFiRuleEditor(RuleHandle rule, WiFiController& controller, std::function<void()> openStarredWiFi,
                               QWidget* parent)
    : QWidget(parent), rule_(std::move(rule)), controller_(&controller), openStarredWiFi_(std::move(openStarredWiFi))
{
    setObjectName("ruleEditor");
    const WiFiRule initial = rule_.get();
    // Set before refresh() runs, which needs it for the statuses. change() compares it with the
    // rule that the handle yields later.
    ruleId_ = initial.id;

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(14);

    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    name_ = new QLineEdit(this);
    name_->setObjectName("rule.name");
    name_->setPlaceholderText(wifiText("Rule name"));
    name_->setAccessibleName(wifiText("Rule name"));
    name_->setFont(CardLook::font(CardLook::TextStyle::title2));
    top->addWidget(name_, 1);
    auto* enabledLabel = new QLabel(wifiText("Enable rule"), this);
    enabledLabel->setFont(CardLook::font(CardLook::TextStyle::callout));
    top->addWidget(enabledLabel);
    enabled_ = new Switch(this);
    enabled_->setObjectName("rule.enabled");
    enabled_->setAccessibleName(enabledLabel->text());
    top->addWidget(enabled_);
    column->addLayout(top);

    column->addWidget(divider(this));
    column->addWidget(heading("Conditions", this));
    // Becomes null when the editor is destroyed. The condition callbacks then answer with the
    // condition from construction time and drop writes, instead of reaching into a dead object.
    QPointer<WiFiRuleEditor> self(this);
    condition_ = new WiFiConditionEditor(
        ConditionHandle{[self, initial] { return self ? self->rule_.get().condition : initial.condition; },
                        [self](PlatformCondition condition) {
                            if (self) {
                                self->change([&condition](WiFiRule& r) {
                                    r.condition = std::move(condition);
                                    return true;
                                });
                            }
                        }},
        controller, nullptr, this);
    column->addWidget(condition_);

    column->addWidget(divider(this));
    column->addWidget(heading("Wi-Fi priority", this));
    rowsHost_ = new QVBoxLayout;
    rowsHost_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(rowsHost_);

    add_ = new QPushButton(wifiText("Add from starred Wi-Fi…"), this);
    add_->setObjectName("rule.addNetwork");
    // In a QDialog push buttons are auto-default, so Enter typed in a field could press this one
    // and open its menu.
    add_->setAutoDefault(false);
    menu_ = new QMenu(add_);
    menu_->setObjectName("rule.addNetwork.menu");
    add_->setMenu(menu_);
    column->addWidget(add_, 0, Qt::AlignLeft);

    link_ = new InlineLink(wifiText("Verify and star a network in Starred Wi-Fi."), this);
    link_->setObjectName("rule.openStarred");
    link_->setFont(CardLook::font(CardLook::TextStyle::caption));
    column->addWidget(link_, 0, Qt::AlignLeft);
    column->addStretch(1);

    // textEdited is emitted for the user's typing but not for setText(), so the name that
    // refresh() puts into the field doesn't return as an edit.
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) { rename(text.toStdString()); });
    // Requests the opposite of what the switch shows now; refresh() sets the switch from the rule.
    connect(enabled_, &QAbstractButton::clicked, this, [this] { setRuleEnabled(!enabled_->isOn()); });
    connect(link_, &QPushButton::clicked, this, [this] {
        if (openStarredWiFi_) {
            openStarredWiFi_();
        }
    });
    connect(&controller, &WiFiController::changed, this, &WiFiRuleEditor::refresh);
    refresh();
}

// Applies `edit` to a freshly read copy, so that changes made elsewhere since the last refresh are
// kept. Nothing is written when `edit` returns false or when the handle now yields a rule with
// another id; in the latter case `edit` isn't even called, so one rule's edit can't land in
// another.
void WiFiRuleEditor::change(const std::function<bool(WiFiRule&)>& edit)
{
    WiFiRule rule = rule_.get();
    if (rule.id != ruleId_ || !edit(rule)) {
        return;
    }
    rule_.set(std::move(rule));
}

void WiFiRuleEditor::rename(const std::string& name)
{
    change([&name](WiFiRule& r) {
        r.name = name;
        return true;
    });
}

void WiFiRuleEditor::setRuleEnabled(bool enabled)
{
    change([enabled](WiFiRule& r) {
        r.enabled = enabled;
        return true;
    });
}

void WiFiRuleEditor::addNetwork(const std::string& name)
{
    // The duplicate check uses the rule as it is at the click, since the menu entry may date from
    // an earlier refresh. A new network goes to the end of the priority list.
    change([&name](WiFiRule& r) {
        if (std::find(r.networks.begin(), r.networks.end(), name) != r.networks.end()) {
            return false;
        }
        r.networks.push_back(name);
        return true;
    });
}

void WiFiRuleEditor::removeNetwork(const std::string& name)
{
    change([&name](WiFiRule& r) {
        auto left = ruleEditing::removing(r.networks, name);
        if (left == r.networks) {
            return false;
        }
        r.networks = std::move(left);
        return true;
    });
}

void WiFiRuleEditor::moveNetwork(const std::string& name, int offset)
{
    // The network is found by name in the current list, so a position that has changed since the
    // row was built does no harm. An empty result from exchanged() leaves the rule unwritten.
    change([&name, offset](WiFiRule& r) {
        auto moved = ruleEditing::exchanged(r.networks, [&name](const std::string& entry) { return entry == name; },
                                            offset);
        if (!moved) {
            return false;
        }
        r.networks = std::move(*moved);
        return true;
    });
}

void WiFiRuleEditor::refresh()
{
    if (!controller_) {
        return;
    }
    const WiFiRule rule = rule_.get();
    // setText() moves the cursor to the end and clears the undo history, so a field that already
    // holds the name is left alone while the user types.
    if (name_->text() != qs(rule.name)) {
        name_->setText(qs(rule.name));
    }
    enabled_->setOn(rule.enabled);
    condition_->refresh();

    const ruleEditing::StatusFacts facts{controller_->current(), controller_->decision(), controller_->scanState(),
                                         controller_->nearby()};
    std::vector<Row> rows;
    for (const auto& network : rule.networks) {
        rows.push_back(Row{network, controller_->missingPasswords().contains(network),
                           ruleEditing::networkStatus(network, ruleId_, facts)});
    }
    // shownRows_ starts without a value, so the first refresh builds the rows even for a rule
    // without networks.
    if (!shownRows_ || *shownRows_ != rows) {
        // Must come before rebuildRows(), because row() takes the number of rows from shownRows_
        // to decide whether "down" is enabled.
        shownRows_ = rows;
        rebuildRows(rows);
    }

    const auto& starred = controller_->preferences().starred();
    auto candidates = ruleEditing::starredCandidates(starred, rule.networks);
    if (!shownCandidates_ || *shownCandidates_ != candidates) {
        menu_->clear();
        for (const auto& name : candidates) {
            // Names are shown as typed: no mnemonic, no lookup.
            QAction* action = addNameEntry(*menu_, qs(name));
            action->setData(qs(name));
            // Captures `name` by copy: it is a reference into `candidates`, which is moved away
            // after the loop.
            connect(action, &QAction::triggered, this, [this, name] { addNetwork(name); });
        }
        add_->setEnabled(!candidates.empty());
        shownCandidates_ = std::move(candidates);
    }
    // Shown only when nothing is starred at all. If there are starred networks but the rule lists
    // them all, the add button is disabled and the link stays hidden.
    link_->setVisible(starred.empty());
}

// Replaces the whole container instead of patching single rows. The focus has to be recorded while
// the old rows still exist and restored only once the new ones are in the layout.
void WiFiRuleEditor::rebuildRows(const std::vector<Row>& rows)
{
    // A network's button pressed from the keyboard keeps the focus in the new rows.
    const FocusKeeper keeper(rows_);
    if (rows_) {
        // Never deleted under a control's own signal: detach now, free later.
        rows_->hide();
        // Losing its parent also takes the old container out of rowsHost_, so the new one stands
        // there alone even before the old one is freed.
        rows_->setParent(nullptr);
        rows_->deleteLater();
    }
    auto* host = new QWidget(this);
    host->setObjectName("rule.networks");
    auto* column = new QVBoxLayout(host);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        column->addWidget(row(rows[i], i, host));
    }
    rows_ = host;
    rowsHost_->addWidget(host);
    keeper.restore(host);
}

// `index` counts from 0, while the shown number and the object name count from 1: index 0 gives
// "rule.network.1". The focus key is the network's name rather than its position, so it stays the
// same when the network moves.
QWidget* WiFiRuleEditor::row(const Row& entry, std::size_t index, QWidget* parent)
{
    auto* widget = new QWidget(parent);
    widget->setObjectName(QStringLiteral("rule.network.%1").arg(index + 1));
    widget->setProperty("network", qs(entry.name));
    widget->setProperty("focusKey", qs(entry.name));
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* number = new SecondaryLabel(QString::number(index + 1), widget);
    number->setObjectName("number");
    number->setFont(CardLook::font(CardLook::TextStyle::callout));
    layout->addWidget(number);
    // A long name ends in "…" and leaves the row's buttons in place.
    auto* name = new OneLineLabel(widget);
    name->setText(qs(entry.name));
    name->setObjectName("name");
    name->setFont(CardLook::font(CardLook::TextStyle::callout));
    layout->addWidget(name);
    if (entry.missing) {
        // The click handler holds a guarded pointer and its own copy of the name, because `entry`
        // is only valid during this call and the controller may be gone by the time of the click.
        QPointer<WiFiController> controller = controller_;
        const std::string ssid = entry.name;
        layout->addWidget(new MissingPasswordButton(
            entry.name, false, true,
            [controller, ssid] {
                if (controller) {
                    controller->setPasswordTarget(WiFiController::PasswordTarget{ssid});
                }
            },
            widget));
    }
    layout->addStretch(1);
    if (entry.status != ruleEditing::NetworkStatus::none) {
        auto* status = new StatusLabel(entry.status, widget);
        status->setObjectName("status");
        layout->addWidget(status);
    }
    // The row's network is looked up again when a button is pressed.
    const std::string network = entry.name;
    const std::size_t count = shownRows_ ? shownRows_->size() : 0;
    // Turns the target position back into the offset that moveNetwork() expects. Both values are
    // made signed before subtracting: "up" at index 2 has target 1 and gives 1 - 2 = -1, where
    // unsigned arithmetic would wrap.
    layout->addWidget(moveButtons(index, count, [this, network, index](std::size_t target) {
        moveNetwork(network, static_cast<int>(target) - static_cast<int>(index));
    }, widget));
    auto* remove = ruleActionButton("Remove", "minus", [this, network] { removeNetwork(network); }, widget);
    remove->setObjectName("remove");
    layout->addWidget(remove);
    return widget;
}

}  // namespace tovrin
