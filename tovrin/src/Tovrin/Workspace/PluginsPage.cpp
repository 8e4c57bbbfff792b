/*
 * Lets the user switch plugins on, pin them as cards and arrange the cards. A pin, switch or order
 * edit goes through change(), which edits a copy of the platform record and hands it to the
 * controller. The page is then drawn anew from that record, but only if the plugins or cards
 * differ from what was last drawn. Since a redraw discards the very widgets that caused it, order
 * edits are put off to the event loop and old content is freed later.
 */
#include "Tovrin/Workspace/PluginsPage.hpp"

#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/CardSymbols.hpp"
#include "Tovrin/Look/QtText.hpp"
#include "Tovrin/PhoneLink/PhoneLinkSettings.hpp"
#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/Look/Strings.hpp"
#include "Tovrin/Tailscale/TailscalePanel.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QDropEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace tovrin {

namespace {

QString raw(PlatformFeature feature)
{
    const auto text = rawValue(feature);
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// The box comes back with a vertical layout installed, which callers fill through layout().
// Without a heading the top margin is 12 instead of 8, to make up for the missing title.
QGroupBox* section(const QString& heading, const QString& name, QWidget* parent)
{
    auto* box = new QGroupBox(heading, parent);
    box->setObjectName(name);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(14, heading.isEmpty() ? 12 : 8, 14, 12);
    column->setSpacing(6);
    return box;
}

// A row of the card order is one element for assistive technology, with
// increase (one place down) and decrease (one place up).
class CardOrderRowAccessible final : public QAccessibleWidget {
public:
    explicit CardOrderRowAccessible(CardOrderRow* row) : QAccessibleWidget(row, QAccessible::ListItem) {}

    // Only the name is replaced, by the card's title; other kinds of text come from the base
    // class.
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name) {
            return title(static_cast<CardOrderRow*>(widget())->feature());
        }
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override { return {increaseAction(), decreaseAction()}; }
    // Names other than the two actions are ignored, as is any action while onMove is unset.
    void doAction(const QString& name) override
    {
        auto* row = static_cast<CardOrderRow*>(widget());
        if (!row->onMove) {
            return;
        }
        if (name == increaseAction()) {
            row->onMove(+1);
        } else if (name == decreaseAction()) {
            row->onMove(-1);
        }
    }
};

// Qt asks this for objects of other classes too; null leaves them to its other factories.
QAccessibleInterface* cardOrderRowFactory(const QString&, QObject* object)
{
    if (auto* row = qobject_cast<CardOrderRow*>(object)) {
        return new CardOrderRowAccessible(row);
    }
    return nullptr;
}

}  // namespace

// Has no default case, so a compiler that warns about switches can point out a feature added to
// the enum but not here. The empty string covers a value outside the enum.
QString title(PlatformFeature feature)
{
    switch (feature) {
    case PlatformFeature::wake:
        return qs(Strings::text("panel.keepAwake"));
    case PlatformFeature::wifi:
        return QStringLiteral("Wi-Fi");
    case PlatformFeature::tailscale:
        return QStringLiteral("Tailscale");
    case PlatformFeature::devices:
        return qs(Strings::text("wifi.Device connection"));
    }
    return {};
}

QString symbol(PlatformFeature feature)
{
    switch (feature) {
    case PlatformFeature::wake:
        return QStringLiteral("moon");
    case PlatformFeature::wifi:
        return QStringLiteral("wifi");
    case PlatformFeature::tailscale:
        return QStringLiteral("network");
    case PlatformFeature::devices:
        return QStringLiteral("iphone");
    }
    return {};
}

// ---- card order ----------------------------------------------------------------

CardOrderRow::CardOrderRow(PlatformFeature feature, bool handle, QWidget* parent)
    : QWidget(parent), feature_(feature)
{
    // A local static runs its initialiser once, so the factory is installed with the first row and
    // not again for later ones.
    static const bool factory = [] {
        QAccessible::installFactory(&cardOrderRowFactory);
        return true;
    }();
    (void)factory;
    setObjectName("plugins.order." + raw(feature));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(8);
    row->addWidget(new SymbolLabel(symbol(feature), 15, SymbolLabel::Tone::primary, 20, this));
    auto* name = new QLabel(title(feature), this);
    name->setFont(CardLook::font(CardLook::TextStyle::callout));
    row->addWidget(name, 1);
    if (handle) {
        auto* grip = new SymbolLabel("line.3.horizontal", 14, SymbolLabel::Tone::secondary, 20, this);
        grip->setObjectName("plugins.order." + raw(feature) + ".handle");
        // The grip is decoration: the row already speaks for itself as one element.
        grip->setAccessibleName({});
        row->addWidget(grip);
    }
    // The list under the row takes the clicks and the drags.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

CardOrderList::CardOrderList(QWidget* parent) : FocusFramedList(parent)
{
    setObjectName("plugins.order");
    setDragDropMode(QAbstractItemView::InternalMove);
    setDefaultDropAction(Qt::MoveAction);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setUniformItemSizes(true);
    connect(model(), &QAbstractItemModel::rowsMoved, this, [this] { reorderedLater(); });
}

// The list is the timer's context, so a report still waiting when the list is destroyed is
// dropped.
void CardOrderList::reorderedLater()
{
    // The list is replaced once the record changes: never inside its own
    // drop handling.
    QTimer::singleShot(0, this, [this] {
        if (onReordered) {
            onReordered();
        }
    });
}

void CardOrderList::dropEvent(QDropEvent* event)
{
    // The base class rearranges the items first, so the order read later is the new one. One drop
    // can schedule two reports, here and through rowsMoved; the second only hands over the same
    // order again.
    QListWidget::dropEvent(event);
    reorderedLater();
}

void CardOrderList::keyPressEvent(QKeyEvent* event)
{
    const bool alt = event->modifiers() & Qt::AltModifier;
    // Taken only with a current item and a handler; otherwise the key keeps its usual meaning in
    // the list.
    if (alt && (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) && currentItem() != nullptr && onMove) {
        const auto feature = static_cast<PlatformFeature>(currentItem()->data(Qt::UserRole).toInt());
        const int offset = event->key() == Qt::Key_Up ? -1 : +1;
        // Feature and offset are captured by value, because the move rebuilds the page and the
        // item may not last.
        QTimer::singleShot(0, this, [this, feature, offset] { onMove(feature, offset); });
        return;
    }
    QListWidget::keyPressEvent(event);
}

// ---- page ----------------------------------------------------------------------

PluginsPage::PluginsPage(WiFiController& controller, CardModel& model, QWidget* parent)
    : QWidget(parent), controller_(controller), model_(model)
{
    setObjectName("plugins");
    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(0, 0, 0, 0);
    connect(&controller_, &WiFiController::changed, this, &PluginsPage::refresh);
    // Nothing has been drawn yet, so shown_ is empty and this first call always builds the
    // content.
    refresh();
}

// The operation works on a copy, so the controller receives one finished record. If setPlatform()
// emits changed(), refresh() has already run by the time of the last call, which then finds
// nothing new.
void PluginsPage::change(const std::function<void(PlatformPreferences&)>& operation)
{
    PlatformPreferences copy = controller_.platform();
    operation(copy);
    controller_.setPlatform(std::move(copy));
    // A refused operation changes nothing: show the record as it is.
    refresh();
}

void PluginsPage::refresh()
{
    const auto& platform = controller_.platform();
    // Only these two parts decide on a redraw; other changes to the record, such as its scenes,
    // leave the page and its focus alone.
    auto now = std::make_pair(platform.plugins, platform.cards);
    if (shown_ && *shown_ == now) {
        return;
    }
    // Stored before rebuilding, so a refresh() arriving meanwhile finds the same values and
    // returns.
    shown_ = std::move(now);
    rebuild();
}

// Reads the features from the items in their present order; the result is empty when no card list
// is shown.
std::vector<PlatformFeature> PluginsPage::shownOrder() const
{
    std::vector<PlatformFeature> order;
    if (order_) {
        for (int i = 0; i < order_->count(); ++i) {
            order.push_back(static_cast<PlatformFeature>(order_->item(i)->data(Qt::UserRole).toInt()));
        }
    }
    return order;
}

void PluginsPage::takeOrderFromList()
{
    // Read before change(), which may rebuild the page and replace order_.
    const auto order = shownOrder();
    change([&order](PlatformPreferences& p) { p.setCardOrder(order); });
    // The list was rearranged by the drop: draw it from the record again.
    shown_.reset();
    // Without the reset, a drop that leaves the record as it was would compare equal and skip the
    // redraw.
    refresh();
}

QWidget* PluginsPage::featureRow(PlatformFeature feature, QWidget* parent)
{
    const auto& platform = controller_.platform();
    const bool pinned = std::find(platform.cards.begin(), platform.cards.end(), feature) != platform.cards.end();
    // Keep-awake is built in and can always be pinned; the others must be switched on first.
    const bool available = feature == PlatformFeature::wake || platform.plugins.count(feature) > 0;

    auto* rowWidget = new QWidget(parent);
    rowWidget->setObjectName("plugins.feature." + raw(feature));
    auto* row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(10);
    row->addWidget(new SymbolLabel(symbol(feature), 16, SymbolLabel::Tone::primary, 20, rowWidget));
    auto* name = new QLabel(title(feature), rowWidget);
    name->setFont(CardLook::font(CardLook::TextStyle::callout));
    row->addWidget(name, 1);

    auto* pin = new QToolButton(rowWidget);
    pin->setObjectName("plugins.pin." + raw(feature));
    pin->setAutoRaise(true);
    // A pin that cannot be used yet is drawn faint.
    const QColor ink = available ? CardLook::primary(palette()) : CardLook::withOpacity(CardLook::primary(palette()), 0.3);
    pin->setIcon(CardSymbols::icon(pinned ? "pin.fill" : "pin", ink, 16));
    pin->setProperty("symbol", pinned ? "pin.fill" : "pin");
    const QString pinText = qs(Strings::text(pinned ? "wifi.Unpin card" : "wifi.Pin card"));
    pin->setToolTip(pinText);
    pin->setAccessibleName(pinText + " " + title(feature));
    pin->setEnabled(available);
    // The captured pinned is the state this row was drawn with, so a click asks for the opposite.
    // It stays true because a change to the cards rebuilds the row.
    connect(pin, &QToolButton::clicked, this,
            [this, feature, pinned] { change([&](PlatformPreferences& p) { p.pin(feature, !pinned); }); });
    row->addWidget(pin);

    if (feature != PlatformFeature::wake) {
        auto* toggle = new Switch(rowWidget);
        toggle->setObjectName("plugins.switch." + raw(feature));
        toggle->setAccessibleName(title(feature));
        toggle->setOn(platform.plugins.count(feature) > 0);
        connect(toggle, &QAbstractButton::clicked, this, [this, feature, toggle] {
            // Read before change(), since the rebuild there detaches this switch. The new one
            // takes its state from the record.
            const bool on = !toggle->isOn();
            change([&](PlatformPreferences& p) { p.enable(feature, on); });
        });
        row->addWidget(toggle);
    }
    return rowWidget;
}

void PluginsPage::rebuild()
{
    // The switch or pin pressed from the keyboard keeps the focus in the new content.
    const FocusKeeper keeper(content_);
    if (content_) {
        // Never deleted under a control's own signal: detach it now, free it
        // from the event loop.
        content_->hide();
        content_->setParent(nullptr);
        content_->deleteLater();
    }
    const auto& platform = controller_.platform();
    // Has no parent yet: the page takes ownership when it is added to outer_, just as the scroll
    // area does with inner in setWidget().
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // No Tab stop of its own: it follows the focus of the controls inside.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidgetResizable(true);
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(16);

    auto* builtIn = section(qs(Strings::text("wifi.Built-in controls")), "plugins.builtIn", inner);
    builtIn->layout()->addWidget(featureRow(PlatformFeature::wake, builtIn));
    column->addWidget(builtIn);

    auto* plugins = section(qs(Strings::text("wifi.Plugins")), "plugins.plugins", inner);
    // Listed in a fixed order, independent of how the cards are arranged.
    for (auto feature : {PlatformFeature::wifi, PlatformFeature::tailscale, PlatformFeature::devices}) {
        plugins->layout()->addWidget(featureRow(feature, plugins));
    }
    column->addWidget(plugins);

    // The old pointer belongs to content about to be freed. It stays null when there are no cards,
    // which shownOrder() allows for.
    order_ = nullptr;
    if (!platform.cards.empty()) {
        auto* orderSection = section(qs(Strings::text("wifi.Menu bar card order")), "plugins.cardOrder", inner);
        auto* list = new CardOrderList(orderSection);
        // A single card has nowhere to move, so it gets no grip.
        const bool handles = platform.cards.size() >= 2;
        for (auto feature : platform.cards) {
            auto* item = new QListWidgetItem(list);
            // shownOrder() and keyPressEvent() read the feature back from this role, so the cast
            // must match theirs.
            item->setData(Qt::UserRole, static_cast<int>(feature));
            item->setSizeHint(QSize(0, orderRowHeight));
            auto* row = new CardOrderRow(feature, handles, list);
            row->onMove = [this, feature](int offset) {
                // An accessibility action calls this directly, so the delay is made here; the
                // list's own onMove below needs none, because keyPressEvent() has already waited.
                QTimer::singleShot(0, this, [this, feature, offset] {
                    change([&](PlatformPreferences& p) { p.move(feature, offset); });
                });
            };
            list->setItemWidget(item, row);
        }
        // Exactly tall enough for the rows, for instance three row heights for three cards, as the
        // list has no scroll bars and the page does the scrolling.
        list->setFixedHeight(orderRowHeight * static_cast<int>(platform.cards.size()));
        list->onReordered = [this] { takeOrderFromList(); };
        list->onMove = [this](PlatformFeature feature, int offset) {
            change([&](PlatformPreferences& p) { p.move(feature, offset); });
        };
        orderSection->layout()->addWidget(list);
        column->addWidget(orderSection);
        order_ = list;
    }

    // The plugin panels exist only while their plugin is on, and are made anew at each rebuild, so
    // they cannot carry anything over in their widgets.
    if (platform.plugins.count(PlatformFeature::tailscale) > 0) {
        auto* tailscale = section({}, "plugins.tailscale", inner);
        tailscale->layout()->addWidget(new TailscalePanel(&model_.tailscale(), tailscale));
        column->addWidget(tailscale);
    }
    if (platform.plugins.count(PlatformFeature::devices) > 0) {
        auto* devices = section({}, "plugins.devices", inner);
        devices->layout()->addWidget(new PhoneLinkSettings(model_.mobile(), model_.defaults(), devices));
        column->addWidget(devices);
    }
    // Takes up the spare height, keeping the sections together at the top.
    column->addStretch(1);
    scroll->setWidget(inner);
    content_ = scroll;
    outer_->addWidget(scroll);
    // Comes last, when the new controls exist and are in the page to receive the focus.
    keeper.restore(scroll);
}

}  // namespace tovrin
