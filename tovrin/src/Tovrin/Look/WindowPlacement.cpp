#include "Tovrin/Look/WindowPlacement.hpp"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QByteArray>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

namespace tovrin::WindowPlacement {

namespace {

// The frame the window manager last put round a window of Tovrin.
QMargins& lastFrame()
{
    static QMargins frame;
    return frame;
}

// A window the user sees as one: not the tray icon's, not a popup, a tool
// window (the opening transition) or a tooltip.
bool placed(const QWidget* widget)
{
    if (widget == nullptr || !widget->isWindow()) {
        return false;
    }
    const Qt::WindowType type = widget->windowType();
    return (type == Qt::Window || type == Qt::Dialog || type == Qt::Sheet) &&
           !widget->windowFlags().testFlag(Qt::BypassWindowManagerHint) &&
           !widget->windowFlags().testFlag(Qt::X11BypassWindowManagerHint) &&
           widget->objectName() != QStringLiteral("QSystemTrayIconSys");
}

// The frame round a mapped window; none before the window manager has put one.
QMargins frameOf(const QWidget* window)
{
    const QWindow* handle = window->windowHandle();
    return handle != nullptr && window->isVisible() ? handle->frameMargins() : QMargins();
}

QScreen* screenOf(const QWidget* window, const QRect& at)
{
    if (QScreen* screen = QGuiApplication::screenAt(at.center())) {
        return screen;
    }
    return window->screen() != nullptr ? window->screen() : QGuiApplication::primaryScreen();
}

// Moves `window`, shown at `from`, only if that place does not fit the screen
// with `frame`.
void fitFrom(QWidget* window, const QRect& from, const QMargins& frame)
{
    const QScreen* screen = screenOf(window, from);
    if (screen == nullptr) {
        return;
    }
    const QRect place = fitted(from, frame, window->minimumSize(), screen->availableGeometry());
    // The window's own area, not its frame's: move() places the frame where
    // Qt knows it, and before the first frame it does not.
    if (place != from) {
        window->setGeometry(place);
    }
}

// Where a window was last left, kept on the window itself.
constexpr const char* leftAtProperty = "tovrin.leftAt";
// Set on a dialog shown where nobody put it: it goes over its window once its
// own show has settled its size.
constexpr const char* overItsWindowProperty = "tovrin.overItsWindow";
// The least height a dialog had when it was first shown.
constexpr const char* leastHeightProperty = "tovrin.leastHeight";
// On a sheet the window manager put elsewhere: where its window stood and
// its size then, and how often it has been put back since.
constexpr const char* putBackProperty = "tovrin.putBackOverItsWindow";
// Put back this often for one place of its window and one size of its own,
// then left where the window manager keeps it (one that keeps windows on
// screen, say).
constexpr int mostPutBacks = 4;
// Set on a window that had the keyboard as it was hidden.
constexpr const char* closedWithTheKeyboardProperty = "tovrin.closedWithTheKeyboard";

// The window a sheet or alert belongs to: the window of its parent.
QWidget* ownerOf(const QWidget* dialog)
{
    return dialog->parentWidget() != nullptr ? dialog->parentWidget()->window() : nullptr;
}

// A sheet or alert on screen over `window`: a dialog of its own, not one of
// a dialog of it.
bool sheetOver(const QWidget* child, const QWidget* window)
{
    return child->isWindow() && qobject_cast<const QDialog*>(child) != nullptr && placed(child) &&
           ownerOf(child) == window && child->isVisible() && !child->isMinimized();
}

// The top-level widget whose native window is `window`.
QWidget* widgetOf(const QObject* window)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->windowHandle() == window) {
            return widget;
        }
    }
    return nullptr;
}

class Keeper final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (type == QEvent::Show && !event->spontaneous() && watched->isWindowType()) {
            // The native window is about to be mapped: the widget's own show
            // has run, so a dialog has its size and Qt has had its go at
            // placing it.
            if (QWidget* widget = widgetOf(watched); placed(widget)) {
                aboutToMap(widget);
            }
            return QObject::eventFilter(watched, event);
        }
        if ((type != QEvent::Show && type != QEvent::Hide && type != QEvent::Move && type != QEvent::Resize &&
             type != QEvent::WindowDeactivate && type != QEvent::WindowActivate && type != QEvent::LayoutRequest) ||
            !watched->isWidgetType()) {
            return QObject::eventFilter(watched, event);
        }
        auto* widget = static_cast<QWidget*>(watched);
        if (!placed(widget)) {
            return QObject::eventFilter(watched, event);
        }
        if (type == QEvent::LayoutRequest) {
            // A row came or went: laid out now, as the window would right
            // after, then given the room the rows need.
            if (widget->isVisible() && qobject_cast<QDialog*>(widget) != nullptr && widget->layout() != nullptr) {
                widget->layout()->activate();
                roomForRows(widget);
            }
            return QObject::eventFilter(watched, event);
        }
        if (type == QEvent::Show) {
            // A window coming back from minimised shows spontaneously, where
            // the user left it.
            if (!event->spontaneous()) {
                comeBack(widget);
                // Before the dialog's own show, which places one nobody
                // placed and then forgets it did.
                widget->setProperty(overItsWindowProperty,
                                    qobject_cast<QDialog*>(widget) != nullptr && !widget->testAttribute(Qt::WA_Moved));
            }
        } else if (type == QEvent::WindowActivate) {
            handOnTheKeyboard(widget);
        } else if (type == QEvent::WindowDeactivate) {
            // Without a window manager Qt hears that the keyboard has gone
            // while the window is being hidden, before its hide event.
            if (widget->isHidden()) {
                widget->setProperty(closedWithTheKeyboardProperty, true);
            }
        } else if (type == QEvent::Hide) {
            if (!event->spontaneous()) {
                giveTheKeyboardBack(widget);
            }
            widget->setProperty(closedWithTheKeyboardProperty, QVariant());
        } else if (!event->spontaneous() || (widget->isVisible() && !widget->isMinimized())) {
            // The program's own moves count wherever the window is; the
            // window manager's only while the window is on screen. One
            // minimised is moved about by it (openbox slides it off the
            // screen's bottom as it goes), and Qt takes that place as the
            // window's own.
            widget->setProperty(leftAtProperty, widget->geometry());
        }
        if (type == QEvent::Resize && widget->isVisible()) {
            roomForRows(widget);
        }
        if ((type == QEvent::Move || type == QEvent::Resize) && widget->isVisible() && !widget->isMinimized()) {
            keepSheetsOver(widget);
            // Grown or shrunk as a row came or went, or put somewhere by the
            // window manager: a sheet stays over its window.
            keepOverItsWindow(widget, event->spontaneous());
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // Moved while off screen by anyone but the program: shown again where
    // it was left.
    static void comeBack(QWidget* window)
    {
        const QRect left = leftAt(window);
        if (left != window->geometry()) {
            window->setGeometry(left);
        }
    }

    // A sheet or alert goes over its window, exactly, with a window manager
    // or without; a window the program placed is fitted where it put it; one
    // nobody placed is the window manager's to place, fitted once framed.
    // Fitted any earlier, a dialog still stands at the screen's corner, and
    // the move would keep Qt from centring it.
    static void aboutToMap(QWidget* window)
    {
        roomForRows(window);
        const bool overItsOwner = window->property(overItsWindowProperty).toBool();
        window->setProperty(overItsWindowProperty, QVariant());
        if (overItsOwner) {
            const QRect over = overItsWindow(window);
            if (over != window->geometry()) {
                window->setGeometry(over);
            }
        }
        const bool placedByTheProgram = overItsOwner || window->testAttribute(Qt::WA_Moved);
        if (placedByTheProgram) {
            fit(window);
        }
        followFrame(window, placedByTheProgram ? std::optional(window->geometry()) : std::nullopt);
        if (overItsOwner) {
            // As Qt does for a dialog it centres: shown again, it goes over
            // its window again, wherever that is by then.
            window->setAttribute(Qt::WA_Moved, false);
        }
    }

    // Without a window manager nothing gives the keyboard back when a sheet
    // or alert that had it closes: the window under it takes it again, and
    // with it the control that had it, the one that opened the sheet.
    static void giveTheKeyboardBack(const QWidget* window)
    {
        QWidget* owner = window->parentWidget() != nullptr ? window->parentWidget()->window() : nullptr;
        const bool hadTheKeyboard =
            QApplication::activeWindow() == window || window->property(closedWithTheKeyboardProperty).toBool();
        if (owner != nullptr && hadTheKeyboard && owner->isVisible() &&
            !owner->isMinimized() && owner->windowHandle() != nullptr) {
            // Asked of the native window: Qt takes a window whose dialog
            // has the keyboard for active already, and asks nothing.
            owner->windowHandle()->requestActivate();
        }
    }

    // A sheet whose text wraps needs more height the narrower it is, which
    // its layout leaves out of the least size it gives the window (and so
    // the window manager, which may shrink it to that, squashing a row): its
    // least height is what its rows need at its width, each control at its
    // size hint, the first time and each time a row comes or goes. Only a
    // dialog: a window of its own scrolls what does not fit, and one of a
    // fixed size (an alert) has sized itself.
    static void roomForRows(QWidget* window)
    {
        QLayout* layout = window->layout();
        if (qobject_cast<QDialog*>(window) == nullptr || layout == nullptr || !layout->hasHeightForWidth() ||
            window->minimumSize() == window->maximumSize()) {
            return;
        }
        // The least height it was first shown with stays its floor: one the
        // program gave it, say.
        QVariant floor = window->property(leastHeightProperty);
        if (!floor.isValid()) {
            floor = window->minimumHeight();
            window->setProperty(leastHeightProperty, floor);
        }
        const int needed = std::max({floor.toInt(), layout->totalMinimumSize().height(),
                                     layout->totalMinimumHeightForWidth(window->width())});
        if (needed != window->minimumHeight()) {
            // Grows the window when it is shorter.
            window->setMinimumHeight(needed);
        }
    }

    // A sheet or alert on screen that is not over its window goes there.
    // The window manager has the last word on where a window goes, and says
    // it with each move it makes (a ConfigureNotify), the one it answers a
    // request with included: openbox places a sheet it is still mapping
    // itself and then answers a move asked meanwhile with that place. Such a
    // place is not over the window either, so the sheet is put back once
    // more; a window manager that refuses the place is asked only a few
    // times, until the window moves or the sheet changes size.
    static void keepOverItsWindow(QWidget* dialog, bool byTheWindowManager)
    {
        const QWidget* owner = ownerOf(dialog);
        if (owner == nullptr || !sheetOver(dialog, owner) || !owner->isVisible() || owner->isMinimized()) {
            return;
        }
        const QScreen* screen = screenOf(dialog, overItsWindow(dialog));
        if (screen == nullptr) {
            return;
        }
        const QMargins frame = frameOf(dialog);
        const QRect place = fitted(overItsWindow(dialog), frame.isNull() ? lastFrame() : frame,
                                   dialog->minimumSize(), screen->availableGeometry());
        if (place == dialog->geometry()) {
            return;
        }
        if (byTheWindowManager) {
            const QRect key(owner->geometry().topLeft(), dialog->size());
            const QVariantList last = dialog->property(putBackProperty).toList();
            const int times = last.size() == 2 && last.at(0).toRect() == key ? last.at(1).toInt() : 0;
            if (times >= mostPutBacks) {
                return;
            }
            dialog->setProperty(putBackProperty, QVariantList{key, times + 1});
        }
        dialog->setGeometry(place);
    }

    // A sheet goes with its window, whatever moved it: the window manager,
    // the program putting it back on screen, or the person. Each sheet moved
    // takes its own alert along in turn.
    static void keepSheetsOver(const QWidget* window)
    {
        for (QWidget* child : window->findChildren<QWidget*>()) {
            if (!sheetOver(child, window)) {
                continue;
            }
            const QRect over = overItsWindow(child);
            if (over != child->geometry()) {
                child->setGeometry(over);
                fit(child);
            }
        }
    }

    // A window blocked by a sheet that gets the keyboard (shown again, its
    // window manager activating it after the sheet, a click on it) passes
    // it on to the sheet in front, where keys are not lost. Once Qt has
    // finished activating it, and only if nothing else took the keyboard
    // meanwhile.
    static void handOnTheKeyboard(QWidget* window)
    {
        QWidget* front = frontSheetOf(window);
        if (front == nullptr) {
            return;
        }
        QTimer::singleShot(0, front, [front, owner = QPointer<QWidget>(window)] {
            if (owner == nullptr || QApplication::activeWindow() != owner || frontSheetOf(owner) != front) {
                return;
            }
            front->raise();
            if (front->windowHandle() != nullptr) {
                // Asked of the native window: Qt takes a window whose dialog
                // has the keyboard for active already, and asks nothing.
                front->windowHandle()->requestActivate();
            }
        });
    }

    // Once the window manager has framed the window, which takes a moment
    // after it is mapped, the real frame may be larger than the one assumed.
    static void followFrame(QWidget* window, const std::optional<QRect>& shownAt)
    {
        auto* timer = new QTimer(window);
        timer->setInterval(50);
        auto ticks = std::make_shared<int>(0);
        // Fitted again from where it was shown, not from where the window
        // manager has it meanwhile: openbox slides a window it takes for one
        // coming back from minimised in from the screen's bottom, and Qt hears
        // of each step. A window the program never placed is the window
        // manager's to place, and fitted where it is.
        QObject::connect(timer, &QTimer::timeout, window, [window, timer, ticks, shownAt] {
            const QMargins frame = frameOf(window);
            if (!frame.isNull()) {
                lastFrame() = frame;
                fitFrom(window, shownAt.value_or(window->geometry()), frame);
            }
            // Without a window manager no frame ever comes.
            if (!frame.isNull() || ++*ticks >= 60 || !window->isVisible()) {
                timer->deleteLater();
                timer->stop();
            }
        });
        timer->start();
    }
};

// Set on a window whose sheets, hidden with it, come back a turn of the
// event loop after it is shown again.
constexpr const char* sheetsToComeBackProperty = "tovrin.sheetsToComeBack";

// The top-level widget whose native window is `window`.
QWidget* widgetOfNative(xcb_window_t window)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->internalWinId() == window) {
            return widget;
        }
    }
    return nullptr;
}

// Keys go to the sheet in front of the window they are for, in the order
// they were typed. Qt drops a key for a window blocked by a sheet before any
// filter of the widgets sees it, and gives a key to the window it last heard
// got the keyboard, whichever window the X server sent it to. That may be
// the window behind the sheet: a window manager running late gives it the
// keyboard for a moment after the sheet had it, and one gives it the
// keyboard before the sheet in front is on screen, when Qt takes the window
// itself for the one with the keyboard (it hands the keyboard on only to a
// sheet it has seen on screen). So a key the X server sends to a window
// with a sheet in front is sent again to the sheet through the X server,
// after a focus-in to the sheet, which Qt reads first: it takes the sheet
// for the one with the keyboard and gives it the key. Where the sheet is on
// screen the keyboard itself goes back to it as of the key. Keys that come
// meanwhile go the same way, so that none overtakes one sent before it.
// A window whose sheets come back a turn after it (`sheetsToComeBack`)
// holds the keys for it until they are back, and every key after them: its
// own widgets would get them meanwhile.
// A window brought forward by the person's act in another (`keysFollow`)
// gets the keys the X server sends to that other until the keyboard leaves
// it: a person types as soon as the sheet shows, and the window manager
// moves the keyboard a step behind. The X server sends keys typed right
// after a click before the program has even heard of the click, so the
// keys Qt delivers to that window after the click go the same way.
class KeysToTheSheetInFront final : public QObject, public QAbstractNativeEventFilter {
public:
    using QObject::QObject;

    void follow(QWidget* from, QWidget* window)
    {
        from_ = from;
        window_ = window;
        qApp->installEventFilter(this);
    }

    // The keys held go on, in order: to the sheet in front of the window
    // they are for, or where they were going when it has none.
    void release()
    {
        for (const Held& held : std::exchange(held_, {})) {
            const QWidget* owner = held.owner;
            const QWidget* aimedAt = held.aimedAt;
            const QWidget* to = owner != nullptr && owner->isVisible() ? frontSheetOf(owner) : nullptr;
            if (to == nullptr) {
                to = aimedAt;
            }
            if (to != nullptr) {
                send(held.key, *to, to != aimedAt);
            }
        }
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* /*result*/) override
    {
        if (eventType != QByteArrayLiteral("xcb_generic_event_t")) {
            return false;
        }
        auto* event = static_cast<xcb_generic_event_t*>(message);
        const std::uint8_t type = event->response_type & 0x7f;
        const bool sentByAClient = (event->response_type & 0x80) != 0;
        if (type == XCB_FOCUS_OUT) {
            const auto* focus = reinterpret_cast<const xcb_focus_out_event_t*>(event);
            // The keyboard has left the window giving way: keys go where it is.
            if (!sentByAClient && from_ != nullptr && focus->event == from_->internalWinId() &&
                focus->detail != XCB_NOTIFY_DETAIL_POINTER && focus->mode != XCB_NOTIFY_MODE_GRAB &&
                focus->mode != XCB_NOTIFY_MODE_UNGRAB) {
                stopFollowing();
            }
            return false;
        }
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) {
            return false;
        }
        // A key release has the same layout.
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
        if (sentByAClient && sent_ > 0) {
            // One sent again, back: Qt takes it from here.
            --sent_;
            return false;
        }
        if (sent_ > 0 && static_cast<std::uint16_t>(key->sequence - lastSent_) < 0x8000) {
            // The X server had handled the last one sent when it made this
            // key: those not back went to a window gone meanwhile.
            sent_ = 0;
        }
        if (route(*key)) {
            return true;
        }
        passed_.push_back({key->detail, key->time, type});
        if (passed_.size() > 64) {
            passed_.erase(passed_.begin());
        }
        return false;
    }

protected:
    // Only while a window follows another.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (type == QEvent::WindowActivate || type == QEvent::MouseButtonPress || type == QEvent::Hide) {
            // Qt gives the keyboard to the window giving way again, the
            // person clicks in it, or either goes.
            if (from_ == nullptr || window_ == nullptr || !from_->isVisible() || !window_->isVisible() ||
                (type != QEvent::Hide && watched->isWidgetType() &&
                 static_cast<const QWidget*>(watched)->window() == from_)) {
                stopFollowing();
            }
            return false;
        }
        if ((type != QEvent::KeyPress && type != QEvent::KeyRelease) || !event->spontaneous() || from_ == nullptr ||
            watched != from_->windowHandle()) {
            return false;
        }
        auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        const auto* key = static_cast<const QKeyEvent*>(event);
        const std::uint8_t nativeType = type == QEvent::KeyPress ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
        // Only a key Qt had from the X server and kept for itself; not one
        // sent again, back.
        const auto passed = std::find(passed_.begin(), passed_.end(),
                                      Passed{static_cast<std::uint8_t>(key->nativeScanCode()),
                                             static_cast<std::uint32_t>(key->timestamp()), nativeType});
        if (x11 == nullptr || passed == passed_.end()) {
            return false;
        }
        passed_.erase(passed);
        xcb_key_press_event_t native{};
        native.response_type = nativeType;
        native.detail = static_cast<xcb_keycode_t>(key->nativeScanCode());
        native.time = static_cast<xcb_timestamp_t>(key->timestamp());
        native.root = xcb_setup_roots_iterator(xcb_get_setup(x11->connection())).data->root;
        native.event = static_cast<xcb_window_t>(from_->internalWinId());
        native.state = static_cast<std::uint16_t>(key->nativeModifiers());
        native.same_screen = 1;
        return route(native);
    }

private:
    struct Held {
        xcb_key_press_event_t key;
        // The window the X server sent it to, and the one it is for.
        QPointer<QWidget> aimedAt;
        QPointer<QWidget> owner;
    };
    struct Passed {
        std::uint8_t detail;
        std::uint32_t time;
        std::uint8_t type;
        bool operator==(const Passed&) const = default;
    };

    static bool sheetsToComeBack(const QWidget* window)
    {
        return window->isVisible() && window->property(sheetsToComeBackProperty).toBool();
    }

    // Whether the key the X server sent is taken: sent on, or held.
    bool route(const xcb_key_press_event_t& key)
    {
        QWidget* aimedAt = widgetOfNative(key.event);
        if (aimedAt == nullptr) {
            return false;
        }
        QWidget* owner = from_ != nullptr && aimedAt == from_ && window_ != nullptr && window_->isVisible()
                             ? window_.data()
                             : aimedAt;
        if (!held_.empty() || sheetsToComeBack(owner)) {
            held_.push_back({key, aimedAt, owner});
            return true;
        }
        const QWidget* to = frontSheetOf(owner);
        if (to == nullptr) {
            if (sent_ == 0) {
                return false;
            }
            to = aimedAt;
        }
        send(key, *to, to != aimedAt);
        return true;
    }

    // To the program that made the window, whatever has the focus; after a
    // focus-in where the key goes to another window than the X server sent
    // it to.
    void send(xcb_key_press_event_t key, const QWidget& to, bool focusIn)
    {
        auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        if (x11 == nullptr) {
            return;
        }
        xcb_connection_t* connection = x11->connection();
        const auto window = static_cast<xcb_window_t>(to.internalWinId());
        if (focusIn) {
            if (to.windowHandle() != nullptr && to.windowHandle()->isExposed()) {
                // The keyboard back to the sheet at once, as of this key, as
                // the program may while one of its windows has it.
                xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, window, key.time);
            }
            xcb_focus_in_event_t in{};
            in.response_type = XCB_FOCUS_IN;
            in.detail = XCB_NOTIFY_DETAIL_NONLINEAR;
            in.event = window;
            in.mode = XCB_NOTIFY_MODE_NORMAL;
            // An event sent is 32 bytes long.
            std::array<char, 32> bytes{};
            std::memcpy(bytes.data(), &in, sizeof in);
            xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, bytes.data());
        }
        key.event = window;
        key.child = XCB_NONE;
        lastSent_ = static_cast<std::uint16_t>(
            xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&key))
                .sequence);
        xcb_flush(connection);
        ++sent_;
    }

    void stopFollowing()
    {
        from_ = nullptr;
        window_ = nullptr;
        qApp->removeEventFilter(this);
    }

    // Keys sent again that have yet to come back.
    int sent_ = 0;
    // The request that sent the last of them.
    std::uint16_t lastSent_ = 0;
    std::vector<Held> held_;
    // The last keys Qt had from the X server and kept for itself.
    std::vector<Passed> passed_;
    // The window giving way, and the one brought forward.
    QPointer<QWidget> from_;
    QPointer<QWidget> window_;
};

KeysToTheSheetInFront& keys()
{
    static QPointer<KeysToTheSheetInFront> keys;
    if (keys == nullptr) {
        keys = new KeysToTheSheetInFront(qApp);
        qApp->installNativeEventFilter(keys);
    }
    return *keys;
}

}  // namespace

QRect fitted(const QRect& wanted, const QMargins& frame, const QSize& minimum, const QRect& area)
{
    const QSize room(area.width() - frame.left() - frame.right(), area.height() - frame.top() - frame.bottom());
    const QSize size(std::max(std::min(wanted.width(), room.width()), minimum.width()),
                     std::max(std::min(wanted.height(), room.height()), minimum.height()));
    // The frame's left and top edges first kept in, then its right and bottom
    // where they can be: a title bar never leaves the area.
    const int frameWidth = size.width() + frame.left() + frame.right();
    const int frameHeight = size.height() + frame.top() + frame.bottom();
    int left = wanted.left() - frame.left();
    int top = wanted.top() - frame.top();
    left = std::max(std::min(left, area.left() + area.width() - frameWidth), area.left());
    top = std::max(std::min(top, area.top() + area.height() - frameHeight), area.top());
    return {QPoint(left + frame.left(), top + frame.top()), size};
}

void fit(QWidget* window)
{
    if (!placed(window)) {
        return;
    }
    const QMargins frame = frameOf(window);
    fitFrom(window, window->geometry(), frame.isNull() ? lastFrame() : frame);
}

QRect leftAt(const QWidget* window)
{
    const QVariant left = window->property(leftAtProperty);
    return left.isValid() ? left.toRect() : window->geometry();
}

QRect overItsWindow(const QWidget* dialog)
{
    const QWidget* owner = ownerOf(dialog);
    QRect place(QPoint(), dialog->size());
    if (owner != nullptr && owner->isVisible() && !owner->isMinimized()) {
        place.moveCenter(owner->geometry().center());
    } else if (const QScreen* screen =
                   dialog->screen() != nullptr ? dialog->screen() : QGuiApplication::primaryScreen()) {
        place.moveCenter(screen->availableGeometry().center());
    }
    return place;
}

QWidget* frontSheetOf(const QWidget* window)
{
    if (window == nullptr) {
        return nullptr;
    }
    // findChildren walks down, so an alert over a sheet comes after the sheet.
    QWidget* front = nullptr;
    for (QWidget* child : window->findChildren<QWidget*>()) {
        if (child->windowModality() != Qt::NonModal && sheetOver(child, front != nullptr ? front : window)) {
            front = child;
        }
    }
    return front;
}

void keepWindowsOnScreen()
{
    static Keeper* keeper = nullptr;
    if (keeper == nullptr && qApp != nullptr) {
        keeper = new Keeper(qApp);
        qApp->installEventFilter(keeper);
        keys();
    }
}

void keysFollow(QWidget* from, QWidget* window)
{
    if (qApp != nullptr && from != nullptr && window != nullptr) {
        keys().follow(from, window);
    }
}

void sheetsToComeBack(QWidget* window, bool coming)
{
    if (window == nullptr) {
        return;
    }
    window->setProperty(sheetsToComeBackProperty, coming ? QVariant(true) : QVariant());
    if (qApp != nullptr && (!coming || !window->isVisible())) {
        keys().release();
    }
}

}  // namespace tovrin::WindowPlacement
