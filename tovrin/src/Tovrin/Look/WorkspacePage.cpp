/*
 * Gives each workspace page its display title, its symbol name and a fixed key. Titles come from
 * the Strings table except "Wi-Fi", which is a literal; symbols and keys are literals too, so they
 * stay the same whatever the language.
 */
#include "Tovrin/Look/WorkspacePage.hpp"

#include "Tovrin/Look/QtText.hpp"
#include "Tovrin/Look/Strings.hpp"

namespace tovrin {

QString title(WorkspacePage page)
{
    // No default case, here and in the two switches below, so a compiler that checks enum switches
    // can warn when a new page is left out.
    switch (page) {
    case WorkspacePage::scenes:
        return qs(Strings::text("wifi.Scenes"));
    case WorkspacePage::rules:
        return qs(Strings::text("wifi.Rule sets"));
    case WorkspacePage::sleep:
        return qs(Strings::text("workspace.sleep"));
    case WorkspacePage::wifi:
        return QStringLiteral("Wi-Fi");
    case WorkspacePage::plugins:
        return qs(Strings::text("wifi.Plugins"));
    case WorkspacePage::settings:
        return qs(Strings::text("wifi.Settings"));
    case WorkspacePage::log:
        return qs(Strings::text("wifi.Log"));
    }
    // Reached only by a value that is none of the named pages, which gets an empty title.
    return {};
}

QString symbol(WorkspacePage page)
{
    switch (page) {
    case WorkspacePage::scenes:
        return QStringLiteral("square.stack.3d.up");
    case WorkspacePage::rules:
        return QStringLiteral("list.number");
    case WorkspacePage::sleep:
        return QStringLiteral("moon.zzz");
    case WorkspacePage::wifi:
        return QStringLiteral("wifi");
    case WorkspacePage::plugins:
        return QStringLiteral("puzzlepiece.extension");
    case WorkspacePage::settings:
        return QStringLiteral("gearshape");
    case WorkspacePage::log:
        return QStringLiteral("clock");
    }
    return {};
}

// Each key is spelled like its enumerator; renaming one changes the object names built from it.
QString key(WorkspacePage page)
{
    switch (page) {
    case WorkspacePage::scenes:
        return QStringLiteral("scenes");
    case WorkspacePage::rules:
        return QStringLiteral("rules");
    case WorkspacePage::sleep:
        return QStringLiteral("sleep");
    case WorkspacePage::wifi:
        return QStringLiteral("wifi");
    case WorkspacePage::plugins:
        return QStringLiteral("plugins");
    case WorkspacePage::settings:
        return QStringLiteral("settings");
    case WorkspacePage::log:
        return QStringLiteral("log");
    }
    return {};
}

}  // namespace tovrin
