#pragma once
// Small controls the workspace pages and the card share: the keyboard focus
// frame, a switch that shows what it is told and reports presses, a tinted
// symbol, a row of symbol, title and optional subtitle ending in a switch, a
// plain button row ending in a chevron, a one-line label, a link and a menu
// button. Colours are read from the palette when drawn.

#include <QAbstractButton>
#include <QLabel>
#include <QListWidget>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QWidget>

#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QPainter;

namespace tovrin {

// ---- the keyboard focus frame ------------------------------------------------------
// Every control draws it only while the user moves through the controls with
// the keyboard (from Tab or an arrow key until the next press of the mouse),
// so focus a click leaves behind never looks like a second selection. It is
// a ring in the focus blue with a ring of the ground inside it, and on a
// blue (selected) control a white ring set in from its edge, so it shows on
// the page and on a selection alike.

// Whether the user is moving with the keyboard now.
bool keyboardNavigationActive();
// Whether `widget` is to draw its focus frame now.
bool showsFocusFrame(const QWidget& widget);
// Draws the frame just inside `area`; `onBlue` for a control filled with the
// selection blue.
void drawFocusFrame(QPainter& painter, const QRectF& area, qreal radius, const QPalette& palette, bool onBlue = false);
// Starts following the keyboard and the mouse; made by the first control
// that draws a frame, and by the application at start. From then on Tab and
// Shift+Tab move through every window's controls in reading order.
void followKeyboardNavigation();

// The application's style over `base` (which it takes): the same frame on
// the controls the style draws (push buttons, menus, fields, time fields,
// tool buttons) instead of the style's own marks, a tint or a dotted line on
// the text; and an alert's destructive button in the destructive red.
QStyle* applicationStyle(QStyle* base);

// ---- reading order ---------------------------------------------------------------
// Tab goes top to bottom and leading to trailing as the layouts place the
// controls, whatever order they were made in: rows made after the button
// below them, a page built after the sidebar, conditions added later.

// The controls under `root` that Tab reaches, in reading order; with
// `withDisabled` the disabled ones too, in their places.
std::vector<QWidget*> tabStops(QWidget* root, bool withDisabled = false);
// Gives the focus to the stop after (or before) the one holding it in its
// window, round from the end to the start; false when the window has none.
bool moveFocusInReadingOrder(QWidget* from, bool forward);

// Keeps the keyboard focus across a rebuild of a list: made before the old
// content goes, it gives the focus back afterwards to the same control in
// the new content (found by the object names and `focusKey` properties on
// its way down from the container, so a row keeps its control wherever it
// moved), or, when that is gone or disabled, to its nearest neighbour.
class FocusKeeper final {
public:
    explicit FocusKeeper(QWidget* container);
    // Whether the focus was inside when the keeper was made.
    bool held() const { return held_; }
    void restore(QWidget* container) const;

private:
    bool held_ = false;
    QStringList path_;
    int index_ = 0;
};

// A list whose focus frame runs round the whole list: a tint of the
// selected row alone is not seen.
class FocusFramedList : public QListWidget {
    Q_OBJECT
public:
    using QListWidget::QListWidget;

protected:
    void paintEvent(QPaintEvent* event) override;
    // The frame is drawn on the viewport, which a change of focus does not
    // repaint by itself.
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};

// A switch that never flips itself: a press emits clicked() with the
// position unchanged; setOn shows the model's value.
class Switch final : public QAbstractButton {
    Q_OBJECT
public:
    explicit Switch(QWidget* parent = nullptr);
    void setOn(bool on) { setChecked(on); }
    bool isOn() const { return isChecked(); }
    QSize sizeHint() const override { return {32, 18}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override {}
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

// A symbol tinted with the primary or the secondary colour, in a frame of
// `frame` pixels wide.
class SymbolLabel final : public QLabel {
    Q_OBJECT
public:
    enum class Tone { primary, secondary, tertiary };
    SymbolLabel(QString symbol, int size, Tone tone, int frame, QWidget* parent = nullptr);
    void setSymbol(const QString& symbol);
    QString symbol() const { return symbol_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void draw();
    QString symbol_;
    int size_;
    Tone tone_;
};

// Symbol, title over an optional subtitle, flexible space, a switch.
class OptionRow final : public QWidget {
    Q_OBJECT
public:
    OptionRow(const QString& symbol, const QString& title, const std::optional<QString>& subtitle,
              QWidget* parent = nullptr);
    Switch* toggle() const { return switch_; }
    QLabel* subtitle() const { return subtitle_; }

private:
    Switch* switch_;
    QLabel* subtitle_ = nullptr;
};

// A plain button whose whole row answers clicks: symbol, text, flexible
// space, chevron.
class ChevronRow final : public QAbstractButton {
    Q_OBJECT
public:
    ChevronRow(const QString& symbol, const QString& text, bool captionText, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
};

// Gives `widget`'s text the secondary colour of the application's palette;
// a label that shows secondary text calls it again on each palette change.
void tintSecondary(QWidget& widget);

// A label in the secondary colour of the application's palette, restyled
// when the appearance changes.
class SecondaryLabel final : public QLabel {
    Q_OBJECT
public:
    explicit SecondaryLabel(const QString& text, QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void tint();
};

// One line of plain text that never wraps: cut with an ellipsis when narrow
// (`fittedLine`), the whole text then in its tool tip. Its height stays one
// line whatever the text, so what lies below it never moves. `secondary`
// draws it in the secondary colour of the appearance in use.
class OneLineLabel final : public QLabel {
    Q_OBJECT
public:
    explicit OneLineLabel(QWidget* parent = nullptr, bool secondary = false);
    QSize minimumSizeHint() const override;
    // The text as drawn at the present width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool secondary_;
    // The tip this label set; one its owner set stays.
    QString ownTip_;
};

// A button drawn as a link, in the link blue of the appearance in use.
class InlineLink final : public QPushButton {
    Q_OBJECT
public:
    explicit InlineLink(const QString& text, QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void tint();
};

// A push button without a bevel, a plain symbol and text ("Add rule set"):
// the style draws no focus on a flat button, so it draws the frame itself.
class FlatButton final : public QPushButton {
    Q_OBJECT
public:
    explicit FlatButton(const QString& text, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A tool button (an icon, a day of the week) that draws the focus frame
// itself, since the style draws none on a raised-on-hover or styled one;
// `filledWhenChecked` for one whose checked state fills it with the blue.
class FocusToolButton final : public QToolButton {
    Q_OBJECT
public:
    explicit FocusToolButton(QWidget* parent = nullptr);
    void setFilledWhenChecked(bool filled) { filledWhenChecked_ = filled; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool filledWhenChecked_ = false;
};

// A button that opens a menu: its text, then a downward chevron drawn inside
// the button at the trailing end, with room kept for it, so the chevron
// never covers the text nor hangs below the edge.
class MenuButton final : public QToolButton {
    Q_OBJECT
public:
    explicit MenuButton(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // Where the chevron is drawn.
    QRect chevronRect() const;
    // Where the symbol and text are drawn.
    QRect labelRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A label that shows its text as written, never as markup: network names and
// other texts from outside.
inline QLabel* plainLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace tovrin
