#pragma once
// Small controls the workspace pages share: a switch that shows what it is
// told and reports presses, a tinted symbol, a row of symbol, title and
// optional subtitle ending in a switch, and a plain button row ending in a
// chevron. Colours are read from the palette when drawn.

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>

#include <functional>
#include <optional>

namespace tovrin {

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

// A label that shows its text as written, never as markup: network names and
// other texts from outside.
inline QLabel* plainLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace tovrin
