#pragma once
// The place picker's map, drawn offline: a Web-Mercator graticule with degree
// labels, a scale bar, the towns in view, and the chosen circle with its pin.
// Zoom buttons, the wheel and dragging move it; a click that does not move
// and is not on a button reports its coordinate.
//
// Main thread only. Placing the towns' labels reads every town and measures
// names, so it is done once per view and kept: a paint that moves nothing
// (a zoom button taking the focus, the window shown again) draws what was
// placed. Each name is measured at most once per font, and only where a
// label of the shortest width would still find room.

#include "Tovrin/WiFi/PlaceSearch.hpp"
#include "TovrinModel/PlatformCondition.hpp"

#include <QFont>
#include <QPoint>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QSize>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QPainter;
class QToolButton;

namespace tovrin {

struct MapCoordinate {
    double latitude = 0;
    double longitude = 0;
    friend bool operator==(const MapCoordinate&, const MapCoordinate&) = default;
};

// Where the map looks: the centre in world units (0…1 west to east and north
// to south) and the world's width in pixels.
struct MapCamera {
    static constexpr double maxLatitude = 85.05112878;
    static constexpr double minWorldSize = 256;
    static constexpr double maxWorldSize = 256.0 * (1 << 21);

    double x = 0.5;
    double y = 0.5;
    double worldSize = 512;

    static double worldX(double longitude);
    static double worldY(double latitude);
    static double longitudeOf(double worldX);
    static double latitudeOf(double worldY);

    QPointF toView(MapCoordinate coordinate, QSizeF view) const;
    MapCoordinate toCoordinate(QPointF point, QSizeF view) const;
    // Ground metres per pixel at the latitude of the centre.
    double metresPerPixel() const;
    // `span` metres north–south and east–west fit the smaller side.
    static MapCamera around(MapCoordinate centre, double span, QSizeF view);
};

class PlaceMap final : public QWidget {
    Q_OBJECT

public:
    // The starting region around a centre when there is no circle.
    static constexpr double initialSpan = 8000;
    // d = 3.5 × radius, limited to this range.
    static constexpr double circleSpanFactor = 3.5;
    static constexpr double minCircleSpan = 800;
    static constexpr double maxCircleSpan = 20000000;

    explicit PlaceMap(std::optional<PlatformPlace> place, std::optional<PlatformPlace> initialCenter,
                      std::shared_ptr<const std::vector<MapTown>> towns, QWidget* parent = nullptr);

    // Shows the circle; nothing changes for none or for the circle last
    // drawn, so unrelated redraws keep the user's zoom and scroll.
    void refresh(const std::optional<PlatformPlace>& place, std::function<void(MapCoordinate)> onSelect);

    const MapCamera& camera() const { return camera_; }
    // The circle last drawn.
    const std::optional<PlatformPlace>& circle() const { return circle_; }
    QToolButton* zoomInButton() const { return zoomIn_; }
    QToolButton* zoomOutButton() const { return zoomOut_; }

    QSize sizeHint() const override { return {510, 240}; }

    // Where the last drawing put its texts (degrees, towns, the scale), for
    // tests: none lies over another.
    const std::vector<QRectF>& labelAreas() const { return labelAreas_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void zoomBy(double factor, QPointF anchor);
    void fit(MapCoordinate centre, double span);
    void placeButtons();
    void paintGraticule(QPainter& painter);
    void paintTowns(QPainter& painter);
    // The labels of the towns in view, placed around the texts placed before them.
    struct TownLabel {
        QPointF point;  // the dot
        QRectF box;     // the name
        QString name;
    };
    struct TownLayout {
        double x = 0;
        double y = 0;
        double worldSize = 0;
        QSizeF view;
        QFont font;
        std::vector<QRectF> taken;
        std::vector<TownLabel> labels;
    };
    const std::vector<TownLabel>& townLabels(const QFont& font, const std::vector<QRectF>& taken);
    void paintCircle(QPainter& painter);
    void paintScale(QPainter& painter);
    // The scale bar: its length in pixels, its text and where the text goes.
    struct Scale {
        double pixels = 0;
        QString text;
        QRectF textArea;
    };
    std::optional<Scale> scale() const;

    std::function<void(MapCoordinate)> onSelect_;
    std::optional<PlatformPlace> circle_;
    // The region to show, fitted again when the map is resized until the
    // user zooms or moves it.
    std::optional<MapCoordinate> fitCentre_;
    double fitSpan_ = 0;
    std::shared_ptr<const std::vector<MapTown>> towns_;
    // Each town in world units, worked out at the first drawing.
    std::vector<QPointF> townWorld_;
    // Each name's width in `advanceFont_` plus its margin; negative: not measured.
    std::vector<double> townAdvance_;
    QFont advanceFont_;
    std::optional<TownLayout> townLayout_;
    MapCamera camera_;
    QToolButton* zoomIn_;
    QToolButton* zoomOut_;
    std::optional<QPointF> pressed_;
    bool dragging_ = false;
    std::vector<QRectF> labelAreas_;
};

}  // namespace tovrin
