#pragma once
// The monochrome symbols of the card and the tray icon, drawn from our own
// SVGs and tinted with a colour of the palette at the moment of drawing.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace tovrin::CardSymbols {

// A square picture of `size` device-independent pixels; a null pixmap when
// there is no such symbol.
QPixmap pixmap(const QString& name, const QColor& color, int size, qreal devicePixelRatio = 1.0);
QIcon icon(const QString& name, const QColor& color, int size);
bool exists(const QString& name);

}  // namespace tovrin::CardSymbols
