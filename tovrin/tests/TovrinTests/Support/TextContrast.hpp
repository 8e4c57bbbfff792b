#pragma once
// How readable a window's texts are, as painted: each visible, enabled label
// and button with text is measured against what is drawn behind it. The
// ground is taken row by row from the painted window (a row's most frequent
// colour, across the parent for a label, across its face for a button),
// leaving out a widget's outline (two rows at its top and bottom), so a
// button's gradient counts at its lightest and its darkest. The ink is the
// colour the palette gives the text, laid over the ground where it is
// translucent, or for a widget that paints its text in a colour of its own,
// its pixel farthest from the ground, whichever reads better. Rows with
// nothing drawn on them tell nothing and are left out.

#include <QAbstractButton>
#include <QAction>
#include <QButtonGroup>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QColor>
#include <QImage>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QSignalBlocker>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace tovrin::testing {

// The relative luminance of an sRGB colour, as WCAG defines it.
inline double luminance(const QColor& colour)
{
    const auto channel = [](int value) {
        const double c = value / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.red()) + 0.7152 * channel(colour.green()) + 0.0722 * channel(colour.blue());
}

// The contrast ratio of two opaque colours, from 1 to 21.
inline double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `ink` laid over `ground`.
inline QColor over(const QColor& ink, const QColor& ground)
{
    const double a = ink.alphaF();
    const auto mix = [a](int top, int below) { return static_cast<int>(std::lround(top * a + below * (1 - a))); };
    return {mix(ink.red(), ground.red()), mix(ink.green(), ground.green()), mix(ink.blue(), ground.blue())};
}

// The texts of `window` (shown) under `least`: one line each, naming the
// widget, its text, the ink and the ground and their ratio.
inline std::vector<std::string> textsUnder(QWidget& window, double least = 4.5)
{
    // A focus frame is no ground: the texts are read as the pointer's user
    // sees them, with no frame drawn, whatever Tab an earlier test pressed
    // (the frames have tests of their own). A press anywhere ends the keys'
    // turn for the whole program.
    QWidget nowhere;
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(), QPointF(), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&nowhere, &press);
    const QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const double ratio = image.devicePixelRatio();
    std::vector<std::string> found;
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(&window) || !widget->isEnabled() || widget->isWindow()) {
            continue;
        }
        QString text;
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            text = label->text();
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            text = button->text();
        }
        if (text.trimmed().isEmpty()) {
            continue;
        }
        // What of the widget shows: its rectangle within every parent's.
        QRect shown(widget->mapTo(&window, QPoint()), widget->size());
        for (QWidget* parent = widget->parentWidget(); parent != nullptr && parent != &window;
             parent = parent->parentWidget()) {
            shown &= QRect(parent->mapTo(&window, QPoint()), parent->size());
        }
        shown = QRect(QPoint(qRound(shown.left() * ratio), qRound(shown.top() * ratio)),
                      QSize(qRound(shown.width() * ratio), qRound(shown.height() * ratio)))
                    .intersected(image.rect());
        if (shown.height() <= 6 || shown.width() <= 2) {
            continue;
        }
        // A label's ground is its parent's, read across the parent's width (a
        // short bold word may cover most of its own); a button's is its face.
        QRect groundSpan = shown;
        if (qobject_cast<QLabel*>(widget) != nullptr && widget->parentWidget() != nullptr) {
            const QWidget* parent = widget->parentWidget();
            const QRect around(parent->mapTo(&window, QPoint()), parent->size());
            groundSpan.setLeft(std::max(0, qRound(around.left() * ratio)));
            groundSpan.setRight(std::min(image.width() - 1, qRound((around.right() + 1) * ratio) - 1));
        }
        const QColor ink = widget->palette().color(QPalette::Active, widget->foregroundRole());
        struct Row {
            QColor ground;
            bool inked = false;
        };
        std::vector<Row> rows;
        QColor farthest;
        double farthestRatio = 1;
        for (int y = shown.top() + 2; y <= shown.bottom() - 2; ++y) {
            std::map<QRgb, int> counts;
            for (int x = groundSpan.left(); x <= groundSpan.right(); ++x) {
                ++counts[image.pixel(x, y)];
            }
            Row row{QColor(std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                               return a.second < b.second;
                           })->first)};
            for (int x = shown.left(); x <= shown.right(); ++x) {
                const QColor pixel(image.pixel(x, y));
                const double apart = contrast(pixel, row.ground);
                row.inked = row.inked || apart > 1.05;
                if (apart > farthestRatio) {
                    farthestRatio = apart;
                    farthest = pixel;
                }
            }
            rows.push_back(row);
        }
        // A widget that paints its own ink: its pixel farthest from its
        // commonest ground.
        std::map<QRgb, int> grounds;
        for (const Row& row : rows) {
            ++grounds[row.ground.rgb()];
        }
        if (!grounds.empty()) {
            const QColor common(std::max_element(grounds.begin(), grounds.end(), [](const auto& a, const auto& b) {
                                    return a.second < b.second;
                                })->first);
            farthestRatio = 1;
            for (int y = shown.top() + 2; y <= shown.bottom() - 2; ++y) {
                for (int x = shown.left(); x <= shown.right(); ++x) {
                    const QColor pixel(image.pixel(x, y));
                    if (contrast(pixel, common) > farthestRatio) {
                        farthestRatio = contrast(pixel, common);
                        farthest = pixel;
                    }
                }
            }
        }
        // The text reads as its palette's colour does or, for a widget that
        // paints its text in a colour of its own, as its pixels do.
        double worst = 21;
        QColor worstInk;
        QColor worstGround;
        for (const Row& row : rows) {
            if (!row.inked) {
                continue;
            }
            const QColor named = over(ink, row.ground);
            const QColor seen = farthestRatio > 1.05 && contrast(farthest, row.ground) > contrast(named, row.ground)
                                    ? farthest
                                    : named;
            if (contrast(seen, row.ground) < worst) {
                worst = contrast(seen, row.ground);
                worstInk = seen;
                worstGround = row.ground;
            }
        }
        if (worst < least) {
            const QString name = widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                                                : widget->objectName();
            found.push_back(QStringLiteral("%1 \"%2\": %3 on %4, %5:1")
                                .arg(name, text.left(40), worstInk.name(), worstGround.name())
                                .arg(worst, 0, 'f', 2)
                                .toStdString());
        }
    }
    return found;
}

// How the text drawn over all of `image` reads: each pixel row with ink on
// it against the row's commonest colour, the ink being the pixel farthest
// from the commonest ground of the whole. The two rows at the top and bottom
// (an outline) are left out. A ratio of 21 where nothing is drawn.
struct Reading {
    double ratio = 21;
    QColor ink;
    QColor ground;
};

inline Reading readingOf(const QImage& picture)
{
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    Reading worst;
    if (image.height() <= 6 || image.width() <= 2) {
        return worst;
    }
    const auto commonest = [](const std::map<QRgb, int>& counts) {
        return QColor(std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                          return a.second < b.second;
                      })->first);
    };
    std::vector<QColor> grounds;
    std::map<QRgb, int> all;
    for (int y = 2; y < image.height() - 2; ++y) {
        std::map<QRgb, int> counts;
        for (int x = 0; x < image.width(); ++x) {
            ++counts[image.pixel(x, y)];
        }
        grounds.push_back(commonest(counts));
        ++all[grounds.back().rgb()];
    }
    const QColor common = commonest(all);
    QColor farthest = common;
    for (int y = 2; y < image.height() - 2; ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel(image.pixel(x, y));
            if (contrast(pixel, common) > contrast(farthest, common)) {
                farthest = pixel;
            }
        }
    }
    for (int y = 2; y < image.height() - 2; ++y) {
        const QColor& ground = grounds[static_cast<std::size_t>(y - 2)];
        bool inked = false;
        for (int x = 0; x < image.width() && !inked; ++x) {
            inked = contrast(QColor(image.pixel(x, y)), ground) > 1.05;
        }
        if (inked && contrast(farthest, ground) < worst.ratio) {
            worst = {contrast(farthest, ground), farthest, ground};
        }
    }
    return worst;
}

// Every text of `window` (shown) in each state that lays it on a coloured,
// selected, checked or highlighted ground, as painted: each button with text
// under the mouse and pressed, a checkable one checked and not, each row of
// every list selected, each entry of every drop-down and of every button's
// menu highlighted. `more` walks states of the caller's own (a mode row's
// options) and measures through the `measure` it is given. One line per text
// under `least`, naming the state, the text, the ink and the ground.
using Measure = std::function<void(const std::string& state, QWidget& widget)>;
inline std::vector<std::string> statesUnder(QWidget& window, const std::function<void(QWidget&, const Measure&)>& more = {},
                                            double least = 4.5)
{
    // As textsUnder: no focus frame is drawn for the pointer's user.
    QWidget nowhere;
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(), QPointF(), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&nowhere, &press);
    std::vector<std::string> found;
    const auto settle = [] {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
        }
    };
    const auto note = [&found, least](const std::string& state, const QString& text, const Reading& reading) {
        if (reading.ratio < least) {
            found.push_back(QStringLiteral("%1 \"%2\": %3 on %4, %5:1")
                                .arg(QString::fromStdString(state), text.left(40), reading.ink.name(),
                                     reading.ground.name())
                                .arg(reading.ratio, 0, 'f', 2)
                                .toStdString());
        }
    };
    // The part of `widget` that shows in its window, in the window's terms.
    const auto shownPart = [](QWidget& widget, QRect area) {
        QWidget* top = widget.window();
        QRect shown(widget.mapTo(top, area.topLeft()), area.size());
        for (QWidget* parent = &widget; parent != nullptr && parent != top; parent = parent->parentWidget()) {
            shown &= QRect(parent->mapTo(top, QPoint()), parent->size());
        }
        return shown;
    };
    const auto buttonText = [](QWidget& widget) {
        auto* button = qobject_cast<QAbstractButton*>(&widget);
        return button != nullptr ? button->text() : QString();
    };
    const Measure measure = [&](const std::string& state, QWidget& widget) {
        const QRect shown = shownPart(widget, widget.rect());
        if (shown.height() > 6 && shown.width() > 2) {
            const QString name = widget.objectName().isEmpty() ? QString::fromLatin1(widget.metaObject()->className())
                                                               : widget.objectName();
            note(state + " " + name.toStdString(), buttonText(widget), readingOf(widget.window()->grab(shown).toImage()));
        }
    };
    std::vector<QPointer<QAbstractButton>> buttons;
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        if (button->isVisibleTo(&window) && button->isEnabled() && !button->text().trimmed().isEmpty()) {
            buttons.emplace_back(button);
        }
    }
    for (const auto& button : buttons) {
        if (!button || !button->isVisibleTo(&window)) {
            continue;
        }
        button->setAttribute(Qt::WA_UnderMouse, true);
        measure("under the mouse", *button);
        button->setAttribute(Qt::WA_UnderMouse, false);
        button->setDown(true);
        measure("pressed", *button);
        button->setDown(false);
        if (button->isCheckable()) {
            // Shown both ways, then as it was; in a group of which one is
            // always checked, that one is checked again.
            const bool was = button->isChecked();
            QButtonGroup* group = button->group();
            const QPointer<QAbstractButton> groupChecked = group != nullptr ? group->checkedButton() : nullptr;
            const QSignalBlocker quiet(button.data());
            const QSignalBlocker quietGroup(group);
            for (const bool checked : {!was, was}) {
                button->setChecked(checked);
                measure(checked ? "checked" : "not checked", *button);
            }
            if (groupChecked) {
                const QSignalBlocker quietChecked(groupChecked.data());
                groupChecked->setChecked(true);
            }
        }
    }
    if (more) {
        more(window, measure);
    }
    // Each row of a list, selected.
    for (QAbstractItemView* candidate : window.findChildren<QAbstractItemView*>()) {
        QPointer<QAbstractItemView> view(candidate);
        if (!view->isVisibleTo(&window) || view->window() != &window || view->model() == nullptr) {
            continue;
        }
        const QPersistentModelIndex kept = view->currentIndex();
        for (int row = 0; view && row < view->model()->rowCount(view->rootIndex()); ++row) {
            const QModelIndex index = view->model()->index(row, 0, view->rootIndex());
            const QString text = index.data(Qt::DisplayRole).toString();
            if (text.trimmed().isEmpty()) {
                continue;
            }
            // As a click does: the page may show what the row stands for.
            view->setCurrentIndex(index);
            settle();
            if (!view) {
                break;
            }
            const QRect shown = shownPart(*view->viewport(), view->visualRect(index));
            if (shown.height() > 6 && shown.width() > 2) {
                note("selected row of " + view->objectName().toStdString(), text,
                     readingOf(window.grab(shown).toImage()));
            }
        }
        if (view && kept.isValid()) {
            view->setCurrentIndex(kept);
            settle();
        }
    }
    // Each entry of a drop-down, highlighted.
    for (QComboBox* combo : window.findChildren<QComboBox*>()) {
        if (!combo->isVisibleTo(&window) || !combo->isEnabled()) {
            continue;
        }
        combo->showPopup();
        settle();
        QAbstractItemView* view = combo->view();
        for (int row = 0; row < combo->count(); ++row) {
            const QModelIndex index = view->model()->index(row, combo->modelColumn(), view->rootIndex());
            if (!(index.flags() & Qt::ItemIsEnabled) || index.data(Qt::DisplayRole).toString().trimmed().isEmpty()) {
                continue;
            }
            view->setCurrentIndex(index);
            settle();
            const QRect shown = shownPart(*view->viewport(), view->visualRect(index));
            if (shown.height() > 6 && shown.width() > 2) {
                note("highlighted entry of " + combo->objectName().toStdString(), index.data().toString(),
                     readingOf(view->window()->grab(shown).toImage()));
            }
        }
        combo->hidePopup();
        settle();
    }
    // Each entry of a button's menu, highlighted.
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        QMenu* menu = nullptr;
        if (auto* tool = qobject_cast<QToolButton*>(button)) {
            menu = tool->menu();
        } else if (auto* push = qobject_cast<QPushButton*>(button)) {
            menu = push->menu();
        }
        if (menu == nullptr || !button->isVisibleTo(&window) || !button->isEnabled()) {
            continue;
        }
        menu->popup(button->mapToGlobal(QPoint(0, button->height())));
        settle();
        for (QAction* action : menu->actions()) {
            if (action->isSeparator() || !action->isVisible() || !action->isEnabled() || action->text().isEmpty()) {
                continue;
            }
            menu->setActiveAction(action);
            settle();
            note("highlighted entry of " + button->objectName().toStdString() + "'s menu", action->text(),
                 readingOf(menu->grab(menu->actionGeometry(action)).toImage()));
        }
        menu->hide();
        settle();
    }
    return found;
}

}  // namespace tovrin::testing
