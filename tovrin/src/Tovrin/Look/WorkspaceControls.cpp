/*
 * Paints the focus frame, the application style and a set of small controls, and moves the
 * keyboard focus among them. An event filter on the application records whether navigation keys or
 * the pointer were used last, and the focus frames here are painted only while that record says
 * keys and the control has the focus. The same filter sends Tab through a walk of the window's
 * layouts that lists its stops in reading order. The object that puts the focus back into a
 * container after its contents change uses that walk too. The style adds frames to standard
 * controls, and buttons that paint their own opt out through a property.
 */
#include "Tovrin/Look/WorkspaceControls.hpp"

#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/CardSymbols.hpp"
#include "Tovrin/Look/FittedText.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QAbstractItemView>
#include <QEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTextEdit>
#include <QTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QVBoxLayout>

#include <algorithm>

namespace tovrin {

// ---- focus frame ---------------------------------------------------------------

namespace {

// One per application object. The style's own frames (Fusion's push buttons,
// combo boxes) follow the window's keyboard-focus-change flag, which Qt sets
// on Tab but never clears on a click: it is set and cleared here in step.
class KeyboardNavigation final : public QObject {
public:
    // Needs the application object to exist. The filter is its child, so it dies with it; the
    // QPointer then reads null and a later application object gets a filter of its own instead of
    // a dangling one.
    static KeyboardNavigation& instance()
    {
        static QPointer<KeyboardNavigation> navigation;
        if (navigation == nullptr) {
            navigation = new KeyboardNavigation(QCoreApplication::instance());
            QCoreApplication::instance()->installEventFilter(navigation);
        }
        return *navigation;
    }

    bool active() const { return active_; }

protected:
    // Being installed on the application object, it sees an event before the object the event is
    // for. Apart from a Tab that has been carried out here, events are only observed and go on as
    // usual.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
            switch (static_cast<QKeyEvent*>(event)->key()) {
            case Qt::Key_Tab:
            case Qt::Key_Backtab:
                change(true, watched);
                // Returning true uses up the key, so neither the control nor Qt's own tab chain
                // moves the focus a second time. When false comes back the key goes on, and Qt
                // treats it in its usual way.
                if (tabInReadingOrder(watched, *static_cast<QKeyEvent*>(event))) {
                    return true;
                }
                break;
            case Qt::Key_Left:
            case Qt::Key_Right:
            case Qt::Key_Up:
            case Qt::Key_Down:
                // Arrows only switch the frames on; the key still reaches the control, which may
                // move a selection or a text cursor with it.
                change(true, watched);
                break;
            default:
                break;
            }
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::TouchBegin:
            change(false, watched);
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    using QObject::QObject;

    // Tab and Shift+Tab on the focused control of an ordinary window or
    // dialog move in reading order; menus, pop-ups and controls that type a
    // Tab themselves keep the key.
    static bool tabInReadingOrder(QObject* watched, const QKeyEvent& key)
    {
        auto* widget = qobject_cast<QWidget*>(watched);
        // One press can pass here several times: for the native window's object first, and then
        // for each parent in turn while the widgets ignore it. Acting only on the delivery to the
        // focused widget makes one press move one stop.
        if (widget == nullptr || widget != QApplication::focusWidget()) {
            return false;
        }
        // Ctrl+Tab, Alt+Tab and the like are left to whoever uses them. Shift is part of going
        // backward, and the keypad flag says nothing about the direction.
        if ((key.modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier)) != 0) {
            return false;
        }
        const Qt::WindowType type = widget->window()->windowType();
        if (type == Qt::Popup || type == Qt::ToolTip) {
            return false;
        }
        if (const auto* text = qobject_cast<const QTextEdit*>(widget); text != nullptr && !text->tabChangesFocus()) {
            return false;
        }
        if (const auto* text = qobject_cast<const QPlainTextEdit*>(widget);
            text != nullptr && !text->tabChangesFocus()) {
            return false;
        }
        // A view with this setting uses Tab to step through its own cells.
        if (const auto* view = qobject_cast<const QAbstractItemView*>(widget);
            view != nullptr && view->tabKeyNavigation()) {
            return false;
        }
        // Shift+Tab may arrive as Key_Backtab or as Key_Tab with Shift held: both count as
        // backward, and only a plain Key_Tab goes forward.
        const bool forward = key.key() == Qt::Key_Tab && (key.modifiers() & Qt::ShiftModifier) == 0;
        return moveFocusInReadingOrder(widget, forward);
    }

    // Brings the window's flag and the common state in step. The flag belongs to each window, so
    // it is compared even when the common state stays the same: a second window touched after the
    // first Tab still has to get its own.
    void change(bool active, QObject* watched)
    {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget != nullptr && widget->window()->testAttribute(Qt::WA_KeyboardFocusChange) != active) {
            widget->window()->setAttribute(Qt::WA_KeyboardFocusChange, active);
            widget->window()->update();
        }
        if (active == active_) {
            return;
        }
        active_ = active;
        // The focused control may lie in another window than `watched`, or `watched` may be no
        // widget at all. It is repainted here so that its frame comes or goes at once, without
        // waiting for a change of focus.
        if (QWidget* focused = QApplication::focusWidget()) {
            focused->window()->setAttribute(Qt::WA_KeyboardFocusChange, active);
            focused->update();
        }
    }

    // True from the last Tab or arrow key until the next mouse press or touch; false at the start,
    // so no frame shows before a key is used.
    bool active_ = false;
};

}  // namespace

// Creating the filter is the whole effect; calling it again changes nothing.
void followKeyboardNavigation() { KeyboardNavigation::instance(); }

bool keyboardNavigationActive() { return KeyboardNavigation::instance().active(); }

bool showsFocusFrame(const QWidget& widget)
{
    // Asked first, so the first paint of any control starts following the
    // keys, and the Tab that first gives a control the focus is seen.
    const bool active = keyboardNavigationActive();
    return active && widget.hasFocus();
}

// Draws wholly inside `area` and leaves the painter as it found it. `radius` is that of the outer
// line, and the lines further in get a smaller one, never below 0.
void drawFocusFrame(QPainter& painter, const QRectF& area, qreal radius, const QPalette& palette, bool onBlue)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    if (onBlue) {
        // A white ring set in from the edge, with the blue on both sides of
        // it: it stands apart from the blue and from any ground around.
        const qreal inset = 3.5;
        // A pen 2 wide on a path 3.5 in covers 2.5 to 4.5 from the edge.
        painter.setPen(QPen(Qt::white, 2));
        painter.drawRoundedRect(area.adjusted(inset, inset, -inset, -inset), qMax<qreal>(0, radius - 3),
                                qMax<qreal>(0, radius - 3));
    } else {
        // The focus blue at full strength, the page's ground inside it.
        painter.setPen(QPen(CardLook::blue(palette), 2));
        // The path runs 1 in from the edge, so the pen of 2 covers 0 to 2 and none of it is
        // clipped by the control's own bounds.
        painter.drawRoundedRect(area.adjusted(1, 1, -1, -1), radius, radius);
        painter.setPen(QPen(palette.color(QPalette::Window), 1));
        // At 2.5 in and 1 wide this covers 2 to 3, joining the blue line without a gap or an
        // overlap.
        painter.drawRoundedRect(area.adjusted(2.5, 2.5, -2.5, -2.5), qMax<qreal>(0, radius - 2),
                                qMax<qreal>(0, radius - 2));
    }
    painter.restore();
}

// ---- the style's controls --------------------------------------------------------

namespace {

// Lets the base style draw first and puts the focus frame on top, so the frame is not painted over
// by the control's own panel or label.
class ApplicationStyle final : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override
    {
        if (element == PE_FrameFocusRect && framed(widget)) {
            // The frame round the whole control stands for it.
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        if (element == PE_PanelLineEdit && qobject_cast<const QLineEdit*>(widget) != nullptr) {
            frame(option, painter, widget);
        }
    }

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override
    {
        if (element == CE_PushButton && removes(widget)) {
            // The option is const, so the red goes into a copy that lasts for this one paint. The
            // button's own palette stays as it is, and nothing has to be undone when the
            // appearance or the role changes.
            QStyleOptionButton button = *qstyleoption_cast<const QStyleOptionButton*>(option);
            CardLook::makeDestructive(button.palette);
            QProxyStyle::drawControl(element, &button, painter, widget);
        } else {
            QProxyStyle::drawControl(element, option, painter, widget);
        }
        if (element == CE_PushButton) {
            frame(option, painter, widget);
        }
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override
    {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        if (control == CC_ComboBox || control == CC_SpinBox || control == CC_ToolButton) {
            frame(option, painter, widget);
        }
    }

private:
    // An alert's button that deletes, revokes or forgets: red, as every
    // button that removes something, in whichever appearance is in force
    // when it is painted.
    static bool removes(const QWidget* widget)
    {
        // The casts take the const away only because buttonRole() asks for a non-const button;
        // nothing is changed. The button must be a direct child of the button box to be
        // recognised.
        auto* button = qobject_cast<QPushButton*>(const_cast<QWidget*>(widget));
        auto* box = button != nullptr ? qobject_cast<QDialogButtonBox*>(button->parentWidget()) : nullptr;
        return box != nullptr && box->buttonRole(button) == QDialogButtonBox::DestructiveRole;
    }

    // A control the keyboard is on, that does not draw the frame itself.
    static bool framed(const QWidget* widget)
    {
        return widget != nullptr && !widget->property("drawsOwnFocusFrame").toBool() && showsFocusFrame(*widget);
    }

    static void frame(const QStyleOption* option, QPainter* painter, const QWidget* widget)
    {
        // Both the option's state and the widget itself must say focus. A control that paints its
        // own frame can therefore clear State_HasFocus in the option it passes, as MenuButton
        // does, and no second frame is drawn.
        if ((option->state & State_HasFocus) == 0 || !framed(widget)) {
            return;
        }
        drawFocusFrame(*painter, QRectF(option->rect), 5, widget->palette());
    }
};

}  // namespace

// The proxy takes ownership of `base`, so the caller must not delete it.
QStyle* applicationStyle(QStyle* base) { return new ApplicationStyle(base); }

// ---- reading order -------------------------------------------------------------

namespace {

// Compares the whole flag: StrongFocus and WheelFocus contain TabFocus and pass, while ClickFocus
// and NoFocus do not.
bool takesTab(const QWidget& widget) { return (widget.focusPolicy() & Qt::TabFocus) == Qt::TabFocus; }

// Declared ahead because the two functions call each other: a widget leads to its layout, and a
// layout to its widgets.
void visit(QWidget* widget, QWidget* root, bool withDisabled, std::vector<QWidget*>& stops);

// A layout's items as they are read: boxes in their order (leading to
// trailing, top to bottom), grids and forms row by row.
void visitLayout(QLayout* layout, QWidget* root, bool withDisabled, std::vector<QWidget*>& stops,
                 std::vector<QWidget*>& seen)
{
    // What the items are sorted by. In a box layout the row stays 0 and the column is the item's
    // index, so the sort leaves a box in its own order.
    struct Item {
        int row;
        int column;
        QLayoutItem* item;
    };
    std::vector<Item> items;
    if (auto* stacked = qobject_cast<QStackedLayout*>(layout)) {
        if (QWidget* current = stacked->currentWidget()) {
            seen.push_back(current);
            visit(current, root, withDisabled, stops);
        }
        // Pages behind the current one are noted as seen without being visited. Otherwise visit()
        // would take them for children placed by hand and go into them after all.
        for (int i = 0; i < stacked->count(); ++i) {
            if (QWidget* other = stacked->widget(i)) {
                seen.push_back(other);
            }
        }
        return;
    }
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        int row = 0;
        int column = i;
        if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
            int rowSpan = 0;
            int columnSpan = 0;
            // Only the top left cell counts; a control that spans several rows or columns is read
            // where it begins.
            grid->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
        } else if (auto* form = qobject_cast<QFormLayout*>(layout)) {
            QFormLayout::ItemRole role = QFormLayout::LabelRole;
            form->getItemPosition(i, &row, &role);
            // The role's number serves as the column: a label (0) comes before its field (1) in
            // the same row.
            column = static_cast<int>(role);
        }
        items.push_back({row, column, item});
    }
    // Items added at (1,0), (0,1) and (0,0) are read as (0,0), (0,1), (1,0). The stable sort keeps
    // items that share a cell in the order they were added.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return a.row != b.row ? a.row < b.row : a.column < b.column;
    });
    // Spacers hold neither a widget nor a layout and drop out here.
    for (const Item& entry : items) {
        if (QWidget* child = entry.item->widget()) {
            seen.push_back(child);
            visit(child, root, withDisabled, stops);
        } else if (QLayout* inner = entry.item->layout()) {
            // The widgets of an inner layout are children of the same parent widget, so they go
            // into the same `seen` list; with a list of its own they would be visited twice.
            visitLayout(inner, root, withDisabled, stops, seen);
        }
    }
}

void visit(QWidget* widget, QWidget* root, bool withDisabled, std::vector<QWidget*>& stops)
{
    // Visibility is asked relative to the root, so a window not yet shown can be walked as it will
    // appear, while hidden parts of it are passed over. Separate windows that are merely children
    // of this one are left out. The root is exempt from both tests and is itself never a stop.
    if (widget != root && (widget->isWindow() || !widget->isVisibleTo(root))) {
        return;
    }
    if (widget != root && takesTab(*widget)) {
        // A disabled control that is left out still ends the walk here, so its inner parts do not
        // turn up as stops in its place.
        if (withDisabled || widget->isEnabled()) {
            stops.push_back(widget);
        }
        // What lies inside a control (a spin box's field) is the control.
        return;
    }
    std::vector<QWidget*> seen;
    if (QLayout* layout = widget->layout()) {
        visitLayout(layout, root, withDisabled, stops, seen);
    }
    // Children placed by hand (a scroll area's content, a splitter's panes),
    // by where they stand.
    std::vector<QWidget*> rest;
    // What a layout manages was dealt with above, hidden widgets included, and must not be listed
    // again.
    for (QObject* object : widget->children()) {
        auto* child = qobject_cast<QWidget*>(object);
        if (child != nullptr && std::find(seen.begin(), seen.end(), child) == seen.end()) {
            rest.push_back(child);
        }
    }
    const bool rightToLeft = widget->layoutDirection() == Qt::RightToLeft;
    // Two children of height 30 with tops at 0 and 20 have bottoms at 29 and 49: they overlap, so
    // the reading side decides. With height 20 the first ends at 19, above the second's top, so
    // the upper one comes first.
    std::stable_sort(rest.begin(), rest.end(), [rightToLeft](const QWidget* a, const QWidget* b) {
        const QRect ra = a->geometry();
        const QRect rb = b->geometry();
        // Side by side when their heights overlap: then by the reading side.
        const bool sameLine = ra.top() < rb.bottom() && rb.top() < ra.bottom();
        if (!sameLine) {
            return ra.top() < rb.top();
        }
        return rightToLeft ? ra.right() > rb.right() : ra.left() < rb.left();
    });
    for (QWidget* child : rest) {
        visit(child, root, withDisabled, stops);
    }
}

// The stop among `stops` that is or holds `focus`.
std::ptrdiff_t stopHolding(const std::vector<QWidget*>& stops, const QWidget* focus)
{
    for (std::size_t i = 0; i < stops.size(); ++i) {
        // Three ways to hold the focus: being the focused widget, having it inside (a spin box's
        // field), or passing the focus on to it as a proxy. The result is -1 when no stop matches.
        if (stops[i] == focus || stops[i]->isAncestorOf(focus) || stops[i]->focusProxy() == focus) {
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    return -1;
}

void giveFocus(QWidget* stop, Qt::FocusReason reason)
{
    stop->setFocus(reason);
    // A control scrolled out of sight is brought into view.
    for (QWidget* parent = stop->parentWidget(); parent != nullptr && !parent->isWindow();
         parent = parent->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(parent)) {
            // The climb goes on past the first scroll area, so nested ones each bring the control
            // into view, with 8 pixels clear around it.
            area->ensureWidgetVisible(stop, 8, 8);
        }
    }
}

// The names on the way down from `container` to `widget`: a row's
// `focusKey` (its scene, network or feature), else the object name.
QStringList pathTo(const QWidget* container, const QWidget* widget)
{
    QStringList path;
    // The container's own name is left out and unnamed levels are skipped, so a path survives a
    // rebuild that only adds or removes unnamed wrappers. Controls are told apart by it only if
    // their names, or those of their rows, differ.
    for (const QWidget* w = widget; w != nullptr && w != container; w = w->parentWidget()) {
        const QVariant key = w->property("focusKey");
        // A `focusKey` that is set wins over the object name even when it is empty; the level then
        // adds nothing to the path.
        const QString name = key.isValid() ? key.toString() : w->objectName();
        if (!name.isEmpty()) {
            path.prepend(name);
        }
    }
    return path;
}

}  // namespace

// The stops below `root` in reading order, without `root` itself; empty for a null root. The
// pointers are good only as long as the widgets live, so the list is made afresh for each use.
std::vector<QWidget*> tabStops(QWidget* root, bool withDisabled)
{
    std::vector<QWidget*> stops;
    if (root != nullptr) {
        visit(root, root, withDisabled, stops);
    }
    return stops;
}

// Moves the focus one stop on within the window of `from`, going round at the ends. False means
// nothing was moved, and the caller lets the key go on.
bool moveFocusInReadingOrder(QWidget* from, bool forward)
{
    if (from == nullptr) {
        return false;
    }
    QWidget* window = from->window();
    const std::vector<QWidget*> stops = tabStops(window);
    if (stops.empty()) {
        return false;
    }
    const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(stops.size());
    std::ptrdiff_t at = stopHolding(stops, from);
    std::ptrdiff_t next = 0;
    if (at < 0) {
        // Focus on something no Tab reaches (the window itself): start at an end.
        next = forward ? 0 : count - 1;
    } else {
        // The remainder of a negative number is negative in C++, hence the added count. With 5
        // stops, going back from 0 gives -1, then 4, the last; going forward from 4 gives 5, then
        // 0.
        next = ((at + (forward ? 1 : -1)) % count + count) % count;
    }
    // The Tab reasons matter to the control that receives the focus: a line edit, for one, selects
    // its whole text on them.
    giveFocus(stops[static_cast<std::size_t>(next)], forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

// Made before the container's contents are replaced. It keeps a position and a path of names
// rather than a pointer, since the control may be gone by the time of restore(). When the focus
// lies outside the container, or on no stop, nothing is held and restore() does nothing.
FocusKeeper::FocusKeeper(QWidget* container)
{
    QWidget* focus = QApplication::focusWidget();
    if (container == nullptr || focus == nullptr || !(container == focus || container->isAncestorOf(focus))) {
        return;
    }
    // Disabled controls are counted here and in restore() alike; otherwise the index would shift
    // whenever a control before this one was enabled or disabled in between.
    const std::vector<QWidget*> stops = tabStops(container, true);
    const std::ptrdiff_t at = stopHolding(stops, focus);
    if (at < 0) {
        return;
    }
    held_ = true;
    index_ = static_cast<int>(at);
    path_ = pathTo(container, stops[static_cast<std::size_t>(at)]);
}

void FocusKeeper::restore(QWidget* container) const
{
    if (!held_ || container == nullptr) {
        return;
    }
    const std::vector<QWidget*> stops = tabStops(container, true);
    if (stops.empty()) {
        return;
    }
    const auto count = static_cast<std::ptrdiff_t>(stops.size());
    // The fallback when no path matches: the old position, held to the last stop if there are
    // fewer now. Index 4 among 3 stops becomes 2.
    std::ptrdiff_t at = std::min<std::ptrdiff_t>(index_, count - 1);
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        // The first stop with the same path wins over the position, so a control is found again
        // after rows were added or removed before it.
        if (pathTo(container, stops[static_cast<std::size_t>(i)]) == path_) {
            at = i;
            break;
        }
    }
    // The same control, else the nearest one that can take the focus: the
    // next, then the one before, further out each time.
    QWidget* target = nullptr;
    // With 4 stops and `at` 2 the order is 2, 3, 1, 0; the index 4 that comes up on the way is out
    // of range and skipped. With every stop disabled there is no target, and the focus stays where
    // it is.
    for (std::ptrdiff_t distance = 0; distance < count && target == nullptr; ++distance) {
        for (const std::ptrdiff_t i : {at + distance, at - distance}) {
            if (i >= 0 && i < count && stops[static_cast<std::size_t>(i)]->isEnabled()) {
                target = stops[static_cast<std::size_t>(i)];
                break;
            }
        }
    }
    if (target == nullptr) {
        return;
    }
    if (target->isVisible()) {
        giveFocus(target, Qt::OtherFocusReason);
    }
    // Content just added to a shown layout shows from the event loop; and a
    // control whose signal led here may be handled further before then.
    QTimer::singleShot(0, target, [target] {
        // The target is the timer's context, so the call is dropped if it is destroyed first. Its
        // state is asked again because it may have been hidden or disabled since the call was
        // queued.
        if (target->isVisible() && target->isEnabled()) {
            giveFocus(target, Qt::OtherFocusReason);
        }
    });
}

void FocusFramedList::paintEvent(QPaintEvent* event)
{
    QListWidget::paintEvent(event);
    if (showsFocusFrame(*this)) {
        // A list paints its contents on its viewport, so the frame has to be painted there as
        // well.
        QPainter painter(viewport());
        drawFocusFrame(painter, QRectF(viewport()->rect()), 6, palette());
    }
}

void FocusFramedList::focusInEvent(QFocusEvent* event)
{
    QListWidget::focusInEvent(event);
    // The frame runs round the whole viewport, so all of it is repainted as the focus comes and
    // goes, not just the current row.
    viewport()->update();
}

void FocusFramedList::focusOutEvent(QFocusEvent* event)
{
    QListWidget::focusOutEvent(event);
    viewport()->update();
}

// ---- switch --------------------------------------------------------------------

Switch::Switch(QWidget* parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
}

void Switch::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const qreal radius = track.height() / 2;
    const QPalette& p = palette();
    QColor fill = isChecked() ? CardLook::blue(p) : CardLook::withOpacity(CardLook::primary(p), 0.18);
    if (!isEnabled()) {
        fill = CardLook::withOpacity(fill, 0.4);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);
    // In a switch of 40 by 24, say, the track is 38 by 22 starting at 1, and the knob is 18
    // across. Off puts it at 3; on puts it at 39 - 2 - 18 = 19, the same 2 pixels from the other
    // end.
    const qreal knob = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(Qt::white);
    painter.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    if (showsFocusFrame(*this)) {
        // The frame follows the full rectangle, 1 pixel outside the track on each side, so its
        // radius is 1 larger to keep the two curves parallel.
        drawFocusFrame(painter, QRectF(rect()), radius + 1, p);
    }
}

// ---- symbol --------------------------------------------------------------------

SymbolLabel::SymbolLabel(QString symbol, int size, Tone tone, int frame, QWidget* parent)
    : QLabel(parent), symbol_(std::move(symbol)), size_(size), tone_(tone)
{
    setAlignment(Qt::AlignCenter);
    setFixedWidth(frame);
    setProperty("symbol", symbol_);
    draw();
}

void SymbolLabel::setSymbol(const QString& symbol)
{
    symbol_ = symbol;
    setProperty("symbol", symbol_);
    draw();
}

// The colour and the pixel ratio are fixed in the pixmap as it is made, so a change of symbol or
// palette has to come through here again to be seen.
void SymbolLabel::draw()
{
    const QPalette& p = palette();
    const QColor colour = tone_ == Tone::primary     ? CardLook::primary(p)
                          : tone_ == Tone::secondary ? CardLook::secondary(p)
                                                     : CardLook::withOpacity(CardLook::primary(p), 0.3);
    setPixmap(CardSymbols::pixmap(symbol_, colour, size_, devicePixelRatioF()));
}

void SymbolLabel::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        draw();
    }
    QLabel::changeEvent(event);
}

SecondaryLabel::SecondaryLabel(const QString& text, QWidget* parent) : QLabel(text, parent) { tint(); }

// Takes the colour from the application's palette, not the widget's: the widget's own holds the
// tint set here earlier and would not tell the new appearance's colour.
void tintSecondary(QWidget& widget)
{
    const QColor colour = CardLook::secondary(QApplication::palette());
    // Set only when it differs: setting a palette sends another change.
    if (widget.palette().color(QPalette::Active, QPalette::WindowText) != colour) {
        QPalette own = widget.palette();
        CardLook::setEnabledColor(own, QPalette::WindowText, colour);
        widget.setPalette(own);
    }
}

void SecondaryLabel::tint() { tintSecondary(*this); }

void SecondaryLabel::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        tint();
    }
    QLabel::changeEvent(event);
}

// ---- option row ----------------------------------------------------------------

OptionRow::OptionRow(const QString& symbol, const QString& title, const std::optional<QString>& subtitle,
                     QWidget* parent)
    : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(10);
    row->addWidget(new SymbolLabel(symbol, 16, SymbolLabel::Tone::secondary, 20, this), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* titleLabel = new QLabel(title, this);
    titleLabel->setFont(CardLook::font(CardLook::TextStyle::callout));
    titleLabel->setWordWrap(true);
    texts->addWidget(titleLabel);
    if (subtitle) {
        // Made only when a subtitle is given; code that uses `subtitle_` has to allow for a row
        // without one.
        subtitle_ = new SecondaryLabel(*subtitle, this);
        subtitle_->setFont(CardLook::font(CardLook::TextStyle::caption2));
        subtitle_->setWordWrap(true);
        texts->addWidget(subtitle_);
    }
    row->addLayout(texts, 1);
    switch_ = new Switch(this);
    // The switch carries no text of its own, so a screen reader gets the row's title as its name.
    switch_->setAccessibleName(title);
    row->addWidget(switch_, 0, Qt::AlignVCenter);
}

// ---- chevron row ---------------------------------------------------------------

ChevronRow::ChevronRow(const QString& symbol, const QString& text, bool captionText, QWidget* parent)
    : QAbstractButton(parent)
{
    setText(text);
    // The symbol and the caption style are kept as properties and read again at each paint.
    setProperty("symbol", symbol);
    setProperty("caption", captionText);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFont(CardLook::font(captionText ? CardLook::TextStyle::caption : CardLook::TextStyle::callout));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize ChevronRow::sizeHint() const
{
    const QFontMetrics metrics(font());
    // The symbol's column, a gap, the text, a gap and the chevron's column. A text 100 wide gives
    // 152; a font 16 high gives the least height, 20 + 4 = 24.
    return {20 + 10 + metrics.horizontalAdvance(text()) + 10 + 12, std::max(20, metrics.height()) + 4};
}

void ChevronRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& p = palette();
    if (isDown()) {
        painter.fillRect(rect(), CardLook::withOpacity(CardLook::primary(p), 0.08));
    }
    const int middle = height() / 2;
    painter.drawPixmap(QPoint(2, middle - 8),
                       CardSymbols::pixmap(property("symbol").toString(), CardLook::secondary(p), 16,
                                           devicePixelRatioF()));
    const bool caption = property("caption").toBool();
    painter.setPen(caption ? CardLook::secondary(p) : CardLook::primary(p));
    painter.setFont(font());
    // Must stay in step with sizeHint(): at the hinted 152 this leaves 152 - 48 = 104 for a text
    // of 100.
    const QRect textArea(30, 0, width() - 30 - 18, height());
    painter.drawText(textArea, Qt::AlignVCenter | Qt::AlignLeft, text());
    painter.drawPixmap(QPoint(width() - 12, middle - 5),
                       CardSymbols::pixmap("chevron.right", CardLook::withOpacity(CardLook::primary(p), 0.3), 10,
                                           devicePixelRatioF()));
    if (showsFocusFrame(*this)) {
        drawFocusFrame(painter, QRectF(rect()), 4, p);
    }
}

void ChevronRow::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        // A repaint is enough here: the colours and symbols are fetched anew in paintEvent(),
        // unlike SymbolLabel, which keeps a finished pixmap.
        update();
    }
    QAbstractButton::changeEvent(event);
}

// ---- one line ------------------------------------------------------------------

OneLineLabel::OneLineLabel(QWidget* parent, bool secondary) : QLabel(parent), secondary_(secondary)
{
    // Text that happens to contain markup is shown as written.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

QSize OneLineLabel::minimumSizeHint() const
{
    const QMargins margins = contentsMargins();
    // Lets a layout squeeze the label down to a lone ellipsis. The minimum of a plain QLabel would
    // hold the row at the width of the whole text.
    return {fontMetrics().horizontalAdvance(QStringLiteral("\u2026")) + margins.left() + margins.right(),
            QLabel::sizeHint().height()};
}

QString OneLineLabel::shownText() const
{
    return fittedLine(fontMetrics(), text(), contentsRect().width());
}

void OneLineLabel::paintEvent(QPaintEvent*)
{
    const QString shown = shownText();
    // The whole text where it does not fit; a tip of the owner's own stays.
    if (toolTip().isEmpty() || toolTip() == ownTip_) {
        // `ownTip_` remembers the tip set here, which is how it is told from one set by the owner.
        // It is worked out at each paint, so the tip appears when the label becomes too narrow and
        // goes again when the text fits.
        ownTip_ = shown == text() ? QString() : wholeTextTip(text());
        if (toolTip() != ownTip_) {
            setToolTip(ownTip_);
        }
    }
    QPainter painter(this);
    // The active colours are used in an inactive window too, so the text does not change when
    // another window comes forward.
    painter.setPen(secondary_ ? CardLook::secondary(palette())
                              : palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    painter.setFont(font());
    painter.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine, shown);
}

// ---- link ----------------------------------------------------------------------

InlineLink::InlineLink(const QString& text, QWidget* parent) : QPushButton(text, parent)
{
    setFlat(true);
    // In a dialog a push button is otherwise auto-default, and Enter could press the link in place
    // of the dialog's own button.
    setAutoDefault(false);
    setCursor(Qt::PointingHandCursor);
    // Room round the text for the focus frame, clear of it.
    setStyleSheet(QStringLiteral("QPushButton { border: none; text-align: left; padding: 5px 8px; }"));
    // Tells ApplicationStyle to leave the focus frame to paintEvent() below.
    setProperty("drawsOwnFocusFrame", true);
    tint();
}

void InlineLink::paintEvent(QPaintEvent* event)
{
    QPushButton::paintEvent(event);
    if (showsFocusFrame(*this)) {
        QPainter painter(this);
        drawFocusFrame(painter, QRectF(rect()), 4, palette());
    }
}

void InlineLink::tint()
{
    const QColor colour = CardLook::link(QApplication::palette());
    // setPalette() sends another PaletteChange, which leads back here through changeEvent(). On
    // that second pass the colour already matches and the round ends; without the test it would go
    // on.
    if (palette().color(QPalette::Active, QPalette::ButtonText) != colour) {
        QPalette own = palette();
        CardLook::setEnabledColor(own, QPalette::ButtonText, colour);
        CardLook::setEnabledColor(own, QPalette::WindowText, colour);
        setPalette(own);
    }
}

void InlineLink::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        tint();
    }
    QPushButton::changeEvent(event);
}

// ---- flat button ---------------------------------------------------------------

FlatButton::FlatButton(const QString& text, QWidget* parent) : QPushButton(text, parent)
{
    setFlat(true);
    setAutoDefault(false);
    setProperty("drawsOwnFocusFrame", true);
}

void FlatButton::paintEvent(QPaintEvent* event)
{
    QPushButton::paintEvent(event);
    if (showsFocusFrame(*this)) {
        QPainter painter(this);
        drawFocusFrame(painter, QRectF(rect()), 4, palette());
    }
}

// ---- tool button ---------------------------------------------------------------

FocusToolButton::FocusToolButton(QWidget* parent) : QToolButton(parent)
{
    // A tool button takes the focus by Tab alone unless told otherwise; this adds the click.
    setFocusPolicy(Qt::StrongFocus);
    setProperty("drawsOwnFocusFrame", true);
}

void FocusToolButton::paintEvent(QPaintEvent* event)
{
    QToolButton::paintEvent(event);
    if (showsFocusFrame(*this)) {
        QPainter painter(this);
        // On a button filled while checked the blue frame would be lost against the fill, so the
        // white ring is asked for.
        drawFocusFrame(painter, QRectF(rect()), 5, palette(), filledWhenChecked_ && isChecked());
    }
}

// ---- menu button ---------------------------------------------------------------

namespace {

constexpr int chevronRoom = 14;
// Of the style's room around the label, what lies on the chevron's side.
constexpr int labelPadding = 6;

}  // namespace

MenuButton::MenuButton(QWidget* parent) : QToolButton(parent)
{
    setPopupMode(QToolButton::InstantPopup);
    setFocusPolicy(Qt::StrongFocus);
}

QSize MenuButton::sizeHint() const
{
    const QSize base = QToolButton::sizeHint();
    // A base width of 80 becomes 80 - 6 + 14 + 4 = 92: the padding on the chevron's side goes, and
    // the chevron's room and 4 spare pixels come in.
    return {base.width() - labelPadding + chevronRoom + 4, base.height()};
}

// The label at its own width with the chevron right after it, the two
// centred together in a wider button.
QRect MenuButton::labelRect() const
{
    // Starts from the base class's hint, as the one above already includes the chevron. With a
    // base of 80 the label is 74 wide: it begins at 2 in a button of 92 and at 16 in one of 120.
    // In one of 60 it shrinks to 46 and begins at 0, so the chevron keeps its room.
    const int label = std::min(QToolButton::sizeHint().width() - labelPadding, width() - chevronRoom);
    const int left = std::max(0, (width() - label - chevronRoom) / 2);
    return {left, 0, label, height()};
}

QRect MenuButton::chevronRect() const
{
    const QRect label = labelRect();
    // The right() of a QRect is its last pixel, left + width - 1, so the chevron begins one
    // further on.
    return {label.right() + 1, 0, chevronRoom, height()};
}

void MenuButton::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    // The style's own indicator sits in a corner over the text: drawn here
    // instead, beside it.
    option.features &= ~(QStyleOptionToolButton::HasMenu | QStyleOptionToolButton::MenuButtonPopup);
    // Keeps the style from adding its frame to the panel; the button draws its own at the end of
    // this method.
    option.state &= ~QStyle::State_HasFocus;
    // The panel fills the whole button while the label has a narrower rectangle, so they are drawn
    // in two steps, the first with text and icon taken out so that they do not appear twice.
    QStyleOptionToolButton panel = option;
    panel.text.clear();
    panel.icon = QIcon();
    painter.drawComplexControl(QStyle::CC_ToolButton, panel);
    QStyleOptionToolButton label = option;
    label.rect = labelRect();
    painter.drawControl(QStyle::CE_ToolButtonLabel, label);

    const QRectF area = chevronRect();
    const QPointF centre = area.center();
    QColor ink = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(ink, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    // Offsets from the middle of the chevron's room: 7 wide and 3.5 high, pointing down.
    const QPointF chevron[] = {centre + QPointF(-3.5, -1.75), centre + QPointF(0, 1.75), centre + QPointF(3.5, -1.75)};
    painter.drawPolyline(chevron, 3);
    if (showsFocusFrame(*this)) {
        drawFocusFrame(painter, QRectF(rect()), 4, palette());
    }
}

}  // namespace tovrin
