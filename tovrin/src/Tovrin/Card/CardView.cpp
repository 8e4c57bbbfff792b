#include "Tovrin/Card/CardView.hpp"

#include "Tovrin/Look/CardLook.hpp"
#include "Tovrin/Look/CardSymbols.hpp"
#include "Tovrin/Look/QtText.hpp"
#include "Tovrin/PhoneLink/PhoneLinkRow.hpp"
#include "Tovrin/WiFi/LocationPermissionIcon.hpp"
#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/Look/Strings.hpp"
#include "Tovrin/Tailscale/TailscalePanel.hpp"
#include "Tovrin/Card/WakeControls.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/WiFi/WiFiPanel.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"

#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

namespace tovrin {

namespace {

QPalette secondaryPalette(const QPalette& base)
{
    QPalette palette = base;
    CardLook::setEnabledColor(palette, QPalette::WindowText, CardLook::secondary(base));
    CardLook::setEnabledColor(palette, QPalette::ButtonText, CardLook::secondary(base));
    return palette;
}

// A hairline in the foreground colour, read when painted.
class Divider final : public QWidget {
public:
    explicit Divider(QWidget* parent) : QWidget(parent)
    {
        setObjectName("panel.divider");
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), CardLook::withOpacity(CardLook::primary(palette()), 0.15));
    }
};

QWidget* divider(QWidget* parent) { return new Divider(parent); }

// The scroll area gives its content at least the content's minimum height,
// which counts a wrapping label at its narrowest and so can exceed what the
// content needs at the card's width (the Wi-Fi card's did, by 13 pixels):
// the content's height is its height for the width alone.
class CardContent final : public QWidget {
public:
    QSize minimumSizeHint() const override { return {QWidget::minimumSizeHint().width(), 0}; }
};

std::optional<int> mainScreenHeight()
{
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        return screen->availableGeometry().height();
    }
    return std::nullopt;
}

}  // namespace

// ---- header --------------------------------------------------------------------

StatusDot::StatusDot(QWidget* parent) : QWidget(parent)
{
    setObjectName("panel.header.dot");
    setFixedSize(7, 7);
}

void StatusDot::setColor(const QColor& color)
{
    color_ = color;
    update();
}

void StatusDot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    painter.drawEllipse(QRectF(0, 0, 7, 7));
}

PanelHeader::PanelHeader(CardModel& model, WiFiLocation* location, QWidget* parent)
    : QWidget(parent), model_(model)
{
    setObjectName("panel.header");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    symbol_ = new QLabel(this);
    symbol_->setObjectName("panel.header.symbol");
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    name_ = new QLabel("Tovrin", this);
    name_->setObjectName("panel.header.name");
    column->addWidget(name_);
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(5);
    dot_ = new StatusDot(this);
    statusRow->addWidget(dot_, 0, Qt::AlignVCenter);
    // It names the user's scenes: their text, never markup. One line, so
    // the rows below never move when the mode changes.
    status_ = new OneLineLabel(this);
    status_->setObjectName("panel.header.status");
    statusRow->addWidget(status_, 1);
    column->addLayout(statusRow);
    row->addLayout(column, 1);
    row->addSpacing(6);
    location_ = new LocationPermissionIcon(location, this);
    location_->setObjectName("panel.header.location");
    row->addWidget(location_, 0, Qt::AlignVCenter);
    refresh();
}

QString PanelHeader::statusText(const CardModel& model)
{
    const auto& scenes = model.sceneWakeSources();
    if (!scenes.empty()) {
        QStringList parts;
        for (const auto& name : scenes) {
            parts << qs(name);
        }
        parts << qs(Strings::text("wifi.Keeping system awake"));
        return parts.join(QStringLiteral(" \u00b7 "));
    }
    switch (model.mode()) {
    case AwakeMode::off:
        return qs(Strings::text("panel.status.off"));
    case AwakeMode::agentOnly:
        return qs(Strings::text("panel.status.agentMode"));
    case AwakeMode::always:
        break;
    }
    if (const auto& remaining = model.remainingText()) {
        return qs(Strings::format("panel.status.remaining", {*remaining}));
    }
    return qs(Strings::text("panel.status.indefinite"));
}

QColor PanelHeader::statusDotColor(const CardModel& model, const QPalette& palette)
{
    if (!model.sceneWakeSources().empty()) {
        return CardLook::green(palette);
    }
    switch (model.mode()) {
    case AwakeMode::off:
        return CardLook::withOpacity(CardLook::secondary(palette), 0.5);
    case AwakeMode::always:
        return CardLook::green(palette);
    case AwakeMode::agentOnly:
        break;
    }
    const auto& activity = model.agentActivity();
    if (activity.isRunning() || activity.isGrace()) {
        return CardLook::green(palette);
    }
    if (std::holds_alternative<AgentActivityUI::Standby>(activity.value)) {
        return CardLook::secondary(palette);
    }
    return CardLook::withOpacity(CardLook::secondary(palette), 0.6);
}

void PanelHeader::refresh()
{
    const bool holding = model_.isHoldingAwake();
    symbol_->setPixmap(CardSymbols::pixmap(holding ? "cup.and.saucer.fill" : "cup.and.saucer",
                                           CardLook::primary(palette()), 22, devicePixelRatioF()));
    symbol_->setProperty("symbol", holding ? "cup.and.saucer.fill" : "cup.and.saucer");
    name_->setFont(CardLook::font(CardLook::TextStyle::title3, QFont::DemiBold));
    status_->setFont(CardLook::font(CardLook::TextStyle::caption));
    status_->setPalette(secondaryPalette(palette()));
    status_->setText(statusText(model_));
    dot_->setColor(statusDotColor(model_, palette()));
}

void PanelHeader::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        refresh();
    }
    QWidget::changeEvent(event);
}

// ---- view ----------------------------------------------------------------------

CardView::CardView(CardModel& model, WiFiController* wifi, std::function<void()> onOpenWorkspace,
                     QWidget* parent)
    : QWidget(parent), model_(model), wifi_(wifi), onOpenWorkspace_(std::move(onOpenWorkspace)),
      screenHeight_(&mainScreenHeight)
{
    setObjectName("panel");
    setFixedWidth(cardWidth);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("panel.scroll");
    scroll_->setFrameShape(QFrame::NoFrame);
    // A stop of its own in the Tab order would lead nowhere; it follows the focus.
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Shown only while the content is taller than the card may be (fitHeight).
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll_);

    content_ = new CardContent;
    content_->setObjectName("panel.content");
    column_ = new QVBoxLayout(content_);
    column_->setContentsMargins(16, 16, 16, 16);
    column_->setSpacing(12);
    // The same location as the workspace sidebar's header: one button, one state.
    header_ = new PanelHeader(model_, wifi_ != nullptr ? &wifi_->location() : nullptr, content_);
    column_->addWidget(header_);
    column_->addWidget(divider(content_));
    cardsBox_ = new QWidget(content_);
    cards_ = new QVBoxLayout(cardsBox_);
    cards_->setContentsMargins(0, 0, 0, 0);
    cards_->setSpacing(12);
    column_->addWidget(cardsBox_);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(12);
    open_ = new QPushButton(qs(Strings::text("wifi.Open workspace")), content_);
    open_->setObjectName("panel.footer.open");
    connect(open_, &QPushButton::clicked, this, [this] {
        if (onOpenWorkspace_) {
            onOpenWorkspace_();
        }
    });
    footer->addWidget(open_);
    footer->addStretch(1);
    quit_ = new QToolButton(content_);
    quit_->setObjectName("panel.footer.quit");
    quit_->setAutoRaise(true);
    quit_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    quit_->setText(qs(Strings::text("panel.quit.short")));
    quit_->setToolTip(qs(Strings::text("panel.quit")));
    quit_->setAccessibleName(qs(Strings::text("panel.quit")));
    quit_->setFocusPolicy(Qt::StrongFocus);
    connect(quit_, &QToolButton::clicked, this, [this] { model_.onQuit(); });
    footer->addWidget(quit_);
    column_->addLayout(footer);
    scroll_->setWidget(content_);
    content_->installEventFilter(this);

    auto* quitShortcut = new QShortcut(QKeySequence::Quit, this);
    quitShortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(quitShortcut, &QShortcut::activated, this, [this] { model_.onQuit(); });

    connect(&model_, &CardModel::changed, this, &CardView::modelChanged);
    if (wifi_ != nullptr) {
        connect(wifi_, &WiFiController::changed, this, &CardView::modelChanged);
    }
    restyle();
    refresh();
}

int CardView::maximumHeight(std::optional<int> screenHeight)
{
    if (!screenHeight) {
        return 744;
    }
    return std::max(320, *screenHeight);
}

void CardView::setScreenHeight(ScreenHeight screenHeight)
{
    screenHeight_ = std::move(screenHeight);
    fitHeight();
}

std::vector<PlatformFeature> CardView::pinnedCards() const
{
    return wifi_ != nullptr ? wifi_->platform().cards : std::vector<PlatformFeature>{PlatformFeature::wake};
}

void CardView::modelChanged()
{
    if (isVisible()) {
        refresh();
        return;
    }
    stale_ = true;
    if (const auto cards = pinnedCards(); !built_ || cards != shown_) {
        rebuildCards(cards);
    }
}

void CardView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (stale_) {
        refresh();
    }
    // Shown, the rows have their final fonts and styles.
    measureAfresh_ = true;
    queueFit();
}

void CardView::refresh()
{
    stale_ = false;
    header_->refresh();
    const std::vector<PlatformFeature> cards = pinnedCards();
    if (!built_ || cards != shown_) {
        rebuildCards(cards);
    }
    for (auto* wake : wakeCards_) {
        wake->refresh();
    }
    // Before the height is measured, whatever order the signals came in.
    for (auto* wifiCard : cardsBox_->findChildren<WiFiPanel*>(Qt::FindDirectChildrenOnly)) {
        wifiCard->refresh();
    }
    fitHeight();
}

QWidget* CardView::makeCard(PlatformFeature feature)
{
    if (feature == PlatformFeature::wake) {
        auto* wake = new WakeControls(model_, cardsBox_);
        wakeCards_.push_back(wake);
        return wake;
    }
    if (feature == PlatformFeature::tailscale) {
        return new TailscalePanel(&model_.tailscale(), cardsBox_);
    }
    if (feature == PlatformFeature::wifi && wifi_ != nullptr) {
        // Opens the workspace on the starred networks, then brings it forward.
        auto* card = new WiFiPanel(wifi_, true, [this] {
            model_.setWifiTab(WiFiWorkspaceTab::starred);
            model_.setWorkspacePage(WorkspacePage::wifi);
            if (onOpenWorkspace_) {
                onOpenWorkspace_();
            }
        }, cardsBox_);
        connect(card, &WiFiPanel::policyLayoutChanged, this, &CardView::fitHeight, Qt::QueuedConnection);
        return card;
    }
    if (feature == PlatformFeature::devices) {
        return new PhoneLinkRow(model_.mobile(), onOpenWorkspace_, cardsBox_);
    }
    const char* title = feature == PlatformFeature::wifi ? "wifi.Wi-Fi" : "wifi.Devices";
    auto* label = new QLabel(qs(Strings::text(title)), cardsBox_);
    label->setObjectName(QStringLiteral("panel.card.%1").arg(QString::fromUtf8(rawValue(feature).data(),
                                                                                 static_cast<int>(rawValue(feature).size()))));
    label->setFont(CardLook::font(CardLook::TextStyle::headline));
    return label;
}

void CardView::rebuildCards(const std::vector<PlatformFeature>& cards)
{
    built_ = true;
    shown_ = cards;
    wakeCards_.clear();
    while (QLayoutItem* item = cards_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (cards.empty()) {
        auto* hintRow = new QWidget(cardsBox_);
        hintRow->setObjectName("panel.hint");
        auto* row = new QHBoxLayout(hintRow);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        auto* icon = new QLabel(hintRow);
        icon->setPixmap(CardSymbols::pixmap("rectangle.stack", CardLook::primary(palette()), 15, devicePixelRatioF()));
        auto* title = new QLabel(qs(Strings::text("wifi.No pinned cards")), hintRow);
        title->setFont(CardLook::font(CardLook::TextStyle::headline));
        row->addWidget(icon);
        row->addWidget(title, 1);
        cards_->addWidget(hintRow);
        auto* text = new QLabel(qs(Strings::text("wifi.Set up scenes or pin a feature in the control panel.")), cardsBox_);
        text->setObjectName("panel.hint.text");
        text->setWordWrap(true);
        text->setFont(CardLook::font(CardLook::TextStyle::callout));
        text->setPalette(secondaryPalette(palette()));
        cards_->addWidget(text);
        return;
    }
    // A hand-edited record may list a feature twice: each entry gets its row.
    for (const auto feature : cards) {
        cards_->addWidget(makeCard(feature));
        cards_->addWidget(divider(cardsBox_));
    }
    keepFooterLastInTabOrder();
}

// Cards are made after the footer, so Tab would reach Quit before them.
void CardView::keepFooterLastInTabOrder()
{
    QWidget* last = nullptr;
    for (QWidget* w = cardsBox_->nextInFocusChain(); w != cardsBox_; w = w->nextInFocusChain()) {
        if (cardsBox_->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) != 0) {
            last = w;
        }
    }
    if (last != nullptr) {
        QWidget::setTabOrder(last, open_);
        QWidget::setTabOrder(open_, quit_);
    }
}

bool CardView::scrolls() const { return height() < natural_; }

void CardView::fitHeight()
{
    fitQueued_ = false;
    // Qt brings the layouts of a hidden widget up to date only once it shows,
    // and keeps each child's last size hint until then: what changed while
    // the card was closed is measured from scratch, once more as it shows.
    // Shown, Qt keeps them current; starting afresh there would ask for a new
    // layout each time and so for another fit, without end.
    if (!isVisible() || measureAfresh_) {
        measureAfresh_ = false;
        content_->ensurePolished();
        for (QWidget* child : content_->findChildren<QWidget*>()) {
            child->updateGeometry();
        }
        for (QLayout* layout : content_->findChildren<QLayout*>()) {
            layout->invalidate();
        }
        column_->invalidate();
    }
    natural_ = column_->hasHeightForWidth() ? column_->totalHeightForWidth(cardWidth) : column_->totalSizeHint().height();
    const int limit = maximumHeight(screenHeight_ ? screenHeight_() : std::nullopt);
    // The scroll bar is the card's choice, from this measurement: left to the
    // scroll area it follows the area's last range (stale after a change while
    // closed) and, once shown, judges the content at the narrower width it
    // leaves, where rows wrap and stack taller, and so stays for good.
    const auto bar = natural_ > limit ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
    if (scroll_->verticalScrollBarPolicy() != bar) {
        scroll_->setVerticalScrollBarPolicy(bar);
    }
    setFixedHeight(std::min(natural_, limit));
}

void CardView::queueFit()
{
    if (!fitQueued_) {
        fitQueued_ = true;
        QMetaObject::invokeMethod(this, &CardView::fitHeight, Qt::QueuedConnection);
    }
}

bool CardView::eventFilter(QObject* watched, QEvent* event)
{
    // The content's layout asks to be redone whenever a row's size changes,
    // shown or not: the card follows, both ways.
    if (watched == content_ && event->type() == QEvent::LayoutRequest) {
        queueFit();
    }
    return QWidget::eventFilter(watched, event);
}

void CardView::restyle()
{
    open_->setIcon(CardSymbols::icon("macwindow", CardLook::primary(palette()), 14));
    quit_->setIcon(CardSymbols::icon("power", CardLook::secondary(palette()), 14));
    // Its face under the mouse a shade off the card, not the lighter face
    // of a button, so the faded text still reads on it.
    QPalette quitLook = secondaryPalette(palette());
    quitLook.setColor(QPalette::Button, palette().color(QPalette::Window));
    quit_->setPalette(quitLook);
    quit_->setFont(CardLook::font(CardLook::TextStyle::callout));
    open_->setFont(CardLook::font(CardLook::TextStyle::callout));
}

void CardView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        restyle();
        built_ = false;
        refresh();
    }
    QWidget::changeEvent(event);
}

}  // namespace tovrin
