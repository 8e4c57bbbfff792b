#pragma once
// What a window shows a person, checked for texts that do not fit: each
// widget is drawn on its own onto a paint device that keeps every run of
// text the painter draws, where it is drawn and what it may be drawn in (the
// widget and the painter's clip). A run that reaches past that room is cut
// through its letters; a widget that reaches past a parent's width, or a
// scroll area that can scroll sideways, makes a page wider than its window.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QTextEdit>
#include <QToolButton>
#include <QPushButton>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tovrin::testing {

struct DrawnRun {
    QString text;
    // In the widget's coordinates: where the run lies, and the room it may
    // be seen in.
    QRectF area;
    QRectF room;
};

class TextRecordingEngine final : public QPaintEngine {
public:
    TextRecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
    std::vector<DrawnRun> runs;
    QRectF bounds;

    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    Type type() const override { return QPaintEngine::User; }
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawTiledPixmap(const QRectF&, const QPixmap&, const QPointF&) override {}
    void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
    void drawPath(const QPainterPath&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
    void drawRects(const QRectF*, int) override {}
    void drawRects(const QRect*, int) override {}
    void drawLines(const QLineF*, int) override {}
    void drawLines(const QLine*, int) override {}
    void drawEllipse(const QRectF&) override {}
    void drawEllipse(const QRect&) override {}
    void drawPoints(const QPointF*, int) override {}
    void drawPoints(const QPoint*, int) override {}

    void drawTextItem(const QPointF& at, const QTextItem& item) override
    {
        QPainter* p = painter();
        const QTransform toDevice = p->deviceTransform();
        const QRectF logical(at.x(), at.y() - item.ascent(), item.width(), item.ascent() + item.descent());
        QRectF room = bounds;
        if (p->hasClipping()) {
            room = room.intersected(toDevice.mapRect(p->clipBoundingRect()));
        }
        runs.push_back({item.text(), toDevice.mapRect(logical), room});
    }
};

class TextRecordingDevice final : public QPaintDevice {
public:
    explicit TextRecordingDevice(const QWidget& like)
        : size_(like.size()), dpiX_(like.logicalDpiX()), dpiY_(like.logicalDpiY())
    {
        engine_.bounds = QRectF(QPointF(0, 0), QSizeF(size_));
    }
    QPaintEngine* paintEngine() const override { return &engine_; }
    std::vector<DrawnRun>& runs() { return engine_.runs; }

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
            return size_.width();
        case PdmHeight:
            return size_.height();
        case PdmWidthMM:
            return size_.width() * 254 / (dpiX_ * 10);
        case PdmHeightMM:
            return size_.height() * 254 / (dpiY_ * 10);
        case PdmNumColors:
            return 1 << 24;
        case PdmDepth:
            return 32;
        case PdmDpiX:
        case PdmPhysicalDpiX:
            return dpiX_;
        case PdmDpiY:
        case PdmPhysicalDpiY:
            return dpiY_;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return static_cast<int>(devicePixelRatioFScale());
        }
        return 0;
    }

private:
    QSize size_;
    int dpiX_;
    int dpiY_;
    mutable TextRecordingEngine engine_;
};

// The runs of text `widget` draws itself, its children left out.
inline std::vector<DrawnRun> drawnRuns(QWidget& widget)
{
    if (widget.width() <= 0 || widget.height() <= 0) {
        return {};
    }
    TextRecordingDevice device(widget);
    widget.render(&device, QPoint(), QRegion(), QWidget::RenderFlags());
    return std::move(device.runs());
}

// Whether `widget`, or what assistive technology reads of it and its items,
// holds a text that `part` is a piece of.
inline bool keepsWhole(QWidget& widget, const QString& part)
{
    // A view's viewport draws the items the view holds.
    QWidget* holder = &widget;
    if (auto* area = qobject_cast<QAbstractScrollArea*>(widget.parentWidget()); area && area->viewport() == &widget) {
        holder = area;
    }
    if (widget.toolTip().contains(part)) {
        return true;
    }
    // A widget's own text cut is whole in its tool tip, where a person sees
    // it; the items of a view keep it in what assistive technology reads.
    if (holder == &widget) {
        return false;
    }
    if (holder->accessibleName().contains(part)) {
        return true;
    }
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(holder);
    if (accessible == nullptr) {
        return false;
    }
    if (accessible->text(QAccessible::Name).contains(part)) {
        return true;
    }
    std::vector<QAccessibleInterface*> next{accessible};
    for (int seen = 0; !next.empty() && seen < 400; ++seen) {
        QAccessibleInterface* at = next.back();
        next.pop_back();
        for (int i = 0; i < at->childCount(); ++i) {
            QAccessibleInterface* child = at->child(i);
            if (child == nullptr) {
                continue;
            }
            if (child->text(QAccessible::Name).contains(part) || child->text(QAccessible::Description).contains(part)) {
                return true;
            }
            // Items of a view, not widgets of their own.
            if (child->object() == nullptr || child->object() == holder) {
                next.push_back(child);
            }
        }
    }
    return false;
}

// The text a label or a button is given, without mnemonic marks.
inline QString ownText(const QWidget& widget)
{
    if (const auto* label = qobject_cast<const QLabel*>(&widget)) {
        return label->text();
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) {
        return QString(button->text()).replace(QStringLiteral("&&"), QStringLiteral("&"));
    }
    return {};
}

// Every run of text `window` and its children draw.
inline std::vector<QString> drawnTexts(QWidget& window)
{
    std::vector<QString> texts;
    std::vector<QWidget*> widgets{&window};
    for (QWidget* child : window.findChildren<QWidget*>()) {
        widgets.push_back(child);
    }
    for (QWidget* widget : widgets) {
        if (widget->isVisibleTo(&window) && (widget == &window || widget->window() == &window)) {
            for (const DrawnRun& run : drawnRuns(*widget)) {
                texts.push_back(run.text);
            }
        }
    }
    return texts;
}

// What a person would find wrong in `window` as it is now laid out, one line
// each: a run of text cut through its letters, a widget past its parent's
// width, a scroll area that scrolls sideways. In a list that scrolls down
// (`scrollsDown`) an entry half out of sight at its foot is no fault.
inline std::vector<std::string> unfitTexts(QWidget& window, bool scrollsDown = false)
{
    std::vector<std::string> faults;
    const auto nameOf = [](const QWidget& widget) {
        std::string name = widget.metaObject()->className();
        for (const QWidget* w = &widget; w != nullptr; w = w->parentWidget()) {
            if (!w->objectName().isEmpty()) {
                return name + " (" + w->objectName().toStdString() + ")";
            }
        }
        return name;
    };
    // A field being typed into scrolls its text, as every field does.
    const auto isField = [](const QWidget& widget) {
        for (const QWidget* w = &widget; w != nullptr && !w->isWindow(); w = w->parentWidget()) {
            if (qobject_cast<const QLineEdit*>(w) != nullptr || qobject_cast<const QTextEdit*>(w) != nullptr) {
                return true;
            }
        }
        return false;
    };
    std::vector<QWidget*> widgets{&window};
    for (QWidget* child : window.findChildren<QWidget*>()) {
        widgets.push_back(child);
    }
    // A widget past its parent's width is told once, not again for each of
    // its children.
    std::vector<const QWidget*> tooWide;
    const auto inTooWide = [&tooWide](const QWidget* widget) {
        for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
            if (std::find(tooWide.begin(), tooWide.end(), w) != tooWide.end()) {
                return true;
            }
        }
        return false;
    };
    for (QWidget* widget : widgets) {
        if (!widget->isVisibleTo(&window) || (widget != &window && widget->window() != &window)) {
            continue;
        }
        const std::string name = nameOf(*widget);
        if (auto* area = qobject_cast<QAbstractScrollArea*>(widget)) {
            if (area->horizontalScrollBar()->maximum() > 0) {
                faults.push_back(name + " scrolls sideways by " +
                                 std::to_string(area->horizontalScrollBar()->maximum()) + " px");
            }
        }
        // Past the width of any parent up to the window.
        for (QWidget* parent = widget->parentWidget(); parent != nullptr && widget != &window && !inTooWide(widget);
             parent = parent->isWindow() ? nullptr : parent->parentWidget()) {
            const QRect inParent(widget->mapTo(parent, QPoint(0, 0)), widget->size());
            if (inParent.left() < -1 || inParent.right() > parent->width()) {
                faults.push_back(name + " reaches past " + nameOf(*parent) + ": " +
                                 std::to_string(inParent.left()) + ".." + std::to_string(inParent.right() + 1) +
                                 " of " + std::to_string(parent->width()));
                tooWide.push_back(widget);
                break;
            }
        }
        if (isField(*widget)) {
            continue;
        }
        for (const DrawnRun& run : drawnRuns(*widget)) {
            if (run.text.trimmed().isEmpty() || run.area.width() <= 0) {
                continue;
            }
            const QRectF seen = run.area.intersected(run.room);
            const bool cutAcross = run.area.left() < run.room.left() - 1.5 || run.area.right() > run.room.right() + 1.5;
            const bool cutDown = !scrollsDown && seen.height() < run.area.height() * 0.6;
            // Cut with "…": the whole text is still to be had, in the tool
            // tip or in what assistive technology reads.
            const QString shown = run.text.trimmed();
            // A text that ends in "…" as written ("Create scene…") is whole;
            // a menu's entries are checked when it is open (listFaults).
            const bool written = shown == ownText(*widget).trimmed();
            if (shown.endsWith(QChar(0x2026)) && shown.size() > 1 && !written &&
                qobject_cast<QMenu*>(widget) == nullptr && !keepsWhole(*widget, shown.chopped(1))) {
                faults.push_back(name + " shows \"" + shown.left(40).toStdString() +
                                 "\" without the whole text in a tool tip");
            }
            if (cutAcross || cutDown) {
                faults.push_back(name + " cuts \"" + run.text.left(40).toStdString() + "\" (" +
                                 std::to_string(run.text.size()) + " characters): drawn " +
                                 std::to_string(static_cast<int>(run.area.width())) + "x" +
                                 std::to_string(static_cast<int>(run.area.height())) + " in " +
                                 std::to_string(static_cast<int>(run.room.width())) + "x" +
                                 std::to_string(static_cast<int>(run.room.height())));
            }
        }
    }
    return faults;
}

// What a person finds wrong in an open list of choices (a drop-down's popup
// or a menu): wider than the screen, a text cut through its letters, or an
// entry cut with "…" whose whole text no tool tip shows. `whole` answers
// whether a tool tip the list shows holds `part`.
inline void listFaults(QWidget& list, const std::string& name, const std::function<bool(const QString&)>& whole,
                       std::vector<std::string>& faults)
{
    const QRect screen = list.screen()->availableGeometry();
    if (list.frameGeometry().width() > screen.width()) {
        faults.push_back(name + " is " + std::to_string(list.frameGeometry().width()) + " px wide on a screen of " +
                         std::to_string(screen.width()));
    }
    for (const std::string& fault : unfitTexts(list, true)) {
        faults.push_back(name + ": " + fault);
    }
    std::vector<QWidget*> painted{&list};
    for (QWidget* child : list.findChildren<QWidget*>()) {
        painted.push_back(child);
    }
    for (QWidget* widget : painted) {
        if (!widget->isVisibleTo(&list)) {
            continue;
        }
        for (const DrawnRun& run : drawnRuns(*widget)) {
            const QString shown = run.text.trimmed();
            if (shown.endsWith(QChar(0x2026)) && shown.size() > 1 && !whole(shown.chopped(1))) {
                faults.push_back(name + " shows \"" + shown.left(40).toStdString() +
                                 "\" without its whole text in a tool tip");
            }
        }
    }
}

// Opens, one at a time, the popup of every drop-down and the menu of every
// button `window` shows, and tells what `listFaults` finds in each. `open`,
// when given, is called with each while it is open.
inline std::vector<std::string> openListFaults(
    QWidget& window, const std::function<void(QWidget& list, const QString& owner)>& open = {})
{
    std::vector<std::string> faults;
    const auto settle = [] {
        for (int i = 0; i < 5; ++i) {
            QApplication::processEvents();
        }
    };
    const auto nameOf = [](const QWidget& widget) {
        for (const QWidget* w = &widget; w != nullptr; w = w->parentWidget()) {
            if (!w->objectName().isEmpty()) {
                return std::string(widget.metaObject()->className()) + " (" + w->objectName().toStdString() + ")";
            }
        }
        return std::string(widget.metaObject()->className());
    };
    const auto shownIn = [&window](QWidget* widget) {
        return widget->isVisibleTo(&window) && widget->window() == &window && widget->isEnabled();
    };
    for (QComboBox* combo : window.findChildren<QComboBox*>()) {
        if (!shownIn(combo) || combo->count() == 0) {
            continue;
        }
        combo->showPopup();
        settle();
        QAbstractItemView* view = combo->view();
        QWidget* popup = view->window();
        const std::string name = "the list of " + nameOf(*combo);
        if (!popup->isVisible()) {
            faults.push_back(name + " does not open");
            continue;
        }
        // A view shows an item's tool tip from its data.
        const auto whole = [combo](const QString& part) {
            for (int i = 0; i < combo->count(); ++i) {
                if (combo->itemData(i, Qt::ToolTipRole).toString().contains(part)) {
                    return true;
                }
            }
            return false;
        };
        listFaults(*popup, name, whole, faults);
        if (open) {
            open(*popup, combo->objectName());
        }
        combo->hidePopup();
        settle();
    }
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        QMenu* menu = nullptr;
        if (auto* tool = qobject_cast<QToolButton*>(button)) {
            menu = tool->menu();
        } else if (auto* push = qobject_cast<QPushButton*>(button)) {
            menu = push->menu();
        }
        if (menu == nullptr || !shownIn(button)) {
            continue;
        }
        // As a press opens it: filled as it is about to show.
        menu->popup(button->mapToGlobal(QPoint(0, button->height())));
        settle();
        const std::string name = "the menu of " + nameOf(*button);
        if (!menu->isVisible()) {
            faults.push_back(name + " does not open");
            continue;
        }
        // A menu shows an entry's tool tip only when it is told to.
        const auto whole = [menu](const QString& part) {
            if (!menu->toolTipsVisible()) {
                return false;
            }
            for (const QAction* action : menu->actions()) {
                if (action->toolTip().contains(part) && action->toolTip() != action->text()) {
                    return true;
                }
            }
            return false;
        };
        listFaults(*menu, name, whole, faults);
        if (open) {
            open(*menu, button->objectName());
        }
        menu->hide();
        settle();
    }
    return faults;
}

}  // namespace tovrin::testing
