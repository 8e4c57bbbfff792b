#pragma once
// What a keyboard user sees while tabbing round a window: each stop is
// pictured with and without the focus, and the difference must be a frame a
// person sees (strong, round the control's edge, clear of its text); the
// stops must come in reading order by where they stand on the screen.

#include "Common/Eventually.hpp"
#include "PageTesting.hpp"

#include "Tovrin/Look/Appearance.hpp"
#include "Tovrin/Look/WorkspaceControls.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tovrin::testing {

// What a stop is called in a failure: its object name, else its class and
// the nearest named parent.
inline std::string stopName(const QWidget& widget)
{
    std::string name = widget.objectName().isEmpty() ? widget.metaObject()->className()
                                                     : widget.objectName().toStdString();
    for (const QWidget* parent = widget.parentWidget(); parent != nullptr; parent = parent->parentWidget()) {
        if (!parent->objectName().isEmpty()) {
            return name + " in " + parent->objectName().toStdString();
        }
    }
    return name;
}

// The largest difference of one colour channel.
inline int channelDistance(QColor a, QColor b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// A change a person sees at a glance: a tint of the same colour is not.
constexpr int strongChange = 64;
// Text against its ground.
constexpr int inkContrast = 80;

// Whether the control carries text of its own, where a frame must keep off.
inline bool hasText(const QWidget& widget)
{
    if (const auto* button = qobject_cast<const QAbstractButton*>(&widget); button != nullptr && !button->text().isEmpty()) {
        return true;
    }
    for (const auto* label : widget.findChildren<QLabel*>()) {
        if (!label->text().isEmpty() && label->isVisibleTo(&widget)) {
            return true;
        }
    }
    return false;
}

// What is wrong with the frame `focused` shows over `plain`: empty when a
// ring of strong change runs round the edge on all four sides (the middle
// 70 % of each side, within a band of the edge) and, for a control with
// text, the two pixels inside the ring are the control's ground, not ink.
inline std::string frameFault(const QImage& focusedImage, const QImage& plainImage, bool checkGap)
{
    const QImage focused = focusedImage.convertToFormat(QImage::Format_ARGB32);
    const QImage plain = plainImage.convertToFormat(QImage::Format_ARGB32);
    if (focused.size() != plain.size() || focused.isNull()) {
        return "no picture";
    }
    const int w = focused.width();
    const int h = focused.height();
    const qreal ratio = focused.devicePixelRatio();
    const int band = std::max(2, std::min({static_cast<int>(std::lround(6 * ratio)), w / 3, h / 3}));
    const auto strong = [&](int x, int y) {
        return channelDistance(focused.pixelColor(x, y), plain.pixelColor(x, y)) >= strongChange;
    };
    // The ground: the commonest colour inside the band.
    std::map<QRgb, int> counts;
    for (int y = band; y < h - band; ++y) {
        for (int x = band; x < w - band; ++x) {
            ++counts[plain.pixel(x, y)];
        }
    }
    QColor ground = plain.pixelColor(w / 2, h / 2);
    int most = 0;
    for (const auto& [colour, count] : counts) {
        if (count > most) {
            most = count;
            ground = QColor::fromRgba(colour);
        }
    }
    std::string fault;
    int touches = 0;
    // Each side: along it, from the edge inwards.
    struct Side {
        const char* name;
        int length;
        std::function<QPoint(int along, int depth)> at;
    };
    const Side sides[] = {
        {"top", w, [](int a, int d) { return QPoint(a, d); }},
        {"bottom", w, [h](int a, int d) { return QPoint(a, h - 1 - d); }},
        {"left", h, [](int a, int d) { return QPoint(d, a); }},
        {"right", h, [w](int a, int d) { return QPoint(w - 1 - d, a); }},
    };
    for (const Side& side : sides) {
        const int from = static_cast<int>(side.length * 0.15);
        const int to = side.length - from;
        int covered = 0;
        for (int along = from; along < to; ++along) {
            int innermost = -1;
            for (int depth = 0; depth < band; ++depth) {
                const QPoint p = side.at(along, depth);
                if (strong(p.x(), p.y())) {
                    innermost = depth;
                }
            }
            if (innermost < 0) {
                continue;
            }
            ++covered;
            if (!checkGap) {
                continue;
            }
            for (int gap = 1; gap <= 2; ++gap) {
                const QPoint p = side.at(along, innermost + gap);
                if (p.x() < 0 || p.y() < 0 || p.x() >= w || p.y() >= h || strong(p.x(), p.y())) {
                    continue;
                }
                if (channelDistance(plain.pixelColor(p), ground) >= inkContrast) {
                    ++touches;
                    break;
                }
            }
        }
        if (to > from && covered * 10 < (to - from) * 8) {
            fault += std::string(fault.empty() ? "" : ", ") + "no frame along the " + side.name + " (" +
                     std::to_string(covered) + " of " + std::to_string(to - from) + ")";
        }
    }
    if (fault.empty() && touches > 0) {
        fault = "the frame touches the text (" + std::to_string(touches) + " places)";
    }
    return fault;
}

// With TOVRIN_FOCUS_SHOTS naming a folder, each focused stop is saved there
// with the window around it, for a person to look at.
inline void savePicture(QWidget& window, QWidget& stop)
{
    const QString folder = qEnvironmentVariable("TOVRIN_FOCUS_SHOTS");
    if (folder.isEmpty()) {
        return;
    }
    static int count = 0;
    const QRect around = QRect(stop.mapTo(&window, QPoint(0, 0)), stop.size()).adjusted(-24, -16, 24, 16);
    const QString look = isDark(QApplication::palette()) ? "dark" : "light";
    const QString name = QString::fromStdString(stopName(stop)).replace(' ', '_').replace('/', '_');
    window.grab(around).save(QStringLiteral("%1/%2-%3-%4.png").arg(folder).arg(++count, 4, 10, QChar('0')).arg(look, name));
}

// Where a control stands in its window as laid out, whatever a scroll area
// around it shows at the moment (Tab scrolls it as it goes).
inline QRect laidOutPlace(const QWidget& widget)
{
    QPoint at;
    for (const QWidget* w = &widget; w != nullptr && !w->isWindow(); w = w->parentWidget()) {
        const QWidget* parent = w->parentWidget();
        const bool scrolled = parent != nullptr && parent->objectName() == QLatin1String("qt_scrollarea_viewport");
        if (!scrolled) {
            at += w->pos();
        }
    }
    return {at, widget.size()};
}

// The scroll area a control lies in (its place in the window), if any.
inline std::pair<const QWidget*, QRect> scrollAreaAround(const QWidget& widget)
{
    for (const QWidget* w = &widget; w != nullptr && !w->isWindow(); w = w->parentWidget()) {
        const QWidget* parent = w->parentWidget();
        if (parent != nullptr && parent->objectName() == QLatin1String("qt_scrollarea_viewport")) {
            const QWidget* area = parent->parentWidget();
            return {area, laidOutPlace(*area)};
        }
    }
    return {nullptr, {}};
}

// One stop as the walk found it.
struct Stop {
    QWidget* widget;
    std::string name;
    QRect place;  // in its window, as laid out
    const QWidget* area = nullptr;  // the scroll area around it
    QRect areaPlace;
};

// Tab from the focus the window has, all the way round, once; each stop's
// place and whether its frame is one a person sees (`faults`).
inline std::vector<Stop> walkRound(QWidget& window, std::vector<std::string>* faults)
{
    window.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window, tovrin::testing::generousMilliseconds));
    processEvents();
    std::vector<Stop> stops;
    for (int step = 0; step < 300; ++step) {
        QWidget* from = QApplication::focusWidget();
        QTest::keyClick(from != nullptr ? from : &window, Qt::Key_Tab);
        processEvents();
        QWidget* stop = QApplication::focusWidget();
        EXPECT_NE(stop, nullptr) << "Tab left no control with the focus";
        if (stop == nullptr) {
            return stops;
        }
        if (std::any_of(stops.begin(), stops.end(), [stop](const Stop& s) { return s.widget == stop; })) {
            return stops;
        }
        const auto [area, areaPlace] = scrollAreaAround(*stop);
        stops.push_back({stop, stopName(*stop), laidOutPlace(*stop), area, areaPlace});
        EXPECT_TRUE(keyboardNavigationActive());
        if (faults != nullptr) {
            const QImage focused = stop->grab().toImage();
            stop->clearFocus();
            processEvents();
            const QImage plain = stop->grab().toImage();
            stop->setFocus(Qt::TabFocusReason);
            processEvents();
            const std::string fault = frameFault(focused, plain, hasText(*stop));
            savePicture(window, *stop);
            if (!fault.empty()) {
                faults->push_back(stops.back().name + ": " + fault);
            }
        }
    }
    ADD_FAILURE() << "Tab never came round";
    return stops;
}

// The steps of a round that go against reading order. A step goes on when
// the next stop stands on the same line further along, or lower, or in a
// column further along; the one step from the last stop back to the first
// is the only one allowed to go back.
inline std::vector<std::string> orderFaults(const std::vector<Stop>& stops)
{
    std::vector<std::string> back;
    const auto onward = [](const QRect& a, const QRect& b) {
        const int overlap = std::min(a.bottom(), b.bottom()) - std::max(a.top(), b.top());
        const bool sameLine = overlap * 2 >= std::min(a.height(), b.height());
        if (sameLine) {
            return b.center().x() > a.center().x();
        }
        if (b.top() >= a.top() + std::min(a.height(), b.height()) / 2) {
            return true;  // lower
        }
        return b.left() >= a.right();  // a column further along
    };
    for (std::size_t i = 0; i < stops.size(); ++i) {
        const Stop& a = stops[i];
        const Stop& b = stops[(i + 1) % stops.size()];
        // In and out of a scroll area, the area stands for what lies in it.
        const bool apart = a.area != b.area;
        if (!onward(apart && a.area != nullptr ? a.areaPlace : a.place,
                    apart && b.area != nullptr ? b.areaPlace : b.place)) {
            back.push_back(a.name + " -> " + b.name);
        }
    }
    if (back.size() == 1) {
        // The way round from the end to the start.
        back.clear();
    }
    return back;
}

}  // namespace tovrin::testing
