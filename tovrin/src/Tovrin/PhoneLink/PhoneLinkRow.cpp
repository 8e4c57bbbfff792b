#include "Tovrin/PhoneLink/PhoneLinkRow.hpp"

#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/FittedText.hpp"
#include "Tovrin/Look/Strings.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"
#include "TovrinLink/PhoneLinkHost.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStylePainter>

#include <algorithm>

namespace tovrin {

namespace {

// A button drawn as a link: its text in the accent colour, elided when long.
class LinkButton final : public QPushButton {
public:
    static constexpr int maxTextWidth = 180;
    static constexpr int textInset = 7;
    static constexpr int textInsetY = 6;

    explicit LinkButton(QWidget* parent) : QPushButton(parent)
    {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override
    {
        const QFontMetrics metrics(font());
        // A few pixels to spare, so rounding never elides a name that fits.
        // Round the text, room for the focus frame clear of it.
        return {std::min(metrics.horizontalAdvance(shownText()) + 4, maxTextWidth) + 2 * textInset,
                metrics.height() + 2 * textInsetY};
    }
    // A long name gives way to the row's title, down to its first letter and "…".
    QSize minimumSizeHint() const override
    {
        const QFontMetrics metrics(font());
        const int least = std::min(metrics.horizontalAdvance(shownText()), metrics.horizontalAdvance(QStringLiteral("W\u2026")));
        return {least + 4 + 2 * textInset, sizeHint().height()};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QStylePainter painter(this);
        // Pressed, a row's tint shows behind it: a fainter blue would not read.
        if (isDown()) {
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(CardLook::withOpacity(CardLook::primary(palette()), 0.08));
            painter.drawRoundedRect(QRectF(rect()), 4, 4);
        }
        painter.setPen(CardLook::link(palette()));
        const QRect area = rect().adjusted(textInset, 0, -textInset, 0);
        const QString shown = fittedLine(fontMetrics(), shownText(), area.width());
        // The phone's whole name where it is cut.
        const QString tip = shown == shownText() ? QString() : wholeTextTip(shownText());
        if (toolTip() != tip) {
            setToolTip(tip);
        }
        painter.drawText(area, Qt::AlignRight | Qt::AlignVCenter, shown);
        if (showsFocusFrame(*this)) {
            drawFocusFrame(painter, QRectF(rect()), 4, palette());
        }
    }

private:
    // The button's text without mnemonic escapes.
    QString shownText() const { return text().replace(QStringLiteral("&&"), QStringLiteral("&")); }
};

}  // namespace

PhoneLinkRow::PhoneLinkRow(PhoneLinkHost& host, std::function<void()> open, QWidget* parent)
    : QWidget(parent), host_(&host), open_(std::move(open))
{
    setObjectName("deviceCard");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(new SymbolLabel("iphone", 15, SymbolLabel::Tone::primary, 18, this), 0, Qt::AlignVCenter);
    auto* title = new QLabel(QString::fromStdString(Strings::text("wifi.Device connection")), this);
    title->setObjectName("deviceCard.title");
    title->setFont(CardLook::font(CardLook::TextStyle::headline));
    row->addWidget(title, 0, Qt::AlignVCenter);
    row->addStretch(1);
    button_ = new LinkButton(this);
    button_->setObjectName("deviceCard.open");
    button_->setCursor(Qt::PointingHandCursor);
    button_->setFont(CardLook::font(CardLook::TextStyle::callout));
    connect(button_, &QPushButton::clicked, this, [this] {
        if (open_) open_();
    });
    row->addWidget(button_, 0, Qt::AlignVCenter);
    connect(&host, &PhoneLinkHost::changed, this, &PhoneLinkRow::refresh);
    refresh();
}

void PhoneLinkRow::refresh()
{
    if (!host_) {
        return;
    }
    const auto& device = host_->device();
    QString text = device ? QString::fromStdString(device->name)
                          : QString::fromStdString(Strings::text("wifi.Set up"));
    // The phone picks its name: an ampersand in it is a character, not a mnemonic.
    button_->setText(text.replace('&', QStringLiteral("&&")));
    button_->updateGeometry();
    button_->setAccessibleName(device ? QString::fromStdString(device->name) : text);
}

}  // namespace tovrin
