/*
 * Draws a Web-Mercator map from degree lines and town names, marks one place with a circle and
 * pin, and hands the coordinate of a click to a callback. One camera holds the view: its centre in
 * world units, where the world spans 0 to 1 both ways with north at 0, and the world's size in
 * pixels. A click does not move the circle itself; that waits for refresh() to bring the new
 * place. A fitted centre and span are remembered until the user zooms or drags, so a resize can
 * fit them again. Painting fills a shared list of text areas in the order scale, degrees, towns,
 * and later texts keep clear of earlier ones.
 */
#include "Tovrin/WiFi/PlaceMap.hpp"

#include "Tovrin/Look/CardLook.hpp"

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tovrin {

namespace {

constexpr double pi = std::numbers::pi;
constexpr double earthRadius = 6378137;  // metres, the Web-Mercator sphere
// A press that moves less than this is a click.
constexpr double clickSlop = 4;
constexpr double wheelStep = 1.25;

// The graticule's step in degrees: the finest whose lines lie at least
// `minPixels` apart.
double gridStep(double pixelsPerDegree, double minPixels)
{
    static constexpr double steps[] = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5,
                                       1,     2,     5,     10,   15,   30,   45,  90};
    // The steps must stay in rising order, as the first that is wide enough wins. At 100 pixels
    // per degree and a minimum of 70, a step of 0.5 gives 50 and fails, and 1 gives 100 and is
    // taken.
    for (double step : steps) {
        if (step * pixelsPerDegree >= minPixels) {
            return step;
        }
    }
    // Zoomed out so far that even 90 degrees fall short of the minimum, the widest step has to do.
    return 90;
}

QString degrees(double value, double step, bool latitude)
{
    int decimals = 0;
    // Finds the fewest decimals that show the step exactly, up to three. For 0.05 the products are
    // 0.05, 0.5 and 5, so two decimals. The tolerance absorbs floating-point error in the
    // products.
    while (decimals < 3 && std::fabs(step * std::pow(10, decimals) - std::round(step * std::pow(10, decimals))) > 1e-9) {
        ++decimals;
    }
    const QChar hemisphere = latitude ? (value < 0 ? u'S' : u'N') : (value < 0 ? u'W' : u'E');
    const double magnitude = std::fabs(value);
    // The equator and the prime meridian get no letter. The callers reach their values by adding
    // steps, so zero may come out as a tiny fraction, which counts as zero too.
    return QString::number(magnitude, 'f', decimals) + QChar(0x00B0) + (magnitude < 1e-9 ? QString() : QString(hemisphere));
}

}  // namespace

// ---- projection -------------------------------------------------------------------

double MapCamera::worldX(double longitude) { return (longitude + 180) / 360; }

double MapCamera::worldY(double latitude)
{
    // Tangent and 1 / cosine grow without limit toward the poles, so the latitude is held within
    // the map's range first. The equator gives a logarithm of 0 and so 0.5, the middle of the
    // world.
    const double clamped = std::clamp(latitude, -maxLatitude, maxLatitude) * pi / 180;
    return (1 - std::log(std::tan(clamped) + 1 / std::cos(clamped)) / pi) / 2;
}

double MapCamera::longitudeOf(double x) { return x * 360 - 180; }

// The inverse of worldY() within the latitude range: 0.5 gives sinh(0) and so the equator.
double MapCamera::latitudeOf(double y) { return std::atan(std::sinh(pi * (1 - 2 * y))) * 180 / pi; }

QPointF MapCamera::toView(MapCoordinate coordinate, QSizeF view) const
{
    // The distance from the camera's centre in world units, turned into pixels and counted from
    // the middle of the view. The result is not wrapped, so it may lie far outside the view.
    return {(worldX(coordinate.longitude) - x) * worldSize + view.width() / 2,
            (worldY(coordinate.latitude) - y) * worldSize + view.height() / 2};
}

MapCoordinate MapCamera::toCoordinate(QPointF point, QSizeF view) const
{
    const double wx = x + (point.x() - view.width() / 2) / worldSize;
    // A point above or below the world is moved to its edge, while x wraps round: 1.1 becomes 0.1,
    // which is longitude -144.
    const double wy = std::clamp(y + (point.y() - view.height() / 2) / worldSize, 0.0, 1.0);
    // The world repeats east and west.
    return {latitudeOf(wy), longitudeOf(wx - std::floor(wx))};
}

double MapCamera::metresPerPixel() const
{
    // Mercator stretches the ground by 1 / cosine of the latitude, so this holds for the centre's
    // row: at 60 degrees a pixel covers half the metres it does on the equator.
    return std::cos(latitudeOf(y) * pi / 180) * 2 * pi * earthRadius / worldSize;
}

MapCamera MapCamera::around(MapCoordinate centre, double span, QSizeF view)
{
    MapCamera camera;
    camera.x = worldX(centre.longitude);
    camera.y = worldY(centre.latitude);
    // At least one pixel, so that an empty view still gives a usable scale.
    const double side = std::max(1.0, std::min(view.width(), view.height()));
    const double cosine = std::max(1e-6, std::cos(std::clamp(centre.latitude, -maxLatitude, maxLatitude) * pi / 180));
    // Makes the shorter side of the view cover `span` metres. On the equator, 1000 metres over 400
    // pixels need a world of about 40,075,017 × 400 / 1000, or 16 million pixels, before the
    // limits are applied.
    camera.worldSize = std::clamp(cosine * 2 * pi * earthRadius * side / span, minWorldSize, maxWorldSize);
    return camera;
}

// ---- the widget ---------------------------------------------------------------------

PlaceMap::PlaceMap(std::optional<PlatformPlace> place, std::optional<PlatformPlace> initialCenter,
                   std::shared_ptr<const std::vector<MapTown>> towns, QWidget* parent)
    : QWidget(parent), towns_(std::move(towns))
{
    setObjectName("placeMap");
    setMouseTracking(false);
    setCursor(Qt::CrossCursor);
    setMinimumSize(200, 160);
    auto button = [this](const char* name, const QString& text, const QString& tip) {
        auto* result = new QToolButton(this);
        result->setObjectName(name);
        result->setText(text);
        result->setToolTip(tip);
        result->setAccessibleName(tip);
        result->setFixedSize(24, 24);
        result->setCursor(Qt::ArrowCursor);
        return result;
    };
    zoomIn_ = button("zoomIn", QStringLiteral("+"), QStringLiteral("Zoom in"));
    zoomOut_ = button("zoomOut", QString(QChar(0x2212)), QStringLiteral("Zoom out"));
    // The buttons have no pointer position to zoom at, so they keep the middle of the view in
    // place.
    connect(zoomIn_, &QToolButton::clicked, this, [this] { zoomBy(2, QPointF(width() / 2.0, height() / 2.0)); });
    connect(zoomOut_, &QToolButton::clicked, this, [this] { zoomBy(0.5, QPointF(width() / 2.0, height() / 2.0)); });

    // The starting view is set without fit(), so a resize keeps its scale. The widget has no
    // laid-out size yet, which is why the size hint stands in.
    camera_ = MapCamera::around({20, 0}, maxCircleSpan, QSizeF(sizeHint()));
    // The initial centre counts when there is no place. A given place is shown once refresh()
    // brings it.
    if (!place && initialCenter) {
        fit({initialCenter->latitude, initialCenter->longitude}, initialSpan);
    }
    placeButtons();
}

void PlaceMap::refresh(const std::optional<PlatformPlace>& place, std::function<void(MapCoordinate)> onSelect)
{
    // The callback is replaced before the early returns, so a call with an unchanged place or none
    // still installs the new one.
    onSelect_ = std::move(onSelect);
    if (!place) {
        return;
    }
    // The same place again must not fit the view, or each refresh would undo the user's zoom and
    // drag.
    if (circle_ && circle_->latitude == place->latitude && circle_->longitude == place->longitude &&
        circle_->radius == place->radius) {
        return;
    }
    circle_ = PlatformPlace{place->latitude, place->longitude, place->radius, std::nullopt};
    // The span grows with the radius, but is held within limits so that a tiny or huge circle
    // still shows some surroundings or stays on a sensible scale.
    fit({place->latitude, place->longitude},
        std::clamp(circleSpanFactor * place->radius, minCircleSpan, maxCircleSpan));
}

void PlaceMap::fit(MapCoordinate centre, double span)
{
    // Kept for resizeEvent(), which fits the same area to the new size.
    fitCentre_ = centre;
    fitSpan_ = span;
    // Before the layout has given the widget a real size, the hint is used.
    const QSizeF view = width() > 1 && height() > 1 ? QSizeF(size()) : QSizeF(sizeHint());
    camera_ = MapCamera::around(centre, span, view);
    QWidget::update();
}

void PlaceMap::zoomBy(double factor, QPointF anchor)
{
    // From here the view is the user's own, and a resize no longer fits the old area, even if the
    // zoom below is already at its limit.
    fitCentre_.reset();
    const QSizeF view(size());
    // Must be read before the world size changes, as it is the coordinate that has to stay under
    // the anchor.
    const MapCoordinate fixed = camera_.toCoordinate(anchor, view);
    const double before = camera_.worldSize;
    camera_.worldSize = std::clamp(camera_.worldSize * factor, MapCamera::minWorldSize, MapCamera::maxWorldSize);
    if (camera_.worldSize == before) {
        return;
    }
    // Keep the point under the anchor where it was.
    const QPointF moved = camera_.toView(fixed, view);
    // Moves the camera by the distance the point slid. With a factor of 2, a point 100 pixels
    // right of the middle lands at 200, so the camera goes 100 of the new pixels right. Near the
    // top or bottom edge the limit on y can leave the point a little off.
    camera_.x += (moved.x() - anchor.x()) / camera_.worldSize;
    camera_.y = std::clamp(camera_.y + (moved.y() - anchor.y()) / camera_.worldSize, 0.0, 1.0);
    QWidget::update();
}

void PlaceMap::placeButtons()
{
    // The buttons are 24 pixels wide, which leaves 6 at the right edge; the second starts at 32,
    // two pixels below the first.
    zoomIn_->move(width() - 30, 6);
    zoomOut_->move(width() - 30, 32);
}

void PlaceMap::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeButtons();
    // After a zoom or drag there is no fitted area, and the camera's centre and scale stay as they
    // are.
    if (fitCentre_) {
        camera_ = MapCamera::around(*fitCentre_, fitSpan_, QSizeF(size()));
    }
}

void PlaceMap::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        return;
    }
    pressed_ = event->position();
    dragging_ = false;
}

void PlaceMap::mouseMoveEvent(QMouseEvent* event)
{
    if (!pressed_ || !(event->buttons() & Qt::LeftButton)) {
        return;
    }
    const QPointF delta = event->position() - *pressed_;
    // Until the slop is passed the press point stays put, so small moves add up: steps of 2 and 3
    // pixels the same way make 5 and start a drag. Once dragging, the slop no longer applies.
    if (!dragging_ && std::hypot(delta.x(), delta.y()) < clickSlop) {
        return;
    }
    dragging_ = true;
    fitCentre_.reset();
    // The camera moves against the pointer, so the map follows it. Going east or west has no
    // limit, while y stays inside the world.
    camera_.x -= delta.x() / camera_.worldSize;
    camera_.y = std::clamp(camera_.y - delta.y() / camera_.worldSize, 0.0, 1.0);
    // The next move is measured from here, or this distance would be applied twice.
    pressed_ = event->position();
    QWidget::update();
}

void PlaceMap::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !pressed_) {
        return;
    }
    // Read before the state is cleared, which happens before the callback so that no press is
    // pending when it runs.
    const bool click = !dragging_;
    pressed_.reset();
    dragging_ = false;
    if (!click) {
        return;
    }
    // A click on one of the map's own controls is theirs.
    for (QWidget* hit = childAt(event->position().toPoint()); hit != nullptr && hit != this;
         hit = hit->parentWidget()) {
        if (qobject_cast<QAbstractButton*>(hit) != nullptr) {
            return;
        }
    }
    if (onSelect_) {
        onSelect_(camera_.toCoordinate(event->position(), QSizeF(size())));
    }
}

void PlaceMap::wheelEvent(QWheelEvent* event)
{
    // One notch of a common wheel reports 120. Finer devices report less: 60 is half a notch and
    // zooms by the square root of 1.25, about 1.12.
    const double notches = event->angleDelta().y() / 120.0;
    if (notches != 0) {
        zoomBy(std::pow(wheelStep, notches), event->position());
    }
    // Accepted even when nothing zoomed, so a scroll area around the map does not scroll along.
    event->accept();
}

// ---- drawing ---------------------------------------------------------------------

void PlaceMap::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 7, 7);
    // Everything below is drawn inside the rounded corners.
    painter.setClipPath(clip);
    const bool dark = CardLook::dark(palette());
    painter.fillRect(rect(), dark ? QColor(0x2a, 0x2f, 0x36) : QColor(0xe9, 0xee, 0xe6));
    // Beyond the Mercator world's top and bottom edges.
    const double top = (0 - camera_.y) * camera_.worldSize + height() / 2.0;
    // The world's rows run from 0 to 1, so these two are where its edges fall in the view. When
    // zoomed out or moved to an edge, a strip beyond it can show.
    const double bottom = (1 - camera_.y) * camera_.worldSize + height() / 2.0;
    const QColor outside = dark ? QColor(0x1c, 0x1f, 0x24) : QColor(0xd4, 0xdc, 0xe4);
    if (top > 0) {
        painter.fillRect(QRectF(0, 0, width(), top), outside);
    }
    if (bottom < height()) {
        painter.fillRect(QRectF(0, bottom, width(), height() - bottom), outside);
    }
    // The areas belong to one painting and are gathered anew; old ones would push out texts that
    // now have room.
    labelAreas_.clear();
    // The scale's text is drawn last, over the rest, but its place is kept
    // from the start: no other text goes there.
    const std::optional<Scale> bar = scale();
    if (bar) {
        labelAreas_.push_back(bar->textArea);
    }
    // The order decides who gets the space: degrees before towns, while the circle lies over both.
    paintGraticule(painter);
    paintTowns(painter);
    paintCircle(painter);
    paintScale(painter);
}

void PlaceMap::paintGraticule(QPainter& painter)
{
    const QSizeF view(size());
    const QColor line = CardLook::withOpacity(CardLook::primary(palette()), 0.16);
    const QColor label = CardLook::secondary(palette());
    QFont small = font();
    small.setPixelSize(10);
    painter.setFont(small);
    const QFontMetricsF metrics(small);
    // Where a text drawn from `baseline` lies; left out, with its line still
    // drawn, where it would lie over one drawn before (in the top left
    // corner a parallel's label met the first meridian's) or under the zoom
    // buttons.
    const auto place = [&](const QPointF& baseline, const QString& text) -> bool {
        const QRectF area(baseline.x(), baseline.y() - metrics.ascent(), metrics.horizontalAdvance(text),
                          metrics.ascent() + metrics.descent());
        if (std::any_of(labelAreas_.begin(), labelAreas_.end(),
                        [&](const QRectF& other) { return other.intersects(area); }) ||
            QRectF(zoomIn_->geometry()).united(QRectF(zoomOut_->geometry())).intersects(area)) {
            return false;
        }
        // Accepting a text also claims its area, so a caller that gets true must draw it.
        labelAreas_.push_back(area);
        return true;
    };

    const double pixelsPerDegreeX = camera_.worldSize / 360;
    // With a world of 36,000 pixels a degree is 100 pixels wide, and the meridians come one degree
    // apart.
    const double stepX = gridStep(pixelsPerDegreeX, 70);
    const MapCoordinate topLeft = camera_.toCoordinate({0, 0}, view);
    // Not wrapped, unlike toCoordinate(): where the view crosses longitude 180 the west edge must
    // stay below the east edge, or the loop would draw nothing.
    const double westX = camera_.x - view.width() / 2 / camera_.worldSize;
    const double westLongitude = MapCamera::longitudeOf(westX);
    const double eastLongitude = MapCamera::longitudeOf(camera_.x + view.width() / 2 / camera_.worldSize);
    painter.setPen(QPen(line, 1));
    // Starts at the multiple of the step at or before the left edge, so the lines stay on round
    // degrees while the map moves and the first label can reach in from the left.
    for (double lon = std::floor(westLongitude / stepX) * stepX; lon <= eastLongitude; lon += stepX) {
        const double px = (MapCamera::worldX(lon) - camera_.x) * camera_.worldSize + view.width() / 2;
        painter.setPen(QPen(line, 1));
        painter.drawLine(QPointF(px, 0), QPointF(px, view.height()));
        // Brings the label into -180 to 180. A line at 190 gives 370 mod 360 = 10, then -170,
        // shown as 170°W. fmod keeps the sign, so negative results get a full turn added.
        double shown = std::fmod(lon + 180, 360);
        shown = (shown < 0 ? shown + 360 : shown) - 180;
        const QString text = degrees(shown, stepX, false);
        if (place(QPointF(px + 3, 12), text)) {
            painter.setPen(label);
            painter.drawText(QPointF(px + 3, 12), text);
        }
    }

    const double pixelsPerDegreeY = camera_.worldSize / 360 / std::max(0.05, std::cos(topLeft.latitude * pi / 180));
    // The smaller scale is the equator's, as Mercator spreads parallels further apart toward the
    // poles. A step that is wide enough there is wide enough in every row.
    const double stepY = gridStep(std::min(pixelsPerDegreeX, pixelsPerDegreeY), 50);
    const double north = std::min(MapCamera::maxLatitude, topLeft.latitude);
    const double south = std::max(-MapCamera::maxLatitude, camera_.toCoordinate({0, view.height()}, view).latitude);
    for (double lat = std::floor(south / stepY) * stepY; lat <= north; lat += stepY) {
        // Rounding down can start below the map's southern limit. worldY() would hold such a
        // latitude at the edge and put a line there with the wrong degrees.
        if (lat < -MapCamera::maxLatitude) {
            continue;
        }
        const double py = (MapCamera::worldY(lat) - camera_.y) * camera_.worldSize + view.height() / 2;
        painter.setPen(QPen(line, 1));
        painter.drawLine(QPointF(0, py), QPointF(view.width(), py));
        const QString text = degrees(lat, stepY, true);
        if (place(QPointF(4, py - 3), text)) {
            painter.setPen(label);
            painter.drawText(QPointF(4, py - 3), text);
        }
    }
}

void PlaceMap::paintTowns(QPainter& painter)
{
    if (!towns_) {
        return;
    }
    QFont labelFont = font();
    labelFont.setPixelSize(11);
    // The degrees, the scale and the zoom buttons keep their places.
    std::vector<QRectF> taken = labelAreas_;
    taken.push_back(QRectF(zoomIn_->geometry()).united(QRectF(zoomOut_->geometry())));
    const std::vector<TownLabel>& labels = townLabels(labelFont, taken);
    painter.setFont(labelFont);
    const QFontMetricsF metrics(labelFont);
    const QColor dot = CardLook::withOpacity(CardLook::primary(palette()), 0.7);
    const QColor text = CardLook::withOpacity(CardLook::primary(palette()), 0.8);
    for (const TownLabel& label : labels) {
        labelAreas_.push_back(label.box);
        painter.setPen(Qt::NoPen);
        painter.setBrush(dot);
        painter.drawEllipse(label.point, 2.5, 2.5);
        painter.setPen(text);
        // The baseline is the box's top plus the ascent: the top lies at the dot less half the
        // ascent less 1, which gives this sum and centres the name on the dot.
        painter.drawText(QPointF(label.box.left(), label.point.y() + metrics.ascent() / 2 - 1), label.name);
    }
}

const std::vector<PlaceMap::TownLabel>& PlaceMap::townLabels(const QFont& font, const std::vector<QRectF>& taken)
{
    const QSizeF view(size());
    // Choosing the labels goes through a long list, so the last result is reused while the camera,
    // size, font and occupied areas are all the same. An area left out of this test would let
    // names cover a text that has moved.
    if (townLayout_ && townLayout_->x == camera_.x && townLayout_->y == camera_.y &&
        townLayout_->worldSize == camera_.worldSize && townLayout_->view == view && townLayout_->font == font &&
        townLayout_->taken == taken) {
        return townLayout_->labels;
    }
    // The caller has checked that there is a list.
    const std::vector<MapTown>& towns = *towns_;
    // World positions do not depend on the camera, so they are worked out once and zooming or
    // dragging needs no more trigonometry.
    if (townWorld_.size() != towns.size()) {
        townWorld_.clear();
        townWorld_.reserve(towns.size());
        for (const MapTown& town : towns) {
            townWorld_.emplace_back(MapCamera::worldX(town.longitude), MapCamera::worldY(town.latitude));
        }
    }
    // Widths hold for one font. -1 marks a name that has not been measured yet.
    if (townAdvance_.size() != towns.size() || advanceFont_ != font) {
        townAdvance_.assign(towns.size(), -1);
        advanceFont_ = font;
    }
    TownLayout layout{camera_.x, camera_.y, camera_.worldSize, view, font, taken, {}};
    // Grows as names are placed, while `taken` stays unchanged in the layout for the next
    // comparison.
    std::vector<QRectF> claimed = taken;
    // Towns more than 20 pixels outside the view are dropped here, before the costlier search for
    // room.
    const QRectF area(-20, -20, view.width() + 40, view.height() + 40);
    const QFontMetricsF metrics(font);
    // The list is most populous first: big towns win the label space.
    for (std::size_t i = 0; i < towns.size(); ++i) {
        const QPointF point((townWorld_[i].x() - camera_.x) * camera_.worldSize + view.width() / 2,
                            (townWorld_[i].y() - camera_.y) * camera_.worldSize + view.height() / 2);
        if (!area.contains(point)) {
            continue;
        }
        // The name goes right of the dot, else left of it, else the town is left out.
        const double top = point.y() - metrics.ascent() / 2 - 1;
        const QRectF dotArea(point.x() - 3, point.y() - 3, 6, 6);
        struct Placed {
            QRectF box;
            QRectF claim;
        };
        const auto place = [&](double advance) -> std::optional<Placed> {
            for (const QRectF candidate : {QRectF(point.x() + 5, top, advance, metrics.height()),
                                           QRectF(point.x() - 5 - advance, top, advance, metrics.height())}) {
                // A name that would be cut off at the left or right is not placed on that side.
                if (candidate.right() > view.width() - 2 || candidate.left() < 2) {
                    continue;
                }
                // The claim takes in the dot, the name and two pixels around them, so a later name
                // can cover neither this dot nor this name.
                const QRectF claim = candidate.united(dotArea).adjusted(-2, -2, 2, 2);
                if (std::none_of(claimed.begin(), claimed.end(),
                                 [&](const QRectF& other) { return other.intersects(claim); })) {
                    return Placed{candidate, claim};
                }
            }
            return std::nullopt;
        };
        if (townAdvance_[i] < 0) {
            // A name is no narrower than its margin: where even that finds
            // no room on either side, the name need not be measured.
            if (!place(2)) {
                continue;
            }
            // The 2 added is the least width tried above, so that trial cannot reject a name that
            // would fit. The width is kept for later layouts.
            townAdvance_[i] = metrics.horizontalAdvance(QString::fromStdString(towns[i].name)) + 2;
        }
        const auto placed = place(townAdvance_[i]);
        if (!placed) {
            continue;
        }
        claimed.push_back(placed->claim);
        layout.labels.push_back({point, placed->box, QString::fromStdString(towns[i].name)});
        // At most 60 names are shown. As the list runs from big to small, the towns left out are
        // the smaller ones.
        if (layout.labels.size() == 60) {
            break;
        }
    }
    // The labels are returned by reference into this store, so they hold until the next layout
    // replaces it.
    townLayout_ = std::move(layout);
    return townLayout_->labels;
}

void PlaceMap::paintCircle(QPainter& painter)
{
    if (!circle_) {
        return;
    }
    const QSizeF view(size());
    const QPointF centre = camera_.toView({circle_->latitude, circle_->longitude}, view);
    const double metres = std::cos(std::clamp(circle_->latitude, -MapCamera::maxLatitude, MapCamera::maxLatitude) *
                                   pi / 180) *
                          2 * pi * earthRadius / camera_.worldSize;
    // The scale is taken at the circle's own latitude, so dragging the map does not change its
    // size. Where a pixel is 1 metre on the equator, it is 0.5 at 60 degrees, and a radius of 100
    // metres becomes 200 pixels.
    const double pixels = circle_->radius / metres;
    const QColor blue = CardLook::blue(palette());
    painter.setPen(QPen(blue, 2));
    painter.setBrush(CardLook::withOpacity(blue, 0.14));
    painter.drawEllipse(centre, pixels, pixels);
    // The pin: a red head on a short needle, its point on the centre.
    painter.setPen(QPen(QColor(0x55, 0x55, 0x55), 1.5));
    painter.drawLine(centre, centre - QPointF(0, 14));
    painter.setPen(QPen(QColor(0xa0, 0x10, 0x10), 1));
    painter.setBrush(QColor(0xff, 0x3b, 0x30));
    // The head reaches from 12 to 22 pixels above the centre and is drawn after the needle, whose
    // upper end at 14 it covers.
    painter.drawEllipse(centre - QPointF(0, 17), 5, 5);
}

std::optional<PlaceMap::Scale> PlaceMap::scale() const
{
    const double perPixel = camera_.metresPerPixel();
    // Written as a negation so that a value that is not a number is turned away too.
    if (!(perPixel > 0)) {
        return std::nullopt;
    }
    // The longest round length (1, 2 or 5 × 10^k metres) under 100 pixels.
    double length = std::pow(10, std::floor(std::log10(100 * perPixel)));
    // The larger factor is tried first. At 3 metres per pixel the limit is 300 metres and the
    // power of ten 100: 500 is too long, 200 fits, and the bar is about 67 pixels wide.
    for (double factor : {5.0, 2.0}) {
        if (length * factor <= 100 * perPixel) {
            length *= factor;
            break;
        }
    }
    Scale bar;
    bar.pixels = length / perPixel;
    bar.text = length >= 1000 ? QString::number(length / 1000) + QStringLiteral(" km")
                              : QString::number(length) + QStringLiteral(" m");
    QFont small = font();
    small.setPixelSize(10);
    // The origin, font and text box must match those in paintScale(), or the area kept free would
    // not be where the text is drawn.
    const QPointF origin(width() - bar.pixels - 12, height() - 10);
    bar.textArea = QFontMetricsF(small).boundingRect(QRectF(origin.x(), origin.y() - 16, bar.pixels, 12),
                                                     Qt::AlignCenter, bar.text);
    return bar;
}

void PlaceMap::paintScale(QPainter& painter)
{
    // The camera does not change during a painting, so this is the same bar whose area was
    // reserved at the start.
    const std::optional<Scale> bar = scale();
    if (!bar) {
        return;
    }
    const double pixels = bar->pixels;
    const QPointF origin(width() - pixels - 12, height() - 10);
    const QColor ink = CardLook::primary(palette());
    QFont small = font();
    small.setPixelSize(10);
    painter.setFont(small);
    painter.setPen(QPen(ink, 1.5));
    painter.drawLine(origin, origin + QPointF(pixels, 0));
    painter.drawLine(origin, origin - QPointF(0, 4));
    painter.drawLine(origin + QPointF(pixels, 0), origin + QPointF(pixels, -4));
    painter.drawText(QRectF(origin.x(), origin.y() - 16, pixels, 12), Qt::AlignCenter, bar->text);
}

}  // namespace tovrin
