#pragma once
// The move from the card into the workspace window: an overlay grows from
// the card's place to the window's, the card's picture shrinks into the
// sidebar and fades while the window's picture fades in; then the window is
// there and the overlay fades out. Pure presentation: whatever goes wrong,
// the window ends in front.
//
// On X11 the overlay is a frameless translucent tool window above the
// others that takes no input and no focus, painted from grabs of the card
// and of the window's content (a title bar cannot be grabbed). It needs a
// compositor for its translucency and the window's fade; without one, and
// where windows cannot place themselves (Wayland) or there is no display,
// the window simply comes forward at once.
//
// The overlay stays within the available area of the window's screen (a
// window manager pushes a larger window back onto it), and each frame is
// drawn from where the overlay and the window really stand, so the morph
// ends on the window wherever the window manager put either.

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>
#include <vector>

class QVariantAnimation;

namespace tovrin {

// The overlay window; draws the morph at one moment of it.
class TransitionOverlay final : public QWidget {
    Q_OBJECT
public:
    struct Frame {
        QRectF shape;          // in overlay coordinates
        double cardScale = 1;  // of the card picture
        double cardTop = 0;    // from the shape's top
        double cardOpacity = 1;
        double windowOpacity = 0;
        int windowTop = 0;  // of the window's picture: its title bar's height
    };

    TransitionOverlay(QImage card, QImage window, QColor ground);
    void setFrame(const Frame& frame);
    const Frame& frame() const { return frame_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage card_;
    QImage window_;
    QColor ground_;
    Frame frame_;
};

class WorkspaceTransition final : public QObject {
    Q_OBJECT
public:
    // What the transition asks of the desktop; tests replace it.
    struct Desktop {
        std::function<bool()> reduceMotion;
        // Windows can place themselves and a compositor blends them.
        std::function<bool()> canMorph;
    };

    explicit WorkspaceTransition(double duration, QObject* parent = nullptr);
    ~WorkspaceTransition() override;

    // Present exactly while a transition runs.
    QPointer<TransitionOverlay> overlay;
    // Seconds of the morph; the overlay's fade adds 0.07.
    double duration;
    Desktop desktop;

    // Brings `window` forward from the card in `popover` (may be null).
    void open(QWidget* window, QWidget* popover);

signals:
    // The morph has drawn its last frame, where the window stands; the
    // overlay fades from now.
    void morphEnded();

public:

    // Opacity of the card's and of the window's picture at `t` (0 to 1) of
    // the morph, by linear keyframes.
    static double cardOpacity(double t);
    static double windowOpacity(double t);
    // The morph's timing curve, from (0.35, 0) and (0.2, 1).
    static double eased(double t);

private:
    void showAtOnce(QWidget* window, QWidget* popover);
    void finish(QWidget* window);

    QPointer<QVariantAnimation> animation_;
};

// Whether a compositing manager runs on the X11 display; false elsewhere.
bool compositingActive();

}  // namespace tovrin
