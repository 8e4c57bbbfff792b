#include "Tovrin/Tray/TrayCard.hpp"

#include "Tovrin/Look/Appearance.hpp"
#include "Tovrin/Look/CardSymbols.hpp"
#include "Tovrin/Look/WindowPlacement.hpp"
#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/Card/CardView.hpp"
#include "Tovrin/Look/QtText.hpp"
#include "Tovrin/Look/Strings.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/Workspace/Workspace.hpp"
#include "TovrinModel/UnicodeText.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include <xcb/xcb.h>

namespace tovrin {

namespace {

// How often the tray host is looked for: it may come, go and come back
// (a panel restarted) at any time.
constexpr int trayWatchMilliseconds = 1000;
constexpr int dockTickMilliseconds = 50;
// The new icon's place holds this long before the card moves under it: a
// tray host that has just come may still be laying out its panel, and
// mapping it may take the keyboard, which would close a card open under it.
constexpr int dockHeldTicks = 1000 / dockTickMilliseconds;
// A tray host that owns the tray but never docks the icon: the card leaves
// its window anyway.
constexpr int dockGiveUpTicks = 10000 / dockTickMilliseconds;


// An icon embedded in an X11 tray host reports its place within the host, so
// Qt's geometry for it starts at 0,0; the X server knows where it is on the
// screen. Until the host docks it, the icon's window sits on the root window
// at the screen's corner: that is no place of the icon's, so there is none
// to tell yet.
std::optional<QRect> embeddedIconArea()
{
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) {
        return std::nullopt;
    }
    for (QWidget* widget : QApplication::allWidgets()) {
        if (widget->objectName() != QStringLiteral("QSystemTrayIconSys") || !widget->isVisible() ||
            widget->internalWinId() == 0) {
            continue;
        }
        xcb_connection_t* connection = x11->connection();
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        if (screen == nullptr) {
            return std::nullopt;
        }
        const auto window = static_cast<xcb_window_t>(widget->internalWinId());
        const std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
            xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr), &std::free);
        if (!tree || tree->parent == screen->root) {
            return std::nullopt;
        }
        const auto cookie = xcb_translate_coordinates(connection, window, screen->root, 0, 0);
        const std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> reply(
            xcb_translate_coordinates_reply(connection, cookie, nullptr), &std::free);
        if (!reply) {
            return std::nullopt;
        }
        const qreal ratio = widget->devicePixelRatioF();
        return QRect(QPoint(qRound(reply->dst_x / ratio), qRound(reply->dst_y / ratio)), widget->size());
    }
    return std::nullopt;
}

}  // namespace

// ---- hosts ---------------------------------------------------------------------

Popover::Popover(QWidget* parent) : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint)
{
    setObjectName("popover");
    setAttribute(Qt::WA_QuitOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The card's height follows its content; the popup follows the card both ways.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    qApp->installEventFilter(this);
}

Popover::~Popover() { qApp->removeEventFilter(this); }

bool Popover::eventFilter(QObject* watched, QEvent* event)
{
    // The key is checked for shortcuts first, and with a drop-down open
    // that check is where the drop-down takes it.
    if ((event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) && isVisible()) {
        const auto* key = static_cast<QKeyEvent*>(event);
        QWidget* popup = QApplication::activePopupWidget();
        if (key->key() == Qt::Key_Escape && popup != nullptr && popup != this) {
            escapeForPopup_ = key->timestamp();
        }
    }
    // A drop-down of the card that closes while a key is handled: the key
    // was its, whatever route Qt then gives it. Cleared once the event loop
    // is back.
    if (event->type() == QEvent::Hide && watched != this && watched->isWidgetType() && isVisible() &&
        static_cast<QWidget*>(watched)->windowType() == Qt::Popup) {
        popupClosed_ = true;
        QTimer::singleShot(0, this, [this] { popupClosed_ = false; });
    }
    return QWidget::eventFilter(watched, event);
}

void Popover::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        // The Escape that closed a drop-down closes only that.
        if (std::exchange(escapeForPopup_, std::nullopt) == event->timestamp() || std::exchange(popupClosed_, false)) {
            event->accept();
            return;
        }
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void CardWindow::closeEvent(QCloseEvent* event)
{
    // Closing the only window quits, by the one quit path.
    event->ignore();
    if (onClose) {
        onClose();
    }
}

// ---- controller ----------------------------------------------------------------

namespace {

// With no icon to hang from, the card's window goes where the card hangs
// from a tray at the top of the screen: its own area in the main screen's
// top right corner, within the available area. Left to the window system
// it would stand at the screen's top left corner, where nothing of Tovrin
// is, or over the workspace.
QRect whereTheCardHangs(QWidget* window)
{
    // The card's size is its content's, fixed by the layout.
    window->adjustSize();
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return window->geometry();
    }
    const QRect area = screen->availableGeometry();
    return {QPoint(std::max(area.left(), area.right() + 1 - window->width()), area.top()), window->size()};
}

}  // namespace

TrayCard::TrayCard(CardModel& model, WiFiController* wifi, std::function<void()> quit,
                                     Desktop desktop, QObject* parent)
    : QObject(parent), model_(model), wifi_(wifi), quit_(std::move(quit)), desktop_(std::move(desktop))
{
    if (!desktop_.embeddedIconArea) {
        desktop_.embeddedIconArea = embeddedIconArea;
    }
    if (!desktop_.cursor) {
        desktop_.cursor = [] { return QCursor::pos(); };
    }
    if (wifi_ != nullptr) {
        workspace_ = std::make_unique<Workspace>(*wifi_);
    }
    popover_ = new Popover;
    panel_ = new CardView(model_, wifi_, [this] {
        if (workspace_ == nullptr) {
            popover_->close();
            return;
        }
        // From the card in the tray's popup the window morphs out of it; from
        // the card's own window it simply comes forward, while the card's
        // window keeps the keyboard a moment more: keys typed meanwhile are
        // for the sheet in front of it.
        workspace_->show(&model_, window_ != nullptr ? nullptr : popover_);
        if (window_ != nullptr) {
            WindowPlacement::keysFollow(window_, workspace_->window());
        }
    });
    if (workspace_ != nullptr) {
        prepareForCard = [this] { return workspace_->prepareForCard(); };
    }
    popover_->layout()->addWidget(panel_);
    // The card takes the height its screen offers where it opens.
    panel_->setScreenHeight([this] { return offeredHeight(); });

    menu_ = std::make_unique<QMenu>();
    menu_->setObjectName("tray.menu");
    auto* quitAction = menu_->addAction(qs(Strings::text("menu.quit")));
    connect(quitAction, &QAction::triggered, this, [this] { quit_(); });

    wasDark_ = isDark(QApplication::palette());
    qApp->installEventFilter(this);
    iconPlaceWait_.setInterval(50);
    connect(&iconPlaceWait_, &QTimer::timeout, this, &TrayCard::lookForIconPlace);
    popover_->installEventFilter(this);

    dockWait_.setInterval(dockTickMilliseconds);
    connect(&dockWait_, &QTimer::timeout, this, &TrayCard::waitForDock);
    followIconRemakes();
    if (desktop_.trayAvailable()) {
        makeTray();
    } else {
        // The start-up line says where Tovrin runs; a move, if it comes, is said below.
        openWindow();
    }
    trayWatch_.setInterval(trayWatchMilliseconds);
    connect(&trayWatch_, &QTimer::timeout, this, &TrayCard::watchTray);
    trayWatch_.start();
}

TrayCard::~TrayCard()
{
    qApp->removeEventFilter(this);
    delete window_;
    delete popover_;
}

void TrayCard::openWindow(std::optional<QPoint> at)
{
    window_ = new CardWindow;
    window_->setObjectName("cardWindow");
    window_->setWindowTitle("Tovrin");
    window_->setAttribute(Qt::WA_QuitOnClose, false);
    window_->onClose = [this] { quit_(); };
    auto* layout = new QVBoxLayout(window_);
    layout->setContentsMargins(0, 0, 0, 0);
    // The card's height follows its content; the window follows the card both ways.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(panel_);
    panel_->show();
    if (at) {
        window_->move(*at);
    } else {
        // Its own area: move() would put the frame there where the window
        // system knows one, and the card past the screen's edge.
        window_->setGeometry(whereTheCardHangs(window_));
    }
    // Another window of Tovrin with the keyboard (the workspace, a sheet
    // being typed into) keeps it.
    window_->setAttribute(Qt::WA_ShowWithoutActivating, QApplication::activeWindow() != nullptr);
    window_->show();
    window_->setAttribute(Qt::WA_ShowWithoutActivating, false);
}

void TrayCard::followIconRemakes()
{
    // When the tray host's window changes (a host that has just come may make
    // its tray once more), Qt's X11 platform makes the icon anew, and showing
    // the new icon closes an open popup: the card would go without a word
    // from the user. Connected before any icon exists, this is told before
    // Qt's own handling runs, and the card comes back under the new icon.
    // The platform's interface is a QObject (its one base); its header is
    // not public.
    auto* platform = reinterpret_cast<QObject*>(QGuiApplication::platformNativeInterface());
    if (platform == nullptr || platform->metaObject()->indexOfSignal("systemTrayWindowChanged(QScreen*)") < 0) {
        return;
    }
    connect(platform, SIGNAL(systemTrayWindowChanged(QScreen*)), this, SLOT(iconRemade()));
}

void TrayCard::iconRemade()
{
    if (window_ != nullptr || !popover_->isVisible()) {
        return;
    }
    QTimer::singleShot(0, this, [this] {
        // A host that went is the tray watch's to follow.
        if (tray_ == nullptr || window_ != nullptr || !desktop_.trayAvailable()) {
            return;
        }
        if (popover_->isVisible()) {
            popover_->activateWindow();
            panel_->setFocus(Qt::PopupFocusReason);
        } else {
            showCard();
        }
    });
}

void TrayCard::watchTray()
{
    const bool available = desktop_.trayAvailable();
    if (tray_ != nullptr && !available) {
        trayGone();
    } else if (tray_ == nullptr && available) {
        trayCame();
    }
}

void TrayCard::trayGone()
{
    iconPlaceWait_.stop();
    dockWait_.stop();
    const bool cardOpen = popover_->isVisible();
    const QPoint cardAt = popover_->pos();
    tray_->hide();
    tray_->deleteLater();
    tray_ = nullptr;
    std::fprintf(stderr, "Tovrin: the system tray went away; the card opens in a window.\n");
    std::fflush(stderr);
    // A card already in its window (the tray host went before the card left
    // it) stays as it is.
    if (window_ != nullptr) {
        return;
    }
    // As at a start without a tray: the card opens in its window, where it
    // was if it was open, so Tovrin is never left with nothing on screen.
    popover_->hide();
    openWindow(cardOpen ? std::optional<QPoint>(cardAt) : std::nullopt);
}

void TrayCard::trayCame()
{
    makeTray();
    std::fprintf(stderr, "Tovrin: a system tray appeared; Tovrin runs in it now.\n");
    std::fflush(stderr);
    if (window_ == nullptr) {
        return;
    }
    if (!desktop_.iconPlaceArrives()) {
        leaveWindow();
        return;
    }
    dockPlace_.reset();
    dockHeld_ = 0;
    dockTicks_ = 0;
    dockWait_.start();
}

void TrayCard::waitForDock()
{
    if (tray_ == nullptr || window_ == nullptr) {
        dockWait_.stop();
        return;
    }
    const auto place = desktop_.embeddedIconArea();
    if (place && place == dockPlace_) {
        ++dockHeld_;
    } else {
        dockHeld_ = 0;
        dockPlace_ = place;
    }
    if ((place && dockHeld_ >= dockHeldTicks) || ++dockTicks_ >= dockGiveUpTicks) {
        dockWait_.stop();
        leaveWindow();
    }
}

void TrayCard::leaveWindow()
{
    dockWait_.stop();
    if (window_ == nullptr) {
        return;
    }
    // A card open in its window stays open: it becomes the card under the
    // icon. Showing the card closes the workspace, so a workspace on screen,
    // where the user is at work, stays instead, and the card is a click on
    // the icon away.
    const bool cardOpen = window_->isVisible() && !window_->isMinimized();
    const QWidget* workspace = workspace_ != nullptr ? workspace_->window() : nullptr;
    const bool workspaceShown = workspace != nullptr && workspace->isVisible() && !workspace->isMinimized();
    popover_->layout()->addWidget(panel_);
    // The card takes the height its screen offers where it opens.
    panel_->setScreenHeight([this] { return offeredHeight(); });
    panel_->show();
    window_->onClose = nullptr;
    window_->hide();
    window_->deleteLater();
    window_ = nullptr;
    if (cardOpen && !workspaceShown) {
        showCard();
    }
}

void TrayCard::makeTray()
{
    tray_ = new QSystemTrayIcon(this);
    tray_->setContextMenu(menu_.get());
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) {
            // A click on an icon just docked, before the card has left its
            // window: the card is under the icon from now on.
            leaveWindow();
            clickedAt_ = desktop_.cursor();
            toggleAfterRelease();
        }
    });
    iconKey_ = -1;
    updateIcon();
    tray_->show();
}

QIcon TrayCard::icon(bool active, bool badge, const QPalette& palette)
{
    // The panel's colour is not known: the cup in the desktop's text colour
    // within a rim of the opposite, legible on a light panel and a dark one.
    const QColor ink = palette.color(QPalette::WindowText);
    const QColor rim = palette.color(QPalette::Window);
    const QString symbol = active ? "cup.and.saucer.fill" : "cup.and.saucer";
    QIcon result;
    for (const int size : {16, 22, 32, 44}) {
        const int border = size >= 32 ? 2 : 1;
        QPixmap picture(size, size);
        picture.fill(Qt::transparent);
        {
            QPainter painter(&picture);
            const QPixmap outline = CardSymbols::pixmap(symbol, rim, size - 2 * border);
            for (int dx = -border; dx <= border; ++dx) {
                for (int dy = -border; dy <= border; ++dy) {
                    painter.drawPixmap(border + dx, border + dy, outline);
                }
            }
            painter.drawPixmap(border, border, CardSymbols::pixmap(symbol, ink, size - 2 * border));
        }
        if (badge) {
            // A tray icon has no title: the "!" is painted in.
            QPainter painter(&picture);
            painter.setRenderHint(QPainter::Antialiasing);
            const qreal diameter = size * 0.55;
            const QRectF spot(size - diameter, 0, diameter, diameter);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(0xff, 0x9f, 0x0a));
            painter.drawEllipse(spot);
            QFont font = painter.font();
            font.setBold(true);
            font.setPixelSize(qMax(6, qRound(diameter * 0.85)));
            painter.setFont(font);
            painter.setPen(Qt::black);
            painter.drawText(spot, Qt::AlignCenter, "!");
        }
        result.addPixmap(picture);
    }
    return result;
}

void TrayCard::updateIcon()
{
    // The desktop's palette, never Tovrin's own appearance: the icon sits on
    // the desktop's panel.
    const QPalette desktop = systemPalette();
    const auto colour = [&desktop](QPalette::ColorRole role) {
        return static_cast<qint64>(desktop.color(role).rgb() & 0xffffff);
    };
    const qint64 key = (active_ ? 1 : 0) | (password_ ? 2 : 0) | (colour(QPalette::WindowText) << 2) |
                       (colour(QPalette::Window) << 26);
    if (tray_ == nullptr || key == iconKey_) {
        return;
    }
    iconKey_ = key;
    ++imageUpdates_;
    tray_->setIcon(icon(active_, password_.has_value(), desktop));
    tray_->setToolTip(toolTip_);
}

void TrayCard::setActive(bool active)
{
    active_ = active;
    updateIcon();
}

void TrayCard::setPasswordNeeded(std::optional<std::string> network)
{
    if (network == password_ && iconKey_ != -1) {
        return;
    }
    password_ = std::move(network);
    // The tooltip may go over D-Bus (a status notifier), where a NUL ends the text.
    toolTip_ = password_ ? qs(Strings::format("wifi.Password required for %@", {text::withVisibleNul(*password_)}))
                         : QString("Tovrin");
    if (tray_ != nullptr) {
        tray_->setToolTip(toolTip_);
    }
    updateIcon();
}

bool TrayCard::hasVisibleWindow() const
{
    // Any of Tovrin's windows on screen: the card's, the workspace and its
    // sheets, the agent settings, an alert. A minimised window is not on
    // screen, and the tray icon's own window is the tray's, not a window.
    if (popover_->isVisible()) {
        return true;
    }
    const auto isWindow = [](const QWidget* widget) {
        const Qt::WindowType type = widget->windowType();
        return type == Qt::Window || type == Qt::Dialog || type == Qt::Sheet;
    };
    const QWidgetList windows = QApplication::topLevelWidgets();
    return std::any_of(windows.begin(), windows.end(), [&isWindow](const QWidget* widget) {
        return isWindow(widget) && widget->isVisible() && !widget->isMinimized() &&
               widget->objectName() != QStringLiteral("QSystemTrayIconSys");
    });
}

void TrayCard::showCard()
{
    if (window_ != nullptr) {
        // show() leaves a minimised window minimised.
        if (window_->isMinimized()) {
            window_->showNormal();
        } else {
            window_->show();
        }
        window_->raise();
        window_->activateWindow();
        return;
    }
    if (popover_->isVisible() || tray_ == nullptr) {
        return;
    }
    if (!prepareForCard()) {
        return;
    }
    panel_->refresh();
    popover_->adjustSize();
    placePopover();
    popover_->show();
    popover_->activateWindow();
    panel_->setFocus(Qt::PopupFocusReason);
    // An icon just made is not docked yet, and Qt then places it at the
    // screen's corner: a card opened before the dock (the first launch's,
    // on a busy machine) moves under the icon once its place is known,
    // however long that takes. One just docked may still move with the
    // panel of a tray host that has just come, so the card follows it.
    if (!clickedAt_ && desktop_.iconPlaceArrives()) {
        iconPlaceHeld_ = 0;
        iconPlaceWait_.start();
    }
}

void TrayCard::lookForIconPlace()
{
    if (!popover_->isVisible() || tray_ == nullptr) {
        iconPlaceWait_.stop();
        return;
    }
    const auto place = desktop_.embeddedIconArea();
    if (!place) {
        return;
    }
    if (place != iconPlace_) {
        iconPlaceHeld_ = 0;
        placePopover();
        return;
    }
    // A tray host that has just come may still be laying out its panel when
    // it docks the icon: the card follows the icon until its place has held
    // for a second.
    if (++iconPlaceHeld_ >= 1000 / iconPlaceWait_.interval()) {
        iconPlaceWait_.stop();
    }
}

void TrayCard::toggleAfterRelease()
{
    // A popup opened while the button is still down would take the release
    // outside itself as a click elsewhere and close at once.
    // The release may never reach us (a tray host can keep it): wait half a
    // second at most.
    if ((QGuiApplication::mouseButtons() & Qt::LeftButton) && ++releaseWaits_ < 25) {
        QTimer::singleShot(20, this, &TrayCard::toggleAfterRelease);
        return;
    }
    releaseWaits_ = 0;
    togglePopover();
    clickedAt_.reset();
}

void TrayCard::togglePopover()
{
    if (popover_->isVisible()) {
        popover_->close();
    } else {
        showCard();
    }
}

// A gap between the icon and the card.
constexpr int iconGap = 4;

int TrayCard::PopoverRoom::below() const
{
    return std::max(0, area.bottom() + 1 - std::max(area.top(), anchor.y() + iconGap));
}

int TrayCard::PopoverRoom::above() const
{
    return std::max(0, std::min(area.bottom() + 1, iconTop - iconGap) - area.top());
}

TrayCard::PopoverRoom TrayCard::popoverRoom()
{
    QRect iconArea = tray_ != nullptr ? tray_->geometry() : QRect();
    PopoverRoom room;
    room.iconPlace = tray_ != nullptr && desktop_.embeddedIconArea ? desktop_.embeddedIconArea() : std::nullopt;
    if (room.iconPlace) {
        iconArea = *room.iconPlace;
    }
    const QPoint cursor = desktop_.cursor();
    // Where the icon's place is not known, a click still happens on it.
    if (clickedAt_ && !iconArea.contains(*clickedAt_)) {
        iconArea = QRect(*clickedAt_ - QPoint(11, 11), QSize(22, 22));
    }
    const bool known = iconArea.isValid() && !iconArea.isEmpty();
    room.anchor = known ? QPoint(iconArea.center().x(), iconArea.bottom()) : cursor;
    room.iconTop = known ? iconArea.top() : room.anchor.y();
    QScreen* screen = QGuiApplication::screenAt(room.anchor);
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen != nullptr) {
        room.area = screen->availableGeometry();
    }
    return room;
}

std::optional<int> TrayCard::offeredHeight()
{
    if (window_ != nullptr) {
        QScreen* screen = window_->screen();
        if (screen == nullptr) {
            return std::nullopt;
        }
        // The window manager's frame (title bar and borders) takes its share.
        const int frame = window_->frameGeometry().height() - window_->geometry().height();
        return screen->availableGeometry().height() - std::max(0, frame);
    }
    const PopoverRoom room = popoverRoom();
    if (!room.area.isValid()) {
        return std::nullopt;
    }
    const QMargins margins = popover_->layout()->contentsMargins();
    return std::max(room.below(), room.above()) - margins.top() - margins.bottom();
}

void TrayCard::placePopover()
{
    placedIn_ = popoverRoom();
    // The place the card was put under, which the card then follows.
    iconPlace_ = placedIn_.iconPlace;
    placeIn(placedIn_);
}

void TrayCard::placeIn(const PopoverRoom& room)
{
    const QSize size = popover_->sizeHint();
    QPoint topLeft(room.anchor.x() - size.width() / 2, room.anchor.y() + iconGap);
    placedAbove_ = false;
    if (room.area.isValid()) {
        const QRect& area = room.area;
        // Below the icon, or above it when it does not fit there (the tray
        // sits at the bottom).
        if (size.height() > room.below()) {
            topLeft.setY(room.iconTop - size.height() - iconGap);
            placedAbove_ = true;
        }
        topLeft.setX(std::clamp(topLeft.x(), area.left(), std::max(area.left(), area.right() - size.width() + 1)));
        topLeft.setY(std::clamp(topLeft.y(), area.top(), std::max(area.top(), area.bottom() - size.height() + 1)));
    }
    popover_->move(topLeft);
}

bool TrayCard::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == popover_ && event->type() == QEvent::Resize && popover_->isVisible()) {
        // The card hangs from the icon as it grows and shrinks: above it, its
        // bottom stays by the icon; grown past the room below, it goes above;
        // and it stays on the screen.
        placeIn(placedIn_);
    }
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
        const bool dark = isDark(QApplication::palette());
        if (dark != wasDark_) {
            wasDark_ = dark;
        }
        updateIcon();
    }
    return QObject::eventFilter(watched, event);
}

void MessageBoxAlertPresenter::inform(const std::string& message, const std::string& informative)
{
    auto* box = new QMessageBox(QMessageBox::Information, "Tovrin", qs(message), QMessageBox::Ok);
    box->setInformativeText(qs(informative));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setAttribute(Qt::WA_QuitOnClose, false);
    box->open();
}

}  // namespace tovrin
