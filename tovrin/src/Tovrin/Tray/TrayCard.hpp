#pragma once
// The tray icon and the card under it. The icon is a cup, filled while the
// machine is held awake, with a "!" painted in while the Wi-Fi engine needs
// a password; a left click toggles the card, a frameless popup that closes
// on an outside click. Without a tray host the card opens in an ordinary
// window whose close quits. The controller watches the tray host as long as
// it runs: when one goes away the card opens in its window, as at a start
// without one; when one comes (the first or a later one) the icon returns
// and a card open in the window stays open under it.

#include "Tovrin/Tray/TrayIcon.hpp"

#include <QGuiApplication>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovrin {

class CardModel;
class CardView;
class WiFiController;
class Workspace;

// The frameless popup that hosts the card. Escape closes it, unless the key
// was meant for one of the card's own drop-downs or menus: Qt closes that
// on the key's shortcut check and then hands the key press to the card.
class Popover final : public QWidget {
    Q_OBJECT
public:
    explicit Popover(QWidget* parent = nullptr);
    ~Popover() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The time of the last Escape pressed while a drop-down of the card was open.
    std::optional<quint64> escapeForPopup_;
    // A drop-down of the card has just closed.
    bool popupClosed_ = false;
};

// The window that hosts the card when there is no tray; closing it quits.
class CardWindow final : public QWidget {
    Q_OBJECT
public:
    std::function<void()> onClose;

protected:
    void closeEvent(QCloseEvent* event) override;
};

// How the controller sees the desktop; injectable for tests.
struct TrayDesktop {
    std::function<bool()> trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    std::function<QPoint()> cursor;
    // The tray icon's place on the screen where Qt cannot tell it (X11 tray hosts).
    std::function<std::optional<QRect>()> embeddedIconArea;
    // Whether that place arrives once a new icon is docked (X11), so a card
    // opened before it is moved there when it comes.
    std::function<bool()> iconPlaceArrives = [] { return QGuiApplication::platformName() == QLatin1String("xcb"); };
};

class TrayCard final : public QObject, public TrayIcon {
    Q_OBJECT
public:
    using Desktop = TrayDesktop;

    TrayCard(CardModel& model, WiFiController* wifi, std::function<void()> quit,
                      Desktop desktop = {}, QObject* parent = nullptr);
    ~TrayCard() override;

    // TrayIcon
    void setActive(bool active) override;
    void setPasswordNeeded(std::optional<std::string> network) override;
    void showCard() override;
    bool hasVisibleWindow() const override;

    void togglePopover();

    static QIcon icon(bool active, bool badge, const QPalette& palette);

    QSystemTrayIcon* trayIcon() const { return tray_; }
    QWidget* popover() const { return popover_; }
    CardView* panel() const { return panel_; }
    // The workspace window's owner; none without the Wi-Fi engine.
    Workspace* workspace() const { return workspace_.get(); }
    bool usesWindow() const { return window_ != nullptr; }
    // How many times the icon's image was sent to the tray.
    int imageUpdates() const { return imageUpdates_; }
    QString toolTip() const { return toolTip_; }

    // Whether the card may open now: not while the workspace window morphs
    // out of it; a shown workspace window is closed first.
    std::function<bool()> prepareForCard = [] { return true; };

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateIcon();
    // Where the card opens under (or over) the icon: the available area of
    // the icon's screen, the point it hangs from and the icon's top.
    struct PopoverRoom {
        QRect area;
        QPoint anchor;
        int iconTop = 0;
        std::optional<QRect> iconPlace;  // as the tray host tells it
        // The height below the icon, and above it, within the area.
        int below() const;
        int above() const;
    };
    PopoverRoom popoverRoom();
    // The height the card may take where it opens: beside the icon, or in
    // its own window under that window's frame; none without a screen.
    std::optional<int> offeredHeight();
    void placePopover();
    // Places the card in `room`: below the icon, or above it where it does
    // not fit below; on the screen.
    void placeIn(const PopoverRoom& room);
    PopoverRoom placedIn_;
    void toggleAfterRelease();
    void makeTray();
    // `at`: where the card was, when it was open under the icon; without
    // it, where the card hangs from a tray (the screen's top right).
    void openWindow(std::optional<QPoint> at = std::nullopt);
    // Whether a tray host has come or gone since the last look.
    void watchTray();
    void followIconRemakes();
    Q_SLOT void iconRemade();
    void trayGone();
    void trayCame();
    // The card leaves its window for the tray once the new icon is docked and
    // its place has held, or at once where that place is never told.
    void waitForDock();
    void leaveWindow();

    CardModel& model_;
    WiFiController* wifi_;
    std::unique_ptr<Workspace> workspace_;
    std::function<void()> quit_;
    Desktop desktop_;
    QPointer<QSystemTrayIcon> tray_;
    std::unique_ptr<QMenu> menu_;
    Popover* popover_;
    CardView* panel_;
    QPointer<CardWindow> window_;
    QTimer trayWatch_;
    QTimer dockWait_;
    std::optional<QRect> dockPlace_;
    int dockHeld_ = 0;  // ticks the docked icon's place has held
    int dockTicks_ = 0;  // ticks waited for the dock
    bool active_ = false;
    std::optional<std::string> password_;
    int imageUpdates_ = 0;
    qint64 iconKey_ = -1;
    QString toolTip_ = "Tovrin";
    bool wasDark_ = false;
    std::optional<QPoint> clickedAt_;
    int releaseWaits_ = 0;
    // A card shown before the icon's place is known looks for it until it
    // comes and has held for a while, or the card closes, and moves there.
    void lookForIconPlace();
    QTimer iconPlaceWait_;
    std::optional<QRect> iconPlace_;  // the place the card was put under
    int iconPlaceHeld_ = 0;  // ticks the place has held
    // The card opened above the icon (a tray at the bottom): a change of its
    // height keeps its bottom edge, else its top.
    bool placedAbove_ = false;
};

// Alerts as non-modal message boxes.
class MessageBoxAlertPresenter final : public AlertPresenter {
public:
    void inform(const std::string& message, const std::string& informative) override;
};

}  // namespace tovrin
