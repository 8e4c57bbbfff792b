// The real Tovrin on a private X server with trayer as the tray host, on a
// fresh home in the simulated world, looked at and driven from outside as a
// person would: windows found and placed by asking the X server, clicked and
// typed into with xdotool.

#include "Common/Clicking.hpp"
#include "Common/Eventually.hpp"
#include "Common/GroupProcess.hpp"
#include "Common/Needs.hpp"
#include "Common/Needs.hpp"
#include "Common/PrivateDisplay.hpp"
#include "Common/SimulatedHome.hpp"

#include "TovrinModel/PlatformPreferences.hpp"
#include "TovrinModel/RecordCoding.hpp"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <signal.h>

#include <xcb/xcb.h>

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A window as the X server shows it.
struct XWindow {
    QString id;
    QRect place;  // on the screen
};

// Xvfb, trayer docked at the top right of its 1280×800 screen (from the
// start, or once the test starts it), and a home for Tovrin that it has
// never seen; with openbox managing the windows if asked.
class TrayWorld {
public:
    enum class Host { fromTheStart, later };
    enum class Manager { none, openbox };

    // `screen`: its size as Xvfb takes it.
    explicit TrayWorld(Host host = Host::fromTheStart, Manager manager = Manager::none,
                       const QString& screen = QStringLiteral("1280x800x24"))
        : xvfb_(screen)
    {
        for (const char* tool : {"trayer", "xdotool", "xwininfo", "xprop"}) {
            if (QStandardPaths::findExecutable(tool).isEmpty()) {
                missing_ = std::string(tool) + " is not installed (scripts/setup --tests)";
                return;
            }
        }
        if (manager == Manager::openbox && QStandardPaths::findExecutable("openbox").isEmpty()) {
            missing_ = "openbox is not installed (scripts/setup --tests)";
            return;
        }
        if (!xvfb_.unavailable().empty() || !folder_.isValid()) {
            return;
        }
        const QString root = folder_.path();
        for (const char* name : {"home", "config", "run", "sim", "state"}) {
            QDir(root).mkpath(name);
        }
        // A runtime folder others may read is refused, and Tovrin would look
        // for its one instance in a shared one.
        QFile::setPermissions(root + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        environment_ = testing::simulatedHomeEnvironment(root, root + "/home");
        environment_.insert("DISPLAY", xvfb_.display());
        environment_.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");

        // The world's own connection, for its questions about the screen.
        x_.reset(xcb_connect(xvfb_.display().toLocal8Bit().constData(), nullptr));
        if (xcb_connection_has_error(x_.get()) != 0) {
            missing_ = "cannot connect to Xvfb";
            return;
        }
        managed_ = manager == Manager::openbox;
        if (managed_ && !startOpenbox()) {
            missing_ = "openbox did not take the screen: " + openbox_.readAll().toStdString();
            return;
        }
        if (host == Host::fromTheStart && !startTrayer()) {
            missing_ = "trayer did not take the tray: " + trayer_.readAll().toStdString();
        }
    }

    // Starts trayer; true once it holds the tray.
    bool startTrayer()
    {
        trayer_.setProcessEnvironment(environment_);
        trayer_.setProcessChannelMode(QProcess::MergedChannels);
        trayer_.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                                 "--SetDockType", "true", "--transparent", "false"});
        // Ready once its panel is on screen too: mapping it may take the focus,
        // which would close a card already open. Under openbox the panel
        // stays off screen while it holds no icon.
        return trayer_.waitForStarted(30000) && eventually(
                                                    [&] {
                                                        return trayManaged() &&
                                                               (managed_ || !shown(QStringLiteral("panel")).empty());
                                                    },
                                                    60s);
    }
    // Starts openbox; true once it manages the screen, framing each window.
    bool startOpenbox()
    {
        openbox_.setProcessEnvironment(environment_);
        openbox_.setProcessChannelMode(QProcess::MergedChannels);
        openbox_.start("openbox", {"--sm-disable"});
        return openbox_.waitForStarted(30000) && eventually([&] { return selectionOwned("WM_S0"); }, 60s);
    }
    QString trayerSaid() { return QString::fromUtf8(trayer_.readAll()); }
    // Kills trayer, as a panel that crashes; true once the tray has no host.
    bool killTrayer()
    {
        trayer_.kill();
        return trayer_.waitForFinished(30000) && eventually([&] { return !trayManaged(); }, 60s);
    }
    // Each program ends with all it started (a run of orvane) before the home goes.
    ~TrayWorld()
    {
        for (auto& tovrin : tovrins_) {
            tovrin->endGroup();
        }
        trayer_.endGroup();
        openbox_.endGroup();
    }
    TrayWorld(const TrayWorld&) = delete;
    TrayWorld& operator=(const TrayWorld&) = delete;

    // Why the world cannot be had here; empty when it can.
    std::string unavailable() const { return xvfb_.unavailable().empty() ? missing_ : xvfb_.unavailable(); }

    qint64 trayerId() const { return trayer_.processId(); }

    // Whether a tray host holds the screen's tray: from then on a new icon
    // asks it to be docked.
    bool trayManaged() const { return selectionOwned("_NET_SYSTEM_TRAY_S0"); }
    // Whether the window is a popup, placed by the program and never framed:
    // the tray's card is one, the card's own window is not. Both may stand
    // under the icon for a moment while the card leaves its window.
    bool popup(const XWindow& window) const
    {
        bool ok = false;
        const auto id = static_cast<xcb_window_t>(window.id.toUInt(&ok, 0));
        if (!ok) {
            return false;
        }
        xcb_connection_t* connection = x_.get();
        const auto attributes =
            reply(xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, id), nullptr));
        return attributes && attributes->override_redirect != 0;
    }

    // Whether a client holds that selection of the screen.
    bool selectionOwned(std::string_view name) const
    {
        xcb_connection_t* connection = x_.get();
        const auto atom =
            reply(xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, name.size(), name.data()), nullptr));
        if (!atom) {
            return false;
        }
        const auto owner = reply(
            xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr));
        return owner && owner->owner != XCB_NONE;
    }

    // Starts Tovrin; the process lives until the world ends.
    QProcess& startTovrin()
    {
        auto& tovrin = *tovrins_.emplace_back(std::make_unique<testing::GroupProcess>());
        tovrin.setProcessEnvironment(environment_);
        tovrin.setProcessChannelMode(QProcess::MergedChannels);
        tovrin.start(program_, {});
        return tovrin;
    }
    // From now on Tovrin runs from a copy in the world's folder beside the
    // `orvane` given, which it runs in place of the real one.
    bool useOrvane(const QByteArray& script)
    {
        const QString bin = folder_.path() + "/bin";
        QFile orvane(bin + "/orvane");
        // A hard link where the file system allows it: a symbolic one would be followed back to the build.
        std::error_code linked;
        if (QDir(bin).mkpath(".")) {
            std::filesystem::create_hard_link(TOVRIN_APP_BINARY, (bin + "/Tovrin").toStdString(), linked);
        }
        if ((linked && !QFile::copy(TOVRIN_APP_BINARY, bin + "/Tovrin")) || !orvane.open(QIODevice::WriteOnly) ||
            orvane.write(script) != script.size()) {
            return false;
        }
        orvane.close();
        program_ = bin + "/Tovrin";
        return orvane.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // The world's folder: Tovrin's home, configuration and state are in it.
    QString folder() const { return folder_.path(); }

    // The output of an X tool run on the display; empty when it fails.
    QString tool(const QString& program, const QStringList& arguments) const
    {
        QProcess process;
        process.setProcessEnvironment(environment_);
        process.start(program, arguments);
        if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0) {
            return {};
        }
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    // Tovrin's windows on screen whose title is `title`, asked of the X server
    // on the world's own connection: the tests ask this at every turn while
    // they wait, and a run of xwininfo each time cost more than Tovrin itself.
    std::vector<XWindow> shown(const QString& title) const
    {
        xcb_connection_t* connection = x_.get();
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        std::vector<XWindow> windows;
        // The tree from the top, each window before its children, the
        // children from the top of their stack down.
        std::vector<xcb_window_t> next{root};
        while (!next.empty()) {
            const xcb_window_t window = next.back();
            next.pop_back();
            if (window != root && nameOf(window) == title) {
                if (const auto place = viewableAt(window, root)) {
                    windows.push_back({QStringLiteral("0x%1").arg(window, 0, 16), *place});
                }
            }
            const auto tree = reply(xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
            if (tree) {
                const xcb_window_t* children = xcb_query_tree_children(tree.get());
                next.insert(next.end(), children, children + xcb_query_tree_children_length(tree.get()));
            }
        }
        return windows;
    }

    // Tovrin's windows on screen: the card is 328 wide, the icon small, the
    // workspace large.
    std::optional<XWindow> card() const { return one([](const QRect& r) { return r.width() == 328; }); }
    int cards() const
    {
        const auto windows = shown("Tovrin");
        return static_cast<int>(std::count_if(windows.begin(), windows.end(),
                                              [](const XWindow& w) { return w.place.width() == 328; }));
    }
    std::optional<XWindow> icon() const { return one([](const QRect& r) { return r.width() <= 64 && r.height() <= 64; }); }
    std::optional<XWindow> workspace() const { return one([](const QRect& r) { return r.width() >= 600; }); }
    // Where a window is with the frame the window manager put round it.
    QRect framed(const XWindow& window) const
    {
        // _NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom
        static const QRegularExpression extents(R"re(=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+))re");
        const auto match = extents.match(tool("xprop", {"-id", window.id, "_NET_FRAME_EXTENTS"}));
        if (!match.hasMatch()) {
            return window.place;
        }
        return window.place.adjusted(-match.captured(1).toInt(), -match.captured(3).toInt(), match.captured(2).toInt(),
                                     match.captured(4).toInt());
    }
    std::optional<XWindow> agentSettings() const
    {
        const auto windows = shown("Agent Settings");
        return windows.empty() ? std::nullopt : std::optional<XWindow>(windows.front());
    }
    std::optional<XWindow> sceneEditor() const
    {
        const auto windows = shown("Edit scene");
        return windows.empty() ? std::nullopt : std::optional<XWindow>(windows.front());
    }

    void click(QPoint at) const
    {
        tool("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y())});
        tool("xdotool", {"click", "1"});
    }
    // The application window that has the keyboard (the window with the
    // focus, or the nearest above it that is an application's, as xdotool
    // tells it), named as `shown` names windows.
    QString focused() const
    {
        xcb_connection_t* connection = x_.get();
        const auto focus = reply(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) {
            return {};
        }
        xcb_window_t window = focus->focus;
        for (;;) {
            const auto named = reply(xcb_get_property_reply(
                connection, xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 0), nullptr));
            const auto tree = reply(xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
            if ((named && named->type != XCB_NONE) || !tree || tree->parent == XCB_NONE || tree->parent == tree->root) {
                break;
            }
            window = tree->parent;
        }
        return QStringLiteral("0x%1").arg(window, 0, 16);
    }
    void type(const QString& text) const { tool("xdotool", {"type", "--delay", "50", text}); }
    void key(const QString& name) const { tool("xdotool", {"key", name}); }

    // The scenes Tovrin stored.
    std::vector<std::string> storedSceneNames() const
    {
        QFile file(folder_.path() + "/config/tovrin/defaults.json");
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        const auto defaults = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
        const auto stored = defaults.find("platform.preferences.v1");
        if (defaults.is_discarded() || stored == defaults.end() || !stored->is_object() ||
            !stored->contains("data")) {
            return {};
        }
        const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(stored->at("data").get<std::string>()));
        const auto preferences = coding::decodeDocument<PlatformPreferences>(bytes.toStdString());
        std::vector<std::string> names;
        if (preferences) {
            for (const auto& scene : preferences->scenes) {
                names.push_back(scene.name);
            }
        }
        return names;
    }

private:
    // An answer of the X server, freed as xcb wants.
    template <class T>
    static std::unique_ptr<T, decltype(&std::free)> reply(T* answer)
    {
        return {answer, &std::free};
    }

    // The window's title: its _NET_WM_NAME, or its WM_NAME without one.
    QString nameOf(xcb_window_t window) const
    {
        xcb_connection_t* connection = x_.get();
        // Made (where no program has yet) and asked once per connection: they
        // are read of every window at every poll.
        if (nameAtoms_.empty()) {
            for (const std::string_view name : {std::string_view("_NET_WM_NAME"), std::string_view("WM_NAME")}) {
                const auto atom = reply(
                    xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, name.size(), name.data()), nullptr));
                if (atom && atom->atom != XCB_NONE) {
                    nameAtoms_.push_back(atom->atom);
                }
            }
        }
        for (const xcb_atom_t atom : nameAtoms_) {
            const auto property = reply(xcb_get_property_reply(
                connection, xcb_get_property(connection, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                nullptr));
            if (property && property->format == 8 && xcb_get_property_value_length(property.get()) > 0) {
                return QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(property.get())),
                                         xcb_get_property_value_length(property.get()));
            }
        }
        return {};
    }

    // Where the window stands on the screen, if it is viewable (mapped, and
    // every window above it mapped).
    std::optional<QRect> viewableAt(xcb_window_t window, xcb_window_t root) const
    {
        xcb_connection_t* connection = x_.get();
        const auto attributes =
            reply(xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr));
        const auto geometry = reply(xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
        const auto origin = reply(xcb_translate_coordinates_reply(
            connection, xcb_translate_coordinates(connection, window, root, 0, 0), nullptr));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE || !geometry || !origin) {
            return std::nullopt;
        }
        return QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
    }

    template <class Fits>
    std::optional<XWindow> one(Fits fits) const
    {
        for (const XWindow& window : shown("Tovrin")) {
            if (fits(window.place)) {
                return window;
            }
        }
        return std::nullopt;
    }

    testing::PrivateDisplay xvfb_;
    QTemporaryDir folder_;
    std::string missing_;
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> x_{nullptr, &xcb_disconnect};
    // _NET_WM_NAME and WM_NAME on that connection.
    mutable std::vector<xcb_atom_t> nameAtoms_;
    QProcessEnvironment environment_;
    bool managed_ = false;
    QString program_ = QStringLiteral(TOVRIN_APP_BINARY);
    testing::GroupProcess openbox_;
    testing::GroupProcess trayer_;
    std::vector<std::unique_ptr<testing::GroupProcess>> tovrins_;
};

// All that a Tovrin has said so far, for a failure.
class Said {
public:
    explicit Said(QProcess& tovrin) : tovrin_(tovrin) {}
    std::string operator()()
    {
        all_ += tovrin_.readAll().toStdString();
        return all_;
    }

private:
    QProcess& tovrin_;
    std::string all_;
};

#define TOVRIN_NEED_TRAY_WORLD(world) \
    TOVRIN_NEED((world).unavailable().empty() ? std::string() : "Xvfb with trayer: " + (world).unavailable())

// Starts Tovrin again and waits until that start has handed over and ended.
void startAgain(TrayWorld& world)
{
    QProcess& again = world.startTovrin();
    ASSERT_TRUE(eventually([&] { return again.state() == QProcess::NotRunning; }, 60s));
    const QString said = QString::fromUtf8(again.readAll());
    ASSERT_EQ(again.exitCode(), 0) << said.toStdString();
    ASSERT_TRUE(said.contains("asked to show itself")) << said.toStdString();
}

bool same(const std::optional<XWindow>& window, const XWindow& before)
{
    return window && window->id == before.id && window->place == before.place;
}

std::string where(const std::optional<XWindow>& window)
{
    return window ? QStringLiteral("%1,%2 %3x%4")
                        .arg(window->place.x())
                        .arg(window->place.y())
                        .arg(window->place.width())
                        .arg(window->place.height())
                        .toStdString()
                  : std::string("none");
}

// The icon docked at the top right, and one card, the tray's, just under it.
bool cardUnderTheIcon(const TrayWorld& world)
{
    const auto icon = world.icon();
    const auto card = world.card();
    return icon && card && world.cards() == 1 && world.popup(*card) && icon->place.left() > 640 &&
           card->place.left() <= icon->place.center().x() && icon->place.center().x() <= card->place.right() &&
           card->place.top() > icon->place.bottom() && card->place.top() <= icon->place.bottom() + 12;
}

// Says where the icon and the card are, and what else is on screen.
std::string whereAll(const TrayWorld& world)
{
    return "icon " + where(world.icon()) + ", card " + where(world.card()) + "\n" +
           world.tool("xwininfo", {"-root", "-tree"}).toStdString();
}

// The scene editor on screen, its area centred over the workspace's (a
// pixel either way for an odd size): where a sheet opens, with a window
// manager or without.
bool sceneEditorOverTheWorkspace(const TrayWorld& world)
{
    const auto sheet = world.sceneEditor();
    const auto window = world.workspace();
    if (!sheet || !window) {
        return false;
    }
    const QPoint off = sheet->place.center() - window->place.center();
    return std::abs(off.x()) <= 1 && std::abs(off.y()) <= 1;
}

// Clicks at the place `place` reads once it holds, until `done` holds (Common/Clicking.hpp).
bool clickUntil(TrayWorld& world, const std::function<std::optional<QPoint>()>& place,
                const std::function<bool()>& done)
{
    return testing::clickWhereItHolds(place, [&](QPoint at) { world.click(at); }, done);
}

// Asks openbox to minimise the window `current` finds until it has left the
// screen: a request made while the window manager is still taking the
// window on, or just before the program maps it again, is lost.
bool minimiseUntilGone(TrayWorld& world, const std::function<std::optional<XWindow>()>& current)
{
    return eventually(
        [&] {
            const auto window = current();
            if (!window) {
                return true;
            }
            world.tool("xdotool", {"windowminimize", window->id});
            return eventually([&] { return !current(); }, 5s);
        },
        60s);
}

// From the card its "Open workspace" button, at the card's bottom left: clicked once the card
// has taken its place (it may still follow a settling tray) and again should the click go
// nowhere (before it has painted), each click given time to open the window.
void openWorkspaceFromTheCard(TrayWorld& world)
{
    ASSERT_TRUE(world.card().has_value());
    ASSERT_TRUE(clickUntil(
        world,
        [&]() -> std::optional<QPoint> {
            const auto card = world.card();
            return card ? std::optional(QPoint(card->place.left() + 40, card->place.bottom() - 28)) : std::nullopt;
        },
        [&] { return world.workspace() && !world.card(); }))
        << whereAll(world);
}

// On the workspace's first page, Scenes, "Create scene…" opens the scene editor. A second
// click on the window while the sheet is on its way would take the keyboard back to the
// window, so each click is given time to open it.
// The tray icon clicked until its card is open and the workspace gone.
void cardFromTheIcon(TrayWorld& world)
{
    ASSERT_TRUE(clickUntil(
        world,
        [&]() -> std::optional<QPoint> {
            const auto icon = world.icon();
            return icon ? std::optional(icon->place.center()) : std::nullopt;
        },
        [&] { return world.card() && !world.workspace(); }))
        << whereAll(world);
}

void openTheSceneEditor(TrayWorld& world)
{
    ASSERT_TRUE(clickUntil(
        world,
        [&]() -> std::optional<QPoint> {
            const auto window = world.workspace();
            return window ? std::optional(QPoint(window->place.left() + 360, window->place.top() + 59)) : std::nullopt;
        },
        [&] { return world.sceneEditor().has_value(); }))
        << whereAll(world);
    // Typed before the sheet has the keyboard, letters would go elsewhere.
    ASSERT_TRUE(eventually([&] { return world.sceneEditor() && world.focused() == world.sceneEditor()->id; }, 60s))
        << "the keyboard is at " << world.focused().toStdString() << "\n"
        << whereAll(world);
}

// From the first launch's card the workspace, and there the scene editor with "Desk" typed.
void openTheSceneEditorWithANameTyped(TrayWorld& world, Said& said)
{
    ASSERT_TRUE(eventually([&] { return world.card().has_value(); }, 120s)) << said();
    ASSERT_NO_FATAL_FAILURE(openWorkspaceFromTheCard(world)) << said();
    ASSERT_NO_FATAL_FAILURE(openTheSceneEditor(world)) << said();
    world.type("Desk");
}

// Return in the scene editor: the scene is stored by the name typed, and the sheet goes.
void saveTheSceneTyped(TrayWorld& world, Said& said)
{
    world.key("Return");
    ASSERT_TRUE(eventually([&] { return world.storedSceneNames() == std::vector<std::string>{"Desk"}; }, 60s))
        << said() << "stored: " << ::testing::PrintToString(world.storedSceneNames());
    ASSERT_TRUE(eventually([&] { return !world.sceneEditor(); }, 60s)) << whereAll(world);
}

TEST(TrayProgram, ASecondStartShowsTheCardOnlyWhenNoWindowIsOnScreen)
{
    TrayWorld world;
    TOVRIN_NEED_TRAY_WORLD(world);
    Said said(world.startTovrin());

    // The first launch opens the card by itself; Escape closes it.
    ASSERT_TRUE(eventually([&] { return world.card().has_value(); }, 120s)) << said();
    world.key("Escape");
    ASSERT_TRUE(eventually([&] { return !world.card(); }, 60s)) << said();

    // Nothing on screen: a second start shows the card.
    startAgain(world);
    ASSERT_TRUE(eventually([&] { return world.card().has_value(); }, 60s)) << said();

    // From the card the workspace, on its first page, Scenes; there the
    // scene editor, with a name typed. Their places are read once the sheet
    // has the keyboard: by then it has taken its place.
    ASSERT_NO_FATAL_FAILURE(openTheSceneEditorWithANameTyped(world, said));
    const XWindow workspaceBefore = *world.workspace();
    const XWindow sheetBefore = *world.sceneEditor();

    // A second start with the workspace on screen changes nothing.
    startAgain(world);
    EXPECT_TRUE(same(world.workspace(), workspaceBefore)) << where(world.workspace()) << " was " << where(workspaceBefore);
    EXPECT_TRUE(same(world.sceneEditor(), sheetBefore)) << where(world.sceneEditor()) << " was " << where(sheetBefore);
    EXPECT_FALSE(world.card().has_value());

    // The sheet kept what was typed: saving it stores the scene by that name,
    // and the window stays, on its page.
    ASSERT_NO_FATAL_FAILURE(saveTheSceneTyped(world, said));
    EXPECT_TRUE(same(world.workspace(), workspaceBefore)) << said();
    EXPECT_FALSE(world.card().has_value());
}

TEST(TrayProgram, TheFirstCardMovesUnderTheIconWhenTheTrayDocksItLate)
{
    TrayWorld world;
    TOVRIN_NEED_TRAY_WORLD(world);
    // The tray host is held: it owns the tray but docks nothing.
    ASSERT_EQ(::kill(static_cast<pid_t>(world.trayerId()), SIGSTOP), 0);
    Said said(world.startTovrin());

    // The first launch's card opens at once, wherever the undocked icon lets it.
    ASSERT_TRUE(eventually(
        [&] { return world.card().has_value() && said().find("in the system tray") != std::string::npos; }, 120s))
        << said();
    ASSERT_FALSE(world.icon().has_value()) << "the icon is not docked yet";
    // Only now, the card open, does the tray host dock the icon.
    ASSERT_EQ(::kill(static_cast<pid_t>(world.trayerId()), SIGCONT), 0);

    // Docked at the top right, the icon has the card under it.
    EXPECT_TRUE(eventually([&] { return cardUnderTheIcon(world); }, 60s)) << said() << whereAll(world);
}

// Tovrin killed with a run of orvane under way: the world ends that run
// too before it removes the home, which the run would otherwise write its
// title cache into, making the home again. The orvane here is a slow one
// that keeps writing there.
TEST(TrayProgram, NoRunOfOrvaneOutlivesTheWorldAndItsHomeStaysRemoved)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const QString started = outside.path() + "/orvane-runs";
    QString folder;
    std::vector<pid_t> runs;
    const auto readRuns = [&] {
        runs.clear();
        QFile file(started);
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                if (const int pid = line.trimmed().toInt(); pid > 0) {
                    runs.push_back(pid);
                }
            }
        }
        return runs;
    };
    {
        TrayWorld world(TrayWorld::Host::later);
        TOVRIN_NEED_TRAY_WORLD(world);
        folder = world.folder();
        ASSERT_TRUE(world.useOrvane("#!/bin/sh\n"
                                    "echo $$ >> '" + started.toUtf8() + "'\n"
                                    "i=0\n"
                                    "while [ $i -lt 3000 ]; do\n"
                                    "  mkdir -p \"$HOME/.cache/orvane\" && echo '{}' > \"$HOME/.cache/orvane/titles.json\"\n"
                                    "  sleep 0.2; i=$((i + 1))\n"
                                    "done\n"));
        // In "agentOnly" Tovrin runs orvane at once.
        ASSERT_TRUE(QDir(folder).mkpath("config/tovrin"));
        QFile defaults(folder + "/config/tovrin/defaults.json");
        ASSERT_TRUE(defaults.open(QIODevice::WriteOnly));
        defaults.write(R"({"awakeMode": "agentOnly"})");
        defaults.close();
        Said said(world.startTovrin());
        ASSERT_TRUE(eventually(
            [&] {
                return !readRuns().empty() && orvane::testing::process_runs(runs.front()) &&
                       QFileInfo::exists(folder + "/home/.cache/orvane/titles.json");
            },
            120s))
            << said();
    }
    readRuns();
    for (const pid_t run : runs) {
        EXPECT_TRUE(eventually([&] { return !orvane::testing::process_runs(run); }, 60s)) << "orvane " << run << " runs on";
    }
    EXPECT_FALSE(QFileInfo::exists(folder)) << folder.toStdString();
}

TEST(TrayProgram, ASheetHidesWithTheWorkspaceWhenTheCardOpensAndComesBackWithIt)
{
    TrayWorld world;
    TOVRIN_NEED_TRAY_WORLD(world);
    Said said(world.startTovrin());

    ASSERT_NO_FATAL_FAILURE(openTheSceneEditorWithANameTyped(world, said));
    EXPECT_TRUE(eventually([&] { return sceneEditorOverTheWorkspace(world); }, 60s))
        << where(world.sceneEditor()) << " over " << where(world.workspace()) << "\n"
        << whereAll(world);
    const XWindow sheetBefore = *world.sceneEditor();

    // The tray icon: the card opens and the workspace closes, its sheet with it.
    ASSERT_NO_FATAL_FAILURE(cardFromTheIcon(world)) << said();
    EXPECT_FALSE(world.sceneEditor().has_value()) << "a sheet alone on screen\n" << whereAll(world);

    // The workspace again: the sheet is back over it, where it was, with the
    // keyboard and the name typed, and saving it stores the scene by that name.
    ASSERT_NO_FATAL_FAILURE(openWorkspaceFromTheCard(world)) << said();
    // Seen, the sheet may still be on its way to its place.
    EXPECT_TRUE(eventually([&] { return world.sceneEditor() && world.sceneEditor()->place == sheetBefore.place; }, 60s))
        << where(world.sceneEditor()) << " was " << where(sheetBefore) << "\n"
        << said() << whereAll(world);
    ASSERT_TRUE(eventually([&] { return world.sceneEditor() && world.focused() == world.sceneEditor()->id; }, 60s))
        << "the keyboard is at " << world.focused().toStdString() << "\n"
        << whereAll(world);
    ASSERT_NO_FATAL_FAILURE(saveTheSceneTyped(world, said));
    // Read again until seen: one reading of the screen may miss a window that stays.
    EXPECT_TRUE(eventually([&] { return world.workspace().has_value(); }, 60s)) << whereAll(world);
}

TEST(TrayProgram, UnderAWindowManagerEveryWindowComesBackWhereItWas)
{
    // How the workspace leaves the screen with its sheet, and how it comes
    // back: each time from the card, which a second start or the tray icon
    // opens. openbox puts a title bar over each window; a place read or set
    // as the frame's on one side and the client's on the other would move
    // the window by it.
    struct Path {
        const char* name;
        bool minimise;     // the workspace minimised first
        bool secondStart;  // else the tray icon is clicked
    };
    const std::vector<Path> paths = {
        {"the tray icon", false, false},
        {"minimised, then the tray icon", true, false},
        {"minimised, then a second start", true, true},
    };
    TrayWorld world(TrayWorld::Host::fromTheStart, TrayWorld::Manager::openbox);
    TOVRIN_NEED_TRAY_WORLD(world);
    Said said(world.startTovrin());

    ASSERT_NO_FATAL_FAILURE(openTheSceneEditorWithANameTyped(world, said));
    // The first time too, where openbox frames it: over the workspace.
    EXPECT_TRUE(eventually([&] { return sceneEditorOverTheWorkspace(world); }, 60s))
        << where(world.sceneEditor()) << " over " << where(world.workspace()) << "\n"
        << whereAll(world);
    const std::string workspaceBefore = where(world.workspace());
    const std::string sheetBefore = where(world.sceneEditor());

    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        if (path.minimise) {
            ASSERT_TRUE(minimiseUntilGone(world, [&] { return world.workspace(); })) << said() << whereAll(world);
            ASSERT_TRUE(eventually([&] { return !world.sceneEditor(); }, 60s)) << said() << whereAll(world);
        }
        if (path.secondStart) {
            ASSERT_NO_FATAL_FAILURE(startAgain(world));
        } else {
            // Clicked again should the click go nowhere, as a person does and as every icon
            // click here is: under load openbox passes a click on the tray on only once it
            // has caught up, and one click is no test of the icon.
            ASSERT_NO_FATAL_FAILURE(cardFromTheIcon(world)) << said();
        }
        ASSERT_TRUE(eventually([&] { return world.card() && !world.workspace(); }, 60s)) << said() << whereAll(world);
        ASSERT_FALSE(world.sceneEditor().has_value()) << "a sheet alone on screen\n" << whereAll(world);

        ASSERT_NO_FATAL_FAILURE(openWorkspaceFromTheCard(world)) << said();
        ASSERT_TRUE(eventually([&] { return world.sceneEditor() && world.focused() == world.sceneEditor()->id; }, 60s))
            << said() << whereAll(world);
        // A window that was minimised comes back drawn by openbox on its way:
        // where each comes to rest is what counts.
        EXPECT_TRUE(eventually([&] { return where(world.workspace()) == workspaceBefore; }, 60s))
            << where(world.workspace()) << " was " << workspaceBefore << "\n" << whereAll(world);
        EXPECT_TRUE(eventually([&] { return where(world.sceneEditor()) == sheetBefore; }, 60s))
            << where(world.sceneEditor()) << " was " << sheetBefore << "\n" << whereAll(world);
    }

    // Still the sheet it was, with the name typed.
    ASSERT_NO_FATAL_FAILURE(saveTheSceneTyped(world, said));
}

// The ways the workspace leaves the screen with its scene editor and comes
// back from a card, each with keys pressed as it comes back: the keyboard
// is then in the sheet in front, and what is typed reaches its name field.
// Without a window manager nothing but the program gives a window the
// keyboard; under one it activates windows in its own order.
struct Return {
    const char* name;
    bool managedOnly;  // a window manager minimises the workspace
    // Takes the workspace away and leaves a card on screen to open it from.
    std::function<void(TrayWorld&)> away;
    // The workspace stays on screen with its sheet, behind the card, and comes to the front.
    bool sheetStays = false;
};

std::vector<Return> returns()
{
    return {
        {"the tray icon's card", false, cardFromTheIcon},
        {"the card's own window, the tray gone while the workspace was away", false,
         [](TrayWorld& world) {
             ASSERT_NO_FATAL_FAILURE(cardFromTheIcon(world));
             ASSERT_TRUE(world.killTrayer());
             ASSERT_TRUE(eventually([&] { return world.cards() == 1 && !world.icon(); }, 60s)) << whereAll(world);
         }},
        {"a second start's card, the tray icon's card closed", false,
         [](TrayWorld& world) {
             ASSERT_NO_FATAL_FAILURE(cardFromTheIcon(world));
             world.key("Escape");
             ASSERT_TRUE(eventually([&] { return !world.card(); }, 60s)) << whereAll(world);
             ASSERT_NO_FATAL_FAILURE(startAgain(world));
             ASSERT_TRUE(eventually([&] { return world.card().has_value(); }, 60s)) << whereAll(world);
         }},
        {"the card's own window, the tray gone with the workspace on screen, clicked first", false,
         [](TrayWorld& world) {
             ASSERT_TRUE(world.killTrayer());
             ASSERT_TRUE(eventually([&] { return world.cards() == 1 && !world.icon(); }, 60s)) << whereAll(world);
             // A click on its title takes the keyboard into the card's window.
             ASSERT_TRUE(clickUntil(
                 world,
                 [&]() -> std::optional<QPoint> {
                     const auto card = world.card();
                     return card ? std::optional(card->place.topLeft() + QPoint(150, 30)) : std::nullopt;
                 },
                 [&] { return world.card() && world.focused() == world.card()->id; }))
                 << "the keyboard is at " << world.focused().toStdString() << "\n"
                 << whereAll(world);
         },
         true},
        {"minimised, then a second start's card", true,
         [](TrayWorld& world) {
             ASSERT_TRUE(minimiseUntilGone(world, [&] { return world.workspace(); })) << whereAll(world);
             ASSERT_NO_FATAL_FAILURE(startAgain(world));
             ASSERT_TRUE(eventually([&] { return world.card() && !world.workspace(); }, 60s)) << whereAll(world);
         }},
    };
}

void theKeyboardIsInTheSheetOnEachReturn(TrayWorld::Manager manager)
{
    for (const Return& path : returns()) {
        if (path.managedOnly && manager == TrayWorld::Manager::none) {
            continue;
        }
        SCOPED_TRACE(path.name);
        TrayWorld world(TrayWorld::Host::fromTheStart, manager);
        TOVRIN_NEED_TRAY_WORLD(world);
        Said said(world.startTovrin());
        ASSERT_NO_FATAL_FAILURE(openTheSceneEditorWithANameTyped(world, said));
        ASSERT_NO_FATAL_FAILURE(path.away(world)) << said();
        if (!path.sheetStays) {
            ASSERT_FALSE(world.sceneEditor().has_value()) << "a sheet alone on screen\n" << whereAll(world);
        }

        // "Open workspace" clicked on the card, and keys pressed from
        // another client right after, while the window comes back, as a
        // person presses them: the X server sends each to whichever window
        // has the keyboard then. Shift alone types nothing. Clicked again
        // should the click go nowhere (the card not painted yet).
        ASSERT_TRUE(eventually(
            [&] {
                const auto card = world.card();
                if (!card) {
                    return false;
                }
                world.tool("xdotool", {"mousemove", QString::number(card->place.left() + 40),
                                       QString::number(card->place.bottom() - 28), "click", "1", "key", "--delay",
                                       "40", "shift", "shift", "shift", "shift", "shift"});
                return eventually([&] { return world.workspace().has_value(); }, 10s);
            },
            60s))
            << said() << whereAll(world);

        ASSERT_TRUE(eventually([&] { return world.sceneEditor() && world.focused() == world.sceneEditor()->id; }, 60s))
            << "the keyboard is at " << world.focused().toStdString() << "\n"
            << said() << whereAll(world);
        // What is typed now reaches the name field: saved, the scene has the whole name.
        world.type("kiwi");
        world.key("Return");
        EXPECT_TRUE(eventually([&] { return world.storedSceneNames() == std::vector<std::string>{"Deskkiwi"}; }, 60s))
            << said() << "stored: " << ::testing::PrintToString(world.storedSceneNames());
    }
}

TEST(TrayProgram, TheKeyboardIsInTheSheetInFrontWhenTheWorkspaceComesBack)
{
    theKeyboardIsInTheSheetOnEachReturn(TrayWorld::Manager::none);
}

TEST(TrayProgram, UnderAWindowManagerTheKeyboardIsInTheSheetInFrontWhenTheWorkspaceComesBack)
{
    theKeyboardIsInTheSheetOnEachReturn(TrayWorld::Manager::openbox);
}

TEST(TrayProgram, UnderAWindowManagerTheCardsWindowComesBackWhereItWasAfterAMinimise)
{
    // No tray host: the card is in a window of its own, which a second start
    // brings back on screen, where it was, when it has been minimised.
    TrayWorld world(TrayWorld::Host::later, TrayWorld::Manager::openbox);
    TOVRIN_NEED_TRAY_WORLD(world);
    Said said(world.startTovrin());
    // Where it stands once framed: the card goes into the screen's corner,
    // and moves in by the frame's border once the frame is known.
    ASSERT_TRUE(eventually(
        [&] {
            const auto card = world.card();
            return card && world.framed(*card) != card->place && world.framed(*card).right() <= 1279;
        },
        120s))
        << said() << whereAll(world);
    const std::string before = where(world.card());

    ASSERT_TRUE(minimiseUntilGone(world, [&] { return world.card(); })) << said() << whereAll(world);
    ASSERT_NO_FATAL_FAILURE(startAgain(world));
    // openbox draws the way back from the minimised state before the card
    // stands: where it comes to rest is what counts.
    EXPECT_TRUE(eventually([&] { return where(world.card()) == before; }, 60s))
        << "before " << before << "\n" << said() << whereAll(world);
}

TEST(TrayProgram, ACardOpenWhenTheTrayHostComesStaysOpenUnderTheIcon)
{
    TrayWorld world(TrayWorld::Host::later);
    TOVRIN_NEED_TRAY_WORLD(world);
    Said said(world.startTovrin());

    // No tray host: the card opens in a window of its own.
    ASSERT_TRUE(eventually([&] { return world.card() && said().find("no system tray") != std::string::npos; }, 120s))
        << said() << whereAll(world);

    // The panel comes a little after Tovrin, as at a login: the card's window
    // gives way to the card under the docked icon.
    ASSERT_TRUE(world.startTrayer()) << world.trayerSaid().toStdString();
    EXPECT_TRUE(eventually([&] { return cardUnderTheIcon(world); }, 60s)) << said() << whereAll(world);
}

// The card alone on screen, in its window: no icon, since no tray host.
bool cardInItsWindow(const TrayWorld& world) { return world.cards() == 1 && !world.icon(); }

// The card under the icon, and still there after many looks: a tray host
// that has just come may take the keyboard as it maps its panel, which
// would close a card opened too early (and a closed card stays closed). The
// card follows a docking icon while the panel settles, so a look may fall
// between the icon's move and the card's: twenty looks in a row must find it
// at rest under the icon.
bool cardStaysUnderTheIcon(const TrayWorld& world)
{
    return eventually(
        [&] {
            for (int look = 0; look < 20; ++look) {
                if (!cardUnderTheIcon(world)) {
                    return false;
                }
            }
            return true;
        },
        60s);
}

TEST(TrayProgram, TheCardOpensInItsWindowWhenTheTrayHostGoesAndUnderTheIconOfEachHostThatComes)
{
    TrayWorld world(TrayWorld::Host::later);
    TOVRIN_NEED_TRAY_WORLD(world);
    Said said(world.startTovrin());

    // No tray host: the card in its window; the first host takes it under its icon.
    ASSERT_TRUE(eventually([&] { return cardInItsWindow(world) && said().find("no system tray") != std::string::npos; },
                           120s))
        << said() << whereAll(world);
    ASSERT_TRUE(world.startTrayer()) << world.trayerSaid().toStdString();
    ASSERT_TRUE(cardStaysUnderTheIcon(world)) << said() << whereAll(world);

    // The host goes with the card open under its icon: the card is in its
    // window, and a second start changes nothing.
    ASSERT_TRUE(world.killTrayer());
    ASSERT_TRUE(eventually([&] { return cardInItsWindow(world); }, 60s)) << said() << whereAll(world);
    startAgain(world);
    EXPECT_TRUE(cardInItsWindow(world)) << said() << whereAll(world);

    // A later host: the card, open, is under its icon again.
    ASSERT_TRUE(world.startTrayer()) << world.trayerSaid().toStdString();
    ASSERT_TRUE(cardStaysUnderTheIcon(world)) << said() << whereAll(world);

    // The host goes with the card closed, nothing of Tovrin on screen but the
    // icon: as at a start without a tray, the card opens in its window.
    world.key("Escape");
    ASSERT_TRUE(eventually([&] { return !world.card() && world.icon(); }, 60s)) << said() << whereAll(world);
    ASSERT_TRUE(world.killTrayer());
    ASSERT_TRUE(eventually([&] { return cardInItsWindow(world); }, 60s)) << said() << whereAll(world);

    // And the next host has it under its icon.
    ASSERT_TRUE(world.startTrayer()) << world.trayerSaid().toStdString();
    EXPECT_TRUE(cardStaysUnderTheIcon(world)) << said() << whereAll(world);
}

// Under a window manager the card that goes into its own window when the
// tray host goes stays where it stood: its own area where the card was, the
// frame round it, not the frame there and the card a title bar lower.
TEST(TrayProgram, UnderAWindowManagerTheCardStaysWhereItStoodWhenTheTrayHostGoes)
{
    TrayWorld world(TrayWorld::Host::later, TrayWorld::Manager::openbox);
    TOVRIN_NEED_TRAY_WORLD(world);
    Said said(world.startTovrin());
    ASSERT_TRUE(eventually([&] { return cardInItsWindow(world); }, 120s)) << said() << whereAll(world);
    ASSERT_TRUE(world.startTrayer()) << world.trayerSaid().toStdString();
    ASSERT_TRUE(cardStaysUnderTheIcon(world)) << said() << whereAll(world);
    const XWindow under = *world.card();

    ASSERT_TRUE(world.killTrayer());
    // Framed first: before openbox takes it on, any window stands where it was asked to.
    ASSERT_TRUE(eventually(
        [&] {
            const auto card = world.card();
            return cardInItsWindow(world) && card && world.framed(*card) != card->place;
        },
        60s))
        << said() << whereAll(world);
    // Sideways by at most the frame's border, which the card at the screen's
    // edge moves in to keep its frame on screen.
    EXPECT_TRUE(eventually(
        [&] {
            const auto card = world.card();
            if (!card) {
                return false;
            }
            const int border = card->place.left() - world.framed(*card).left();
            return card->place.top() == under.place.top() &&
                   std::abs(card->place.left() - under.place.left()) <= border;
        },
        30s))
        << where(world.card()) << " framed " << where(XWindow{{}, world.framed(*world.card())}) << " was "
        << where(under);
}

TEST(TrayProgram, AWorkspaceOnScreenStaysWhileTheTrayHostGoesAndComesBack)
{
    TrayWorld world;
    TOVRIN_NEED_TRAY_WORLD(world);
    Said said(world.startTovrin());
    ASSERT_TRUE(eventually([&] { return world.card().has_value(); }, 120s)) << said();
    ASSERT_NO_FATAL_FAILURE(openWorkspaceFromTheCard(world)) << said();
    const XWindow workspaceBefore = *world.workspace();

    // The host goes: the card opens in its window beside the workspace, which
    // stays as it was.
    ASSERT_TRUE(world.killTrayer());
    ASSERT_TRUE(eventually([&] { return cardInItsWindow(world); }, 60s)) << said() << whereAll(world);
    EXPECT_TRUE(same(world.workspace(), workspaceBefore)) << where(world.workspace()) << " was " << where(workspaceBefore);

    // The host comes back: the icon with it, the workspace still there, and
    // the card one click on the icon away.
    ASSERT_TRUE(world.startTrayer()) << world.trayerSaid().toStdString();
    ASSERT_TRUE(eventually([&] { return world.icon() && !world.card(); }, 60s)) << said() << whereAll(world);
    EXPECT_TRUE(same(world.workspace(), workspaceBefore)) << where(world.workspace()) << " was " << where(workspaceBefore);
    // Each click is given time to open the card before the next, at the icon's place as it is then.
    ASSERT_TRUE(eventually(
        [&] {
            if (const auto icon = world.icon(); icon && !world.card()) {
                world.click(icon->place.center());
            }
            return eventually([&] { return world.card().has_value(); }, 10s);
        },
        60s))
        << said() << whereAll(world);
    EXPECT_TRUE(cardStaysUnderTheIcon(world)) << said() << whereAll(world);
    EXPECT_FALSE(world.workspace().has_value()) << whereAll(world);
}

// With no icon to hang from, the card's own window opens where the card
// hangs from a tray at the top of the screen: at its top right corner,
// frame and all. Left to the window system it stood at the top left
// corner, over the workspace when that was on screen.
void theCardsWindowOpensAtTheTopRightWithoutAnIcon(TrayWorld::Manager manager)
{
    struct Case {
        const char* name;
        TrayWorld::Host host;
        // Leaves the card in its window.
        std::function<void(TrayWorld&, Said&)> toWindow;
    };
    const std::vector<Case> cases{
        {"a start without a tray", TrayWorld::Host::later, [](TrayWorld&, Said&) {}},
        {"the tray gone with the workspace on screen", TrayWorld::Host::fromTheStart,
         [](TrayWorld& world, Said& said) {
             ASSERT_TRUE(eventually([&] { return world.card().has_value(); }, 120s)) << said();
             ASSERT_NO_FATAL_FAILURE(openWorkspaceFromTheCard(world)) << said();
             ASSERT_TRUE(world.killTrayer());
         }},
        {"the tray gone with nothing of Tovrin on screen", TrayWorld::Host::fromTheStart,
         [](TrayWorld& world, Said& said) {
             ASSERT_TRUE(eventually([&] { return world.card().has_value(); }, 120s)) << said();
             world.key("Escape");
             ASSERT_TRUE(eventually([&] { return !world.card() && world.icon(); }, 60s)) << said() << whereAll(world);
             ASSERT_TRUE(world.killTrayer());
         }},
    };
    const bool managed = manager == TrayWorld::Manager::openbox;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrayWorld world(c.host, manager);
        TOVRIN_NEED_TRAY_WORLD(world);
        Said said(world.startTovrin());
        ASSERT_NO_FATAL_FAILURE(c.toWindow(world, said));
        // The screen is 1280 wide, and no panel takes a share of it.
        EXPECT_TRUE(eventually(
            [&] {
                const auto card = world.card();
                if (!cardInItsWindow(world) || !card) {
                    return false;
                }
                const QRect frame = world.framed(*card);
                return frame.right() == 1279 && frame.top() == 0 && (!managed || frame != card->place);
            },
            60s))
            << said() << "card " << where(world.card()) << " framed "
            << (world.card() ? where(XWindow{{}, world.framed(*world.card())}) : std::string("none")) << "\n"
            << whereAll(world);
    }
}

TEST(TrayProgram, TheCardsOwnWindowOpensAtTheScreensTopRightWithoutAnIcon)
{
    theCardsWindowOpensAtTheTopRightWithoutAnIcon(TrayWorld::Manager::none);
}

TEST(TrayProgram, UnderAWindowManagerTheCardsOwnWindowOpensAtTheScreensTopRightWithoutAnIcon)
{
    theCardsWindowOpensAtTheTopRightWithoutAnIcon(TrayWorld::Manager::openbox);
}

// Each window of Tovrin on a screen of 1024×600 with openbox: within the
// screen, frame and all, and no smaller than it may be.
TEST(TrayProgram, EveryWindowOpensWithinASmallScreenFrameAndAll)
{
    TrayWorld world(TrayWorld::Host::later, TrayWorld::Manager::openbox, QStringLiteral("1024x600x24"));
    TOVRIN_NEED_TRAY_WORLD(world);
    const QRect screen(0, 0, 1024, 600);
    Said said(world.startTovrin());
    // Where a window and its frame are, for a failure.
    const auto at = [&](const XWindow& window) {
        const QRect frame = world.framed(window);
        return QStringLiteral("%1,%2 %3x%4 framed %5,%6 %7x%8")
                   .arg(window.place.x()).arg(window.place.y()).arg(window.place.width()).arg(window.place.height())
                   .arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height())
                   .toStdString();
    };
    // Framed and settled within the screen; openbox frames a window a moment after it maps.
    const auto within = [&](const auto& find) {
        return eventually(
            [&] {
                const std::optional<XWindow> window = find();
                return window && world.framed(*window) != window->place && screen.contains(world.framed(*window));
            },
            60s);
    };

    // No tray: the card in its window.
    ASSERT_TRUE(eventually([&] { return world.card().has_value(); }, 120s)) << said();
    EXPECT_TRUE(within([&] { return world.card(); })) << at(*world.card());

    // From it the workspace, on Scenes: smaller than it would be on a larger
    // screen, not smaller than its least.
    ASSERT_TRUE(eventually(
        [&] {
            if (const auto card = world.card()) {
                world.click(QPoint(card->place.left() + 40, card->place.bottom() - 28));
            }
            return eventually([&] { return world.workspace().has_value(); }, 10s);
        },
        60s))
        << said() << whereAll(world);
    EXPECT_TRUE(within([&] { return world.workspace(); })) << at(*world.workspace());
    const QRect workspace = world.workspace()->place;
    EXPECT_GE(workspace.width(), 900);
    EXPECT_GE(workspace.height(), 465);

    // Its sheet, the scene editor.
    ASSERT_NO_FATAL_FAILURE(openTheSceneEditor(world)) << said();
    EXPECT_TRUE(within([&] { return world.sceneEditor(); })) << at(*world.sceneEditor());
    EXPECT_TRUE(eventually([&] { return sceneEditorOverTheWorkspace(world); }, 60s))
        << at(*world.sceneEditor()) << " over " << at(*world.workspace());
    world.key("Escape");
    ASSERT_TRUE(eventually([&] { return !world.sceneEditor(); }, 60s));

    // The Sleep page, third in the sidebar, and from it the agent settings.
    ASSERT_TRUE(eventually(
        [&] {
            world.click(QPoint(workspace.left() + 80, workspace.top() + 181));
            world.click(QPoint(workspace.left() + 400, workspace.top() + 322));
            return eventually([&] { return world.agentSettings().has_value(); }, 10s);
        },
        60s))
        << said() << whereAll(world);
    EXPECT_TRUE(within([&] { return world.agentSettings(); })) << at(*world.agentSettings());
}

}  // namespace
}  // namespace tovrin
