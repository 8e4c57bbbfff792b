// Saves pictures of the condition editor with every kind of condition and of
// the place picker (new, with a pin and circle, with search results, with
// "Location unavailable"), light and dark, so they can be looked at. The
// search is the real offline one. Run it under Xvfb.
//
//   tovrin_condition_pictures <folder>

#include "Tovrin/Look/Appearance.hpp"
#include "Tovrin/WiFi/WiFiConditionEditor.hpp"
#include "Tovrin/WiFiEngine/WiFiLocation.hpp"
#include "Tovrin/WiFi/WiFiPlacePicker.hpp"
#include "TovrinPlatform/LocationManager.hpp"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdio>

using namespace tovrin;

namespace {

// Runs the event loop for the full time given instead of stopping once it is idle, so that layout,
// painting and timers that fire a little later are done before the caller goes on.
void settle(int milliseconds = 150)
{
    QDeadlineTimer deadline(milliseconds);
    while (!deadline.hasExpired()) {
        // The 20 ms bounds a single pass. A pass returns early when nothing is pending, so it is
        // the outer loop that makes up the whole wait.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

void save(QWidget& widget, const QString& folder, const char* name, AppAppearance appearance)
{
    settle();
    const QString path =
        QStringLiteral("%1/%2-%3.png").arg(folder, QString::fromLatin1(name), QString::fromUtf8(rawValue(appearance).data()));
    widget.grab().save(path);
    std::printf("%s\n", qPrintable(path));
}

// Builds one "all" group of twelve conditions. Place appears three times: not chosen, with a
// label, and with coordinates but no label. The two inner groups cover a filled "any" and an empty
// "none", so nesting and the empty state both show in one picture.
PlatformCondition everyCase()
{
    using P = PlatformPredicate;
    std::vector<PlatformCondition> nested{
        PlatformCondition(P::nearby("Office-5G")),
        PlatformCondition(P::process("/usr/bin/make", false)),
    };
    return PlatformCondition(P::group(
        PlatformMatch::all,
        {PlatformCondition(P::time(465, 1080)), PlatformCondition(P::weekdays({2, 3, 4, 5, 6})),
         PlatformCondition(P::place(std::nullopt)),
         PlatformCondition(P::place(PlatformPlace{48.85341, 2.3488, 1500, "Paris"})),
         PlatformCondition(P::place(PlatformPlace{47.37, 8.54, 250, std::nullopt})),
         PlatformCondition(P::nearby("Home")), PlatformCondition(P::pluggedIn(true)),
         PlatformCondition(P::display("Built-in Screen")),
         PlatformCondition(P::application("org.gnome.Terminal", true)),
         PlatformCondition(P::agentIdle(false)), PlatformCondition(P::group(PlatformMatch::any, std::move(nested))),
         PlatformCondition(P::group(PlatformMatch::none, {}))}));
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    // Runs before the first apply() below, while this program has not yet changed the look.
    captureSystemAppearance();
    // QApplication has already taken out the options it knows, such as -platform with its value,
    // so this counts what is left: the program name and the folder.
    if (argc != 2) {
        std::fprintf(stderr, "usage: tovrin_condition_pictures <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    // One search object is shared by the editor and the pickers of both rounds.
    auto search = std::make_shared<GeonamesPlaceSearch>();

    // Each round builds its own manager, location and widgets. Locals are destroyed in reverse
    // order, so the window with its editor goes before the condition, the services and the
    // location that they refer to.
    for (auto appearance : {AppAppearance::light, AppAppearance::dark}) {
        apply(appearance);
        auto manager = std::make_shared<FakeLocationManager>();
        WiFiLocation location(manager);
        // The denied status is set before refreshAccess() so that the refresh can find it, and the
        // service reads are answered after it. The "unavailable" picture further down depends on
        // this state.
        manager->status = LocationAuthorizationStatus::denied;
        location.refreshAccess();
        manager->answerServiceReads(true);

        ConditionEditorServices services;
        services.location = &location;
        services.placeSearch = search;
        // Fixed lists with the same names that everyCase() uses, so the pictures do not depend on
        // the screens and applications of the machine.
        services.screens = [] { return std::set<std::string>{"Built-in Screen"}; };
        services.applications = [] { return std::set<std::string>{"org.gnome.Terminal"}; };

        PlatformCondition condition = everyCase();
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(6, 6, 6, 6);
        // The editor reads and writes the condition through these two functions, which hold
        // references to the local variable. It must therefore outlive the editor, which is why it
        // is declared before the window that owns the editor.
        auto* editor = new WiFiConditionEditor(
            {[&] { return condition; }, [&](PlatformCondition value) { condition = std::move(value); }}, services,
            nullptr, &window);
        layout->addWidget(editor);
        layout->addStretch(1);
        // The height is taken after the editor is in the layout, so it follows the content, while
        // the width is the same in each picture.
        window.resize(560, window.sizeHint().height());
        window.show();
        save(window, folder, "condition-editor", appearance);

        {
            WiFiPlacePicker picker(std::nullopt, location, [](PlatformPlace) {}, search);
            picker.show();
            save(picker, folder, "place-picker-new", appearance);
            // Children are looked up by object name and used directly, so renaming one in the
            // picker means renaming it here too.
            picker.findChild<QPushButton*>("useCurrentLocation")->click();
            save(picker, folder, "place-picker-unavailable", appearance);
        }
        {
            WiFiPlacePicker picker(PlatformPlace{48.85341, 2.3488, 1500, "Paris"}, location, [](PlatformPlace) {},
                                   search);
            picker.show();
            picker.findChild<QToolButton*>("enterCoordinates")->click();
            save(picker, folder, "place-picker-pin", appearance);
            auto* query = picker.findChild<QLineEdit*>("placeQuery");
            query->setText("Paris");
            picker.findChild<QPushButton*>("placeSearch")->click();
            QDeadlineTimer deadline(20000);
            // The search finishes through the event loop, so events are processed until it ends or
            // 20 seconds are over. The picture is taken in both cases.
            while (picker.searching() && !deadline.hasExpired()) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            }
            save(picker, folder, "place-picker-results", appearance);
        }
    }
    return 0;
}
