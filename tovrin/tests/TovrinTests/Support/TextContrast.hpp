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
#include <QCheckBox>
#include <QColor>
#include <QImage>
#include <QCoreApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QWidget>

#include <algorithm>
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

}  // namespace tovrin::testing
