/*
 * Lets the user choose a rule set, rename or delete it, put its rules in order and edit one of
 * them beside the list. The stored rules belong to the controller, while the set shown, the
 * selected rule and a pending delete request are kept in the window object; refresh() redraws the
 * widgets from both. The page's edits to a set copy it, change the copy and assign the whole
 * preferences back, and the controller's changed signal then leads to refresh() again. Sets and
 * rules are passed around by id, because positions and pointers may no longer fit once the record
 * has been assigned anew.
 */
#include "Tovrin/Workspace/WiFiRulesPage.hpp"

#include "Tovrin/Look/QuickSettingPicker.hpp"
#include "Tovrin/Look/FittedText.hpp"
#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/CardSymbols.hpp"
#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/Look/QtText.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/WiFi/WiFiRuleEditor.hpp"
#include "Tovrin/Workspace/WorkspaceWindow.hpp"
#include "Tovrin/WiFi/WiFiTexts.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"

#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QDrag>
#include <QDropEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tovrin {

namespace {

// "01" in small fixed-pitch digits, then the rule's name; a switched-off
// rule drawn at the opacity its row carries.
class RuleRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Rows are at least 26 high: a base hint of 20 becomes 26, one of 30 stays 30.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(std::max(size.height(), 26));
        // As wide as the list gives it: the name is cut to fit.
        size.setWidth(0);
        return size;
    }

    // Paints in two passes: the style draws the row without its text, then the number and the name
    // are drawn over it by hand.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem plain = option;
        initStyleOption(&plain, index);
        // Must come after initStyleOption(), which fills the text in from the index; otherwise the
        // style would draw the name as well, beneath the one drawn below.
        plain.text.clear();
        // The selection's ground and focus, without the text.
        plain.widget->style()->drawControl(QStyle::CE_ItemViewItem, &plain, painter, plain.widget);

        // The view paints its rows with the same painter, so the opacity, font and pen set here
        // must not carry over to the next row.
        painter->save();
        // Set only after the ground has been drawn: a switched-off rule fades its text, while the
        // selection behind it keeps its full strength.
        painter->setOpacity(index.data(RuleList::opacityRole).toDouble());
        const bool selected = option.state & QStyle::State_Selected;
        const QPalette& p = option.palette;
        const QColor ink = selected ? p.color(QPalette::HighlightedText) : CardLook::primary(p);
        const QRect area = option.rect.adjusted(8, 0, -6, 0);
        QFont digits = CardLook::clockFont(CardLook::TextStyle::caption);
        painter->setFont(digits);
        painter->setPen(selected ? ink : CardLook::secondary(p));
        const QString number = index.data(RuleList::numberRole).toString();
        // The name starts where the measured number ends, plus a gap of 8. In a row 208 wide the
        // area is 194 wide from x = 8; a number 14 wide takes 22, so the name starts at 30 with
        // 172 left.
        const int numberWidth = QFontMetrics(digits).horizontalAdvance(number) + 8;
        painter->drawText(QRect(area.left(), area.top(), numberWidth, area.height()), Qt::AlignVCenter | Qt::AlignLeft,
                          number);
        painter->setFont(CardLook::font(CardLook::TextStyle::callout));
        painter->setPen(ink);
        const QRect nameArea = area.adjusted(numberWidth, 0, 0, 0);
        painter->drawText(nameArea, Qt::AlignVCenter | Qt::AlignLeft,
                          fittedLine(painter->fontMetrics(), index.data(Qt::DisplayRole).toString(),
                                     nameArea.width()));
        painter->restore();
    }
};

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

}  // namespace

// ---- pure parts -------------------------------------------------------------------

namespace rulesEditing {

// The result points into the preferences passed in, so it is valid only while that object lives
// and its sets stay unchanged. Null means no id was given or no set has it.
const WiFiRuleSet* findSet(const WiFiPreferences& preferences, const std::optional<Uuid>& id)
{
    if (!id) {
        return nullptr;
    }
    auto found = std::find_if(preferences.sets.begin(), preferences.sets.end(),
                              [&id](const WiFiRuleSet& set) { return set.id == *id; });
    return found == preferences.sets.end() ? nullptr : &*found;
}

// Empty when no set is given, when the set is not found or when it has no rules, so a caller can
// assign the result as a selection directly.
std::optional<Uuid> firstRule(const WiFiPreferences& preferences, const std::optional<Uuid>& set)
{
    const WiFiRuleSet* found = findSet(preferences, set);
    if (found == nullptr || found->rules.empty()) {
        return std::nullopt;
    }
    return found->rules.front().id;
}

// Works on its own copy and leaves the caller's record alone. A set that is no longer stored gives
// nothing back instead of being added, so a late edit cannot bring a deleted set back.
std::optional<WiFiPreferences> replacingSet(WiFiPreferences preferences, const WiFiRuleSet& set)
{
    auto found = std::find_if(preferences.sets.begin(), preferences.sets.end(),
                              [&set](const WiFiRuleSet& candidate) { return candidate.id == set.id; });
    if (found == preferences.sets.end()) {
        return std::nullopt;
    }
    *found = set;
    return preferences;
}

// Refuses when fewer than two sets are stored, so one always remains. If the deleted set was the
// selected one, the first remaining set takes its place: with A and B stored and A selected,
// deleting A selects B, while deleting B leaves A selected.
std::optional<WiFiPreferences> deletingSet(WiFiPreferences preferences, const std::optional<Uuid>& shown)
{
    if (preferences.sets.size() < 2) {
        return std::nullopt;
    }
    std::erase_if(preferences.sets, [&shown](const WiFiRuleSet& set) { return shown && set.id == *shown; });
    if (preferences.selectedID == shown) {
        preferences.selectedID =
            preferences.sets.empty() ? std::nullopt : std::optional<Uuid>(preferences.sets.front().id);
    }
    return preferences;
}

}  // namespace rulesEditing

// ---- the rules list ---------------------------------------------------------------

RuleList::RuleList(QWidget* parent) : FocusFramedList(parent)
{
    setObjectName("rules.list");
    setAccessibleName(wifiText("Rule priority"));
    setSelectionMode(QAbstractItemView::SingleSelection);
    // The base class provides the drop indicator and decides when a drag starts; startDrag() and
    // dropEvent() replace the parts that would move the items themselves.
    setDragDropMode(QAbstractItemView::InternalMove);
    setDefaultDropAction(Qt::MoveAction);
    setDropIndicatorShown(true);
    setItemDelegate(new RuleRowDelegate(this));
    // Lets the view measure one row and use that size for the others, which holds as long as the
    // delegate gives every row the same height.
    setUniformItemSizes(true);
    // A long name ends in "…" within the row: the list never scrolls sideways.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setTextElideMode(Qt::ElideRight);
}

// Rebuilds the rows only when an id, a name, an enabled flag or the order differs from the last
// call, and returns whether it did. A change to a rule's other fields leaves the rows, and a drag
// in progress, undisturbed. After a rebuild no row is selected as the user left it, so the caller
// has to set the current row again.
bool RuleList::showRules(const std::vector<WiFiRule>& rules)
{
    // An empty list is no Tab stop: it has nothing to reach and no row to
    // show the focus on.
    setFocusPolicy(rules.empty() ? Qt::NoFocus : Qt::StrongFocus);
    std::vector<std::tuple<Uuid, std::string, bool>> now;
    for (const auto& rule : rules) {
        now.emplace_back(rule.id, rule.name, rule.enabled);
    }
    // The row count is compared too, so that rows which no longer match what was remembered are
    // drawn again.
    if (now == shown_ && count() == static_cast<int>(now.size())) {
        return false;
    }
    shown_ = std::move(now);
    // Clearing and filling would otherwise emit currentItemChanged, which the page takes as the
    // user choosing a rule.
    const QSignalBlocker quiet(this);
    clear();
    int position = 1;
    for (const auto& rule : rules) {
        auto* item = new QListWidgetItem(qs(rule.name));
        // The number is drawn beside the name, never read out.
        item->setData(Qt::AccessibleTextRole, qs(rule.name));
        item->setToolTip(qs(rule.name));
        item->setData(idRole, qs(rule.id.uuidString()));
        // Two digits are the minimum, not a limit: the first rule reads 01, the twelfth 12 and the
        // hundredth 100.
        item->setData(numberRole, QStringLiteral("%1").arg(position++, 2, 10, QLatin1Char('0')));
        item->setData(opacityRole, rule.enabled ? 1.0 : 0.65);
        // Rows are not drop targets themselves, so the indicator marks a gap between rows and not
        // a row to drop onto.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled);
        addItem(item);
    }
    return true;
}

// Lists the ids from top to bottom as the rows stand now; dropEvent() uses positions in this
// result as row numbers.
std::vector<Uuid> RuleList::ids() const
{
    std::vector<Uuid> found;
    for (int i = 0; i < count(); ++i) {
        if (auto id = Uuid::parse(item(i)->data(idRole).toString().toStdString())) {
            found.push_back(*id);
        }
    }
    return found;
}

// The base handler changes the current row, and so emits currentItemChanged, before it returns.
// The flag is set for exactly that time, so the page can tell a press, which may become a drag,
// from a move with the arrow keys.
void RuleList::mousePressEvent(QMouseEvent* event)
{
    pressing_ = true;
    QListWidget::mousePressEvent(event);
    pressing_ = false;
}

// Runs the whole drag itself instead of calling the base class. The current row stands in when
// nothing is selected, and with neither there is no drag.
void RuleList::startDrag(Qt::DropActions)
{
    QList<QListWidgetItem*> items = selectedItems();
    if (items.isEmpty() && currentItem() != nullptr) {
        items.push_back(currentItem());
    }
    if (items.isEmpty()) {
        return;
    }
    // Qt deletes the drag object once the drag is over, so it is not deleted here.
    auto* drag = new QDrag(this);
    drag->setMimeData(mimeData(items));
    const QRect row = visualItemRect(items.front());
    drag->setPixmap(viewport()->grab(row));
    // Keeps the picture under the pointer at the spot where the row was taken: with the pointer at
    // (60, 70) and the row's corner at (0, 52), the hot spot is (60, 18).
    drag->setHotSpot(viewport()->mapFromGlobal(QCursor::pos()) - row.topLeft());
    // The base class would remove the dragged rows once a drop reports a
    // move, and with them the selection; the drop redraws the list instead.
    const QPointer<RuleList> self(this);
    // Blocks until the drop or its cancelling. Copy is offered beside move because dropEvent()
    // answers with a copy.
    drag->exec(Qt::MoveAction | Qt::CopyAction, Qt::MoveAction);
    // The window may have gone while the drag ran its own event loop.
    if (self && onDragEnded) {
        onDragEnded();
    }
}

// The only format this list names, so its own handlers and the base class agree on what can be
// dropped.
QStringList RuleList::mimeTypes() const { return {QString::fromLatin1(idsMimeType)}; }

// Carries only ids, one per line, and no row numbers: dropEvent() splits them at the same line
// break and looks each up in the rows as they are at that moment.
QMimeData* RuleList::mimeData(const QList<QListWidgetItem*>& items) const
{
    QStringList ids;
    for (const auto* item : items) {
        ids.push_back(item->data(idRole).toString());
    }
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(idsMimeType), ids.join('\n').toUtf8());
    return data;
}

// Only rows of a rules list are taken; their ids must be rules of the shown
// set when dropped, else nothing moves.
void RuleList::dragEnterEvent(QDragEnterEvent* event)
{
    // The base class goes first, since it sets up its own drag state and may accept or ignore the
    // event; takeRows() then has the last word.
    QListWidget::dragEnterEvent(event);
    takeRows(event);
}

void RuleList::dragMoveEvent(QDragMoveEvent* event)
{
    // The base draws the drop indicator.
    QListWidget::dragMoveEvent(event);
    takeRows(event);
}

void RuleList::takeRows(QDropEvent* event)
{
    if (event->mimeData() != nullptr && event->mimeData()->hasFormat(QString::fromLatin1(idsMimeType))) {
        event->accept();
    } else {
        event->ignore();
    }
}

// Works out the new order and passes it on without touching the rows. The dragged ids become
// positions in the present order, the pointer gives the gap to insert at, and onReordered receives
// the full list of ids.
void RuleList::dropEvent(QDropEvent* event)
{
    const QMimeData* data = event->mimeData();
    if (data == nullptr || !data->hasFormat(QString::fromLatin1(idsMimeType))) {
        event->ignore();
        return;
    }
    const std::vector<Uuid> order = ids();
    // A set, so that an id named twice counts once and the positions come out in ascending order.
    std::set<std::size_t> from;
    for (const auto& text : QString::fromUtf8(data->data(QString::fromLatin1(idsMimeType))).split('\n')) {
        const auto id = Uuid::parse(text.toStdString());
        const auto found = id ? std::find(order.begin(), order.end(), *id) : order.end();
        // Text that is not an id, or the id of a rule not listed here, is passed over; if nothing
        // is left, the drop ends without a change.
        if (found != order.end()) {
            from.insert(static_cast<std::size_t>(found - order.begin()));
        }
    }
    // The drop position: before the row under the pointer, or after it when
    // the pointer is in its lower half; after the last row below the rows.
    const QPoint at = event->position().toPoint();
    // Counts gaps in the order before the move, from 0 above the first row to size() below the
    // last. For row 2, with its top at 52 and a height of 26, the centre is 64: a drop at y = 60
    // gives 2, one at y = 64 gives 3.
    std::size_t to = order.size();
    const QModelIndex under = indexAt(at);
    if (under.isValid()) {
        const QRect rect = visualRect(under);
        to = static_cast<std::size_t>(under.row()) + (at.y() >= rect.center().y() ? 1 : 0);
    }
    // The rows stay as they are; the list is drawn again from the record.
    // A copy, so the dragging side removes nothing either.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    if (from.empty()) {
        return;
    }
    auto moved = rulesEditing::moving(order, from, to);
    // A row dropped back into its own place causes no write.
    if (moved == order) {
        return;
    }
    // Never rebuilt inside its own drop handling.
    QTimer::singleShot(0, this, [this, moved = std::move(moved)] {
        // Runs from the event loop with the list as the timer's context, so it is not called if
        // the list has been destroyed by then.
        if (onReordered) {
            onReordered(moved);
        }
    });
}

// ---- the page ---------------------------------------------------------------------

WiFiRulesPage::WiFiRulesPage(WorkspaceWindow& view, WiFiController& controller, CardModel& model, QWidget* parent)
    : QWidget(parent), view_(view), controller_(&controller), model_(&model)
{
    setObjectName("rules");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    split_ = new QSplitter(Qt::Horizontal, this);
    split_->setObjectName("rules.split");
    // Neither side can be dragged shut, so the list and the editor both stay reachable.
    split_->setChildrenCollapsible(false);
    outer->addWidget(split_);

    auto* left = new QWidget(split_);
    left->setObjectName("rules.column");
    left->setMinimumWidth(columnMinimum);
    left->setMaximumWidth(columnMaximum);
    auto* column = new QVBoxLayout(left);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(10);

    auto* pickerLabel = new QLabel(wifiText("Rule set"), left);
    pickerLabel->setFont(CardLook::font(CardLook::TextStyle::callout));
    column->addWidget(pickerLabel);
    // A long set name ends in "…" within the column.
    picker_ = new ChoiceMenu(left);
    picker_->setObjectName("rules.set");
    picker_->setAccessibleName(pickerLabel->text());
    column->addWidget(picker_);

    // Holds everything that needs a set to work on, so refresh() can hide it as one. The picker
    // and the button for a new set lie outside it and remain usable when no set is shown.
    edited_ = new QWidget(left);
    edited_->setObjectName("rules.edited");
    auto* editedColumn = new QVBoxLayout(edited_);
    editedColumn->setContentsMargins(0, 0, 0, 0);
    editedColumn->setSpacing(10);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(4);
    setName_ = new QLineEdit(edited_);
    setName_->setObjectName("rules.setName");
    setName_->setPlaceholderText(wifiText("Set name"));
    setName_->setAccessibleName(wifiText("Set name"));
    nameRow->addWidget(setName_, 1);
    deleteSet_ = ruleActionButton("Delete rule set", "trash", [this] { askDeleteSet(); }, edited_);
    deleteSet_->setObjectName("rules.deleteSet");
    nameRow->addWidget(deleteSet_);
    editedColumn->addLayout(nameRow);
    auto* priority = new QLabel(wifiText("Rule priority"), edited_);
    priority->setFont(CardLook::font(CardLook::TextStyle::headline, QFont::DemiBold));
    editedColumn->addWidget(priority);
    list_ = new RuleList(edited_);
    editedColumn->addWidget(list_, 1);
    // Kept as a member because refresh() appends the move buttons later; the stretch added below
    // comes before them and pushes them to the right end.
    buttons_ = new QHBoxLayout;
    buttons_->setSpacing(4);
    auto* addRuleButton = ruleActionButton("Add rule", "plus", [this] { addRule(); }, edited_);
    addRuleButton->setObjectName("rules.addRule");
    buttons_->addWidget(addRuleButton);
    removeRule_ = ruleActionButton("Remove rule", "minus", [this] { removeSelectedRule(); }, edited_);
    removeRule_->setObjectName("rules.removeRule");
    buttons_->addWidget(removeRule_);
    buttons_->addStretch(1);
    editedColumn->addLayout(buttons_);
    column->addWidget(edited_, 1);

    column->addWidget(divider(left));
    auto* addSet = new FlatButton(wifiText("Add rule set"), left);
    addSet->setObjectName("rules.addSet");
    addSet->setIcon(CardSymbols::icon("plus", CardLook::primary(QApplication::palette()), 14));
    column->addWidget(addSet, 0, Qt::AlignLeft);
    column->addStretch(0);

    auto* right = new QWidget(split_);
    right->setObjectName("rules.pane");
    auto* rightColumn = new QVBoxLayout(right);
    rightColumn->setContentsMargins(0, 0, 0, 0);
    // The editor area and the hint share this column, and refreshEditor() shows exactly one of the
    // two.
    pane_ = new QScrollArea(right);
    pane_->setObjectName("rules.editorArea");
    pane_->setFrameShape(QFrame::NoFrame);
    // No Tab stop of its own: it follows the focus of the editor inside.
    pane_->setFocusPolicy(Qt::NoFocus);
    pane_->setWidgetResizable(true);
    pane_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    rightColumn->addWidget(pane_);
    hint_ = new SecondaryLabel(wifiText("Add a rule to choose conditions and networks."), right);
    hint_->setObjectName("rules.hint");
    hint_->setAlignment(Qt::AlignCenter);
    hint_->setWordWrap(true);
    rightColumn->addWidget(hint_);

    split_->addWidget(left);
    split_->addWidget(right);
    // Width gained when the window grows goes to the editor, not to the list column.
    split_->setStretchFactor(0, 0);
    split_->setStretchFactor(1, 1);
    split_->setSizes({columnIdeal, 10000});

    // Both activated and textEdited come only from the user, not from setCurrentIndex() or
    // setText(), so what refresh() writes into these two fields is not taken for an edit.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        chooseSet(Uuid::parse(picker_->itemData(index).toString().toStdString()));
    });
    connect(setName_, &QLineEdit::textEdited, this, [this](const QString& text) { renameSet(text.toStdString()); });
    // Chooses the rule when a press ends without a drag. If the arrow keys have already chosen it,
    // selectRule() sees the same id and returns.
    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        selectRule(Uuid::parse(item->data(RuleList::idRole).toString().toStdString()));
    });
    connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item, QListWidgetItem*) {
        // A press may begin a drag: the click that ends it chooses.
        if (item != nullptr && !list_->pressing()) {
            selectRule(Uuid::parse(item->data(RuleList::idRole).toString().toStdString()));
        }
    });
    // The new order arrives after the drop has been handled, so storing it and redrawing the list
    // here is allowed.
    list_->onReordered = [this](std::vector<Uuid> order) { reorderRules(order); };
    // The press that began the drag marked its row: show the selection again.
    list_->onDragEnded = [this] { refresh(); };
    connect(addSet, &QPushButton::clicked, this, [this] { addRuleSet(); });
    // Also brings the page's own writes back to the screen, as well as changes made elsewhere.
    connect(&controller, &WiFiController::changed, this, &WiFiRulesPage::refresh);
    refresh();
}

// Looked up anew on each call from the id the window holds. The pointer leads into the
// controller's record and must not be used after setPreferences().
const WiFiRuleSet* WiFiRulesPage::editedSet() const
{
    return controller_ ? rulesEditing::findSet(controller_->preferences(), view_.settingsSet) : nullptr;
}

// Edits the shown set as a whole: the callback changes a copy and returns whether to store it.
// False, or no shown set, leaves the controller alone, so a refused edit triggers no evaluation or
// redraw. Callers that must know whether the edit took place set a flag of their own inside the
// callback.
void WiFiRulesPage::changeSet(const std::function<bool(WiFiRuleSet&)>& edit)
{
    const WiFiRuleSet* found = editedSet();
    if (found == nullptr) {
        return;
    }
    WiFiRuleSet set = *found;
    if (!edit(set)) {
        return;
    }
    if (auto next = rulesEditing::replacingSet(controller_->preferences(), set)) {
        controller_->setPreferences(std::move(*next));
    }
}

// ---- actions ----------------------------------------------------------------------

void WiFiRulesPage::chooseSet(const std::optional<Uuid>& id) { view_.editSet(id); }

// Called for each edit of the name field, so every keystroke is stored, an emptied name included.
void WiFiRulesPage::renameSet(const std::string& name)
{
    changeSet([&name](WiFiRuleSet& set) {
        set.name = name;
        return true;
    });
}

// The controller stores the new set itself and returns the value that tells the window which set
// to show.
void WiFiRulesPage::addRuleSet()
{
    if (controller_) {
        view_.editSet(controller_->addRuleSet());
    }
}

// Only notes the request in the window object; refresh() opens the alert, now or when the page is
// next visible. The last remaining set is refused here, as it is in deletingSet().
void WiFiRulesPage::askDeleteSet()
{
    if (!controller_ || controller_->preferences().sets.size() < 2 || editedSet() == nullptr) {
        return;
    }
    view_.confirmDeleteSet = view_.settingsSet;
    refresh();
}

// Reached from the alert's Delete button. The request is taken out of the window object before
// anything is stored, so a refresh caused by the write finds none pending and does not ask again.
void WiFiRulesPage::deleteShownSet()
{
    // The set the confirmation was asked for, and only while it is still the
    // one shown: never the set shown at the time of the click.
    const auto asked = std::exchange(view_.confirmDeleteSet, std::nullopt);
    if (!controller_ || !asked || asked != view_.settingsSet) {
        refresh();
        return;
    }
    auto next = rulesEditing::deletingSet(controller_->preferences(), asked);
    if (!next) {
        refresh();
        return;
    }
    // Read before the record is moved into the controller. The page then shows the selected set:
    // with A selected and B deleted while shown, it goes to A.
    const auto inForce = next->selectedID;
    controller_->setPreferences(std::move(*next));
    view_.editSet(inForce);
}

// Appends the rule at the end of the order and selects it, but only if a set was there to take it.
// The id is copied first because the rule itself is moved into the set.
void WiFiRulesPage::addRule()
{
    WiFiRule rule(Strings::text("wifi.New rule"));
    const Uuid id = rule.id;
    bool added = false;
    changeSet([&](WiFiRuleSet& set) {
        set.rules.push_back(std::move(rule));
        added = true;
        return true;
    });
    if (added) {
        // The write may already have caused a refresh, but with the old selection; the one below
        // shows the new rule as selected and opens its editor.
        view_.selectedRule = id;
        refresh();
    }
}

// Without a selection, or with one that is not in this set, nothing is written and the selection
// stays as it was. Only after a real removal is the window asked for a new one.
void WiFiRulesPage::removeSelectedRule()
{
    const auto selected = view_.selectedRule;
    bool removed = false;
    changeSet([&](WiFiRuleSet& set) {
        auto found = std::find_if(set.rules.begin(), set.rules.end(),
                                  [&](const WiFiRule& rule) { return selected && rule.id == *selected; });
        if (found == set.rules.end()) {
            return false;
        }
        set.rules.erase(found);
        removed = true;
        return true;
    });
    if (removed) {
        view_.chooseFirstRule();
    }
}

// The early return matters because a click can report the same rule through two signals; the
// second then costs no redraw.
void WiFiRulesPage::selectRule(const std::optional<Uuid>& id)
{
    if (view_.selectedRule == id) {
        return;
    }
    view_.selectedRule = id;
    refresh();
}

// Moves the rule by offset places, -1 being one up. When exchanged() returns nothing, the set is
// not written.
void WiFiRulesPage::moveRule(const Uuid& rule, int offset)
{
    changeSet([&](WiFiRuleSet& set) {
        auto moved =
            ruleEditing::exchanged(set.rules, [&rule](const WiFiRule& candidate) { return candidate.id == rule; }, offset);
        if (!moved) {
            return false;
        }
        set.rules = std::move(*moved);
        return true;
    });
}

// Stores the order that a drop produced. An id missing from the set, a different number of rules
// or an unchanged order writes nothing: after C was added to A and B, a drop that still lists B, A
// is dropped.
void WiFiRulesPage::reorderRules(const std::vector<Uuid>& order)
{
    changeSet([&order](WiFiRuleSet& set) {
        // Exactly the set's rules, each once: else the drop was drawn for
        // rules that have changed since.
        std::vector<WiFiRule> reordered;
        // The rules are copied from the set as it is stored now, so the drop decides only their
        // order and cannot bring back older contents.
        for (const auto& id : order) {
            auto found = std::find_if(set.rules.begin(), set.rules.end(),
                                      [&id](const WiFiRule& rule) { return rule.id == id; });
            if (found == set.rules.end()) {
                return false;
            }
            reordered.push_back(*found);
        }
        if (reordered.size() != set.rules.size() || reordered == set.rules) {
            return false;
        }
        set.rules = std::move(reordered);
        return true;
    });
    // Runs after a refused order too, so the list returns to what is stored.
    refresh();
}

void WiFiRulesPage::openStarredWiFi()
{
    // The tab is set first, so the Wi-Fi page is already on it when it is chosen.
    if (model_) {
        model_->setWifiTab(WiFiWorkspaceTab::starred);
        model_->setWorkspacePage(WorkspacePage::wifi);
    }
}

// ---- drawing ----------------------------------------------------------------------

void WiFiRulesPage::refreshPicker()
{
    const auto& preferences = controller_->preferences();
    std::vector<std::pair<Uuid, std::string>> entries;
    for (const auto& set : preferences.sets) {
        entries.emplace_back(set.id, set.name);
    }
    // Filling an empty combo box makes its first item current by itself; the signals stay blocked
    // until the right index has been set below.
    const QSignalBlocker quiet(picker_);
    // The menu is rebuilt only when a set was added, removed, moved or renamed; otherwise only its
    // current index is checked.
    if (entries != pickerShown_) {
        pickerShown_ = entries;
        picker_->clear();
        for (const auto& [id, name] : entries) {
            picker_->addItem(qs(name), qs(id.uuidString()));
        }
    }
    // Without a set, or with one that is not listed, the index is -1 and the picker shows no
    // choice.
    const int index = view_.settingsSet ? picker_->findData(qs(view_.settingsSet->uuidString())) : -1;
    if (picker_->currentIndex() != index) {
        picker_->setCurrentIndex(index);
    }
}

// Brings every part of the page in line with the controller and the window object, and may be
// called at any time, since parts that already match are left alone. The order counts: rows before
// the current row, and a pending delete request checked before its alert is opened. The set
// pointer leads into the controller's record, so nothing may be stored here while it is in use.
void WiFiRulesPage::refresh()
{
    if (!controller_) {
        return;
    }
    refreshPicker();
    const WiFiRuleSet* set = editedSet();
    edited_->setVisible(set != nullptr);
    std::optional<std::size_t> selectedIndex;
    if (set != nullptr) {
        // Setting the text moves the cursor to its end. Each keystroke comes back here through the
        // controller, so without this check typing in the middle of a name would throw the cursor
        // out of place.
        if (setName_->text() != qs(set->name)) {
            setName_->setText(qs(set->name));
        }
        deleteSet_->setEnabled(controller_->preferences().sets.size() >= 2);
        // Has to come before the current row is set, because a rebuild discards the old rows.
        list_->showRules(set->rules);
        // A selected id that is not in this set leaves the index empty; the list then shows no
        // selection and the remove and move buttons go.
        for (std::size_t i = 0; i < set->rules.size(); ++i) {
            if (view_.selectedRule && set->rules[i].id == *view_.selectedRule) {
                selectedIndex = i;
            }
        }
        {
            // Setting the row would otherwise emit currentItemChanged and enter selectRule(), and
            // with it this method, a second time.
            const QSignalBlocker quiet(list_);
            if (selectedIndex) {
                list_->setCurrentRow(static_cast<int>(*selectedIndex));
            } else {
                // The current row and the selection are separate in Qt, so both are cleared.
                list_->setCurrentRow(-1);
                list_->clearSelection();
            }
        }
        removeRule_->setVisible(selectedIndex.has_value());
        // Made again when the rule, its place or the count changes: the
        // buttons hold the rule they move.
        const auto moveNow =
            selectedIndex ? std::optional(std::tuple(set->rules[*selectedIndex].id, *selectedIndex, set->rules.size()))
                          : std::nullopt;
        // For a rule at index 1 of 3, moving it up changes the key from (rule, 1, 3) to (rule, 0,
        // 3), so the buttons are built again for the new place. A mere rename leaves the key, and
        // the buttons, as they are.
        if (moveNow != moveShown_) {
            moveShown_ = moveNow;
            // A move pressed from the keyboard keeps the focus on the new buttons.
            const FocusKeeper keeper(move_);
            // This may run inside the click of one of these very buttons, so they are taken off
            // the page now and deleted only once control is back in the event loop.
            if (move_) {
                move_->hide();
                move_->setParent(nullptr);
                move_->deleteLater();
            }
            if (moveNow) {
                const Uuid rule = std::get<0>(*moveNow);
                const std::size_t index = std::get<1>(*moveNow);
                // The buttons report a target place, while moveRule() wants a distance: from index
                // 2 to target 1 is -1. Both are converted to int first, since unsigned subtraction
                // would wrap around.
                move_ = moveButtons(index, std::get<2>(*moveNow), [this, rule, index](std::size_t target) {
                    moveRule(rule, static_cast<int>(target) - static_cast<int>(index));
                }, edited_);
                move_->setObjectName("rules.move");
                buttons_->addWidget(move_);
                keeper.restore(move_);
            }
        }
    }
    // Called without a set as well: that is how the editor goes when the set does.
    refreshEditor(set);
    // The confirmation holds while the set it was asked for is shown and
    // stored; else it goes, acting on nothing.
    if (view_.confirmDeleteSet && (view_.confirmDeleteSet != view_.settingsSet || set == nullptr)) {
        view_.confirmDeleteSet.reset();
    }
    // The alert carries the id of the set it asks about. If the request has gone or now names
    // another set, the alert is closed, so an answer cannot apply to a different set than its
    // question did.
    if (alert_ && alert_->property("setId").toString() !=
                      (view_.confirmDeleteSet ? qs(view_.confirmDeleteSet->uuidString()) : QString())) {
        dropDeleteAlert();
    }
    // Never opened while the window is hidden (an alert on screen alone,
    // which would also take the keyboard from the card): it opens when the
    // page shows again.
    if (view_.confirmDeleteSet && !alert_ && isVisible()) {
        showDeleteAlert();
    }
}

// Opens an alert that was held back while the page was hidden: by now isVisible() is true, so
// refresh() no longer skips it.
void WiFiRulesPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    refresh();
}

// Closes the alert without an answer; there must be one. It is disconnected before it is hidden,
// so nothing it emits while closing can reach the handler that deletes the set or clears the
// request.
void WiFiRulesPage::dropDeleteAlert()
{
    QMessageBox* alert = alert_;
    alert_ = nullptr;
    alert->disconnect(this);
    alert->hide();
    alert->deleteLater();
}

// Shows the editor for the selected rule, or the hint when there is none. An editor already open
// for the same rule is kept, so a write from it does not tear it down while the user is typing.
void WiFiRulesPage::refreshEditor(const WiFiRuleSet* set)
{
    const WiFiRule* rule = nullptr;
    if (set != nullptr && view_.selectedRule) {
        for (const auto& candidate : set->rules) {
            if (candidate.id == *view_.selectedRule) {
                rule = &candidate;
            }
        }
    }
    hint_->setVisible(rule == nullptr);
    pane_->setVisible(rule != nullptr);
    if (rule == nullptr) {
        if (editor_) {
            // Taking the widget out returns its ownership to the page, which can then delete it
            // later instead of at once; the change that removes it may have come from the editor
            // itself.
            pane_->takeWidget();
            editor_->hide();
            editor_->deleteLater();
        }
        return;
    }
    if (editor_ && editor_->ruleId() == rule->id) {
        return;  // it follows the controller itself
    }
    // Taken out before the new editor goes in, because setWidget() deletes the widget it replaces
    // immediately.
    if (editor_) {
        pane_->takeWidget();
        editor_->hide();
        editor_->deleteLater();
    }
    // The rule is found by id in its set on every read and write: a write
    // after either has gone is dropped.
    QPointer<WiFiController> controller = controller_;
    // The handle gets an id and a copy instead of the pointers, which lead into a record that the
    // next write replaces.
    const Uuid setId = set->id;
    const WiFiRule copy = *rule;
    RuleHandle handle{
        [controller, setId, copy] {
            // Returns the rule as it is stored now. Once the controller, the set or the rule has
            // gone, the copy made when the editor was opened is returned, so the editor has a rule
            // to read until it is removed.
            if (controller) {
                if (const WiFiRuleSet* found = rulesEditing::findSet(controller->preferences(), setId)) {
                    for (const auto& candidate : found->rules) {
                        if (candidate.id == copy.id) {
                            return candidate;
                        }
                    }
                }
            }
            return copy;
        },
        [controller, setId](WiFiRule changed) {
            // Looks in the set the editor was opened for, not in the one shown now, so an edit
            // that arrives after switching sets still goes to its own rule.
            if (!controller) {
                return;
            }
            const WiFiRuleSet* found = rulesEditing::findSet(controller->preferences(), setId);
            if (found == nullptr) {
                return;
            }
            // Starts from the set as stored at this moment and replaces a single rule in it, so
            // changes made meanwhile to the other rules or to the name are kept.
            WiFiRuleSet next = *found;
            auto slot = std::find_if(next.rules.begin(), next.rules.end(),
                                     [&changed](const WiFiRule& candidate) { return candidate.id == changed.id; });
            if (slot == next.rules.end()) {
                return;
            }
            *slot = std::move(changed);
            if (auto preferences = rulesEditing::replacingSet(controller->preferences(), next)) {
                controller->setPreferences(std::move(*preferences));
            }
        }};
    // Created without a parent, as the scroll area takes ownership in setWidget().
    editor_ = new WiFiRuleEditor(std::move(handle), *controller_, [this] { openStarredWiFi(); });
    pane_->setWidget(editor_);
}

// Requires a pending request, whose id is read without a check; refresh() makes sure of that, and
// that no alert is open yet.
void WiFiRulesPage::showDeleteAlert()
{
    alert_ = new QMessageBox(QMessageBox::Warning, wifiText("Delete rule set?"), wifiText("Delete rule set?"),
                             QMessageBox::NoButton, this);
    alert_->setObjectName("rules.deleteAlert");
    // Read back by refresh() to tell whether the alert still fits the request.
    alert_->setProperty("setId", qs(view_.confirmDeleteSet->uuidString()));
    alert_->setWindowModality(Qt::WindowModal);
    auto* cancel = alert_->addButton(wifiText("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName("rules.deleteAlert.cancel");
    auto* remove = alert_->addButton(wifiText("Delete"), QMessageBox::DestructiveRole);
    remove->setObjectName("rules.deleteAlert.delete");
    // As in every alert that removes something: Return and Escape keep it.
    alert_->setDefaultButton(cancel);
    alert_->setEscapeButton(cancel);
    // The answer arrives here and not from open(), which returns at once. Only a click on the
    // Delete button itself confirms; any other way of closing the alert just withdraws the
    // request. The alert is captured by value, because the member may change before the handler
    // has finished.
    connect(alert_, &QMessageBox::finished, this, [this, alert = alert_, remove] {
        const bool confirmed = alert->clickedButton() == remove;
        alert->deleteLater();
        if (confirmed) {
            deleteShownSet();
        } else {
            view_.confirmDeleteSet.reset();
        }
    });
    alert_->open();
}

}  // namespace tovrin
