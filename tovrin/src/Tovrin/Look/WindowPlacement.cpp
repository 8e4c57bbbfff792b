#include "Tovrin/Look/WindowPlacement.hpp"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <memory>
#include <optional>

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

class Keeper final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if ((type != QEvent::Show && type != QEvent::Move && type != QEvent::Resize) || !watched->isWidgetType()) {
            return QObject::eventFilter(watched, event);
        }
        auto* widget = static_cast<QWidget*>(watched);
        if (!placed(widget)) {
            return QObject::eventFilter(watched, event);
        }
        if (type == QEvent::Show) {
            // A window coming back from minimised shows spontaneously, where
            // the user left it.
            if (!event->spontaneous()) {
                comeBack(widget);
                fit(widget);
                followFrame(widget);
            }
        } else if (!event->spontaneous() || (widget->isVisible() && !widget->isMinimized())) {
            // The program's own moves count wherever the window is; the
            // window manager's only while the window is on screen. One
            // minimised is moved about by it (openbox slides it off the
            // screen's bottom as it goes), and Qt takes that place as the
            // window's own.
            widget->setProperty(leftAtProperty, widget->geometry());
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

    // Once the window manager has framed the window, which takes a moment
    // after it is mapped, the real frame may be larger than the one assumed.
    static void followFrame(QWidget* window)
    {
        auto* timer = new QTimer(window);
        timer->setInterval(50);
        auto ticks = std::make_shared<int>(0);
        // Fitted again from where it was shown, not from where the window
        // manager has it meanwhile: openbox slides a window it takes for one
        // coming back from minimised in from the screen's bottom, and Qt hears
        // of each step. A window the program never placed is the window
        // manager's to place, and fitted where it is.
        const std::optional<QRect> shownAt =
            window->testAttribute(Qt::WA_Moved) ? std::optional(window->geometry()) : std::nullopt;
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

void keepWindowsOnScreen()
{
    static Keeper* keeper = nullptr;
    if (keeper == nullptr && qApp != nullptr) {
        keeper = new Keeper(qApp);
        qApp->installEventFilter(keeper);
    }
}

}  // namespace tovrin::WindowPlacement
