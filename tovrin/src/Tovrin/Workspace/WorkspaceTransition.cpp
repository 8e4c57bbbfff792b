/*
 * Brings a window forward from a popover, either at once or by morphing two grabbed pictures on a
 * separate top-level overlay. open() picks the way and falls back to showAtOnce() whenever a
 * condition for the morph fails or a grab is unusable. Otherwise an animation runs t from 0 to 1,
 * each tick computing a Frame that the overlay repaints from, and its end calls finish(), which
 * makes the real window opaque and fades the overlay away. The guarded `overlay` pointer is the
 * shared state: while it is set, another open() starts nothing.
 */
#include "Tovrin/Workspace/WorkspaceTransition.hpp"

#include "Tovrin/Look/DesktopSettings.hpp"

#include <QEasingCurve>
#include <QGuiApplication>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVariantAnimation>

#include <xcb/xcb.h>

#include <algorithm>
#include <string>

namespace tovrin {

namespace {

// Linear interpolation over keyframes.
double keyframed(const std::vector<double>& values, const std::vector<double>& times, double t)
{
    // Needs at least one key, ascending times and one value per time. With the keys of
    // windowOpacity(), t = 0.315 lies halfway between 0.16 and 0.47, so the result is halfway
    // between 0 and 0.62: 0.31.
    if (t <= times.front()) {
        return values.front();
    }
    for (std::size_t i = 1; i < times.size(); ++i) {
        if (t <= times[i]) {
            const double span = times[i] - times[i - 1];
            // Two keys at the same time would divide by zero; the later value is taken instead.
            const double f = span > 0 ? (t - times[i - 1]) / span : 1;
            return values[i - 1] + (values[i] - values[i - 1]) * f;
        }
    }
    return values.back();
}

QRectF mix(const QRectF& a, const QRectF& b, double f)
{
    return {a.x() + (b.x() - a.x()) * f, a.y() + (b.y() - a.y()) * f, a.width() + (b.width() - a.width()) * f,
            a.height() + (b.height() - a.height()) * f};
}

bool defaultCanMorph()
{
    return QGuiApplication::platformName() == QStringLiteral("xcb") && compositingActive();
}

constexpr int margin = 24;       // room for the shadow around the union
constexpr int sidebarWidth = 262;
constexpr int fadeMilliseconds = 70;

}  // namespace

bool compositingActive()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 == nullptr || x11->connection() == nullptr) {
        return false;
    }
    xcb_connection_t* connection = x11->connection();
    // A compositing manager owns the selection _NET_WM_CM_S<screen>.
    const std::string name = "_NET_WM_CM_S0";
    // The 0 asks the server to create the atom if it is missing, so a reply carries a usable atom
    // even where no compositor ever ran.
    auto atomCookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(connection, atomCookie, nullptr);
    if (atom == nullptr) {
        return false;
    }
    auto ownerCookie = xcb_get_selection_owner(connection, atom->atom);
    free(atom);
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(connection, ownerCookie, nullptr);
    // A failed request (null reply) counts as no compositor, like a selection without an owner.
    // XCB replies are allocated with malloc, so each is released with free().
    const bool active = owner != nullptr && owner->owner != XCB_NONE;
    free(owner);
    return active;
}

// ---- overlay -------------------------------------------------------------------

TransitionOverlay::TransitionOverlay(QImage card, QImage window, QColor ground)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::WindowTransparentForInput | Qt::NoDropShadowWindowHint),
      card_(std::move(card)), window_(std::move(window)), ground_(std::move(ground))
{
    setObjectName("workspace.transition");
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The activation requested for the real window must not be taken by the overlay shown above
    // it.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_QuitOnClose, false);
    setFocusPolicy(Qt::NoFocus);
}

void TransitionOverlay::setFrame(const Frame& frame)
{
    frame_ = frame;
    update();
}

void TransitionOverlay::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF shape = frame_.shape;
    // A soft shadow, 3 px down, fading over 12 px.
    for (int i = 12; i > 0; i -= 2) {
        // Six nested rings, i = 12 down to 2, add up towards the shape. Their alpha rises from 1
        // at i = 12 to 8 at i = 2, so the shadow darkens inwards.
        QPainterPath ring;
        ring.addRoundedRect(shape.adjusted(-i, -i + 3, i, i + 3), 14 + i, 14 + i);
        painter.fillPath(ring, QColor(0, 0, 0, static_cast<int>(0.22 * 255 / 6 * (1.0 - i / 14.0))));
    }
    QPainterPath clip;
    clip.addRoundedRect(shape, 14, 14);
    // The ground lies under both pictures because they are translucent together in mid-morph: at t
    // = 0.3 the card is at about 0.53 and the window at 0.28, and the desktop would show through.
    painter.fillPath(clip, ground_);
    painter.setClipPath(clip);
    // From here offsets count from the shape's corner; the clip set before this keeps its place.
    painter.translate(shape.topLeft());
    if (frame_.windowOpacity > 0) {
        painter.setOpacity(frame_.windowOpacity);
        painter.drawImage(QPointF(0, frame_.windowTop), window_);
    }
    if (frame_.cardOpacity > 0) {
        painter.setOpacity(frame_.cardOpacity);
        // Translating before scaling keeps cardTop in unscaled pixels.
        painter.translate(0, frame_.cardTop);
        painter.scale(frame_.cardScale, frame_.cardScale);
        painter.drawImage(QPointF(0, 0), card_);
    }
}

// ---- transition ----------------------------------------------------------------

WorkspaceTransition::WorkspaceTransition(double duration, QObject* parent) : QObject(parent), duration(duration)
{
    desktop.reduceMotion = &systemReduceMotion;
    desktop.canMorph = &defaultCanMorph;
}

// The overlay is a top-level widget without a parent, so nothing else deletes it if the transition
// goes first. Once the overlay is gone the pointer is null and the delete does nothing.
WorkspaceTransition::~WorkspaceTransition() { delete overlay; }

double WorkspaceTransition::cardOpacity(double t) { return keyframed({1, 1, 0, 0}, {0, 0.12, 0.5, 1}, t); }

double WorkspaceTransition::windowOpacity(double t)
{
    return keyframed({0, 0, 0.62, 1, 1}, {0, 0.16, 0.47, 0.81, 1}, t);
}

double WorkspaceTransition::eased(double t)
{
    static const QEasingCurve curve = [] {
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0.35, 0), QPointF(0.2, 1), QPointF(1, 1));
        return c;
    }();
    return curve.valueForProgress(std::clamp(t, 0.0, 1.0));
}

void WorkspaceTransition::showAtOnce(QWidget* window, QWidget* popover)
{
    if (popover != nullptr) {
        popover->hide();
    }
    if (window->isMinimized()) {
        // show() alone would leave a minimised window minimised.
        window->showNormal();
    } else {
        window->show();
    }
    window->raise();
    window->activateWindow();
}

void WorkspaceTransition::open(QWidget* window, QWidget* popover)
{
    if (window == nullptr) {
        return;
    }
    if (overlay) {
        // The running transition brings the window forward.
        if (popover != nullptr) {
            popover->hide();
        }
        return;
    }
    // An unset reduceMotion means motion is allowed, while an unset canMorph means no morph.
    // canMorph comes last because the default one waits on replies from the X server.
    const bool morph = !window->isMinimized() && !(desktop.reduceMotion && desktop.reduceMotion()) &&
                       popover != nullptr && popover->isVisible() && desktop.canMorph && desktop.canMorph();
    if (!morph) {
        showAtOnce(window, popover);
        return;
    }

    const QRect source(popover->mapToGlobal(QPoint(0, 0)), popover->size());
    // Before the first show the frame is not known: assume the content's.
    const QRect target = window->frameGeometry();
    // A 300 by 400 card at (1000, 40) and a 900 by 600 window at (200, 100) unite to 1100 by 660,
    // and the margin makes that 1148 by 708.
    QRect overlayFrame = source.united(target).adjusted(-margin, -margin, margin, margin);
    // A window manager pushes a window larger than the screen back onto it:
    // the overlay keeps within the screen's available area from the start.
    QScreen* screen = QGuiApplication::screenAt(target.center());
    if (screen == nullptr) {
        screen = window->screen();
    }
    if (screen != nullptr) {
        overlayFrame &= screen->availableGeometry();
    }
    if (window->layout() != nullptr) {
        window->layout()->activate();
    }
    // Both pictures are taken while the popover is still visible and the window still opaque.
    const QImage card = popover->grab().toImage();
    const QImage picture = window->grab().toImage();
    // The width test also protects the division for finalScale below. The frame is empty when the
    // union lies wholly outside the available area.
    if (card.isNull() || picture.isNull() || source.width() <= 0 || overlayFrame.isEmpty()) {
        showAtOnce(window, popover);
        return;
    }
    auto* panel = new TransitionOverlay(card, picture, popover->palette().color(QPalette::Window));
    panel->setGeometry(overlayFrame);
    // A card 524 wide ends at scale 0.5, so its picture is as wide as the sidebar.
    const double finalScale = static_cast<double>(sidebarWidth) / source.width();
    QPointer<QWidget> shown(window);
    QPointer<TransitionOverlay> drawn(panel);
    // Each frame from where the overlay and the window stand now: a window
    // manager may have put either elsewhere than asked, and frames the
    // window once it shows.
    auto frameAt = [source, target, finalScale, shown, drawn](double t) {
        const QRect to = shown ? shown->frameGeometry() : target;
        // The title bar's height: the distance from the frame's top to the content's top, 0 while
        // the window has no frame.
        const int contentTop = shown ? shown->geometry().top() - to.top() : 0;
        const QPoint origin = drawn ? drawn->geometry().topLeft() : QPoint();
        const double e = eased(t);
        TransitionOverlay::Frame frame;
        frame.shape = mix(QRectF(source), QRectF(to), e).translated(-origin);
        frame.cardScale = 1 + (finalScale - 1) * e;
        frame.cardTop = contentTop * e;
        frame.cardOpacity = cardOpacity(t);
        frame.windowOpacity = windowOpacity(t);
        frame.windowTop = contentTop;
        return frame;
    };
    // Set before the overlay shows, since a default Frame has an empty shape.
    panel->setFrame(frameAt(0));
    // From here a nested open() returns early, even one triggered by the hide and show calls
    // below.
    overlay = panel;
    panel->show();
    panel->raise();

    popover->hide();
    // The window is drawn under the overlay, invisible until the morph ends.
    window->setWindowOpacity(0);
    window->show();
    window->raise();
    window->activateWindow();

    auto* animation = new QVariantAnimation(this);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setDuration(std::max(1, static_cast<int>(duration * 1000)));
    connect(animation, &QVariantAnimation::valueChanged, panel, [drawn, frameAt](const QVariant& value) {
        if (drawn) {
            drawn->setFrame(frameAt(value.toDouble()));
        }
    });
    // Bound to the transition rather than the panel, so finish() still restores the window's
    // opacity if the overlay was destroyed during the morph.
    connect(animation, &QVariantAnimation::finished, this, [this, shown, drawn, frameAt] {
        // The last frame on the window as it stands at the end.
        if (drawn) {
            drawn->setFrame(frameAt(1));
        }
        finish(shown);
    });
    animation_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void WorkspaceTransition::finish(QWidget* window)
{
    if (window != nullptr) {
        // The window turns opaque under the overlay before the fade, so the fade uncovers it and
        // not the desktop.
        window->setWindowOpacity(1);
        window->raise();
    }
    QPointer<TransitionOverlay> panel = overlay;
    if (!panel) {
        overlay = nullptr;
        return;
    }
    emit morphEnded();
    auto* fade = new QVariantAnimation(this);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    fade->setDuration(fadeMilliseconds);
    connect(fade, &QVariantAnimation::valueChanged, panel, [panel](const QVariant& value) {
        if (panel) {
            panel->setWindowOpacity(value.toDouble());
        }
    });
    connect(fade, &QVariantAnimation::finished, this, [this, panel] {
        if (panel) {
            panel->hide();
            panel->deleteLater();
        }
        // deleteLater() has not run yet, so the pointer is cleared by hand to let the next open()
        // morph.
        overlay = nullptr;
    });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace tovrin
