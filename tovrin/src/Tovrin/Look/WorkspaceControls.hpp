#pragma once
// Small controls the workspace pages and the card share: the keyboard focus
// frame, a switch that shows what it is told and reports presses, a tinted
// symbol, a row of symbol, title and optional subtitle ending in a switch, a
// plain button row ending in a chevron, a one-line label, a link and a menu
// button. Colours are read from the palette when drawn.

#include <QAbstractButton>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>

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
// that draws a frame, and by the application at start.
void followKeyboardNavigation();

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
