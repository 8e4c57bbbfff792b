/*
 * Draws a row of option buttons and turns clicks and arrow keys into calls to `onSelect`. The
 * picker builds one button per option, watches their keys through an event filter and passes on
 * the position of the one chosen. Nothing changes its look at that point: the owner answers with
 * `setSelected`, which stores the index and pushes a selected or plain look into every button.
 * Each button then measures and paints itself from that look, its texts and the contrast setting,
 * so measuring and painting must use the same font and margins.
 */
#include "Tovrin/Look/ModePicker.hpp"

#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/CardSymbols.hpp"
#include "Tovrin/Look/DesktopSettings.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionToolButton>

namespace tovrin {

namespace {

// The symbol is centred in a band taller than itself: (18 - 15) / 2 leaves 1.5 above and below it.
constexpr int symbolHeight = 18;
constexpr int symbolSize = 15;

// The selected caption is heavier and so may be wider; anything that measures a caption has to ask
// for the weight it will be drawn in.
QFont captionFont(bool selected)
{
    return CardLook::font(CardLook::TextStyle::caption, selected ? QFont::DemiBold : QFont::Normal);
}

}  // namespace

bool systemDifferentiateWithoutColor()
{
    const DesktopContrast* contrast = DesktopContrast::current();
    return contrast != nullptr && contrast->high();
}

// ---- button --------------------------------------------------------------------

ModeButton::ModeButton(QWidget* parent) : QToolButton(parent)
{
    setCheckable(true);
    // Strong focus takes both Tab and a click, and the picker's arrow keys work only from a
    // focused button.
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    followKeyboardNavigation();
}

// The qualifier is needed: inside the class the plain name finds this member, which takes no
// argument, and hides the free function.
bool ModeButton::showsFocusFrame() const { return tovrin::showsFocusFrame(*this); }

void ModeButton::setSymbol(const QString& symbol)
{
    symbol_ = symbol;
    update();
}

void ModeButton::setSelectedLook(bool selected)
{
    selected_ = selected;
    // This emits `toggled` but not `clicked`, so showing a selection does not report one back
    // through `onSelect`.
    setChecked(selected);
    // The change of weight can wrap the caption differently and alter the height needed, so the
    // layout has to ask again.
    updateGeometry();
    update();
}

void ModeButton::setDifferentiate(bool on)
{
    differentiate_ = on;
    update();
}

// The 4 taken off the width are the 2 pixels `paintEvent` leaves on either side of the caption.
// The height of 1000 just gives the wrapped lines room, and the width stays at least 1 in a very
// narrow button.
QRect ModeButton::textRect(int width) const
{
    const QFontMetrics metrics(captionFont(selected_));
    const QRect bounds = metrics.boundingRect(QRect(0, 0, qMax(1, width - 4), 1000),
                                              Qt::AlignHCenter | Qt::TextWordWrap, text());
    return bounds;
}

int ModeButton::heightForWidth(int width) const
{
    // The fixed parts add up to 32: a caption 12 high just reaches the least height of 44, and one
    // 28 high over two lines gives 60.
    return qMax(44, 5 + symbolHeight + 4 + textRect(width).height() + 5);
}

QSize ModeButton::sizeHint() const
{
    // Measured in the heavier weight whatever the present look, so that the preferred width does
    // not change as the selection moves.
    const QFontMetrics metrics(captionFont(true));
    const int width = metrics.horizontalAdvance(text()) + 4;
    return {width, heightForWidth(width)};
}

// Narrower than most captions need: the row may shrink a button and let its caption wrap, with
// `heightForWidth` giving the extra height.
QSize ModeButton::minimumSizeHint() const { return {24, 44}; }

// The base class does not paint, so whatever shows of the button is drawn here, from back to
// front: fill, pressed tint, focus frame, symbol, caption and checkmark.
void ModeButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect());
    QPainterPath shape;
    shape.addRoundedRect(area, 6, 6);
    if (selected_) {
        // The blue multiplied by a grey of 0.83.
        QColor fill = CardLook::blue(palette());
        fill.setRgbF(fill.redF() * 0.83, fill.greenF() * 0.83, fill.blueF() * 0.83);
        painter.fillPath(shape, fill);
    }
    if (isDown()) {
        // Pressed, the chosen option darkens: the primary tint would lighten
        // its blue in the dark, under its white text.
        painter.fillPath(shape, CardLook::withOpacity(selected_ ? QColor(Qt::black) : CardLook::primary(palette()), 0.12));
    }
    if (showsFocusFrame()) {
        drawFocusFrame(painter, area, 6, palette(), selected_);
    }
    const QColor ink = selected_ ? QColor(Qt::white) : CardLook::primary(palette());
    const int contentHeight = symbolHeight + 4 + textRect(width()).height();
    // Centres symbol and caption as one block, but no nearer the top than 5. With a caption 14
    // high the content is 36: a height of 60 puts it at 12, and a height of 44 would give 4 and is
    // held at 5.
    const int top = qMax(5, (height() - contentHeight) / 2);
    const QPixmap symbol = CardSymbols::pixmap(symbol_, ink, symbolSize, devicePixelRatioF());
    painter.drawPixmap(QPointF((width() - symbolSize) / 2.0, top + (symbolHeight - symbolSize) / 2.0), symbol);
    painter.setPen(ink);
    painter.setFont(captionFont(selected_));
    painter.drawText(QRect(2, top + symbolHeight + 4, width() - 4, height() - top - symbolHeight - 4),
                     Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, text());
    if (showsCheckmark()) {
        // The size of the second caption; the symbol's own stroke is heavy
        // enough to read as bold at it.
        const int size = 10;
        painter.drawPixmap(QPointF(width() - size - 3, 3), CardSymbols::pixmap("checkmark", ink, size,
                                                                               devicePixelRatioF()));
    }
}

// ---- row -----------------------------------------------------------------------

ModePicker::ModePicker(QString label, std::vector<Option> options, QWidget* parent) : QWidget(parent)
{
    setAccessibleName(label);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(2);
    for (const auto& option : options) {
        auto* button = new ModeButton(this);
        button->setObjectName(option.key);
        button->setText(option.title);
        button->setAccessibleName(option.title);
        button->setSymbol(option.symbol);
        button->installEventFilter(this);
        // Taken before the button is added, so it equals the button's place in `buttons_`;
        // captured by value, it stays right for each button.
        const int index = static_cast<int>(buttons_.size());
        // A checkable button has already toggled itself when `clicked` arrives, hence the check
        // mark is set back before the owner is told.
        connect(button, &QToolButton::clicked, this, [this, index] {
            // The picker keeps showing the given selection until told.
            buttons_[static_cast<std::size_t>(index)]->setChecked(index == selected_);
            onSelect(index);
        });
        row->addWidget(button, 1);
        buttons_.push_back(button);
    }
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setDifferentiateWithoutColor(systemDifferentiateWithoutColor());
    // With `this` as the context the connection ends with the picker, so a later change of
    // contrast cannot reach a deleted one.
    if (DesktopContrast* contrast = DesktopContrast::current()) {
        connect(contrast, &DesktopContrast::changed, this,
                [this] { setDifferentiateWithoutColor(systemDifferentiateWithoutColor()); });
    }
}

void ModePicker::setSelected(int index)
{
    // With three options, 3 or -5 is stored as -1, which matches no button below and so clears
    // them all. `onSelect` is not called, which lets the owner call this from inside its own
    // callback.
    selected_ = index >= 0 && index < count() ? index : -1;
    for (int i = 0; i < count(); ++i) {
        button(i)->setSelectedLook(i == selected_);
    }
}

void ModePicker::setDifferentiateWithoutColor(bool on)
{
    for (auto* button : buttons_) {
        button->setDifferentiate(on);
    }
}

// Sees a button's keys before the button does; returning true keeps an arrow from going any
// further, while other keys and events pass on.
bool ModePicker::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress) {
        return QWidget::eventFilter(watched, event);
    }
    const auto key = static_cast<QKeyEvent*>(event)->key();
    if (key != Qt::Key_Left && key != Qt::Key_Right && key != Qt::Key_Up && key != Qt::Key_Down) {
        return QWidget::eventFilter(watched, event);
    }
    int focused = -1;
    for (int i = 0; i < count(); ++i) {
        if (button(i) == watched) {
            focused = i;
            break;
        }
    }
    if (focused < 0) {
        return true;
    }
    // Up and Down give -1, as does Left on the first button, and Right on the last gives
    // `count()`. The range check below turns all of these down and the key is swallowed without
    // effect.
    const int next = key == Qt::Key_Left ? focused - 1 : key == Qt::Key_Right ? focused + 1 : -1;
    if ((key == Qt::Key_Left || key == Qt::Key_Right) && next >= 0 && next < count()) {
        // The step starts from the focused button, not the selected one. Focus moves at once, but
        // the blue fill follows only when the owner calls `setSelected`.
        button(next)->setFocus(Qt::OtherFocusReason);
        onSelect(next);
    }
    // Arrows never move focus out of the row.
    return true;
}

// Painted beneath the buttons, and visible round them through the layout's margins and spacing of
// 2.
void ModePicker::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The quaternary fill.
    painter.setBrush(CardLook::withOpacity(CardLook::primary(palette()), CardLook::dark(palette()) ? 0.10 : 0.06));
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
}

}  // namespace tovrin
