// The Linux and simulated stand-ins behind lid-closed prevention: the sleep
// state as systemd's run-time masks show it, the simulated world's state and
// registration, and the administrator prompt's child process.

#include "Common/Eventually.hpp"
#include "Common/FileTesting.hpp"
#include "Common/PrivateSystemBus.hpp"
#include "TovrinModel/ClamshellHelper.hpp"
#include "TovrinPlatform/AdministratorPrompt.hpp"
#include "TovrinPlatform/ClamshellFacilities.hpp"
#include "TovrinPlatform/HelperRegistration.hpp"
#include "TovrinPlatform/SimulatedWorldFile.hpp"
#include "TovrinPlatform/SystemSleepState.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovrin {
namespace {

namespace fs = std::filesystem;

// A temporary directory that lives as long as the object. The tests declare it before the objects
// that work in it, so it is destroyed after them.
class Folder {
public:
    Folder()
    {
        std::string pattern = (fs::temp_directory_path() / "tovrin-standin-XXXXXX").string();
        // mkdtemp replaces the X's in the buffer it is given, so the pattern must be a writable
        // string; path_ takes its own copy before that string goes out of scope.
        path_ = mkdtemp(pattern.data());
    }
    // Symbolic links are removed as links, so the ones to /dev/null that tests plant here leave
    // their target alone.
    ~Folder() { fs::remove_all(path_); }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    std::string string() const { return path_.string(); }

private:
    fs::path path_;
};

// Runs the prompt's coroutine to its end and returns the result. The wait turns the Qt event loop,
// which needs an application object, so one is made if no earlier test has done so.
AdministratorRun runPrompt(AdministratorPrompt& prompt, const std::vector<std::string>& command)
{
    if (QCoreApplication::instance() == nullptr) {
        // QCoreApplication keeps references to argc and argv for its whole life, hence the
        // statics. The object is left alive until the process ends so that later tests find it
        // through instance().
        static int argc = 1;
        static char name[] = "TovrinPlatformTests";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
    return QCoro::waitFor(prompt.run(command));
}

TEST(SystemdSleepStateTest, IsOffOnlyWhileEveryTargetIsMaskedAtRunTime)
{
    const std::vector<std::string> targets = {"sleep.target", "suspend.target", "hibernate.target",
                                              "hybrid-sleep.target", "suspend-then-hibernate.target"};
    Folder units;
    SystemdSleepState state(units.string());
    EXPECT_EQ(state.systemSleepDisabled(), false);
    // Stops one short of the end: four of the five targets are masked and the last is not, which
    // must still read as sleep being allowed.
    for (std::size_t i = 0; i + 1 < targets.size(); ++i) {
        fs::create_symlink("/dev/null", units / targets[i]);
    }
    EXPECT_EQ(state.systemSleepDisabled(), false);
    // A link elsewhere is not a mask.
    fs::create_symlink("/lib/systemd/system/suspend-then-hibernate.target", units / targets.back());
    EXPECT_EQ(state.systemSleepDisabled(), false);
    // create_symlink fails when the name exists, so the link elsewhere has to go before the mask
    // takes its place.
    fs::remove(units / targets.back());
    fs::create_symlink("/dev/null", units / targets.back());
    EXPECT_EQ(state.systemSleepDisabled(), true);
}

// One state object is asked throughout, so each answer must come from the file as it is now. A
// missing file reads as not disabled, like a stored 0, and the trailing newline must not matter.
TEST(SimulatedSleepStateTest, ReadsTheWorldsStateFile)
{
    Folder world;
    SimulatedSleepState state(world.string());
    EXPECT_EQ(state.systemSleepDisabled(), false);
    writeFile(world / "sleep-disabled", "1\n");
    EXPECT_EQ(state.systemSleepDisabled(), true);
    writeFile(world / "sleep-disabled", "0\n");
    EXPECT_EQ(state.systemSleepDisabled(), false);
}

TEST(SimulatedHelperRegistrationTest, ReadsTheWorldAndRegistersIntoApproval)
{
    Folder home;
    // The world's folder need not exist yet.
    SimulatedHelperRegistration fresh((home / "state/tovrin/sim").string());
    EXPECT_EQ(fresh.status(), HelperStatus::notRegistered);
    // Registering has to create the missing folders as well as the world file, and leads to
    // waiting for approval, not straight to enabled.
    ASSERT_TRUE(fresh.registerHelper());
    EXPECT_EQ(fresh.status(), HelperStatus::requiresApproval);

    Folder world;
    SimulatedHelperRegistration registration(world.string());
    // The network entry has nothing to do with the helper; it is there to show that registering
    // changes its own key and keeps the rest of the world.
    writeFile(world / "world.json", R"({"networks": [{"ssid": "Home"}], "helperStatus": "notRegistered"})");
    ASSERT_TRUE(registration.registerHelper());
    EXPECT_EQ(registration.status(), HelperStatus::requiresApproval);
    auto stored = nlohmann::json::parse(readFile(world / "world.json"));
    EXPECT_EQ(stored["networks"][0]["ssid"], "Home");

    // Registering again changes nothing; approval is the user's.
    ASSERT_TRUE(registration.registerHelper());
    EXPECT_EQ(registration.status(), HelperStatus::requiresApproval);
    // Writing "enabled" plays the user's approval. Registering after that must succeed without
    // pushing the status back to requiresApproval.
    writeFile(world / "world.json", R"({"helperStatus": "enabled"})");
    ASSERT_TRUE(registration.registerHelper());
    EXPECT_EQ(registration.status(), HelperStatus::enabled);
}

TEST(SimulatedHelperRegistrationTest, AnUnknownOrUnreadableStateIsNotFound)
{
    Folder world;
    SimulatedHelperRegistration registration(world.string());
    // In turn: an unknown word, a value of the wrong type, JSON that is not an object, and text
    // that is not JSON. Each must read as notFound, refuse registration and leave the file's text
    // exactly as it was.
    for (std::string text : {R"({"helperStatus": "approved"})", R"({"helperStatus": 1})", "[]", "{not json"}) {
        SCOPED_TRACE(text);
        writeFile(world / "world.json", text);
        EXPECT_EQ(registration.status(), HelperStatus::notFound);
        EXPECT_FALSE(registration.registerHelper());
        EXPECT_EQ(readFile(world / "world.json"), text);
    }
}

// What an older version left beside the world file when it was killed while
// writing goes with the next write once it is old; a young one (its writer
// may be at work) and names that are not such leftovers stay.
TEST(SimulatedWorldWritersTest, RemoveAnOlderVersionsOldLeftoversOnTheirNextWrite)
{
    // Both ways of writing the world file go through the same checks, since each must clear old
    // leftovers by itself.
    struct Writer {
        const char* name;
        bool (*write)(const fs::path& world);
    };
    const Writer writers[] = {
        {"helper registration",
         [](const fs::path& world) -> bool { return static_cast<bool>(SimulatedHelperRegistration(world.string()).registerHelper()); }},
        {"world file", [](const fs::path& world) -> bool {
             return SimulatedWorldFile(world.string()).replace("networks", nlohmann::json::array()).has_value();
         }},
    };
    for (const Writer& writer : writers) {
        SCOPED_TRACE(writer.name);
        Folder world;
        writeFile(world / "world.json", "{}");
        // Leaves a half-written file and sets its access and modification times to age seconds
        // ago, so that a two-hour-old leftover needs no waiting.
        const auto plant = [&](const std::string& name, int age) {
            writeFile(world / name, "{\"half\": ");
            const timespec then[2] = {{::time(nullptr) - age, 0}, {::time(nullptr) - age, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (world / name).c_str(), then, 0), 0);
        };
        // Only this one is both old and named like a leftover: the world file's name, a dot and
        // six characters. The others each miss one condition: young1 has six characters but is
        // new, aB3xY has only five, and other.json belongs to another file.
        plant("world.json.aB3xYz", 2 * 3600);
        plant("world.json.young1", 0);
        plant("world.json.aB3xY", 2 * 3600);
        plant("other.json.aB3xYz", 2 * 3600);
        ASSERT_TRUE(writer.write(fs::path(world.string())));
        EXPECT_FALSE(fs::exists(world / "world.json.aB3xYz"));
        for (const char* kept : {"world.json.young1", "world.json.aB3xY", "other.json.aB3xYz"}) {
            EXPECT_TRUE(fs::exists(world / kept)) << kept;
        }
        // The write must also leave a complete world file, not the half object planted beside it.
        EXPECT_TRUE(nlohmann::json::parse(readFile(world / "world.json")).is_object());
    }
}

// A world file that cannot be read is not taken for an empty world: the
// registration fails, says why, and writes nothing over it.
TEST(SimulatedHelperRegistrationTest, AnUnreadableWorldIsNeverWrittenOver)
{
    // Each case puts something at the world file's path that cannot be read as a file, and names
    // the words the error must contain.
    struct Case {
        const char* name;
        void (*make)(const std::filesystem::path& path);
        const char* problem;
    };
    const std::vector<Case> cases = {
        {"a folder",
         [](const std::filesystem::path& path) {
             // The folder holds a valid-looking file, so it is not empty and the error has to come
             // from the path itself being a directory.
             std::filesystem::create_directories(path);
             writeFile(path / "inside", R"({"helperStatus": "notRegistered"})");
         },
         "Is a directory"},
        {"a link to itself", [](const std::filesystem::path& path) { std::filesystem::create_symlink("world.json", path); },
         "Too many levels of symbolic links"},
        {"a named pipe", [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "not a regular file"},
    };
    // The named pipe also guards against hanging: a plain blocking open for reading would wait for
    // a writer, and none ever comes here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder world;
        const auto path = world / "world.json";
        c.make(path);
        struct stat before {};
        // lstat looks at the entry itself. stat would follow the link to itself and fail.
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        SimulatedHelperRegistration registration(world.string());
        EXPECT_EQ(registration.status(), HelperStatus::notFound);
        const auto registered = registration.registerHelper();
        ASSERT_FALSE(registered);
        EXPECT_NE(registered.error().find(c.problem), std::string::npos) << registered.error();
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        // A file renamed over the path would bring another inode, so an equal inode and mode show
        // that the entry was not replaced.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        // The folder must hold the one entry and nothing else, so a failed registration may not
        // leave a temporary file behind.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(world.string())) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"world.json"});
    }
}

// systemd stopped (SIGSTOP: it keeps its name and answers nothing): the
// registry reads as late, later calls give up at once instead of waiting
// again, and once systemd goes on the listeners hear it and it answers.
TEST(SystemdHelperRegistrationTest, AStoppedSystemdIsLateUntilItAnswers)
{
    testing::ensureCoreApplication();
    testing::PrivateSystemBus bus;
    ASSERT_TRUE(bus.start()) << bus.failure();
    ASSERT_TRUE(bus.startTemplate(TOVRIN_SOURCE_DIR "/tovrin/tests/TovrinTests/Support/dbus/systemd_manager.py",
                                  QStringLiteral("org.freedesktop.systemd1")))
        << bus.failure();
    SystemdHelperRegistration registration(bus.connection());
    int answered = 0;
    const auto alive = std::make_shared<int>(0);
    // Counts the notices, so the test can tell none while systemd is stopped from exactly one
    // after it goes on.
    registration.whenAnswersAgain(alive, [&] { ++answered; });
    // A normal answer first, so that the later notFound is known to come from the stop and not
    // from a service that never worked.
    EXPECT_EQ(registration.status(), HelperStatus::notRegistered);
    EXPECT_FALSE(registration.late());

    ASSERT_EQ(::kill(bus.templatePid(), SIGSTOP), 0);
    EXPECT_EQ(registration.status(), HelperStatus::notFound);
    EXPECT_TRUE(registration.late());
    // Registration must fail with a message naming the D-Bus method and the silent service,
    // instead of reporting success or waiting on.
    const auto registered = registration.registerHelper();
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(registered.error(), "EnableUnitFiles: org.freedesktop.DBus.Error.NoReply: org.freedesktop.systemd1 has "
                                  "not answered yet");
    EXPECT_EQ(answered, 0);

    ASSERT_EQ(::kill(bus.templatePid(), SIGCONT), 0);
    // The notice arrives through the event loop some time after SIGCONT, so it is waited for. By
    // then the registration must no longer count as late.
    ASSERT_TRUE(testing::eventually([&] { return answered == 1; }));
    EXPECT_FALSE(registration.late());
    // Asked anew (a late answer stands for no later call), and answered as
    // soon as systemd keeps up with its waiting calls.
    EXPECT_TRUE(testing::eventually([&] { return registration.status() == HelperStatus::notRegistered; }));
    EXPECT_TRUE(testing::eventually([&] { return registration.registerHelper().has_value(); }));
}

TEST(AdministratorPromptTest, PassesEachWordAsItIsAndKeepsBothStreams)
{
    // The launcher gets the command's words after its own; no shell reads them.
    ProcessAdministratorPrompt prompt({"/bin/sh", "-c", R"(printf '[%s]' "$@"; printf 'oops' >&2; exit 3)", "sh"});
    auto run = runPrompt(prompt, {"/opt/a tool", "off", "$(touch x); rm", "'\""});
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_EQ(run.standardOutput, "[/opt/a tool][off][$(touch x); rm]['\"]");
    EXPECT_EQ(run.errorOutput, "oops");
}

TEST(AdministratorPromptTest, AChildWithMuchOutputDoesNotBlock)
{
    // An empty launcher means the command runs directly. Each stream carries 3,000,000 bytes, far
    // more than a pipe holds, and standard output is written in full before the error stream.
    // Reading only after the child exits would leave both sides waiting for each other.
    ProcessAdministratorPrompt prompt({});
    auto run = runPrompt(prompt, {"/bin/sh", "-c",
                                  "head -c 3000000 /dev/zero | tr '\\0' o; head -c 3000000 /dev/zero | tr '\\0' e >&2"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.standardOutput.size(), 3000000u);
    EXPECT_EQ(run.errorOutput.size(), 3000000u);
}

TEST(AdministratorPromptTest, ALauncherThatCannotStartGivesNoStatus)
{
    // A launcher that never started has no exit status at all, which callers can tell from a
    // command that ran and failed with a nonzero one.
    ProcessAdministratorPrompt prompt({"/nonexistent/pkexec"});
    EXPECT_EQ(runPrompt(prompt, {"/bin/true"}).exitStatus, std::nullopt);
}

TEST(ClamshellFacilitiesTest, TheSimulatedWorldRunsTheSwitchWithoutPrivileges)
{
    Folder world;
    setenv("TOVRIN_PLATFORM", "sim", 1);
    setenv("TOVRIN_SIM_DIR", world.string().c_str(), 1);
    auto facilities = makeClamshellFacilities();
    // The variables are cleared as soon as the facilities exist, so later tests in this process do
    // not land in the simulated world. The checks below show that the facilities keep using the
    // folder they were made with.
    unsetenv("TOVRIN_PLATFORM");
    unsetenv("TOVRIN_SIM_DIR");

    EXPECT_EQ(facilities.registration->status(), HelperStatus::notRegistered);
    EXPECT_EQ(facilities.sleepState->systemSleepDisabled(), false);
    // The whole path is run: the command is built around the simulated switch, goes through the
    // prompt as a child process, and its effect is read back through sleepState, which sees the
    // same world.
    auto command = ClamshellHelper::authorizedSleepChangeCommand(true, true, facilities.sleepSwitch);
    auto run = runPrompt(*facilities.prompt, command);
    EXPECT_EQ(run.exitStatus, 0) << run.errorOutput;
    EXPECT_EQ(facilities.sleepState->systemSleepDisabled(), true);
    EXPECT_NE(run.standardOutput.find("simulated world"), std::string::npos);
}

TEST(ClamshellFacilitiesTest, WithoutSystemdTheHelperIsUnavailableAndNoWorldIsWritten)
{
    Folder home;
    const std::string stateHome = (home / "state").string();
    const char* savedState = std::getenv("XDG_STATE_HOME");
    // Copied at once, because the setenv below may invalidate the pointer from getenv. The
    // optional also keeps "not set" apart from "set but empty" for the restore at the end.
    const std::optional<std::string> restoreState = savedState ? std::optional<std::string>(savedState) : std::nullopt;
    unsetenv("TOVRIN_PLATFORM");
    unsetenv("TOVRIN_SIM_DIR");
    // Points the state folder at a path that does not exist yet, so that any world file written by
    // default would show up as that folder being created.
    setenv("XDG_STATE_HOME", stateHome.c_str(), 1);

    // The argument is the folder whose presence tells that systemd runs. This one is never
    // created, so the facilities report themselves unavailable, and registering must fail with the
    // same reason.
    auto facilities = makeClamshellFacilities((home / "no-systemd").string());
    EXPECT_EQ(facilities.unavailable, "systemd does not run this machine");
    EXPECT_EQ(facilities.registration->status(), HelperStatus::notFound);
    const auto registered = facilities.registration->registerHelper();
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), "systemd does not run this machine");
    EXPECT_EQ(facilities.registration->status(), HelperStatus::notFound);
    // Nothing simulated: no world file anywhere below the state folder.
    EXPECT_FALSE(fs::exists(stateHome));

    // Where systemd runs, the helper's registration is systemd's.
    fs::create_directories(home / "systemd");
    // The same call with a folder that exists, even an empty one, must not report the helper as
    // unavailable.
    EXPECT_FALSE(makeClamshellFacilities((home / "systemd").string()).unavailable.has_value());

    if (restoreState) {
        setenv("XDG_STATE_HOME", restoreState->c_str(), 1);
    } else {
        unsetenv("XDG_STATE_HOME");
    }
}

}  // namespace
}  // namespace tovrin
