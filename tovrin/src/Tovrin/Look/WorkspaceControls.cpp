#include "Tovrin/Look/WorkspaceControls.hpp"

#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/CardSymbols.hpp"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>

namespace tovrin {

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
    const qreal knob = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(Qt::white);
    painter.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(CardLook::withOpacity(CardLook::blue(p), 0.6), 1.5));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), radius + 1, radius + 1);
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

void SecondaryLabel::tint()
{
    const QColor colour = CardLook::secondary(QApplication::palette());
    if (palette().color(QPalette::WindowText) != colour) {
        QPalette own = palette();
        own.setColor(QPalette::WindowText, colour);
        setPalette(own);
    }
}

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
        subtitle_ = new SecondaryLabel(*subtitle, this);
        subtitle_->setFont(CardLook::font(CardLook::TextStyle::caption2));
        subtitle_->setWordWrap(true);
        texts->addWidget(subtitle_);
    }
    row->addLayout(texts, 1);
    switch_ = new Switch(this);
    switch_->setAccessibleName(title);
    row->addWidget(switch_, 0, Qt::AlignVCenter);
}

// ---- chevron row ---------------------------------------------------------------

ChevronRow::ChevronRow(const QString& symbol, const QString& text, bool captionText, QWidget* parent)
    : QAbstractButton(parent)
{
    setText(text);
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
    const QRect textArea(30, 0, width() - 30 - 18, height());
    painter.drawText(textArea, Qt::AlignVCenter | Qt::AlignLeft, text());
    painter.drawPixmap(QPoint(width() - 12, middle - 5),
                       CardSymbols::pixmap("chevron.right", CardLook::withOpacity(CardLook::primary(p), 0.3), 10,
                                           devicePixelRatioF()));
    if (hasFocus()) {
        painter.setPen(QPen(CardLook::withOpacity(CardLook::blue(p), 0.6), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 4, 4);
    }
}

void ChevronRow::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        update();
    }
    QAbstractButton::changeEvent(event);
}

}  // namespace tovrin
