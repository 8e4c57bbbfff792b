/*
 * Draws a round button whose symbol, colour and texts follow the location access, and whose click
 * asks for access or opens the settings. The static functions turn an access value into texts,
 * symbol and tint without a widget. Signals of the location lead to refresh(), which sets the
 * texts and the enabled state, while painting reads the access again for itself. The location is
 * held by a guarded pointer, and once it is gone the button looks and acts as while checking:
 * disabled, with a clock.
 */
#include "Tovrin/WiFi/LocationPermissionIcon.hpp"

#include "Tovrin/Look/WorkspaceControls.hpp"

#include <QKeySequence>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace tovrin {

namespace {

constexpr int side = 28;
constexpr double glyph = 15.0;  // the symbol's box, like a 15-point symbol

bool darkPalette(const QPalette& palette)
{
    // Lightness runs from 0 to 255, so a window colour in the lower half counts as dark.
    return palette.color(QPalette::Window).lightness() < 128;
}

QColor colourOf(LocationPermissionIcon::Tint tint, const QPalette& palette)
{
    const bool dark = darkPalette(palette);
    switch (tint) {
    case LocationPermissionIcon::Tint::orange: return dark ? QColor(255, 159, 10) : QColor(230, 126, 0);
    case LocationPermissionIcon::Tint::green: return dark ? QColor(48, 209, 88) : QColor(36, 160, 66);
    // The secondary tint has no colour of its own: it leaves the switch and takes the text colour
    // at 55 percent.
    case LocationPermissionIcon::Tint::secondary: break;
    }
    QColor text = palette.color(QPalette::Active, QPalette::WindowText);
    text.setAlphaF(0.55f);
    return text;
}

// The navigation arrow, pointing up and right, in a unit box.
QPolygonF arrow()
{
    // The tip is at (0.92, 0.08), as y grows downward, and (0.50, 0.50) is the notch between the
    // two tails.
    return QPolygonF({{0.92, 0.08}, {0.08, 0.46}, {0.50, 0.50}, {0.54, 0.92}});
}

}  // namespace

LocationPermissionIcon::LocationPermissionIcon(WiFiLocation* location, QWidget* parent)
    : QAbstractButton(parent), location_(location)
{
    setObjectName("locationPermissionIcon");
    setFixedSize(side, side);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(QStringLiteral("Location permission"));
    // The shortcut clicks the button, so keyboard and mouse both reach activate(), and neither
    // does while the button is disabled.
    setShortcut(QKeySequence(QString::fromLatin1(shortcutText)));
    connect(this, &QAbstractButton::clicked, this, &LocationPermissionIcon::activate);
    if (location_ != nullptr) {
        connect(location_, &WiFiLocation::accessChanged, this, &LocationPermissionIcon::refresh);
        connect(location_, &WiFiLocation::fixSourceChanged, this, &LocationPermissionIcon::refresh);
    }
    // The signals tell of later changes, so the first state is read here.
    refresh();
}

QString LocationPermissionIcon::stateText(WiFiLocationAccess access)
{
    switch (access.value()) {
    case WiFiLocationAccess::checking: return QStringLiteral("Checking\u2026");
    case WiFiLocationAccess::notRequested: return QStringLiteral("Not requested");
    case WiFiLocationAccess::waiting: return QStringLiteral("Waiting for your decision");
    case WiFiLocationAccess::allowed: return QStringLiteral("Allowed");
    case WiFiLocationAccess::denied: return QStringLiteral("Denied");
    case WiFiLocationAccess::restricted: return QStringLiteral("Restricted by system policy");
    case WiFiLocationAccess::servicesOff: return QStringLiteral("System Location Services are off");
    }
    // Reached for a value outside the list above, which gets an empty text.
    return {};
}

QString LocationPermissionIcon::actionText(WiFiLocationAccess access)
{
    // Denied, restricted and switched-off access share the settings text with allowed access.
    return access == WiFiLocationAccess::notRequested ? QStringLiteral("Request access")
                                                      : QStringLiteral("Open Location Settings");
}

LocationPermissionIcon::Symbol LocationPermissionIcon::symbol(WiFiLocationAccess access)
{
    switch (access.value()) {
    case WiFiLocationAccess::checking:
    case WiFiLocationAccess::waiting: return Symbol::clock;
    case WiFiLocationAccess::allowed: return Symbol::locationFill;
    // Not requested, denied, restricted and services off share the slashed arrow, and tint() gives
    // the same four orange.
    default: return Symbol::locationSlash;
    }
}

LocationPermissionIcon::Tint LocationPermissionIcon::tint(WiFiLocationAccess access)
{
    switch (access.value()) {
    case WiFiLocationAccess::checking:
    case WiFiLocationAccess::waiting: return Tint::secondary;
    case WiFiLocationAccess::allowed: return Tint::green;
    default: return Tint::orange;
    }
}

QString LocationPermissionIcon::helpText(WiFiLocationAccess access, LocationFixSource source)
{
    QString text = QStringLiteral("Location permission") + QStringLiteral(" · ") + stateText(access);
    // While checking, the button is disabled, so no action or shortcut is offered.
    if (access != WiFiLocationAccess::checking) {
        text += QStringLiteral("\n") + actionText(access) + QStringLiteral(" (") +
                QKeySequence(QString::fromLatin1(shortcutText)).toString(QKeySequence::NativeText) +
                QStringLiteral(")");
    }
    switch (source) {
    case LocationFixSource::switchedOff:
        text += QStringLiteral("\nThe desktop's location service is off, so place conditions stay unknown: "
                               "turn on Location Services in the desktop's privacy settings.");
        break;
    case LocationFixSource::absent:
        text += QStringLiteral("\nNo location service (GeoClue) is running, so place conditions stay unknown: "
                               "install and start GeoClue to use them.");
        break;
    // These two add no line: either nothing is known yet or positions can arrive.
    case LocationFixSource::unknown:
    case LocationFixSource::available: break;
    }
    return text;
}

void LocationPermissionIcon::refresh()
{
    // The pointer turns null when the location is destroyed, and the defaults then disable the
    // button.
    const WiFiLocationAccess access = location_ != nullptr ? location_->access() : WiFiLocationAccess::checking;
    const LocationFixSource source = location_ != nullptr ? location_->fixSource() : LocationFixSource::unknown;
    setEnabled(access != WiFiLocationAccess::checking);
    setToolTip(helpText(access, source));
    // Screen readers get state and action in one text, such as "Denied. Open Location Settings".
    QString description = stateText(access);
    if (access != WiFiLocationAccess::checking) {
        description += QStringLiteral(". ") + actionText(access);
    }
    setAccessibleDescription(description);
    update();
}

void LocationPermissionIcon::activate()
{
    if (location_ == nullptr) {
        return;
    }
    const auto access = location_->access();
    // Allowed access goes straight to the settings, where it can be changed, without asking for
    // the state's action.
    if (access == WiFiLocationAccess::allowed) {
        location_->openSettings();
        return;
    }
    // A state with neither of these actions leaves the click without effect.
    const auto action = access.action();
    if (action == WiFiLocationAccess::Action::request) {
        location_->request();
    } else if (action == WiFiLocationAccess::Action::settings) {
        location_->openSettings();
    }
}

void LocationPermissionIcon::showEvent(QShowEvent* event)
{
    QAbstractButton::showEvent(event);
    if (location_ != nullptr) {
        // Access may have changed in the system while the button was hidden, so it is checked
        // again on each showing.
        location_->refreshAccess();
    }
}

bool LocationPermissionIcon::hitButton(const QPoint& position) const
{
    const QPointF centre = QRectF(rect()).center();
    const QPointF offset = QPointF(position) - centre;
    // Clicks count inside the circle, not the whole square. With a side of 28 the radius is 14:
    // the corner (0, 0) gives 14² + 14² = 392, more than 196, and misses.
    return offset.x() * offset.x() + offset.y() * offset.y() <= (side / 2.0) * (side / 2.0);
}

void LocationPermissionIcon::paintEvent(QPaintEvent*)
{
    const WiFiLocationAccess access = location_ != nullptr ? location_->access() : WiFiLocationAccess::checking;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    // The circle, in the faintest fill of the text colour.
    QColor fill = palette().color(QPalette::Active, QPalette::WindowText);
    fill.setAlphaF(isDown() ? 0.22f : 0.10f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    // The half-pixel inset keeps the smoothed edge inside the widget.
    painter.drawEllipse(QRectF(0.5, 0.5, side - 1.0, side - 1.0));

    QColor ink = colourOf(tint(access), palette());
    // The disabled state fades the ink further: the secondary tint goes from 0.55 to 0.33 opacity.
    if (!isEnabled()) {
        ink.setAlphaF(ink.alphaF() * 0.6f);
    }
    // The symbol's box starts at (28 - 15) / 2 = 6.5 pixels. After the shift and the scale, the
    // symbols below are drawn in a unit box.
    const QRectF box((side - glyph) / 2.0, (side - glyph) / 2.0, glyph, glyph);
    painter.translate(box.topLeft());
    painter.scale(glyph, glyph);
    // The scale also widens pens, so the width is divided by it: 1.9 / 15 becomes 1.9 pixels on
    // screen.
    QPen pen(ink, 1.9 / glyph, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);

    switch (symbol(access)) {
    case Symbol::clock:
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QRectF(0.06, 0.06, 0.88, 0.88));
        painter.drawLine(QPointF(0.5, 0.5), QPointF(0.5, 0.24));
        painter.drawLine(QPointF(0.5, 0.5), QPointF(0.7, 0.6));
        break;
    case Symbol::locationFill:
        // The filled arrow gets a thinner outline, which mainly rounds its corners.
        painter.setPen(QPen(ink, 1.0 / glyph, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(ink);
        painter.drawPolygon(arrow());
        break;
    case Symbol::locationSlash:
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPolygon(arrow());
        painter.drawLine(QPointF(0.06, 0.06), QPointF(0.94, 0.94));
        break;
    }
    // The focus frame is measured in widget pixels, so the unit box must be undone first.
    painter.resetTransform();

    if (showsFocusFrame(*this)) {
        // Round like the button: a radius of half the side makes the frame a circle.
        drawFocusFrame(painter, QRectF(rect()), side / 2.0 - 1, palette());
    }
}

}  // namespace tovrin
