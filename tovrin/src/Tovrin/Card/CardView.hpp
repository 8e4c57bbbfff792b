#pragma once
// The card under the tray icon: the header (product name, status line with
// a dot, location button), the pinned feature cards each followed by a
// divider (or a hint when none is pinned), and a footer with Open workspace
// and Quit. It owns nothing: refresh() re-reads the panel model and the
// Wi-Fi controller, and the controls call their actions.

#include <QLabel>
#include <QScrollArea>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#ifndef Q_MOC_RUN
#include "TovrinModel/PlatformPreferences.hpp"
#endif

class QVBoxLayout;
class QPushButton;
class QToolButton;

namespace tovrin {

class CardModel;
class WiFiController;
class WiFiLocation;
class WakeControls;
class LocationPermissionIcon;

class StatusDot final : public QWidget {
    Q_OBJECT
public:
    explicit StatusDot(QWidget* parent = nullptr);
    void setColor(const QColor& color);
    QColor color() const { return color_; }
    QSize sizeHint() const override { return {7, 7}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
};

class PanelHeader final : public QWidget {
    Q_OBJECT
public:
    PanelHeader(CardModel& model, WiFiLocation* location, QWidget* parent = nullptr);

    static QString statusText(const CardModel& model);
    static QColor statusDotColor(const CardModel& model, const QPalette& palette);
    void refresh();

protected:
    void changeEvent(QEvent* event) override;

private:
    CardModel& model_;
    QLabel* symbol_;
    QLabel* name_;
    StatusDot* dot_;
    QLabel* status_;
    LocationPermissionIcon* location_;
};

class CardView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int cardWidth = 328;

    // `screenHeight` gives the height the card's screen offers it (by
    // default the main screen's available area; the tray's card says where it
    // opens), none when there is no screen. The card takes that height at
    // most, never less than 320, and 744 without a screen; beyond, it scrolls.
    using ScreenHeight = std::function<std::optional<int>()>;

    CardView(CardModel& model, WiFiController* wifi, std::function<void()> onOpenWorkspace,
              QWidget* parent = nullptr);

    static int maximumHeight(std::optional<int> screenHeight);
    void setScreenHeight(ScreenHeight screenHeight);

    // Re-reads everything; rebuilds the cards only when the pinned list
    // changes.
    void refresh();
    PanelHeader* header() const { return header_; }
    // The feature of each card row, in order (a feature may be listed twice).
    const std::vector<PlatformFeature>& shownCards() const { return shown_; }
    bool scrolls() const;

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The model announces every assignment, ten a second while a countdown
    // runs: a hidden card keeps only its rows current and reads the rest
    // when it shows.
    void modelChanged();
    std::vector<PlatformFeature> pinnedCards() const;
    void rebuildCards(const std::vector<PlatformFeature>& cards);
    void keepFooterLastInTabOrder();
    QWidget* makeCard(PlatformFeature feature);
    void fitHeight();
    void queueFit();
    void restyle();

    CardModel& model_;
    WiFiController* wifi_;
    std::function<void()> onOpenWorkspace_;
    ScreenHeight screenHeight_;
    QScrollArea* scroll_;
    QWidget* content_;
    QVBoxLayout* column_;
    PanelHeader* header_;
    QWidget* cardsBox_;
    QVBoxLayout* cards_;
    std::vector<PlatformFeature> shown_;
    bool built_ = false;
    bool stale_ = false;
    int natural_ = 0;
    bool fitQueued_ = false;
    bool measureAfresh_ = false;
    std::vector<WakeControls*> wakeCards_;
    QPushButton* open_;
    QToolButton* quit_;
};

}  // namespace tovrin
