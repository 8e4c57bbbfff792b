// Where a window goes so that it and its frame lie within the screen's
// available area, and where it comes back: computed anywhere, followed on a
// real X11 display under openbox, where the WindowPlacementX11 tests run
// again in a child process.

#include "Common/Eventually.hpp"
#include "Common/Needs.hpp"
#include "PageTesting.hpp"
#include "X11Child.hpp"

#include "Tovrin/Card/CardModel.hpp"
#include "Tovrin/Card/CardView.hpp"
#include "Tovrin/Look/WindowPlacement.hpp"
#include "Tovrin/Tray/TrayCard.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/WiFiEngine/WiFiLocation.hpp"
#include "Tovrin/Workspace/AgentSettingsModel.hpp"
#include "Tovrin/Workspace/AgentSettingsWindow.hpp"
#include "Tovrin/Workspace/ScenesPage.hpp"
#include "Tovrin/Workspace/Workspace.hpp"
#include "Tovrin/Workspace/WorkspaceTransition.hpp"
#include "Tovrin/Workspace/WorkspaceWindow.hpp"
#include "Tovrin/WiFi/WiFiPasswordEditor.hpp"
#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinModel/WiFiPasswordStore.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "TovrinPlatform/LocationManager.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QStandardPaths>
#include <QMargins>
#include <QRect>
#include <QSize>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

using namespace tovrin;
using tovrin::testing::generousMilliseconds;
using tovrin::testing::onX11;

TEST(WindowPlacement, AWindowAndItsFrameAreFittedWithinTheAreaNeverBelowTheirLeast)
{
    const QRect small(0, 0, 1024, 600);
    const QMargins openbox(1, 20, 1, 5);  // left, top, right, bottom
    struct Case {
        std::string name;
        QRect wanted;
        QMargins frame;
        QSize minimum;
        QRect area;
        QRect expected;
    };
    for (const Case& c : std::vector<Case>{
             {"fits already", QRect(100, 100, 400, 300), openbox, QSize(), small, QRect(100, 100, 400, 300)},
             {"the workspace, centred, taller than the screen", QRect(2, -10, 1020, 620), openbox, QSize(900, 465),
              small, QRect(2, 20, 1020, 575)},
             {"no frame", QRect(2, -10, 1020, 620), QMargins(), QSize(900, 465), small, QRect(2, 0, 1020, 600)},
             {"its title bar above the top", QRect(50, 5, 400, 300), openbox, QSize(), small, QRect(50, 20, 400, 300)},
             {"off the bottom right", QRect(900, 500, 400, 300), openbox, QSize(), small, QRect(623, 295, 400, 300)},
             {"off the left", QRect(-200, 100, 400, 300), openbox, QSize(), small, QRect(1, 100, 400, 300)},
             {"larger than the area even at its least: the title bar stays in", QRect(-50, -50, 1400, 900), openbox,
              QSize(1200, 700), small, QRect(1, 20, 1200, 700)},
             {"an area below a panel", QRect(10, 0, 400, 300), openbox, QSize(), QRect(0, 24, 1024, 576),
              QRect(10, 44, 400, 300)},
         }) {
        EXPECT_EQ(WindowPlacement::fitted(c.wanted, c.frame, c.minimum, c.area), c.expected) << c.name;
    }
}

TEST(WindowPlacement, RunsUnderAWindowManagerOnAPrivateX11Display)
{
    if (onX11()) {
        GTEST_SKIP() << "this is the child's display";
    }
    tovrin::testing::runOnPrivateX11Display("WindowPlacementX11.*", tovrin::testing::WindowManager::openbox);
}

namespace {

bool framedAt(const QWidget& window, const QRect& place)
{
    return window.isVisible() && !window.isMinimized() && window.windowHandle() != nullptr &&
           !window.windowHandle()->frameMargins().isNull() && window.geometry() == place;
}

}  // namespace

TEST(WindowPlacementX11, AWindowComesBackWhereItWasLeft)
{
    if (!onX11()) {
        GTEST_SKIP() << "runs on X11 only";
    }
    WindowPlacement::keepWindowsOnScreen();
    const QRect left(200, 150, 300, 200);
    struct Case {
        const char* what;
        bool minimised;          // else hidden by the program
        bool movedFromOutside;   // while away: openbox slides a window it minimises off the screen's bottom
        bool movedByTheProgram;  // while away
        bool movedByThePerson;   // before it went: where it comes back
    };
    // Each goes away and is shown again by the program, as the workspace and
    // its sheets are when the card opens and closes. A window the person
    // brings back from minimised is the window manager's to place.
    for (const Case& c : std::vector<Case>{
             {"minimised, moved off screen by the window manager, closed", true, true, false, false},
             {"moved by the person, minimised, moved off screen, closed", true, true, false, true},
             {"hidden, moved from outside", false, true, false, false},
             {"hidden, put elsewhere by the program", false, false, true, false},
         }) {
        SCOPED_TRACE(c.what);
        QWidget window(nullptr, Qt::Window);
        window.setGeometry(left);
        window.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return framedAt(window, left); }, generousMilliseconds))
            << window.geometry().x() << "," << window.geometry().y();
        QRect expected = left;
        if (c.movedByThePerson) {
            expected.moveTopLeft(QPoint(300, 250));
            ASSERT_NO_FATAL_FAILURE(tovrin::testing::moveFromOutside(window, expected.topLeft()));
            ASSERT_TRUE(QTest::qWaitFor([&] { return window.geometry() == expected; }, generousMilliseconds));
        }

        if (c.minimised) {
            window.showMinimized();
            ASSERT_TRUE(QTest::qWaitFor([&] { return window.isMinimized(); }, generousMilliseconds));
        } else {
            window.hide();
        }
        if (c.movedFromOutside) {
            // openbox keeps it on screen, in the bottom right corner.
            const QPoint before = window.geometry().topLeft();
            ASSERT_NO_FATAL_FAILURE(tovrin::testing::moveFromOutside(window, QPoint(640, 1300)));
            ASSERT_TRUE(QTest::qWaitFor([&] { return window.geometry().topLeft() != before; }, generousMilliseconds));
        }
        if (c.movedByTheProgram) {
            expected.moveTopLeft(QPoint(120, 80));
            window.setGeometry(expected);
        }
        if (c.minimised) {
            window.close();
        }
        window.showNormal();

        EXPECT_TRUE(QTest::qWaitFor([&] { return framedAt(window, expected); }, generousMilliseconds))
            << "at " << window.geometry().x() << "," << window.geometry().y() << ", not " << expected.x() << ","
            << expected.y();
        EXPECT_EQ(WindowPlacement::leftAt(&window), expected);
    }
}

// ---- where each window opens, the first time and after ----------------------

// Each sheet, alert and window opens where it belongs with a window manager
// and without one: the same tests run on a bare display and under openbox.
TEST(WindowOpening, RunsOnAPrivateX11Display)
{
    if (onX11()) {
        GTEST_SKIP() << "this is the child's display";
    }
    tovrin::testing::runOnPrivateX11Display("WindowOpeningX11.*", tovrin::testing::WindowManager::none);
}

TEST(WindowOpening, RunsUnderAWindowManagerOnAPrivateX11Display)
{
    if (onX11()) {
        GTEST_SKIP() << "this is the child's display";
    }
    tovrin::testing::runOnPrivateX11Display("WindowOpeningX11.*", tovrin::testing::WindowManager::openbox);
}

// Another window manager, which frames, places and activates in its own way.
TEST(WindowOpening, RunsUnderXfwm4OnAPrivateX11Display)
{
    if (onX11()) {
        GTEST_SKIP() << "this is the child's display";
    }
    tovrin::testing::runOnPrivateX11Display("WindowOpeningX11.*", tovrin::testing::WindowManager::xfwm4);
}

namespace {

// Whether a window manager holds the display.
bool windowManagerRuns()
{
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr) {
        return false;
    }
    xcb_connection_t* connection = x11->connection();
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, 5, "WM_S0"), nullptr), &std::free);
    if (!atom) {
        return false;
    }
    const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr),
        &std::free);
    return owner && owner->owner != XCB_NONE;
}

// Whether the X server sends keys to this window now: its input focus is on
// the window's own native window, as the window manager (or Qt, without one)
// set it. Qt's active window is no sign of it: Qt takes a window for active
// as soon as it asks the window manager to activate it (it hears its own
// request on the root window), a step before the window manager acts.
bool hasTheKeyboard(const QWidget& window)
{
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || window.windowHandle() == nullptr) {
        return false;
    }
    xcb_connection_t* connection = x11->connection();
    const std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> focus(
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr), &std::free);
    return focus && focus->focus == static_cast<xcb_window_t>(window.winId());
}

// A top-level window on screen by object name, or by class where it has none.
QWidget* shownAmongTopLevels(const QString& name, const char* className = nullptr)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        const bool named = className != nullptr ? widget->inherits(className) : widget->objectName() == name;
        if (widget->isVisible() && named) {
            return widget;
        }
    }
    return nullptr;
}

// Framed by the window manager, where there is one.
bool framedIfManaged(const QWidget& window)
{
    return window.isVisible() && window.windowHandle() != nullptr &&
           (!windowManagerRuns() || !window.windowHandle()->frameMargins().isNull());
}

std::string placeOf(const QWidget* window)
{
    if (window == nullptr) {
        return "nowhere";
    }
    const QRect r = window->geometry();
    const QRect f = window->frameGeometry();
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height()) + " framed " + std::to_string(f.x()) + "," + std::to_string(f.y()) + " " +
           std::to_string(f.width()) + "x" + std::to_string(f.height());
}

// Its area centred over `over` (a pixel either way for an odd size), the
// frame within the screen's available area.
bool centredOver(const QWidget& window, const QRect& over)
{
    const QPoint off = window.geometry().center() - over.center();
    const QScreen* screen = window.screen();
    return framedIfManaged(window) && std::abs(off.x()) <= 1 && std::abs(off.y()) <= 1 && screen != nullptr &&
           screen->availableGeometry().contains(window.frameGeometry());
}

// The card, the workspace it owns and the Wi-Fi controller under both, as
// the program has them.
struct OpeningDesk {
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    CardModel model{defaults};
    std::shared_ptr<FakeLocationManager> location = std::make_shared<FakeLocationManager>();
    // The Wi-Fi passwords, for a test that gives the controller a store.
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<const WiFiPasswordStore> passwords;
    WiFiController wifi;
    // Whether a tray host is there; the card watches it.
    std::shared_ptr<bool> trayThere;
    std::unique_ptr<TrayCard> card;

    // With a password store or none; without a tray the card opens in a
    // window of its own.
    explicit OpeningDesk(bool withPasswords = false, bool tray = true)
        : passwords(withPasswords ? std::make_shared<WiFiPasswordStore>(
                                        std::string(WiFiPasswordStore::applicationService), secrets)
                                  : nullptr),
          wifi(services(defaults, location, passwords))
    {
        WindowPlacement::keepWindowsOnScreen();
        trayThere = std::make_shared<bool>(tray);
        TrayDesktop desktop;
        desktop.trayAvailable = [there = trayThere] { return *there; };
        desktop.cursor = [] { return QPoint(1200, 10); };
        card = std::make_unique<TrayCard>(model, &wifi, [] {}, desktop);
        card->workspace()->transition().desktop.reduceMotion = [] { return true; };
    }
    static WiFiController::Services services(std::shared_ptr<InMemoryUserDefaults> defaults,
                                             std::shared_ptr<FakeLocationManager> location,
                                             std::shared_ptr<const WiFiPasswordStore> passwords)
    {
        WiFiController::Services services{std::move(defaults), nullptr, std::make_shared<CapturingSystemLog>(),
                                          std::move(location)};
        services.passwords = std::move(passwords);
        return services;
    }
    QWidget* window() { return card->workspace()->window(); }
    WorkspaceWindow* view() { return window()->findChild<WorkspaceWindow*>(); }
    template <class Page>
    Page* page()
    {
        return qobject_cast<Page*>(view()->page());
    }
    // The card opened (under the tray icon, or in its own window without
    // a tray); under the icon it closes the workspace.
    // In its own window, once the window manager has given it the keyboard:
    // a click on a card the window manager has yet to activate runs ahead of
    // it, and xfwm4, still taking the sheet for the one with the keyboard,
    // drops the sheet's request as done and then activates the card.
    bool showCard(bool tray = true)
    {
        card->showCard();
        return QTest::qWaitFor(
            [&] {
                const QWidget* shown = card->panel()->window();
                return shown->isVisible() && (tray ? !window()->isVisible()
                                                   : QApplication::activeWindow() == shown && hasTheKeyboard(*shown));
            },
            generousMilliseconds);
    }
    // "Open workspace" on the card, as a person clicks it; true once the
    // window is back and its sheets have had their turn to come back.
    bool openFromTheCard()
    {
        QPushButton* button = openButton();
        if (button == nullptr) {
            return false;
        }
        QTest::mouseClick(button, Qt::LeftButton);
        return backFromTheCard();
    }
    // The same click, on the card in its own window, made through the X
    // server as a person makes it, with keys typed `after` milliseconds
    // later by the same client: the X server sends them wherever the
    // keyboard is by then, the card's window still maybe, as the program
    // may not even have heard of the click. Empty where the button is not
    // there; else what xdotool needs for it.
    QStringList clickOpenAndType(int after, const QStringList& keys)
    {
        QPushButton* button = openButton();
        if (button == nullptr) {
            return {};
        }
        const QPoint at = button->mapToGlobal(button->rect().center());
        QStringList arguments{"mousemove", QString::number(at.x()), QString::number(at.y()),
                              "click", "1"};
        if (after > 0) {
            arguments << "sleep" << QString::number(after / 1000.0, 'f', 3);
        }
        return arguments << keys;
    }
    // True once the window is back and its sheets have had their turn to
    // come back.
    bool backFromTheCard()
    {
        if (!QTest::qWaitFor([&] { return window()->isVisible() && !card->workspace()->transition().overlay; },
                             generousMilliseconds)) {
            return false;
        }
        tovrin::testing::processEvents();
        return true;
    }
    QPushButton* openButton()
    {
        QPushButton* button = nullptr;
        for (auto* candidate : card->panel()->window()->findChildren<QPushButton*>("panel.footer.open")) {
            if (candidate->isVisible()) {
                button = candidate;
            }
        }
        return button;
    }
    // The workspace on a page, framed and with the keyboard.
    bool open(WorkspacePage page)
    {
        model.setWorkspacePage(page);
        card->workspace()->show(&model, nullptr);
        return QTest::qWaitFor(
            [&] {
                return window() != nullptr && framedIfManaged(*window()) && QApplication::activeWindow() == window();
            },
            generousMilliseconds);
    }
};

// A window of the workspace on screen, by object name.
template <class T = QWidget>
T* shownIn(QWidget& root, const QString& name)
{
    for (auto* widget : root.findChildren<T*>(name)) {
        if (widget->isVisible()) {
            return widget;
        }
    }
    return nullptr;
}

WiFiRuleSet placedRuleSet()
{
    WiFiRuleSet set("Placed");
    set.rules.emplace_back(Uuid::random(), "Office", true,
                           PlatformCondition(PlatformPredicate::group(
                               PlatformMatch::all, {PlatformCondition(PlatformPredicate::place(std::nullopt))})),
                           std::vector<std::string>{});
    return set;
}

PlatformScene placedScene()
{
    return PlatformScene(Uuid::random(), "Desk", true,
                         PlatformCondition(PlatformPredicate::group(
                             PlatformMatch::all, {PlatformCondition(PlatformPredicate::place(std::nullopt))})),
                         std::nullopt, WiFiMode::force, false);
}

// A sheet or alert, as a person opens it: on the page it belongs to, from
// the window it goes over (the workspace, or the sheet it is asked from).
struct SheetOpening {
    const char* what;
    WorkspacePage page;
    std::function<void(OpeningDesk&)> prepare;          // what it is opened over, before the window opens
    std::function<QWidget*(OpeningDesk&)> owner;         // the window it goes over, once there
    std::function<QWidget*(OpeningDesk&, QWidget&)> opener;  // the control in it that opens it
    std::function<void(OpeningDesk&, QWidget&)> open;    // opens it from there
    QString name;                                       // its object name
};

std::vector<SheetOpening> sheetOpenings()
{
    const auto theWindow = [](OpeningDesk& d) { return d.window(); };
    const auto named = [](const char* name) {
        return [name](OpeningDesk&, QWidget& owner) -> QWidget* { return owner.findChild<QWidget*>(name); };
    };
    const auto click = [](OpeningDesk&, QWidget& opener) { static_cast<QAbstractButton&>(opener).click(); };
    const auto withAScene = [](OpeningDesk& d) {
        PlatformPreferences platform = d.wifi.platform();
        platform.scenes = {placedScene()};
        d.wifi.setPlatform(std::move(platform));
    };
    const auto theSceneEditor = [](OpeningDesk& d) -> QWidget* {
        if (auto* editor = shownIn(*d.window(), "sceneEditor")) {
            return editor;
        }
        d.page<ScenesPage>()->edit(d.wifi.platform().scenes.at(0));
        return QTest::qWaitFor(
                   [&] {
                       auto* editor = shownIn(*d.window(), "sceneEditor");
                       return editor != nullptr && QApplication::activeWindow() == editor;
                   },
                   generousMilliseconds)
                   ? shownIn(*d.window(), "sceneEditor")
                   : nullptr;
    };
    const auto thePasswordSheet = [](OpeningDesk& d) -> QWidget* {
        if (auto* sheet = shownIn(*d.window(), "passwordSheet")) {
            return sheet;
        }
        d.wifi.setPasswordTarget(WiFiController::PasswordTarget{"Office"});
        return QTest::qWaitFor(
                   [&] {
                       auto* sheet = shownIn(*d.window(), "passwordSheet");
                       return sheet != nullptr && QApplication::activeWindow() == sheet;
                   },
                   generousMilliseconds)
                   ? shownIn(*d.window(), "passwordSheet")
                   : nullptr;
    };
    return {
        {"the scene editor", WorkspacePage::scenes, [](OpeningDesk&) {}, theWindow, named("scenes.create"), click,
         "sceneEditor"},
        {"the scene delete alert", WorkspacePage::scenes, withAScene, theWindow, named("scenes.create"),
         [](OpeningDesk& d, QWidget&) { d.page<ScenesPage>()->askDelete(d.wifi.platform().scenes.at(0)); },
         "scenes.deleteAlert"},
        {"the rule-set delete alert", WorkspacePage::rules,
         [](OpeningDesk& d) {
             // The last set cannot be deleted.
             WiFiPreferences preferences("Default");
             preferences.sets.emplace_back("Holiday");
             d.wifi.setPreferences(preferences);
         },
         theWindow, named("rules.deleteSet"), click, "rules.deleteAlert"},
        {"the place picker of a rule", WorkspacePage::rules,
         [](OpeningDesk& d) {
             WiFiRuleSet set = placedRuleSet();
             const Uuid id = set.id;
             d.wifi.setPreferences(WiFiPreferences(WiFiMode::force, std::nullopt, {std::move(set)}, id, {}, {}));
         },
         theWindow, named("placeButton"), click, "placePicker"},
        {"the password sheet", WorkspacePage::wifi,
         [](OpeningDesk& d) { d.model.setWifiTab(WiFiWorkspaceTab::starred); }, theWindow, named("library.refresh"),
         [](OpeningDesk& d, QWidget&) { d.wifi.setPasswordTarget(WiFiController::PasswordTarget{"Office"}); },
         "passwordSheet"},
        {"the unstar alert", WorkspacePage::wifi,
         [](OpeningDesk& d) {
             WiFiPreferences preferences("Default");
             preferences.verify("Lab", std::string("Lab"));
             preferences.setStar("Lab", true);
             d.wifi.setPreferences(preferences);
             d.model.setWifiTab(WiFiWorkspaceTab::starred);
         },
         theWindow, named("library.row.unstar"), click, "library.confirmRemoval"},
        {"the place picker from inside the scene editor", WorkspacePage::scenes, withAScene, theSceneEditor,
         named("placeButton"), click, "placePicker"},
        {"the forget alert over the password sheet", WorkspacePage::wifi, [](OpeningDesk&) {}, thePasswordSheet,
         named("passwordSheet.password"),
         [](OpeningDesk&, QWidget& opener) {
             // Its button shows only for a stored password; pressed all the same.
             opener.window()->findChild<QAbstractButton*>("passwordSheet.forget")->click();
         },
         "passwordSheet.confirmForget"},
    };
}

}  // namespace

TEST(WindowOpeningX11, EverySheetAndAlertOpensOverItsWindowAndGivesTheKeyboardBackToItsOpener)
{
    if (!onX11()) {
        GTEST_SKIP() << "runs on X11 only";
    }
    for (const SheetOpening& c : sheetOpenings()) {
        SCOPED_TRACE(c.what);
        OpeningDesk d;
        c.prepare(d);
        ASSERT_TRUE(d.open(c.page)) << placeOf(d.window());
        QWidget* owner = c.owner(d);
        ASSERT_NE(owner, nullptr);
        // The first time, and again once the window it goes over has moved.
        for (int time = 1; time <= 2; ++time) {
            SCOPED_TRACE(time == 1 ? "the first time" : "again, its window moved");
            if (time == 2) {
                // The workspace moved: a sheet goes with it, and cannot be
                // moved away from it on its own.
                const QPoint to = owner->geometry().topLeft() + QPoint(-60, 40);
                d.window()->move(d.window()->pos() + QPoint(-60, 40));
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] { return owner->geometry().topLeft() == to && QApplication::activeWindow() == owner; },
                    generousMilliseconds))
                    << placeOf(owner);
            }
            const QRect over = owner->geometry();
            // A page may draw its rows a moment after it shows.
            tovrin::testing::processEvents();
            QPointer<QWidget> opener;
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return (opener = c.opener(d, *owner)) != nullptr && opener->isVisible(); },
                generousMilliseconds));
            opener->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == opener; }, generousMilliseconds));
            c.open(d, *opener);
            QWidget* sheet = nullptr;
            ASSERT_TRUE(QTest::qWaitFor([&] { return (sheet = shownIn(*owner, c.name)) != nullptr; },
                                        generousMilliseconds));
            EXPECT_TRUE(QTest::qWaitFor([&] { return centredOver(*sheet, over); }, generousMilliseconds))
                << "at " << placeOf(sheet) << ", over " << placeOf(owner);
            // Still there a moment later: nothing moves it once it is in place.
            tovrin::testing::processEvents();
            QTest::qWait(300);
            EXPECT_TRUE(centredOver(*sheet, over)) << "at " << placeOf(sheet) << ", over " << placeOf(owner);
            EXPECT_EQ(owner->geometry(), over);

            // Escape closes it; the keyboard is back where it was, in its window.
            ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == sheet; }, generousMilliseconds));
            QTest::keyClick(sheet, Qt::Key_Escape);
            ASSERT_TRUE(QTest::qWaitFor([&] { return shownIn(*owner, c.name) == nullptr; }, generousMilliseconds));
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return QApplication::activeWindow() == owner && QApplication::focusWidget() == opener; },
                generousMilliseconds))
                << "the active window is "
                << (QApplication::activeWindow() != nullptr
                        ? QApplication::activeWindow()->objectName().toStdString()
                        : std::string("none"))
                << ", the keyboard at "
                << (QApplication::focusWidget() != nullptr ? QApplication::focusWidget()->objectName().toStdString()
                                                           : std::string("nothing"));
        }
    }
}

TEST(WindowOpeningX11, EveryWindowOpensWhereItBelongsTheFirstTimeAndAfter)
{
    if (!onX11()) {
        GTEST_SKIP() << "runs on X11 only";
    }
    OpeningDesk d;
    // The workspace, centred on its screen.
    ASSERT_TRUE(d.open(WorkspacePage::scenes));
    const QRect screen = d.window()->screen()->availableGeometry();
    EXPECT_TRUE(QTest::qWaitFor([&] { return centredOver(*d.window(), screen); }, generousMilliseconds))
        << placeOf(d.window());

    // Windows of their own, centred on the screen, with the workspace framed
    // before them; each again after it was closed where it was left.
    AgentSettingsModel agents;
    AgentSettingsWindowController settings(agents);
    struct Window {
        const char* what;
        std::function<void()> open;
        std::function<QWidget*()> shown;
    };
    MessageBoxAlertPresenter alerts;
    LocationQuestionDialog question;
    for (const Window& w : std::vector<Window>{
             {"the agent settings", [&] { settings.show(); },
              [] { return shownAmongTopLevels("agentSettings.window"); }},
             {"an alert of its own", [&] { alerts.inform("Tovrin", "Placed."); },
              [] { return shownAmongTopLevels(QString(), "QMessageBox"); }},
             {"the question for location access", [&] { question.ask(std::nullopt, [](bool) {}); },
              [&]() -> QWidget* {
                  QWidget* dialog = question.dialog();
                  return dialog != nullptr && dialog->isVisible() ? dialog : nullptr;
              }},
         }) {
        SCOPED_TRACE(w.what);
        w.open();
        QWidget* window = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (window = w.shown()) != nullptr; }, generousMilliseconds));
        EXPECT_TRUE(QTest::qWaitFor([&] { return centredOver(*window, screen); }, generousMilliseconds))
            << placeOf(window);
        window->close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.shown() == nullptr; }, generousMilliseconds));
    }
    // The agent settings again, moved before they were closed: where they were left.
    settings.show();
    QWidget* again = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (again = shownAmongTopLevels("agentSettings.window")) != nullptr; },
                                generousMilliseconds));
    const QRect left = again->geometry().translated(50, 30);
    again->move(again->pos() + QPoint(50, 30));
    ASSERT_TRUE(QTest::qWaitFor([&] { return again->geometry() == left; }, generousMilliseconds)) << placeOf(again);
    again->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !again->isVisible(); }, generousMilliseconds));
    settings.show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return framedIfManaged(*again) && again->geometry() == left; },
                                generousMilliseconds))
        << placeOf(again);
}

// ---- room for every row ------------------------------------------------------

namespace {

// The controls on screen in `window` (not in a sheet of it) that have less
// room than they ask for: a label whose text wraps the height its width
// needs, any other its size hint's height, a button its size hint's width
// too. Empty when each has its room.
std::string squashedIn(QWidget& window)
{
    std::string found;
    for (QWidget* control : window.findChildren<QWidget*>()) {
        const bool isControl = qobject_cast<QAbstractButton*>(control) != nullptr ||
                               qobject_cast<QLabel*>(control) != nullptr ||
                               qobject_cast<QLineEdit*>(control) != nullptr ||
                               qobject_cast<QComboBox*>(control) != nullptr;
        // One of a fixed size (a map's zoom buttons) has the size the program gave it.
        if (!isControl || !control->isVisible() || control->window() != &window ||
            control->minimumSize() == control->maximumSize()) {
            continue;
        }
        const QSize hint = control->sizeHint();
        const int height = control->hasHeightForWidth() ? control->heightForWidth(control->width()) : hint.height();
        const int width = qobject_cast<QAbstractButton*>(control) != nullptr ? hint.width() : 0;
        if (control->height() < height || control->width() < width) {
            found += " " + (control->objectName().isEmpty() ? std::string(control->metaObject()->className())
                                                           : control->objectName().toStdString()) +
                     " " + std::to_string(control->width()) + "x" + std::to_string(control->height()) + " of " +
                     std::to_string(std::max(width, 0)) + "x" + std::to_string(height) + ";";
        }
    }
    return found;
}

// A sheet whose rows come and go, as a person opens it, then what changes
// its rows while it is open.
struct RowsCase {
    const char* what;
    bool withPasswords;
    std::function<void(OpeningDesk&)> prepare;          // before the window opens
    WorkspacePage page;
    std::function<QWidget*(OpeningDesk&)> open;          // the sheet, once its first rows are there
    std::function<bool(OpeningDesk&, QWidget&)> change;  // true once its rows have changed
};

// The password sheet for `ssid`, once `row` (an object name) is on screen in it.
QWidget* passwordSheetWith(OpeningDesk& d, const std::string& ssid, const QString& row)
{
    d.wifi.setPasswordTarget(WiFiController::PasswordTarget{ssid});
    QWidget* sheet = nullptr;
    return QTest::qWaitFor(
               [&] {
                   sheet = shownIn(*d.window(), "passwordSheet");
                   auto* shown = sheet != nullptr ? sheet->findChild<QWidget*>(row) : nullptr;
                   return shown != nullptr && shown->isVisible();
               },
               generousMilliseconds)
               ? sheet
               : nullptr;
}

// Save pressed with a password typed, failing: the message row comes.
bool failedSave(OpeningDesk& d, QWidget& sheet)
{
    d.secrets->failEveryCall(-25308);
    sheet.findChild<QLineEdit*>("passwordSheet.password")->setText("secret");
    sheet.findChild<QPushButton*>("passwordSheet.save")->click();
    return QTest::qWaitFor(
        [&] {
            auto* message = sheet.findChild<QWidget*>("passwordSheet.message");
            return message != nullptr && message->isVisible() &&
                   sheet.findChild<QLineEdit*>("passwordSheet.password")->isEnabled();
        },
        generousMilliseconds);
}

std::vector<RowsCase> rowsCases()
{
    const auto officeStored = [](OpeningDesk& d) {
        ASSERT_TRUE(d.passwords->save("kept", "Office").has_value());
        d.model.setWifiTab(WiFiWorkspaceTab::starred);
    };
    return {
        {"the password sheet of a network with a stored password, then a failed save", true, officeStored,
         WorkspacePage::wifi, [](OpeningDesk& d) { return passwordSheetWith(d, "Office", "passwordSheet.saved"); },
         failedSave},
        {"the password sheet without a store, then a failed save", false, [](OpeningDesk&) {}, WorkspacePage::wifi,
         [](OpeningDesk& d) { return passwordSheetWith(d, "Office", "passwordSheet.message"); },
         [](OpeningDesk&, QWidget& sheet) {
             sheet.findChild<QLineEdit*>("passwordSheet.password")->setText("secret");
             sheet.findChild<QPushButton*>("passwordSheet.save")->click();
             return QTest::qWaitFor([&] { return sheet.findChild<QLineEdit*>("passwordSheet.password")->isEnabled(); },
                                    generousMilliseconds);
         }},
        {"the password sheet of a long network name with a stored password, then a failed save", true,
         [](OpeningDesk& d) {
             ASSERT_TRUE(d.passwords->save("kept", "The guest network of the third floor, east wing, by the kitchen")
                             .has_value());
         },
         WorkspacePage::wifi,
         [](OpeningDesk& d) {
             return passwordSheetWith(d, "The guest network of the third floor, east wing, by the kitchen",
                                      "passwordSheet.saved");
         },
         failedSave},
        {"the scene editor, then a rule set chosen and its switching mode row with it", false,
         [](OpeningDesk& d) {
             WiFiPreferences preferences("Default");
             preferences.sets.emplace_back("Holiday");
             d.wifi.setPreferences(preferences);
         },
         WorkspacePage::scenes,
         [](OpeningDesk& d) -> QWidget* {
             d.page<ScenesPage>()->createScene();
             QWidget* editor = nullptr;
             return QTest::qWaitFor([&] { return (editor = shownIn(*d.window(), "sceneEditor")) != nullptr; },
                                    generousMilliseconds)
                        ? editor
                        : nullptr;
         },
         [](OpeningDesk&, QWidget& editor) {
             auto* sets = editor.findChild<QComboBox*>("sceneEditor.ruleSet");
             sets->setCurrentIndex(sets->count() - 1);
             emit sets->activated(sets->count() - 1);
             return QTest::qWaitFor(
                 [&] {
                     auto* row = editor.findChild<QWidget*>("sceneEditor.switchModeRow");
                     return row != nullptr && row->isVisible();
                 },
                 generousMilliseconds);
         }},
        {"the place picker, then its coordinates and the notice that the location is unavailable", false,
         [](OpeningDesk& d) {
             WiFiRuleSet set = placedRuleSet();
             const Uuid id = set.id;
             d.wifi.setPreferences(WiFiPreferences(WiFiMode::force, std::nullopt, {std::move(set)}, id, {}, {}));
             d.location->changeAuthorization(LocationAuthorizationStatus::denied);
         },
         WorkspacePage::rules,
         [](OpeningDesk& d) -> QWidget* {
             QAbstractButton* button = nullptr;
             if (!QTest::qWaitFor(
                     [&] {
                         button = d.window()->findChild<QAbstractButton*>("placeButton");
                         return button != nullptr && button->isVisible();
                     },
                     generousMilliseconds)) {
                 return nullptr;
             }
             button->click();
             QWidget* picker = nullptr;
             return QTest::qWaitFor([&] { return (picker = shownIn(*d.window(), "placePicker")) != nullptr; },
                                    generousMilliseconds)
                        ? picker
                        : nullptr;
         },
         [](OpeningDesk&, QWidget& picker) {
             picker.findChild<QAbstractButton*>("enterCoordinates")->click();
             picker.findChild<QAbstractButton*>("useCurrentLocation")->click();
             return QTest::qWaitFor(
                 [&] {
                     auto* latitude = picker.findChild<QWidget*>("placeLatitude");
                     auto* notice = picker.findChild<QWidget*>("placeNotice");
                     return latitude != nullptr && latitude->isVisible() && notice != nullptr && notice->isVisible();
                 },
                 generousMilliseconds);
         }},
    };
}

}  // namespace

TEST(WindowOpeningX11, EverySheetWhoseRowsComeAndGoHasRoomForEachTheFirstTimeAndAfter)
{
    if (!onX11()) {
        GTEST_SKIP() << "runs on X11 only";
    }
    for (const RowsCase& c : rowsCases()) {
        SCOPED_TRACE(c.what);
        OpeningDesk d(c.withPasswords);
        ASSERT_NO_FATAL_FAILURE(c.prepare(d));
        ASSERT_TRUE(d.open(c.page)) << placeOf(d.window());
        QWidget* sheet = c.open(d);
        ASSERT_NE(sheet, nullptr);
        // Framed where there is a window manager, which may still change
        // its size; then each control has its room, and keeps it.
        const auto roomy = [&] { return framedIfManaged(*sheet) && squashedIn(*sheet).empty(); };
        EXPECT_TRUE(QTest::qWaitFor(roomy, generousMilliseconds))
            << "the first time:" << squashedIn(*sheet) << " in " << placeOf(sheet);
        QTest::qWait(300);
        EXPECT_TRUE(roomy()) << "a moment later:" << squashedIn(*sheet) << " in " << placeOf(sheet);

        ASSERT_TRUE(c.change(d, *sheet));
        EXPECT_TRUE(QTest::qWaitFor(roomy, generousMilliseconds))
            << "after a change:" << squashedIn(*sheet) << " in " << placeOf(sheet);
        QTest::qWait(300);
        EXPECT_TRUE(roomy()) << "a moment after the change:" << squashedIn(*sheet) << " in " << placeOf(sheet);
    }
}

// ---- a sheet stays over its window, and has the keyboard when it comes back -----

namespace {

// A sheet as a person opens it, over the window or over the sheet it is
// asked from, and the text field a person types into (none for an alert).
struct SheetInFront {
    const char* what;
    WorkspacePage page;
    std::function<void(OpeningDesk&)> prepare;
    std::function<QWidget*(OpeningDesk&)> open;  // the sheet in front, once it has the keyboard
    QString field;
};

// The password sheet for "Office", with the keyboard.
QWidget* openPasswordSheet(OpeningDesk& d)
{
    d.wifi.setPasswordTarget(WiFiController::PasswordTarget{"Office"});
    QWidget* sheet = nullptr;
    return QTest::qWaitFor(
               [&] {
                   sheet = shownIn(*d.window(), "passwordSheet");
                   return sheet != nullptr && QApplication::activeWindow() == sheet;
               },
               generousMilliseconds)
               ? sheet
               : nullptr;
}

std::vector<SheetInFront> sheetsInFront()
{
    return {
        {"the password sheet", WorkspacePage::wifi,
         [](OpeningDesk& d) { d.model.setWifiTab(WiFiWorkspaceTab::starred); }, openPasswordSheet,
         "passwordSheet.password"},
        {"the scene editor", WorkspacePage::scenes, [](OpeningDesk&) {},
         [](OpeningDesk& d) -> QWidget* {
             d.page<ScenesPage>()->createScene();
             QWidget* sheet = nullptr;
             return QTest::qWaitFor(
                        [&] {
                            sheet = shownIn(*d.window(), "sceneEditor");
                            return sheet != nullptr && QApplication::activeWindow() == sheet;
                        },
                        generousMilliseconds)
                        ? sheet
                        : nullptr;
         },
         "sceneEditor.name"},
        {"the forget alert over the password sheet", WorkspacePage::wifi, [](OpeningDesk&) {},
         [](OpeningDesk& d) -> QWidget* {
             QWidget* sheet = openPasswordSheet(d);
             if (sheet == nullptr) {
                 return nullptr;
             }
             // Its button shows only for a stored password; pressed all the same.
             sheet->findChild<QAbstractButton*>("passwordSheet.forget")->click();
             QWidget* alert = nullptr;
             return QTest::qWaitFor(
                        [&] {
                            alert = shownIn(*sheet, "passwordSheet.confirmForget");
                            return alert != nullptr && QApplication::activeWindow() == alert;
                        },
                        generousMilliseconds)
                        ? alert
                        : nullptr;
         },
         ""},
    };
}

// The window a sheet goes over: the workspace, or the sheet it was asked from.
QWidget* ownerOf(QWidget& sheet) { return sheet.parentWidget()->window(); }

// Its own area centred over its window's (a pixel either way), and so its
// frame over the window's frame but for half what their frames differ by (a
// resizable window's frame has a grip along its bottom, an alert's none);
// each framed where a window manager runs, the sheet within the screen.
bool overItsWindow(QWidget& sheet)
{
    QWidget& window = *ownerOf(sheet);
    const QPoint frameOff = sheet.frameGeometry().center() - window.frameGeometry().center();
    const auto marginsOf = [](const QWidget& w) {
        const QRect f = w.frameGeometry();
        const QRect g = w.geometry();
        return QMargins(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(), f.bottom() - g.bottom());
    };
    const QMargins a = marginsOf(sheet);
    const QMargins b = marginsOf(window);
    const int slackX = 1 + (std::abs((a.left() - a.right()) - (b.left() - b.right())) + 1) / 2;
    const int slackY = 1 + (std::abs((a.top() - a.bottom()) - (b.top() - b.bottom())) + 1) / 2;
    return centredOver(sheet, window.geometry()) && framedIfManaged(window) && !window.isMinimized() &&
           std::abs(frameOff.x()) <= slackX && std::abs(frameOff.y()) <= slackY;
}

// Runs xdotool on the display with these arguments; waits for it with the
// event loop running, as the program runs while a person types: Qt hands
// keys on to the sheet in front only as it hears the X server's events.
void xdotool(const QStringList& arguments)
{
    QProcess tool;
    tool.start("xdotool", arguments);
    ASSERT_TRUE(tool.waitForStarted(generousMilliseconds)) << arguments.join(' ').toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tool.state() == QProcess::NotRunning; }, generousMilliseconds))
        << arguments.join(' ').toStdString();
    ASSERT_EQ(tool.exitStatus(), QProcess::NormalExit) << arguments.join(' ').toStdString();
    ASSERT_EQ(tool.exitCode(), 0) << arguments.join(' ').toStdString();
}

// The same, waited for without the event loop: the program hears nothing
// of what happens meanwhile on the display until the tool has ended.
void xdotoolUnheard(const QStringList& arguments)
{
    QProcess tool;
    tool.start("xdotool", arguments);
    ASSERT_TRUE(tool.waitForFinished(generousMilliseconds)) << arguments.join(' ').toStdString();
    ASSERT_EQ(tool.exitStatus(), QProcess::NormalExit) << arguments.join(' ').toStdString();
    ASSERT_EQ(tool.exitCode(), 0) << arguments.join(' ').toStdString();
}

// The X server's input focus put on `window` by someone else than the
// program, as the window manager puts it; once the server has done it.
void giveTheKeyboardFromOutside(const QWidget& window)
{
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_NE(x11, nullptr);
    xcb_connection_t* connection = x11->connection();
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, static_cast<xcb_window_t>(window.winId()),
                        XCB_CURRENT_TIME);
    ASSERT_TRUE(hasTheKeyboard(window)) << window.objectName().toStdString();
}

std::string missingXdotool()
{
    return QStandardPaths::findExecutable("xdotool").isEmpty() ? "xdotool (scripts/setup --tests installs it)"
                                                               : std::string();
}

}  // namespace

TEST(WindowOpeningX11, ASheetStaysOverItsWindowWhateverMovesIt)
{
    if (!onX11()) {
        GTEST_SKIP() << "runs on X11 only";
    }
    // Each moves the workspace; true once it has gone where it was moved.
    struct Path {
        const char* what;
        std::function<bool(OpeningDesk&)> move;
    };
    const std::vector<Path> paths{
        {"moved by the window manager",
         [](OpeningDesk& d) {
             const QRect before = d.window()->geometry();
             tovrin::testing::moveFromOutside(*d.window(), d.window()->frameGeometry().topLeft() + QPoint(-70, 45));
             return QTest::qWaitFor([&] { return d.window()->geometry() != before; }, generousMilliseconds);
         }},
        {"moved by the program",
         [](OpeningDesk& d) {
             const QRect to = d.window()->geometry().translated(50, -30);
             d.window()->setGeometry(to);
             return QTest::qWaitFor([&] { return d.window()->geometry() == to; }, generousMilliseconds);
         }},
        {"left partly off the screen, hidden with the card and put back on it as it comes back",
         [](OpeningDesk& d) {
             const QRect screen = d.window()->screen()->availableGeometry();
             const QRect before = d.window()->geometry();
             tovrin::testing::moveFromOutside(*d.window(), QPoint(screen.right() - 500, screen.bottom() - 300));
             if (!QTest::qWaitFor([&] { return d.window()->geometry() != before; }, generousMilliseconds)) {
                 return false;
             }
             tovrin::testing::processEvents();
             const QRect left = d.window()->geometry();
             return d.showCard() && d.openFromTheCard() &&
                    QTest::qWaitFor(
                        [&] {
                            return d.window()->geometry() != left &&
                                   screen.contains(d.window()->frameGeometry());
                        },
                        generousMilliseconds);
         }},
    };
    for (const SheetInFront& c : sheetsInFront()) {
        SCOPED_TRACE(c.what);
        OpeningDesk d;
        c.prepare(d);
        ASSERT_TRUE(d.open(c.page)) << placeOf(d.window());
        QWidget* front = c.open(d);
        ASSERT_NE(front, nullptr);
        for (const Path& path : paths) {
            SCOPED_TRACE(path.what);
            ASSERT_TRUE(path.move(d)) << placeOf(d.window());
            // The sheet in front over its window, and where it is an alert
            // over a sheet, that sheet over the workspace.
            for (QWidget* sheet = front; sheet != d.window(); sheet = ownerOf(*sheet)) {
                EXPECT_TRUE(QTest::qWaitFor([&] { return overItsWindow(*sheet); }, generousMilliseconds))
                    << sheet->objectName().toStdString() << " at " << placeOf(sheet) << ", over "
                    << placeOf(ownerOf(*sheet));
            }
        }
    }
}

// A sheet that grows or shrinks as its rows come and go stays centred over
// its window, not hung from where its top was: as it opens (the rows a check
// brings just after), as its rows change, and when its window moves or comes
// back; a window manager still placing it as it grows has the last word on
// none of it.
TEST(WindowOpeningX11, ASheetWhoseRowsComeAndGoStaysOverItsWindow)
{
    if (!onX11()) {
        GTEST_SKIP() << "runs on X11 only";
    }
    for (const RowsCase& c : rowsCases()) {
        SCOPED_TRACE(c.what);
        OpeningDesk d(c.withPasswords);
        ASSERT_NO_FATAL_FAILURE(c.prepare(d));
        ASSERT_TRUE(d.open(c.page)) << placeOf(d.window());
        QWidget* sheet = c.open(d);
        ASSERT_NE(sheet, nullptr);
        const auto over = [&](const char* when) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return overItsWindow(*sheet); }, generousMilliseconds))
                << when << ": " << placeOf(sheet) << ", over " << placeOf(ownerOf(*sheet));
            // And it stays there once the window manager has answered.
            QTest::qWait(300);
            EXPECT_TRUE(overItsWindow(*sheet))
                << "a moment after, " << when << ": " << placeOf(sheet) << ", over " << placeOf(ownerOf(*sheet));
        };
        over("as it opens");
        ASSERT_TRUE(c.change(d, *sheet));
        over("after its rows changed");
        QWidget& owner = *ownerOf(*sheet);
        const QRect before = owner.geometry();
        tovrin::testing::moveFromOutside(owner, owner.frameGeometry().topLeft() + QPoint(-60, 40));
        ASSERT_TRUE(QTest::qWaitFor([&] { return owner.geometry() != before; }, generousMilliseconds));
        over("after its window moved");
        if (&owner == d.window()) {
            ASSERT_TRUE(d.showCard());
            ASSERT_TRUE(d.openFromTheCard());
            over("after its window came back");
        }
    }
}

TEST(WindowOpeningX11, TheKeyboardIsInTheSheetInFrontWhenItsWindowComesBack)
{
    if (!onX11()) {
        GTEST_SKIP() << "runs on X11 only";
    }
    TOVRIN_NEED(missingXdotool());
    // How the window goes and comes back; each with the card, under the
    // tray icon or in a window of its own once the tray is gone.
    struct Path {
        const char* what;
        bool tray;
        // Keys pressed from another client while the window comes back.
        bool keysMeanwhile;
        // The tray goes while the window is away: the card comes in its own window.
        bool trayGoesMeanwhile = false;
        // Once the sheet in front has the keyboard, the window manager gives
        // it to the window behind that sheet (the workspace, or the sheet
        // under an alert), as one running late does when it acts at last on
        // an activation asked for that window as it came back; the keys come
        // before anyone has acted on that change, the window manager held.
        bool keyboardBehindMeanwhile = false;
        // The keys typed this many milliseconds after the click on the
        // card's "Open workspace", the click a real one: the card's window
        // may still have the keyboard then.
        std::optional<int> typedAfterClick{};
    };
    const std::vector<Path> paths{
        {"from the card under the tray icon", true, false},
        {"from the card under the tray icon, keys pressed as it comes back", true, true},
        {"from the card's own window, the tray gone", false, false},
        {"from the card's own window, the tray gone, keys pressed as it comes back", false, true},
        {"from the card's own window, the tray gone while the window was away", true, false, true},
        {"from the card under the tray icon, the window manager late to act on its coming back", true, false, false,
         true},
        {"from the card's own window, the tray gone, the window manager late to act on its coming back", false,
         false, false, true},
        {"from the card's own window, the tray gone, keys typed as the click on it ends", false, false, false, false,
         0},
        {"from the card's own window, the tray gone, keys typed a millisecond after the click on it", false, false,
         false, false, 1},
        {"from the card's own window, the tray gone while the window was away, keys typed as the click on it ends",
         true, false, true, false, 0},
        {"from the card's own window, the tray gone while the window was away, keys typed a millisecond after the "
         "click on it",
         true, false, true, false, 1},
    };
    for (const Path& path : paths) {
        for (const SheetInFront& c : sheetsInFront()) {
            SCOPED_TRACE(std::string(c.what) + ", " + path.what);
            OpeningDesk d(false, path.tray);
            c.prepare(d);
            ASSERT_TRUE(d.open(c.page)) << placeOf(d.window());
            QWidget* front = c.open(d);
            ASSERT_NE(front, nullptr);
            auto* field = c.field.isEmpty() ? nullptr : front->findChild<QLineEdit*>(c.field);
            if (field != nullptr) {
                // Empty, so that a key lost or a key had twice shows.
                field->clear();
                field->setFocus(Qt::MouseFocusReason);
            }
            const QStringList typed =
                field != nullptr ? QStringList{"type", "--delay", "40", "kiwi"} : QStringList{"key", "Escape"};
            // An alert goes once Escape reaches it.
            const QPointer<QWidget> alert(front);

            ASSERT_TRUE(d.showCard(path.tray));
            if (path.trayGoesMeanwhile) {
                *d.trayThere = false;
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] {
                        const QWidget* card = d.card->panel()->window();
                        return card != d.card->popover() && card->isVisible() && !d.window()->isVisible();
                    },
                    generousMilliseconds));
            }
            // Where the X server sends keys, not only where Qt believes they go:
            // a person types once the window manager shows the sheet focused.
            const auto keyboardInFront = [&] {
                EXPECT_TRUE(QTest::qWaitFor(
                    [&] { return QApplication::activeWindow() == front && hasTheKeyboard(*front); },
                    generousMilliseconds))
                    << "the keyboard is in "
                    << (QApplication::activeWindow() != nullptr
                            ? QApplication::activeWindow()->objectName().toStdString()
                            : std::string("nothing"))
                    << (hasTheKeyboard(*front) ? "" : ", the X server's focus elsewhere");
            };
            std::optional<tovrin::testing::HeldWindowManager> held;
            if (path.typedAfterClick) {
                // The card's window, once the tray has gone, as the person
                // sees it to click: in its place, with the keyboard.
                ASSERT_TRUE(d.showCard(false));
                // Typed at once, each key right after the one before.
                QStringList keys = typed;
                if (field != nullptr) {
                    keys[2] = "0";
                }
                const QStringList clickAndKeys = d.clickOpenAndType(*path.typedAfterClick, keys);
                ASSERT_FALSE(clickAndKeys.isEmpty()) << "no \"Open workspace\" on the card";
                ASSERT_NO_FATAL_FAILURE(xdotool(clickAndKeys));
                ASSERT_TRUE(d.backFromTheCard());
            } else {
                QProcess keys;
                if (path.keysMeanwhile) {
                    // Shift alone changes nothing wherever it lands.
                    keys.start("xdotool", {"key", "--delay", "40", "shift", "shift", "shift", "shift", "shift"});
                }
                ASSERT_TRUE(d.openFromTheCard());
                if (path.keysMeanwhile) {
                    ASSERT_TRUE(
                        QTest::qWaitFor([&] { return keys.state() == QProcess::NotRunning; }, generousMilliseconds));
                }
                keyboardInFront();

                if (path.keyboardBehindMeanwhile) {
                    held.emplace();
                    ASSERT_NO_FATAL_FAILURE(giveTheKeyboardFromOutside(*ownerOf(*front)));
                }
                // Keys typed now, as the X server sends them to whichever window
                // has the keyboard, reach the sheet; typed unheard where the
                // keyboard went behind it, so the program hears of that change
                // only with the keys.
                if (path.keyboardBehindMeanwhile) {
                    ASSERT_NO_FATAL_FAILURE(xdotoolUnheard(typed));
                } else {
                    ASSERT_NO_FATAL_FAILURE(xdotool(typed));
                }
                held.reset();
            }
            // Every key, once each and in order.
            if (field != nullptr) {
                EXPECT_TRUE(QTest::qWaitFor([&] { return field->text() == "kiwi"; }, generousMilliseconds))
                    << "the field holds \"" << field->text().toStdString() << "\"";
                // And the keyboard stays there for the keys after.
                keyboardInFront();
            } else {
                EXPECT_TRUE(QTest::qWaitFor([&] { return alert == nullptr || !alert->isVisible(); },
                                            generousMilliseconds))
                    << "Escape did not close the alert";
                EXPECT_TRUE(shownIn(*d.window(), "passwordSheet") != nullptr) << "the sheet under it stays";
            }
            if (path.typedAfterClick) {
                // The card, taken up again, keeps the keys typed into it: Tab
                // moves on within it, not within the sheet.
                ASSERT_TRUE(d.showCard(false));
                QWidget* card = d.card->panel()->window();
                const QWidget* before = card->focusWidget();
                ASSERT_NO_FATAL_FAILURE(xdotool({"key", "Tab"}));
                EXPECT_TRUE(QTest::qWaitFor([&] { return card->focusWidget() != before; }, generousMilliseconds))
                    << "Tab did not move on within the card";
                if (field != nullptr) {
                    EXPECT_EQ(field->text(), QString("kiwi"));
                }
            }
        }
    }
}

namespace {

// Whether the X server shows the window: mapped, and its parents with it.
bool viewable(const QWidget& window)
{
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr) {
        return false;
    }
    xcb_connection_t* connection = x11->connection();
    const std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
        xcb_get_window_attributes_reply(
            connection, xcb_get_window_attributes(connection, static_cast<xcb_window_t>(window.winId())), nullptr),
        &std::free);
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

// The same, waited for without the event loop: the program hears nothing of
// what happens meanwhile on the display.
bool viewableUnheard(const QWidget& window)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(generousMilliseconds);
    while (!viewable(window)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The workspace with the scene editor in front, gone while the tray went:
// the card in a window of its own, with the keyboard. The sheet then.
QWidget* awayWithTheCardInItsOwnWindow(OpeningDesk& d)
{
    d.page<ScenesPage>()->createScene();
    QWidget* sheet = nullptr;
    if (!QTest::qWaitFor(
            [&] {
                sheet = shownIn(*d.window(), "sceneEditor");
                return sheet != nullptr && QApplication::activeWindow() == sheet;
            },
            generousMilliseconds) ||
        !d.showCard(true)) {
        return nullptr;
    }
    *d.trayThere = false;
    if (!QTest::qWaitFor(
            [&] {
                const QWidget* card = d.card->panel()->window();
                return card != d.card->popover() && card->isVisible() && !d.window()->isVisible();
            },
            generousMilliseconds) ||
        !d.showCard(false) || d.openButton() == nullptr) {
        return nullptr;
    }
    return sheet;
}

}

// Keys typed into a window as a sheet comes in front of it, before the sheet
// is on screen: the X server sends them to the window, where the keyboard
// still is, and Qt, taking that window for the one with the keyboard, would
// drop a key for a window a sheet blocks, or give it to the window's own
// widgets. And keys typed into the card's own window with a click on its
// "Open workspace", which the X server sends to the card before the program
// has heard of the click. Typed before the program hears of anything (the
// window manager held too, where one runs, for a new sheet), so that the
// keys find the sheet shown and not yet on screen, or not back yet.
TEST(WindowOpeningX11, KeysTypedAsTheSheetInFrontComesReachItInOrder)
{
    if (!onX11()) {
        GTEST_SKIP() << "runs on X11 only";
    }
    TOVRIN_NEED(missingXdotool());
    struct Case {
        const char* what;
        // Brings the scene editor in front of the workspace, which has the
        // keyboard, with the event loop not running; the sheet then.
        std::function<QWidget*(OpeningDesk&, std::optional<tovrin::testing::HeldWindowManager>&)> bringInFront;
    };
    const std::vector<Case> cases{
        {"a new sheet", [](OpeningDesk& d, std::optional<tovrin::testing::HeldWindowManager>& held) -> QWidget* {
             held.emplace();
             d.page<ScenesPage>()->createScene();
             return shownIn(*d.window(), "sceneEditor");
         }},
        {"the window back from the card's own window, the keyboard in it before its sheet is on screen",
         [](OpeningDesk& d, std::optional<tovrin::testing::HeldWindowManager>&) -> QWidget* {
             QWidget* sheet = awayWithTheCardInItsOwnWindow(d);
             if (sheet == nullptr) {
                 return nullptr;
             }
             d.openButton()->click();
             // Once the window manager shows it, the keyboard goes to it.
             if (!viewableUnheard(*d.window())) {
                 return nullptr;
             }
             giveTheKeyboardFromOutside(*d.window());
             return sheet;
         }},
        {"the window back from a real click on the card's own window, the keys typed into the card with the "
         "click, its sheet yet to come back",
         [](OpeningDesk& d, std::optional<tovrin::testing::HeldWindowManager>&) -> QWidget* {
             QWidget* sheet = awayWithTheCardInItsOwnWindow(d);
             if (sheet == nullptr) {
                 return nullptr;
             }
             xdotoolUnheard(d.clickOpenAndType(0, {}));
             return sheet;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpeningDesk d;
        ASSERT_TRUE(d.open(WorkspacePage::scenes)) << placeOf(d.window());
        std::optional<tovrin::testing::HeldWindowManager> held;
        QWidget* sheet = c.bringInFront(d, held);
        ASSERT_NE(sheet, nullptr);
        ASSERT_FALSE(HasFatalFailure());
        auto* field = sheet->findChild<QLineEdit*>("sceneEditor.name");
        ASSERT_NE(field, nullptr);
        // Empty, so that a key lost or a key had twice shows.
        field->clear();
        field->setFocus(Qt::OtherFocusReason);
        ASSERT_NO_FATAL_FAILURE(xdotoolUnheard({"type", "--delay", "0", "kiwi"}));

        // Every key, once each and in order, the window manager still held.
        EXPECT_TRUE(QTest::qWaitFor([&] { return field->text() == "kiwi"; }, generousMilliseconds))
            << "the field holds \"" << field->text().toStdString() << "\"";
        held.reset();
        // And the keyboard goes there for the keys after.
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == sheet && hasTheKeyboard(*sheet); },
                                    generousMilliseconds))
            << "the keyboard is in "
            << (QApplication::activeWindow() != nullptr ? QApplication::activeWindow()->objectName().toStdString()
                                                        : std::string("nothing"))
            << (hasTheKeyboard(*sheet) ? "" : ", the X server's focus elsewhere");
        EXPECT_EQ(field->text(), QString("kiwi"));
    }
}
