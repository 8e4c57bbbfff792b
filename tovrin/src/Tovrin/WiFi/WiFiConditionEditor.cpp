/*
 * Edits one condition in place: a single test, or a group whose members are shown by nested
 * editors of the same class. The editors keep no copy of the condition; they read it through a
 * handle whenever they need it. A user's change is turned into a new condition with the same id
 * and written through the handle, which for a nested editor replaces the member in its parent's
 * group and writes that group in turn. The root stores the result and refreshes the tree from the
 * top down. Widgets are built for one case of predicate and remade only when that case changes, so
 * refreshing must not itself set off a write.
 */
#include "Tovrin/WiFi/WiFiConditionEditor.hpp"

#include "Tovrin/Look/FittedText.hpp"
#include "Tovrin/Look/FlowLayout.hpp"
#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/CardSymbols.hpp"
#include "Tovrin/Look/QtText.hpp"
#include "Tovrin/WiFiEngine/WiFiLocation.hpp"
#include "Tovrin/WiFi/WiFiPlacePicker.hpp"
#include "Tovrin/WiFi/WiFiTexts.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QTimeEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <type_traits>

namespace tovrin {

// ---- pure parts ----------------------------------------------------------------

namespace conditionEditing {

namespace {

// Null for a condition that is a test rather than a group. The pointer leads into `condition`, so
// use it only while that object is alive and unchanged.
const PlatformPredicate::Group* groupOf(const PlatformCondition& condition)
{
    return std::get_if<PlatformPredicate::Group>(&condition.predicate.value());
}

}  // namespace

// Times are minutes after midnight: 540 is 9:00 and 1080 is 18:00. Days count from Sunday as 1, so
// 2 to 6 are Monday to Friday. A title serves as the key for the translated text and as the menu
// action's object name, so changing one changes both.
std::vector<AddEntry> addEntries()
{
    return {
        {"Time", PlatformPredicate::time(540, 1080)},
        {"Weekdays", PlatformPredicate::weekdays({2, 3, 4, 5, 6})},
        {"Location", PlatformPredicate::place(std::nullopt)},
        {"Nearby Wi-Fi", PlatformPredicate::nearby("")},
        {"Power", PlatformPredicate::pluggedIn(true)},
        {"Display", PlatformPredicate::display("")},
        {"Application", PlatformPredicate::application("", true)},
        {"User process", PlatformPredicate::process("", true)},
        {"Agent activity", PlatformPredicate::agentIdle(true)},
        {"Condition group", PlatformPredicate::group(PlatformMatch::all, {})},
    };
}

// Adds the predicate as the last member. The group keeps its id and its match, which lets the
// editor above find it again by id when the new value is written upwards. A condition that is not
// a group gives nothing, and the caller then writes nothing.
std::optional<PlatformCondition> addingMember(const PlatformCondition& group, PlatformPredicate predicate)
{
    const auto* current = groupOf(group);
    if (current == nullptr) {
        return std::nullopt;
    }
    auto members = current->conditions;
    members.emplace_back(std::move(predicate));
    return PlatformCondition(group.id, PlatformPredicate::group(current->match, std::move(members)));
}

// Keeps the members and changes how they combine. A condition that is not a group turns into an
// empty group with the same id.
PlatformCondition withMatch(const PlatformCondition& condition, PlatformMatch match)
{
    const auto* current = groupOf(condition);
    return PlatformCondition(condition.id, PlatformPredicate::group(match, current != nullptr
                                                                               ? current->conditions
                                                                               : std::vector<PlatformCondition>{}));
}

// Finds the live version of a member by its id. When the id is gone from the group, the copy
// passed in is returned, so a row whose member has just vanished still has something to read.
PlatformCondition currentMember(const PlatformCondition& group, const PlatformCondition& member)
{
    if (const auto* current = groupOf(group)) {
        for (const auto& candidate : current->conditions) {
            if (candidate.id == member.id) {
                return candidate;
            }
        }
    }
    return member;
}

// The member is found by its id, so an edited value must keep the id of the one it replaces. Order
// within the group is unchanged. An id that is not in the group gives nothing rather than adding a
// member.
std::optional<PlatformCondition> replacingMember(const PlatformCondition& group, const PlatformCondition& member)
{
    const auto* current = groupOf(group);
    if (current == nullptr) {
        return std::nullopt;
    }
    auto members = current->conditions;
    const auto found = std::find_if(members.begin(), members.end(),
                                    [&](const PlatformCondition& candidate) { return candidate.id == member.id; });
    if (found == members.end()) {
        return std::nullopt;
    }
    *found = member;
    return PlatformCondition(group.id, PlatformPredicate::group(current->match, std::move(members)));
}

// Drops all members with this id, repeated ones included. Unlike replacingMember, an id that is
// not there still gives a result: the group with its members as they were.
std::optional<PlatformCondition> removingMember(const PlatformCondition& group, const Uuid& id)
{
    const auto* current = groupOf(group);
    if (current == nullptr) {
        return std::nullopt;
    }
    auto members = current->conditions;
    std::erase_if(members, [&](const PlatformCondition& candidate) { return candidate.id == id; });
    return PlatformCondition(group.id, PlatformPredicate::group(current->match, std::move(members)));
}

std::optional<QTime> clockTime(std::int64_t minutes)
{
    // Truncating division, as the stored value may be out of range.
    const std::int64_t hour = minutes / 60;
    // The remainder keeps the sign of the value, which is why the minute is tested too. 1439 gives
    // 23:59 and 1440 gives hour 24, which is refused; -30 gives hour 0 and minute -30, which the
    // hour test alone would let through.
    const std::int64_t minute = minutes % 60;
    if (hour < 0 || hour > 23 || minute < 0) {
        return std::nullopt;
    }
    return QTime(static_cast<int>(hour), static_cast<int>(minute));
}

// Seconds are dropped, so two times within the same minute count as equal when refreshValues
// compares them.
std::int64_t clockMinutes(QTime time) { return time.hour() * 60 + time.minute(); }

// Replaces one end and copies the other as stored, even when that one is out of range. The two
// ends are not put in order: a start of 22:00 with an end of 6:00 is kept as 1320 and 360. An
// invalid time or a condition of another case gives nothing.
std::optional<PlatformCondition> withClock(const PlatformCondition& condition, QTime time, bool isStart)
{
    const auto* range = std::get_if<PlatformPredicate::Time>(&condition.predicate.value());
    if (range == nullptr || !time.isValid()) {
        return std::nullopt;
    }
    const std::int64_t value = clockMinutes(time);
    return PlatformCondition(condition.id, isStart ? PlatformPredicate::time(value, range->end)
                                                   : PlatformPredicate::time(range->start, value));
}

std::array<int, 7> weekdayNumbers(Qt::DayOfWeek firstDay)
{
    // Qt counts Monday 1 … Sunday 7; the stored numbers run Sunday 1 … Saturday 7.
    const int first = static_cast<int>(firstDay) % 7 + 1;
    std::array<int, 7> numbers{};
    for (int k = 0; k < 7; ++k) {
        // Steps through the week from the first day and wraps after 7. With Monday first, `first`
        // is 2 and the result is 2, 3, 4, 5, 6, 7, 1; with Sunday first, it is 1 to 7 in order.
        numbers[static_cast<std::size_t>(k)] = (first + k - 1) % 7 + 1;
    }
    return numbers;
}

// Goes back from the stored numbers to Qt's: Sunday 1 becomes 7, Monday 2 becomes 1 and Saturday 7
// becomes 6.
QString weekdaySymbol(int number, const QLocale& locale)
{
    return locale.dayName(number == 1 ? 7 : number - 1, QLocale::ShortFormat);
}

std::vector<std::string> menuEntries(const std::vector<std::string>& names)
{
    std::vector<std::string> entries = names;
    // Sorting comes first because std::unique removes only equal neighbours. The order is by
    // character code, so capitals come before small letters.
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    return entries;
}

QString radiusDescription(double radius, const QLocale& locale)
{
    // Uses the fewest digits that still give the same number, so 150.0 reads "150" and 62.5 keeps
    // its fraction. The text is translated before the number is filled in, which lets a
    // translation put the radius where its grammar needs it.
    const QString number = locale.toString(radius, 'f', QLocale::FloatingPointShortest);
    return QString::fromStdString(
        Strings::fill(wifiText("Radius %@").toStdString(), {(number + QStringLiteral(" m")).toStdString()}));
}

}  // namespace conditionEditing

using namespace conditionEditing;

// The result points into the controller and its callbacks hold a reference to it, so the
// controller must outlive the editors that use these services. Screens and applications are
// callbacks rather than lists, so they can be asked for at the moment a menu opens.
ConditionEditorServices ConditionEditorServices::of(WiFiController& controller)
{
    ConditionEditorServices services;
    services.location = &controller.location();
    services.screens = [&controller] { return controller.screenNames(); };
    services.applications = [&controller] { return controller.runningApplicationIds(); };
    services.placeSearch = defaultPlaceSearch();
    return services;
}

// ---- the widget ---------------------------------------------------------------------

struct WiFiConditionEditor::Row {
    // Ties the row to its member; refreshGroup compares ids, not positions, to decide which rows
    // stay.
    Uuid id;
    QWidget* widget = nullptr;
    // A child of `widget`, so deleting the row's widget takes the nested editor and its whole
    // subtree along.
    WiFiConditionEditor* editor = nullptr;
};

namespace {

// Sets both text roles because a label inherits its role from where it sits: inside a button Qt
// draws it with ButtonText, elsewhere with WindowText. The radius line is in a button and the "No
// conditions" note is not, and both come through here.
void secondary(QWidget* widget)
{
    QPalette look = widget->palette();
    CardLook::setEnabledColor(look, QPalette::WindowText, CardLook::secondary(look));
    CardLook::setEnabledColor(look, QPalette::ButtonText, CardLook::secondary(look));
    widget->setPalette(look);
}

QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // QLabel would otherwise guess the format and render text that looks like markup as rich text.
    label->setTextFormat(Qt::PlainText);
    return label;
}

void setTextKeepingEdits(QLineEdit* field, const QString& text)
{
    // Each keystroke is written and comes back here through the refresh. Setting the same text
    // again would send the cursor to the end and clear the undo history, so a field that already
    // matches is left alone. Setting it emits textChanged but not textEdited, so a refresh does
    // not turn into a write.
    if (field->text() != text) {
        field->setText(text);
    }
}

// The place row's button: the whole row is clickable.
class PlaceButton final : public QAbstractButton {
public:
    using QAbstractButton::QAbstractButton;
    // The fixed sizes here and below count only until buildPlace gives the button its layout.
    QSize sizeHint() const override { return layout() != nullptr ? layout()->sizeHint() : QSize(200, 32); }
    QSize minimumSizeHint() const override
    {
        return layout() != nullptr ? layout()->minimumSize() : QSize(100, 32);
    }

protected:
    // Paints only the tint for hover and press and the focus frame. The icon and the texts are
    // child labels that draw themselves on top.
    void paintEvent(QPaintEvent*) override
    {
        if (underMouse() || isDown()) {
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(CardLook::withOpacity(CardLook::primary(palette()), isDown() ? 0.12 : 0.06));
            painter.drawRoundedRect(QRectF(rect()), 6, 6);
        }
        if (showsFocusFrame(*this)) {
            QPainter painter(this);
            drawFocusFrame(painter, QRectF(rect()), 6, palette());
        }
    }
    // The tint depends on underMouse(), so the pointer entering or leaving has to ask for a
    // repaint.
    void enterEvent(QEnterEvent* event) override
    {
        QAbstractButton::enterEvent(event);
        update();
    }
    void leaveEvent(QEvent* event) override
    {
        QAbstractButton::leaveEvent(event);
        update();
    }
};

// The member list's frame: a rounded rectangle edged in a faint line.
class ListFrame final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(CardLook::withOpacity(CardLook::primary(palette()), 0.18), 1));
        painter.setBrush(palette().color(QPalette::Window));
        // A pen one pixel wide covers half a pixel on either side of its path. The inset of 0.5
        // keeps the whole line inside the widget, where it would otherwise be cut at the edges.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }
};

// The group header's block: the match picker and the add menu in one line
// when they fit, else stacked.
class HeaderBlock final : public QWidget {
public:
    // Takes both widgets over as its children. The layout is still empty, so this first arrange
    // goes ahead although inLine_ already says true.
    HeaderBlock(QWidget* first, QWidget* second, QWidget* parent) : QWidget(parent), first_(first), second_(second)
    {
        layout_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
        layout_->setContentsMargins(0, 0, 0, 0);
        first->setParent(this);
        second->setParent(this);
        arrange(true);
    }

    // Asks for no more width than the wider of the two widgets. This lets the surrounding layout
    // make the block narrower than one line needs, which is what brings about the stacked form.
    QSize minimumSizeHint() const override
    {
        return {std::max(first_->sizeHint().width(), second_->sizeHint().width()),
                first_->sizeHint().height()};
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        // The 8 and the 4 are the spacing and the extra gap that arrange puts into the line, so
        // they must change together. Widgets 120 and 140 pixels wide share a line from a width of
        // 272; at 271 they are stacked.
        arrange(width() >= first_->sizeHint().width() + 8 + 4 + second_->sizeHint().width());
    }

private:
    void arrange(bool inLine)
    {
        // Each resize ends up here, so the layout is redone only when the form changes. The count
        // test lets the very first call through.
        if (layout_->count() > 0 && inLine == inLine_) {
            return;
        }
        inLine_ = inLine;
        while (layout_->count() > 0) {
            // Deletes the layout's item, not the widget it stands for; both widgets stay children
            // of this block and are added again below.
            delete layout_->takeAt(0);
        }
        if (inLine) {
            layout_->setDirection(QBoxLayout::LeftToRight);
            layout_->setSpacing(8);
            layout_->addWidget(first_);
            layout_->addStretch(1);
            layout_->addSpacing(4);
            layout_->addWidget(second_);
        } else {
            layout_->setDirection(QBoxLayout::TopToBottom);
            layout_->setSpacing(5);
            layout_->addWidget(first_, 0, Qt::AlignLeft);
            layout_->addWidget(second_, 0, Qt::AlignLeft);
        }
    }

    QWidget* first_;
    QWidget* second_;
    QBoxLayout* layout_;
    bool inLine_ = true;
};

}  // namespace

WiFiConditionEditor::WiFiConditionEditor(ConditionHandle condition, WiFiController& controller,
                                         std::function<void()> removeGroup, QWidget* parent)
    : WiFiConditionEditor(std::move(condition), ConditionEditorServices::of(controller), std::move(removeGroup), parent)
{
}

// Passes an empty handle on, so the shared constructor does not refresh yet. The real handle is
// put in place below once its setter has been wrapped, and only then is the tree drawn for the
// first time.
WiFiConditionEditor::WiFiConditionEditor(ConditionHandle condition, ConditionEditorServices services,
                                         std::function<void()> removeGroup, QWidget* parent)
    : WiFiConditionEditor(ConditionHandle{}, std::make_shared<ConditionEditorServices>(std::move(services)),
                          std::move(removeGroup), parent)
{
    // The root: every write, from any depth, ends here and redraws the tree.
    auto set = std::move(condition.set);
    condition_.get = std::move(condition.get);
    condition_.set = [this, set = std::move(set)](PlatformCondition value) {
        set(std::move(value));
        // Refreshing reads the condition back through `get`, so the caller's setter must have
        // stored the value by the time it returns for the change to show.
        refresh();
    };
    refresh();
}

WiFiConditionEditor::WiFiConditionEditor(ConditionHandle condition, std::shared_ptr<ConditionEditorServices> services,
                                         std::function<void()> removeGroup, QWidget* parent)
    : QWidget(parent),
      condition_(std::move(condition)),
      services_(std::move(services)),
      removeGroup_(std::move(removeGroup))
{
    setObjectName("conditionEditor");
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    // A nested editor arrives with a complete handle and fills itself at once; the root comes
    // without one and refreshes later.
    if (condition_.get) {
        refresh();
    }
}

WiFiConditionEditor::~WiFiConditionEditor()
{
    // Ends an open sheet while the members still exist: the handler of its finished signal clears
    // picker_ in this object. By the time QObject emits destroyed, those members are gone.
    if (picker_ != nullptr) {
        picker_->reject();
    }
}

// For a nested editor the setter replaces the member in the parent's group and calls the parent's
// write, level by level, until the root stores the value and refreshes all. When this returns,
// rows may therefore already be hidden and waiting for deletion.
void WiFiConditionEditor::write(PlatformCondition condition) { condition_.set(std::move(condition)); }

void WiFiConditionEditor::refresh()
{
    const PlatformCondition condition = condition_.get();
    const Kind kind = std::visit(
        [](const auto& value) {
            using Case = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Case, PlatformPredicate::Group>) {
                return Kind::group;
            } else if constexpr (std::is_same_v<Case, PlatformPredicate::Time>) {
                return Kind::time;
            } else if constexpr (std::is_same_v<Case, PlatformPredicate::Weekdays>) {
                return Kind::weekdays;
            } else if constexpr (std::is_same_v<Case, PlatformPredicate::Place>) {
                return Kind::place;
            } else if constexpr (std::is_same_v<Case, PlatformPredicate::Nearby>) {
                return Kind::nearby;
            } else if constexpr (std::is_same_v<Case, PlatformPredicate::PluggedIn>) {
                return Kind::power;
            } else if constexpr (std::is_same_v<Case, PlatformPredicate::Display>) {
                return Kind::display;
            } else if constexpr (std::is_same_v<Case, PlatformPredicate::Application>) {
                return Kind::application;
            } else if constexpr (std::is_same_v<Case, PlatformPredicate::Process>) {
                return Kind::process;
            } else {
                // Cases not named above land here, so a new kind of predicate needs a branch of
                // its own before this one.
                return Kind::agent;
            }
        },
        condition.predicate.value());
    // Remaking the widgets on each refresh would destroy the very field the user is typing in,
    // since each keystroke is written and leads back here.
    if (kind != kind_) {
        rebuild(kind);
    }
    if (kind_ == Kind::group) {
        refreshGroup(condition);
    } else {
        refreshValues(condition);
    }
}

void WiFiConditionEditor::rebuild(Kind kind)
{
    // The deletion waits for the event loop, so the old body is hidden now; otherwise it would
    // show beside the new one until then.
    if (body_ != nullptr) {
        body_->hide();
        body_->deleteLater();
    }
    // The row widgets live inside the old body and go with it; the lists only let go of their
    // pointers.
    rows_.clear();
    dividers_.clear();
    // Pointers such as text_ and choice_ are not cleared and may still lead into the old body. The
    // build function of a case that uses them sets them anew, and refreshValues touches them only
    // in those cases, so the kind and the body have to change together.
    kind_ = kind;
    body_ = new QWidget(this);
    layout_->addWidget(body_);
    switch (kind) {
    case Kind::group:
        buildGroup();
        break;
    case Kind::time:
        buildTime();
        break;
    case Kind::weekdays:
        buildWeekdays();
        break;
    case Kind::place:
        buildPlace();
        break;
    case Kind::nearby:
    case Kind::display:
        buildText(kind);
        break;
    case Kind::power:
    case Kind::agent:
        buildChoice(kind);
        break;
    case Kind::application:
    case Kind::process:
        buildIdentifier(kind);
        break;
    case Kind::none:
        break;
    }
}

// ---- a group ----------------------------------------------------------------------

void WiFiConditionEditor::buildGroup()
{
    // Makes the fixed parts only: the header, the note for an empty group and the list's frame.
    // Members get their rows in refreshGroup, which also decides whether the note or the list is
    // visible.
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->setAlignment(Qt::AlignTop);
    auto* matchBox = new QWidget(body_);
    auto* matchLine = new QHBoxLayout(matchBox);
    matchLine->setContentsMargins(0, 0, 0, 0);
    matchLine->setSpacing(6);
    auto* matchLabel = plainLabel(wifiText("Match"), matchBox);
    match_ = new QComboBox(matchBox);
    match_->setObjectName("conditionMatch");
    match_->setAccessibleName(wifiText("Match"));
    // The enum value travels as the item's data. Reading and showing the match both go through
    // that data, so the order of the items is free to change.
    match_->addItem(wifiText("All"), static_cast<int>(PlatformMatch::all));
    match_->addItem(wifiText("Any"), static_cast<int>(PlatformMatch::any));
    match_->addItem(wifiText("None"), static_cast<int>(PlatformMatch::none));
    match_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // The activated signal comes only from a choice by the user. refreshGroup also sets the index,
    // and with currentIndexChanged that would be written back as if it were an edit.
    connect(match_, &QComboBox::activated, this, [this](int index) {
        write(withMatch(condition_.get(), static_cast<PlatformMatch>(match_->itemData(index).toInt())));
    });

    auto* add = new MenuButton(body_);
    add->setObjectName("addCondition");
    add->setText(wifiText("Add condition"));
    add->setIcon(CardSymbols::icon("plus", CardLook::primary(palette()), 14));
    add->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    add->setAutoRaise(true);
    add->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(add);
    menu->setObjectName("addConditionMenu");
    for (const auto& entry : addEntries()) {
        auto* action = menu->addAction(wifiText(entry.title));
        action->setObjectName(QString::fromLatin1(entry.title));
        // The predicate is copied into the handler because the list of entries is a temporary that
        // is gone after the loop. The group is read when the action is triggered, so the new
        // member joins whatever the group holds by then.
        connect(action, &QAction::triggered, this, [this, predicate = entry.predicate] {
            if (auto next = addingMember(condition_.get(), predicate)) {
                write(std::move(*next));
            }
        });
    }
    add->setMenu(menu);

    matchLine->addWidget(matchLabel);
    matchLine->addWidget(match_);
    header->addWidget(new HeaderBlock(matchBox, add, body_), 1);
    // A nested group has its remove control in its own header, so makeRow puts none at the end of
    // such a row. Without a removal callback there is no control at all.
    if (removeGroup_) {
        header->addWidget(removeControl(removeGroup_, body_));
    }
    column->addLayout(header);

    empty_ = plainLabel(wifiText("No conditions"), body_);
    empty_->setObjectName("noConditions");
    empty_->setFont(CardLook::font(CardLook::TextStyle::callout));
    secondary(empty_);
    column->addWidget(empty_);

    list_ = new ListFrame(body_);
    list_->setObjectName("conditionList");
    rowsLayout_ = new QVBoxLayout(list_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(0);
    column->addWidget(list_);
}

// Builds the widget for one member and the handle that connects its editor to this group. Both
// closures hold this editor's pointer, which stays valid because the row is a child inside this
// editor's list.
WiFiConditionEditor::Row WiFiConditionEditor::makeRow(const PlatformCondition& member)
{
    Row row{member.id, new QWidget(list_), nullptr};
    row.widget->setObjectName("conditionRow");
    row.widget->setProperty("focusKey", qs(member.id.uuidString()));
    auto* line = new QHBoxLayout(row.widget);
    line->setContentsMargins(10, 6, 10, 6);
    line->setSpacing(8);
    const Uuid id = member.id;
    // The captured member is only the fallback for currentMember. Reads look the member up by id
    // in the group as it is now, so the row does not go stale when another editor writes.
    ConditionHandle handle{
        [this, member] { return currentMember(condition_.get(), member); },
        [this](PlatformCondition value) {
            // A member no longer in the group takes no writes.
            if (auto next = replacingMember(condition_.get(), value)) {
                write(std::move(*next));
            }
        }};
    auto remove = [this, id] {
        if (auto next = removingMember(condition_.get(), id)) {
            write(std::move(*next));
        }
    };
    const bool group = std::holds_alternative<PlatformPredicate::Group>(member.predicate.value());
    // The nested editor shares the services rather than copying them, so all depths use the same
    // ones. It draws itself during construction, which already reads through the handle; the
    // member must be in this group's condition by then.
    row.editor = new WiFiConditionEditor(std::move(handle), services_, group ? std::function<void()>(remove) : nullptr,
                                         row.widget);
    line->addWidget(row.editor, 1);
    if (!group) {
        line->addWidget(removeControl(remove, row.widget));
    }
    return row;
}

void WiFiConditionEditor::refreshGroup(const PlatformCondition& condition)
{
    const auto& group = std::get<PlatformPredicate::Group>(condition.predicate.value());
    const int index = match_->findData(static_cast<int>(group.match));
    if (match_->currentIndex() != index) {
        match_->setCurrentIndex(index);
    }
    empty_->setVisible(group.conditions.empty());
    list_->setVisible(!group.conditions.empty());

    // A removed row's focus goes to its neighbour.
    const FocusKeeper keeper(list_);
    // Rows are kept by id; new ones are made, gone ones dropped.
    std::vector<Row> next;
    // Follows the order of the members and moves matching rows from rows_ to `next`. With rows A,
    // B, C and members C, A, D, the rows of C and A are kept, D gets a new one and B stays behind
    // in rows_ to be dropped below.
    for (const auto& member : group.conditions) {
        auto found = std::find_if(rows_.begin(), rows_.end(), [&](const Row& row) { return row.id == member.id; });
        // The first row for this id has already left rows_, so without this test a repeated id
        // would get a second row made for it.
        if (std::any_of(next.begin(), next.end(), [&](const Row& row) { return row.id == member.id; })) {
            continue;  // a repeated id shows once
        }
        if (found != rows_.end()) {
            next.push_back(*found);
            rows_.erase(found);
        } else {
            next.push_back(makeRow(member));
        }
    }
    for (auto& gone : rows_) {
        gone.widget->hide();
        // Deleted later, not at once: the click that removed the member comes from a button inside
        // this very row, and its handler is still running.
        gone.widget->deleteLater();
    }
    rows_ = std::move(next);
    for (auto* divider : dividers_) {
        divider->hide();
        divider->deleteLater();
    }
    dividers_.clear();
    // Emptied and filled again so that rows and dividers follow the members' order. Only the
    // layout's items are deleted; the row widgets remain children of the list.
    while (rowsLayout_->count() > 0) {
        delete rowsLayout_->takeAt(0);
    }
    for (const auto& row : rows_) {
        // A divider goes above each row but the first. The first row belongs to the first member,
        // as skipping repeats leaves the earliest one with an id in place.
        if (!group.conditions.empty() && row.id != group.conditions.front().id) {
            auto* divider = new QFrame(list_);
            divider->setObjectName("conditionDivider");
            divider->setFrameShape(QFrame::HLine);
            divider->setFixedHeight(1);
            divider->setStyleSheet(QStringLiteral("background: rgba(128,128,128,60); border: none;"));
            rowsLayout_->addWidget(divider);
            dividers_.push_back(divider);
        }
        rowsLayout_->addWidget(row.widget);
        // Carries the refresh down the tree: the nested editor reads its member again and, if it
        // is a group, does the same for its own rows.
        row.editor->refresh();
    }
    keeper.restore(list_);
}

// Used at the end of a test's row and in a nested group's header. The box belongs to `parent`,
// while the click is connected with this editor as its context and so ends with it.
QWidget* WiFiConditionEditor::removeControl(std::function<void()> action, QWidget* parent)
{
    auto* box = new QWidget(parent);
    auto* line = new QHBoxLayout(box);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(4);
    auto* separator = new QFrame(box);
    separator->setObjectName("removeConditionSeparator");
    separator->setFrameShape(QFrame::VLine);
    // A plain line takes the text colour unless told otherwise: a bright bar in dark.
    separator->setFrameShadow(QFrame::Plain);
    separator->setForegroundRole(QPalette::Mid);
    separator->setFixedHeight(16);
    separator->setAccessibleName(QString());
    line->addWidget(separator);
    auto* trash = new QToolButton(box);
    trash->setObjectName("removeCondition");
    trash->setIcon(CardSymbols::icon("trash", CardLook::secondary(palette()), 16));
    trash->setAutoRaise(true);
    trash->setFixedSize(24, 24);
    trash->setToolTip(wifiText("Remove condition"));
    trash->setAccessibleName(wifiText("Remove condition"));
    connect(trash, &QToolButton::clicked, this, [action = std::move(action)] { action(); });
    line->addWidget(trash);
    return box;
}

// ---- tests ---------------------------------------------------------------------------

void WiFiConditionEditor::buildTime()
{
    auto* line = new QHBoxLayout(body_);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    line->addWidget(plainLabel(wifiText("Time"), body_));
    // Both fields are made the same way and differ only in which end of the range they write;
    // withClock takes the other end from the stored condition, not from the other field.
    auto picker = [this](const char* name, const QString& label, bool isStart) {
        auto* edit = new QTimeEdit(body_);
        edit->setObjectName(name);
        edit->setDisplayFormat(QStringLiteral("HH:mm"));
        edit->setAccessibleName(label);
        connect(edit, &QTimeEdit::timeChanged, this, [this, isStart](QTime time) {
            // Only the user's changes write (refresh sets the time while blocked).
            if (auto next = withClock(condition_.get(), time, isStart)) {
                write(std::move(*next));
            }
        });
        return edit;
    };
    start_ = picker("timeStart", wifiText("Start"), true);
    end_ = picker("timeEnd", wifiText("End"), false);
    line->addWidget(start_);
    line->addWidget(plainLabel(QString::fromStdString(Strings::text("–")), body_));
    line->addWidget(end_);
    line->addStretch(1);
}

void WiFiConditionEditor::buildWeekdays()
{
    // The days go on to a second line where a nested group leaves too
    // little room for all seven.
    auto* line = new FlowLayout(body_, 3);
    const QLocale locale;
    // Kept as a member because refreshValues needs it to match buttons with stored days: days_[k]
    // stands for dayNumbers_[k]. Where the week starts on Monday, the first button is number 2 and
    // the last, Sunday, is number 1.
    dayNumbers_ = weekdayNumbers(locale.firstDayOfWeek());
    for (std::size_t k = 0; k < 7; ++k) {
        const int number = dayNumbers_[k];
        auto* button = new FocusToolButton(body_);
        button->setFilledWhenChecked(true);
        button->setObjectName(QStringLiteral("weekday%1").arg(number));
        button->setText(weekdaySymbol(number, locale));
        button->setCheckable(true);
        button->setMinimumWidth(36);
        // A day that is on shows in the accent colour.
        button->setStyleSheet(QStringLiteral(
            "QToolButton { padding: 5px 8px; border: 1px solid palette(mid); border-radius: 5px; }"
            "QToolButton:checked { background: palette(highlight); color: palette(highlighted-text);"
            " border-color: palette(highlight); }"));
        // The clicked signal is for the user's clicks; setChecked in refreshValues emits toggled
        // but not clicked, so showing the stored days writes nothing.
        connect(button, &QToolButton::clicked, this, [this, number](bool on) {
            const PlatformCondition current = condition_.get();
            // Starts from the stored days rather than from the buttons' states, then changes the
            // one that was clicked. From 2, 3, 4, 5, 6, switching Saturday on adds 7 and leaves
            // the rest.
            std::set<std::int64_t> days;
            if (const auto* shown = std::get_if<PlatformPredicate::Weekdays>(&current.predicate.value())) {
                days = shown->days;
            }
            if (on) {
                days.insert(number);
            } else {
                days.erase(number);
            }
            write(PlatformCondition(current.id, PlatformPredicate::weekdays(std::move(days))));
        });
        days_[k] = button;
        line->addWidget(button);
    }
}

void WiFiConditionEditor::buildPlace()
{
    auto* line = new QHBoxLayout(body_);
    line->setContentsMargins(0, 0, 0, 0);
    auto* button = new PlaceButton(body_);
    button->setObjectName("placeButton");
    // A button is never narrower than it asks to be: this one's title wraps
    // and cuts, so a nested row may make it narrower than the place's name.
    button->setSizePolicy(QSizePolicy::Preferred, button->sizePolicy().verticalPolicy());
    button->setMinimumHeight(32);
    button->setCursor(Qt::PointingHandCursor);
    // Without a location service the picker cannot be opened, and openPlacePicker refuses for the
    // same reason.
    button->setEnabled(services_->location != nullptr);
    auto* inside = new QHBoxLayout(button);
    // Room round the title for the focus frame, clear of it.
    inside->setContentsMargins(8, 5, 8, 5);
    inside->setSpacing(10);
    auto* icon = new QLabel(button);
    icon->setPixmap(CardSymbols::pixmap("mappin.and.ellipse", CardLook::secondary(palette()), 15, devicePixelRatioF()));
    icon->setFixedWidth(20);
    icon->setAlignment(Qt::AlignCenter);
    inside->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // At most two lines, the second cut with "…" when the name needs more.
    auto* placeTitle = new WrappedLabel(button);
    placeTitle->setMaximumLines(2);
    placeTitle_ = placeTitle;
    placeTitle_->setObjectName("placeTitle");
    placeTitle_->setFont(CardLook::font(CardLook::TextStyle::callout, QFont::Medium));
    placeRadius_ = plainLabel(QString(), button);
    placeRadius_->setObjectName("placeRadiusText");
    placeRadius_->setFont(CardLook::font(CardLook::TextStyle::caption));
    secondary(placeRadius_);
    texts->addWidget(placeTitle_);
    texts->addWidget(placeRadius_);
    inside->addLayout(texts, 1);
    inside->addSpacing(4);
    placeEdit_ = plainLabel(wifiText("Edit"), button);
    placeEdit_->setObjectName("placeEdit");
    placeEdit_->setFont(CardLook::font(CardLook::TextStyle::callout));
    {
        QPalette look = placeEdit_->palette();
        CardLook::setEnabledColor(look, QPalette::WindowText, CardLook::link(look));
        CardLook::setEnabledColor(look, QPalette::ButtonText, CardLook::link(look));
        placeEdit_->setPalette(look);
    }
    inside->addWidget(placeEdit_);
    // Clicks and hovering over the labels go through to the button, so the row responds as one
    // piece. This has to come after the last label is made, since findChildren sees only those
    // that exist by now.
    for (auto* child : button->findChildren<QWidget*>()) {
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    connect(button, &QAbstractButton::clicked, this, &WiFiConditionEditor::openPlacePicker);
    placeButton_ = button;
    line->addWidget(button, 1);
}

void WiFiConditionEditor::openPlacePicker()
{
    // One sheet at a time: picker_ stays set until the open sheet has finished.
    if (picker_ != nullptr || services_->location == nullptr) {
        return;
    }
    std::optional<PlatformPlace> place;
    const PlatformCondition current = condition_.get();
    if (const auto* shown = std::get_if<PlatformPredicate::Place>(&current.predicate.value())) {
        place = shown->place;
    }
    // The sheet can hold this callback longer than the editor exists, so it goes through a
    // QPointer and does nothing once the editor is gone. The id is read at the moment of saving,
    // not when the sheet was opened.
    auto save = [self = QPointer(this)](PlatformPlace chosen) {
        if (self != nullptr) {
            self->write(PlatformCondition(self->condition_.get().id, PlatformPredicate::place(std::move(chosen))));
        }
    };
    // The sheet's parent is the window, not this editor, so that it is modal to the whole window.
    // Deleting the editor would therefore leave it behind, which is why it is also tied to the
    // editor's destroyed signal below.
    auto* picker = new WiFiPlacePicker(place, *services_->location, std::move(save), services_->placeSearch,
                                       services_->timers, window());
    picker->setAttribute(Qt::WA_DeleteOnClose);
    picker->setWindowModality(Qt::WindowModal);
    picker_ = picker;
    connect(picker, &QDialog::finished, this, [this] { picker_ = nullptr; });
    // The sheet is this condition's: when the condition's row goes (another
    // rule or set shown meanwhile, the condition removed), so does the sheet,
    // saving nothing, even while hidden with the workspace.
    connect(this, &QObject::destroyed, picker, [picker] {
        picker->hide();
        picker->deleteLater();
    });
    // Returns at once; the choice comes back through the save callback and the end through the
    // finished signal.
    picker->open();
}

void WiFiConditionEditor::buildText(Kind kind)
{
    auto* line = new QHBoxLayout(body_);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    const bool nearby = kind == Kind::nearby;
    line->addWidget(plainLabel(nearby ? wifiText("Nearby Wi-Fi") : wifiText("Display"), body_));
    text_ = new QLineEdit(body_);
    text_->setObjectName(nearby ? "nearbyField" : "displayField");
    text_->setPlaceholderText(nearby ? QString::fromStdString(Strings::text("SSID")) : wifiText("Display name"));
    // Writes on each edit, replacing the predicate whole and keeping the id. Text set by a refresh
    // does not emit textEdited.
    connect(text_, &QLineEdit::textEdited, this, [this, nearby](const QString& text) {
        const Uuid id = condition_.get().id;
        write(PlatformCondition(id, nearby ? PlatformPredicate::nearby(text.toStdString())
                                           : PlatformPredicate::display(text.toStdString())));
    });
    line->addWidget(text_, 1);
    if (!nearby) {
        // Choosing a name only writes it; the refresh that follows the write then puts it into the
        // text field.
        line->addWidget(menuButton("display", services_->screens, [this](const std::string& name) {
            write(PlatformCondition(condition_.get().id, PlatformPredicate::display(name)));
        }));
    }
}

QToolButton* WiFiConditionEditor::menuButton(const char* symbol, std::function<std::set<std::string>()> source,
                                             std::function<void(const std::string&)> chosen)
{
    auto* button = new MenuButton(body_);
    // The symbol's name also forms the object names of the button and its menu: "display" gives
    // displayMenu and displayEntries.
    button->setObjectName(QStringLiteral("%1Menu").arg(QString::fromLatin1(symbol)));
    button->setIcon(CardSymbols::icon(symbol, CardLook::primary(palette()), 16));
    button->setPopupMode(QToolButton::InstantPopup);
    button->setAutoRaise(true);
    auto* menu = new QMenu(button);
    menu->setObjectName(QStringLiteral("%1Entries").arg(QString::fromLatin1(symbol)));
    // Read from the system each time it opens, never kept.
    connect(menu, &QMenu::aboutToShow, this, [menu, source, chosen] {
        // Clearing also deletes the actions from the last opening, and their connections go with
        // them. If there is no source, the menu stays without entries.
        menu->clear();
        std::vector<std::string> names;
        if (source) {
            const auto found = source();
            names.assign(found.begin(), found.end());
        }
        for (const auto& name : menuEntries(names)) {
            auto* action = addNameEntry(*menu, QString::fromStdString(name));
            // The name is copied into the handler, as the list it came from ends with this
            // function.
            QObject::connect(action, &QAction::triggered, menu, [chosen, name] { chosen(name); });
        }
    });
    button->setMenu(menu);
    return button;
}

void WiFiConditionEditor::buildChoice(Kind kind)
{
    auto* line = new QHBoxLayout(body_);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    const bool power = kind == Kind::power;
    const QString label = power ? wifiText("Power") : wifiText("Agent activity");
    line->addWidget(plainLabel(label, body_));
    choice_ = new QComboBox(body_);
    choice_->setObjectName(power ? "powerChoice" : "agentChoice");
    choice_->setAccessibleName(label);
    // The item's data is the stored flag itself: true for AC power or idle, false for battery or
    // working. The handler and refreshValues both go by it.
    choice_->addItem(power ? wifiText("AC power") : wifiText("Idle"), true);
    choice_->addItem(power ? wifiText("Battery") : wifiText("Working"), false);
    connect(choice_, &QComboBox::activated, this, [this, power](int index) {
        const bool value = choice_->itemData(index).toBool();
        write(PlatformCondition(condition_.get().id,
                                power ? PlatformPredicate::pluggedIn(value) : PlatformPredicate::agentIdle(value)));
    });
    line->addWidget(choice_);
    line->addStretch(1);
}

void WiFiConditionEditor::buildIdentifier(Kind kind)
{
    auto* line = new QHBoxLayout(body_);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    const bool application = kind == Kind::application;
    text_ = new QLineEdit(body_);
    text_->setObjectName(application ? "applicationField" : "processField");
    text_->setPlaceholderText(application ? wifiText("Application bundle ID")
                                          : wifiText("Executable path"));
    choice_ = new QComboBox(body_);
    choice_->setObjectName("runningChoice");
    choice_->addItem(wifiText("Running"), true);
    choice_->addItem(wifiText("Not running"), false);
    // Both fields are written back together, in the case shown now.
    auto writeBack = [this](const std::string& text, bool running) {
        const PlatformCondition current = condition_.get();
        const bool isApplication = std::holds_alternative<PlatformPredicate::Application>(current.predicate.value());
        write(PlatformCondition(current.id, isApplication ? PlatformPredicate::application(text, running)
                                                          : PlatformPredicate::process(text, running)));
    };
    connect(text_, &QLineEdit::textEdited, this, [this, writeBack](const QString& text) {
        writeBack(text.toStdString(), choice_->currentData().toBool());
    });
    connect(choice_, &QComboBox::activated, this, [this, writeBack](int index) {
        writeBack(text_->text().toStdString(), choice_->itemData(index).toBool());
    });
    line->addWidget(text_, 1);
    // Only applications get a menu of running ones to pick from; for a process the path is typed.
    // A picked name keeps the running choice as it is.
    if (application) {
        line->addWidget(menuButton("app", services_->applications, [this, writeBack](const std::string& name) {
            writeBack(name, choice_->currentData().toBool());
        }));
    }
    line->addWidget(choice_);
}

// Runs only for tests, after the widgets for the same case have been built, and each branch uses
// just the widgets that case made. Values already shown are mostly left alone, so an edit in
// progress is not disturbed.
void WiFiConditionEditor::refreshValues(const PlatformCondition& condition)
{
    const auto& value = condition.predicate.value();
    // Looks the item up by its flag, not by position. Setting the index in code does not emit
    // activated, so this does not write.
    auto choose = [this](bool flag) {
        const int index = choice_->findData(flag);
        if (choice_->currentIndex() != index) {
            choice_->setCurrentIndex(index);
        }
    };
    if (const auto* range = std::get_if<PlatformPredicate::Time>(&value)) {
        for (auto [edit, minutes] : {std::pair{start_, range->start}, std::pair{end_, range->end}}) {
            // A stored value outside the day is shown as the current time but is not changed: 1500
            // gives hour 25, which clockTime refuses, and 1500 stays stored until the user edits
            // that field.
            const QTime shown = clockTime(minutes).value_or(QTime::currentTime());
            if (clockMinutes(edit->time()) != clockMinutes(shown)) {
                // Without this, setTime would emit timeChanged and the shown time would be written
                // as if the user had picked it.
                const QSignalBlocker block(edit);
                edit->setTime(shown);
            }
        }
    } else if (const auto* weekdays = std::get_if<PlatformPredicate::Weekdays>(&value)) {
        for (std::size_t k = 0; k < 7; ++k) {
            days_[k]->setChecked(weekdays->days.contains(dayNumbers_[k]));
        }
    } else if (const auto* place = std::get_if<PlatformPredicate::Place>(&value)) {
        const auto& chosen = place->place;
        // A place without a name gets a general title; no place at all leaves this empty, and the
        // invitation to choose one is shown instead.
        const QString named = chosen ? (chosen->name ? QString::fromStdString(*chosen->name) : wifiText("Pinned location"))
                                     : QString();
        placeTitle_->setText(chosen ? named : wifiText("Choose location…"));
        // Without a place there is no radius to state and nothing to edit, so both labels go and
        // the title stands alone.
        placeRadius_->setVisible(chosen.has_value());
        placeRadius_->setText(chosen ? radiusDescription(chosen->radius) : QString());
        placeEdit_->setVisible(chosen.has_value());
        placeButton_->setToolTip(chosen ? wifiText("Edit location") : wifiText("Choose location…"));
        // The button has no text of its own, only labels laid inside it, so what a screen reader
        // is to say is put together here: the action with the place's name, and the radius as the
        // description.
        placeButton_->setAccessibleName(chosen ? wifiText("Edit location") + QStringLiteral(", ") + named
                                               : wifiText("Choose location…"));
        placeButton_->setAccessibleDescription(chosen ? radiusDescription(chosen->radius) : QString());
    } else if (const auto* nearby = std::get_if<PlatformPredicate::Nearby>(&value)) {
        setTextKeepingEdits(text_, QString::fromStdString(nearby->ssid));
    } else if (const auto* display = std::get_if<PlatformPredicate::Display>(&value)) {
        setTextKeepingEdits(text_, QString::fromStdString(display->name));
    } else if (const auto* power = std::get_if<PlatformPredicate::PluggedIn>(&value)) {
        choose(power->onAC);
    } else if (const auto* agent = std::get_if<PlatformPredicate::AgentIdle>(&value)) {
        choose(agent->idle);
    } else if (const auto* application = std::get_if<PlatformPredicate::Application>(&value)) {
        setTextKeepingEdits(text_, QString::fromStdString(application->identifier));
        choose(application->running);
    } else if (const auto* process = std::get_if<PlatformPredicate::Process>(&value)) {
        setTextKeepingEdits(text_, QString::fromStdString(process->path));
        choose(process->running);
    }
}

}  // namespace tovrin
