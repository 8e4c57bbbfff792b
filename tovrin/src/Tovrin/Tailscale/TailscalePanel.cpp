#include "Tovrin/Tailscale/TailscalePanel.hpp"

#include "Tovrin/Look/Strings.hpp"
#include "Tovrin/Tailscale/TailscaleController.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace tovrin {

namespace {

// Freedesktop icon names standing in for the symbols "network", "eye",
// "link" and "power"; a theme without them shows the text alone.
QIcon symbol(const char* name)
{
    return QIcon::fromTheme(QString::fromLatin1(name));
}

const char* modeSymbol(TailscaleMode mode)
{
    switch (mode) {
    case TailscaleMode::monitor:
        return "view-visible";
    case TailscaleMode::keepOn:
        return "network-connect";
    case TailscaleMode::keepOff:
        return "system-shutdown";
    }
    return "";
}

QFont caption(QFont font)
{
    font.setPointSizeF(std::max(7.0, font.pointSizeF() - 1.5));
    return font;
}

}  // namespace

QColor TailscalePanel::connectedColour()
{
    return QColor(0x2e, 0xa0, 0x43);
}

TailscalePanel::TailscalePanel(TailscaleController* controller, QWidget* parent)
    : QWidget(parent), controller_(controller)
{
    setObjectName("tailscalePanel");
    auto* column = new QVBoxLayout(this);
    column->setSpacing(8);
    column->setContentsMargins(0, 0, 0, 0);

    auto* header = new QHBoxLayout;
    header->setSpacing(4);
    auto* icon = new QLabel(this);
    const int iconSize = fontMetrics().height();
    const QIcon network = symbol("network-wired");
    icon->setPixmap(network.pixmap(iconSize, iconSize));
    icon->setVisible(!network.isNull());
    auto* name = new QLabel(QStringLiteral("Tailscale"), this);
    name->setObjectName("tailscaleTitle");
    QFont headline = name->font();
    headline.setBold(true);
    name->setFont(headline);
    state_ = new QLabel(this);
    state_->setObjectName("tailscaleState");
    state_->setFont(caption(state_->font()));
    state_->setWordWrap(true);
    state_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    header->addWidget(icon, 0, Qt::AlignBaseline);
    header->addWidget(name, 0, Qt::AlignBaseline);
    header->addSpacing(2);
    header->addStretch(1);
    header->addWidget(state_, 0, Qt::AlignBaseline);
    column->addLayout(header);

    auto* row = new QHBoxLayout;
    row->setSpacing(4);
    picker_ = new QButtonGroup(this);
    picker_->setExclusive(true);
    for (std::size_t i = 0; i < allTailscaleModes.size(); ++i) {
        const TailscaleMode mode = allTailscaleModes[i];
        auto* button = new QToolButton(this);
        button->setObjectName(QStringLiteral("tailscaleMode.%1").arg(QString::fromUtf8(rawValue(mode).data())));
        button->setCheckable(true);
        button->setAutoRaise(false);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setIcon(symbol(modeSymbol(mode)));
        button->setText(QString::fromStdString(title(mode)));
        button->setAccessibleName(QStringLiteral("Tailscale: ") + button->text());
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        picker_->addButton(button, static_cast<int>(i));
        row->addWidget(button);
    }
    connect(picker_, &QButtonGroup::idClicked, this, [this](int id) {
        if (controller_) {
            controller_->select(allTailscaleModes[static_cast<std::size_t>(id)]);
        }
        // The picker shows what the controller holds, whatever was clicked.
        refresh();
    });
    column->addLayout(row);

    failure_ = new QLabel(this);
    failure_->setObjectName("tailscaleFailure");
    failure_->setFont(caption(failure_->font()));
    failure_->setForegroundRole(QPalette::PlaceholderText);
    failure_->setWordWrap(true);
    failure_->setText(QString::fromStdString(Strings::text("tailscale.actionFailed")));
    column->addWidget(failure_);

    if (controller_) {
        connect(controller_, &TailscaleController::changed, this, &TailscalePanel::refresh);
    }
    refresh();
}

void TailscalePanel::refresh()
{
    if (!controller_) {
        return;
    }
    const TailscaleState state = controller_->state();
    state_->setText(QString::fromStdString(title(state)));
    QPalette colours = state_->palette();
    colours.setColor(QPalette::WindowText, state == TailscaleState::connected
                                               ? connectedColour()
                                               : palette().color(QPalette::PlaceholderText));
    state_->setPalette(colours);
    // The chosen mode in the selection colours, so it stands out in every theme.
    QPalette chosen = palette();
    chosen.setColor(QPalette::Button, palette().color(QPalette::Highlight));
    chosen.setColor(QPalette::ButtonText, palette().color(QPalette::HighlightedText));
    for (std::size_t i = 0; i < allTailscaleModes.size(); ++i) {
        auto* button = picker_->button(static_cast<int>(i));
        const bool selected = allTailscaleModes[i] == controller_->mode();
        button->setChecked(selected);
        button->setPalette(selected ? chosen : palette());
    }
    failure_->setVisible(controller_->actionFailed());
}

void TailscalePanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (controller_) {
        controller_->refresh();
    }
}

}  // namespace tovrin
