/*
 * Builds a sorted set of readable names from the connected screens, each taken from what the
 * screen tells about itself.
 */
#include "TovrinPlatform/Displays.hpp"

#include "TovrinModel/UnicodeText.hpp"

#include <QGuiApplication>
#include <QScreen>

namespace tovrin {

std::string displayName(const QScreen& screen)
{
    const QString manufacturer = screen.manufacturer().trimmed();
    const QString model = screen.model().trimmed();
    QString name;
    // A manufacturer without a model is not used: the output's name serves then.
    if (!manufacturer.isEmpty() && !model.isEmpty()) {
        name = manufacturer + QLatin1Char(' ') + model;
    } else if (!model.isEmpty()) {
        name = model;
    } else {
        name = screen.name();
    }
    return text::nfc(name.toStdString());
}

std::set<std::string> displayNames()
{
    std::set<std::string> names;
    // Without an application, or with a non-graphical one, the cast gives null and no screen is
    // queried.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        return names;
    }
    for (const QScreen* screen : QGuiApplication::screens()) {
        names.insert(displayName(*screen));
    }
    return names;
}

}  // namespace tovrin
