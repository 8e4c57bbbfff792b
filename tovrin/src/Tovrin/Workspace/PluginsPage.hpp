#pragma once
// The plugins page of the workspace window: switches the optional features
// on and off, pins features as cards to the tray card and orders the pinned
// cards, and shows the settings of the features that are on. It owns no
// data: each control takes a copy of the Wi-Fi controller's platform record,
// applies one operation and assigns it back; the page is rebuilt from the
// record whenever the plugins or the cards change.

#include "Tovrin/Look/WorkspaceControls.hpp"

#include <QListWidget>
#include <QPointer>
#include <QWidget>

#ifndef Q_MOC_RUN
#include "TovrinModel/PlatformPreferences.hpp"
#endif

#include <functional>
#include <optional>
#include <set>
#include <vector>

class QVBoxLayout;

namespace tovrin {

class CardModel;
class WiFiController;

QString title(PlatformFeature feature);
QString symbol(PlatformFeature feature);

// One row of the card order; assistive technology can move it up and down.
class CardOrderRow final : public QWidget {
    Q_OBJECT
public:
    CardOrderRow(PlatformFeature feature, bool handle, QWidget* parent = nullptr);
    PlatformFeature feature() const { return feature_; }
    // Called with +1 (down) or -1 (up).
    std::function<void(int)> onMove;

private:
    PlatformFeature feature_;
};

// The card order: rows dragged within the list report the new order.
class CardOrderList final : public FocusFramedList {
    Q_OBJECT
public:
    explicit CardOrderList(QWidget* parent = nullptr);
    std::function<void()> onReordered;
    std::function<void(PlatformFeature, int)> onMove;

protected:
    void dropEvent(QDropEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void reorderedLater();
};

class PluginsPage final : public QWidget {
    Q_OBJECT
public:
    static constexpr int orderRowHeight = 32;

    PluginsPage(WiFiController& controller, CardModel& model, QWidget* parent = nullptr);

    // Rebuilds when the plugins or the cards differ from what is shown.
    void refresh();
    // The features of the order list's rows, top to bottom, as shown.
    std::vector<PlatformFeature> shownOrder() const;

private:
    void rebuild();
    void change(const std::function<void(PlatformPreferences&)>& operation);
    QWidget* featureRow(PlatformFeature feature, QWidget* parent);
    void takeOrderFromList();

    WiFiController& controller_;
    CardModel& model_;
    QVBoxLayout* outer_;
    QPointer<QWidget> content_;
    QPointer<CardOrderList> order_;
    std::optional<std::pair<std::set<PlatformFeature>, std::vector<PlatformFeature>>> shown_;
};

}  // namespace tovrin
