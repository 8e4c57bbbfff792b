/*
 * Builds the section's widgets once and then keeps them in step with the controller. The
 * constructor ends in restyle(), which sets fonts and palette-dependent colours and itself ends in
 * refresh(), which copies state, mode and failure flag into the widgets. A choice in the picker
 * goes to the controller's select(), and the result comes back through changed() to refresh(). The
 * controller may be null or go away first, so each use tests the pointer.
 */
#include "Tovrin/Tailscale/TailscalePanel.hpp"

#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/CardSymbols.hpp"
#include "Tovrin/Look/QtText.hpp"
#include "Tovrin/Look/Strings.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <vector>

namespace tovrin {

QColor TailscalePanel::connectedColour(const QPalette& palette) { return CardLook::positive(palette); }

QString TailscalePanel::symbol(TailscaleMode mode)
{
    switch (mode) {
    case TailscaleMode::monitor:
        return QStringLiteral("eye");
    case TailscaleMode::keepOn:
        return QStringLiteral("link");
    case TailscaleMode::keepOff:
        return QStringLiteral("power");
    }
    return {};
}

TailscalePanel::TailscalePanel(TailscaleController* controller, QWidget* parent)
    : QWidget(parent), controller_(controller)
{
    setObjectName("tailscalePanel");
    auto* column = new QVBoxLayout(this);
    column->setSpacing(8);
    column->setContentsMargins(0, 0, 0, 0);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    symbol_ = new QLabel(this);
    symbol_->setObjectName("tailscaleSymbol");
    symbol_->setProperty("symbol", "network");
    title_ = new QLabel(QStringLiteral("Tailscale"), this);
    title_->setObjectName("tailscaleTitle");
    state_ = new QLabel(this);
    state_->setObjectName("tailscaleState");
    // Keeps Qt from guessing that a text is rich text and interpreting markup in it.
    state_->setTextFormat(Qt::PlainText);
    state_->setWordWrap(true);
    state_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    header->addWidget(symbol_, 0, Qt::AlignVCenter);
    header->addWidget(title_, 0, Qt::AlignVCenter);
    header->addSpacing(2);
    header->addStretch(1);
    header->addWidget(state_, 0, Qt::AlignVCenter);
    column->addLayout(header);

    std::vector<ModePicker::Option> options;
    for (const TailscaleMode mode : allTailscaleModes) {
        options.push_back({QStringLiteral("tailscaleMode.%1").arg(QString::fromUtf8(rawValue(mode).data())),
                           qs(title(mode)), symbol(mode)});
    }
    picker_ = new ModePicker(QStringLiteral("Tailscale"), std::move(options), this);
    picker_->setObjectName("tailscaleMode");
    // The values are taken from allTailscaleModes in the same order as the options above, so each
    // position means the same mode in both lists.
    modes_ = std::make_unique<ModePickerOf<TailscaleMode>>(
        picker_, std::vector<TailscaleMode>(allTailscaleModes.begin(), allTailscaleModes.end()));
    modes_->onSelect([this](const TailscaleMode& mode) {
        if (controller_) {
            controller_->select(mode);
        }
    });
    column->addWidget(picker_);

    failure_ = new QLabel(this);
    failure_->setObjectName("tailscaleFailure");
    failure_->setWordWrap(true);
    // The text is set once; refresh() just shows or hides the label.
    failure_->setText(qs(Strings::text("tailscale.actionFailed")));
    column->addWidget(failure_);

    if (controller_) {
        connect(controller_, &TailscaleController::changed, this, &TailscalePanel::refresh);
    }
    // Has to come last, since it touches the labels and, through refresh(), the picker.
    restyle();
}

void TailscalePanel::restyle()
{
    // The colour is painted into the pixmap, so a palette change needs a new one.
    symbol_->setPixmap(CardSymbols::pixmap("network", CardLook::primary(palette()), 15, devicePixelRatioF()));
    title_->setFont(CardLook::font(CardLook::TextStyle::headline));
    state_->setFont(CardLook::font(CardLook::TextStyle::caption));
    failure_->setFont(CardLook::font(CardLook::TextStyle::caption));
    QPalette faded = palette();
    CardLook::setEnabledColor(faded, QPalette::WindowText, CardLook::secondary(palette()));
    failure_->setPalette(faded);
    refresh();
}

void TailscalePanel::refresh()
{
    if (!controller_) {
        return;
    }
    const TailscaleState state = controller_->state();
    state_->setText(qs(title(state)));
    // Starts from the panel's own palette each time, so the connected colour does not linger on
    // the label after the connection drops.
    QPalette colours = palette();
    CardLook::setEnabledColor(colours, QPalette::WindowText,
                              state == TailscaleState::connected ? connectedColour(palette())
                                                                 : CardLook::secondary(palette()));
    state_->setPalette(colours);
    // Should this lead back to the selection handler, select() returns early, as the mode is
    // already the one in force.
    modes_->setSelected(controller_->mode());
    failure_->setVisible(controller_->actionFailed());
}

void TailscalePanel::changeEvent(QEvent* event)
{
    // The palettes that restyle() sets go to child labels, whose change events are delivered to
    // them and not to this panel, so this does not loop.
    if (event->type() == QEvent::PaletteChange) {
        restyle();
    }
    QWidget::changeEvent(event);
}

void TailscalePanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (controller_) {
        // The panel shows the last known state at once; a differing result arrives later through
        // changed(). A controller that is not started ignores the request.
        controller_->refresh();
    }
}

}  // namespace tovrin
