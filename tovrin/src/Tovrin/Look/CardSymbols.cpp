/*
 * Turns a named SVG in the compiled-in resources into a pixmap or icon of one colour. Lookups go
 * through exists(), which registers the resource before it checks for the file; pixmap() relies on
 * that before it opens the same path.
 */
#include "Tovrin/Look/CardSymbols.hpp"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

// The resource lives in a static library: it must be registered by hand.
static void registerSymbols()
{
    static const bool done = [] {
        Q_INIT_RESOURCE(Symbols);
        return true;
    }();
    (void)done;
}

namespace tovrin::CardSymbols {

namespace {

QString path(const QString& name) { return QStringLiteral(":/symbols/%1.svg").arg(name); }

}  // namespace

bool exists(const QString& name)
{
    registerSymbols();
    return QFile::exists(path(name));
}

QPixmap pixmap(const QString& name, const QColor& color, int size, qreal devicePixelRatio)
{
    if (!exists(name)) {
        return {};
    }
    QSvgRenderer renderer(path(name));
    // Real pixels: size 16 at ratio 1.5 gives 24. The floor of 1 keeps the pixmap paintable when
    // the size is 0.
    const int pixels = qMax(1, qRound(size * devicePixelRatio));
    QPixmap picture(pixels, pixels);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    // Keep the shape, take the colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(picture.rect(), color);
    painter.end();
    // Set after painting, so the drawing above works in real pixels.
    picture.setDevicePixelRatio(devicePixelRatio);
    return picture;
}

QIcon icon(const QString& name, const QColor& color, int size)
{
    QIcon result;
    result.addPixmap(pixmap(name, color, size, 1.0));
    result.addPixmap(pixmap(name, color, size, 2.0));
    return result;
}

}  // namespace tovrin::CardSymbols
