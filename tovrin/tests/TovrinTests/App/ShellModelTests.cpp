// The shell's values and small pieces: the panel model's holding rule, the
// grace steps, the phone commands, the login item, power assertions, the
// countdown, the texts.

#include "Common/FileTesting.hpp"
#include "ShellTestSupport.hpp"

#include "Tovrin/Shell/LoginItem.hpp"
#include "Tovrin/Look/Strings.hpp"
#include "TovrinLink/ComputerStatus.hpp"
#include "TovrinPlatform/FakeWiFiRadio.hpp"
#include "TovrinPlatform/PowerSource.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace tovrin {
namespace {

using namespace shelltesting;
using testing::eventually;
namespace fs = std::filesystem;

// ---- isHoldingAwake ---------------------------------------------------------------

struct HoldingCase {
    bool scenes;
    AwakeMode mode;
    AgentActivityUI activity;
    bool expected;
};

TEST(CardModel, IsHoldingAwakeFollowsScenesThenTheMode)
{
    // Three minutes ahead, in step with the 180 seconds given to the grace case, so that grace is
    // still running when the loop reaches it.
    const auto later = WallClock::now() + std::chrono::minutes(3);
    // A scene holds whatever the mode is, even off. Without one, always holds even when agent
    // activity is unavailable, while agentOnly holds only for a running agent or one in its grace
    // time.
    const std::vector<HoldingCase> cases{
        {false, AwakeMode::off, AgentActivityUI::standby(), false},
        {true, AwakeMode::off, AgentActivityUI::standby(), true},
        {false, AwakeMode::always, AgentActivityUI::unavailable(), true},
        {false, AwakeMode::agentOnly, AgentActivityUI::running({{"claude:1", "Claude Code", WallClock::now()}}), true},
        {false, AwakeMode::agentOnly, AgentActivityUI::grace(later, 180), true},
        {false, AwakeMode::agentOnly, AgentActivityUI::standby(), false},
        {false, AwakeMode::agentOnly, AgentActivityUI::unavailable(), false},
        {true, AwakeMode::agentOnly, AgentActivityUI::unavailable(), true},
    };
    testing::ensureCoreApplication();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each case gets a new model over empty defaults, so a scene source or mode from the case
        // before cannot decide the result.
        CardModel model(std::make_shared<InMemoryUserDefaults>());
        if (cases[i].scenes) {
            model.setSceneWakeSources({"Office"});
        }
        model.setMode(cases[i].mode);
        model.setAgentActivity(cases[i].activity);
        EXPECT_EQ(model.isHoldingAwake(), cases[i].expected) << "case " << i;
    }
}

TEST(CardModel, AFreshModelShowsTheDefaultsAndItsActionsDoNothing)
{
    testing::ensureCoreApplication();
    CardModel model(std::make_shared<InMemoryUserDefaults>());
    EXPECT_EQ(model.mode(), AwakeMode::off);
    EXPECT_EQ(model.selectedDuration(), KeepDuration::hour1);
    EXPECT_EQ(model.agentActivity(), AgentActivityUI::standby());
    EXPECT_FALSE(model.remainingText().has_value());
    EXPECT_FALSE(model.isHoldingAwake());
    EXPECT_EQ(model.agentMonitorText(), "Checking…");
    EXPECT_EQ(model.workspacePage(), WorkspacePage::scenes);
    EXPECT_EQ(model.mobile().account(), "paired-phone");
    // No application is launched around this model, so the actions must be callable with nothing
    // behind them. Choosing always here leaves mode() at off: the action asks for a change and
    // does not make it in the model itself.
    model.onSelectMode(AwakeMode::always);
    model.onToggleClamshell();
    model.onQuit();
    EXPECT_EQ(model.mode(), AwakeMode::off);
}

// ---- grace steps ------------------------------------------------------------------

TEST(AgentSettings, NearestGraceStepPrefersTheEarlierStepOnATie)
{
    const std::vector<std::int64_t> steps{0, 3, 5, 10, 15};
    // 4 is one away from both 3 and 5 and goes to 3, the earlier. 13 is three from 10 and two from
    // 15, so it goes up to 15. Values outside the range, 100 and -4, end at the last and first
    // step.
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases{
        {4, 3}, {7, 5}, {12, 10}, {100, 15}, {-4, 0}, {5, 5}, {0, 0}, {13, 15}, {1, 0}, {2, 3}};
    for (auto [value, expected] : cases) {
        EXPECT_EQ(nearestGraceStep(value, steps), expected) << value;
    }
    // With no steps to choose from, the value comes back as it was.
    EXPECT_EQ(nearestGraceStep(7, {}), 7);
}

TEST(AgentSettings, LaunchSnapsTheStoredGraceAndWritesItBack)
{
    Shell shell;
    // Stored before launch, because the launch is what snaps it: 12 is two from 10 and three from
    // 15, so 10 is expected.
    shell.defaults->setInteger(AppState::graceMinutesKey, 12);
    auto& app = shell.launch();
    EXPECT_EQ(shell.defaults->integerValue(AppState::graceMinutesKey), 10);
    EXPECT_EQ(app.agentSettings().graceMinutes(), 10);
    // The snapped value has to reach three places: the stored defaults, the settings model and the
    // watcher. A watcher left at 12 would time the grace differently from what the settings show.
    EXPECT_EQ(shell.watcher->graceMinutes, 10);

    // One step up from the snapped 10 is 15, and the change reaches the defaults and the watcher
    // without another launch.
    app.agentSettings().stepGrace(1);
    EXPECT_EQ(shell.defaults->integerValue(AppState::graceMinutesKey), 15);
    EXPECT_EQ(shell.watcher->graceMinutes, 15);
}

TEST(AgentSettings, StepsHoldAtTheEndsAndStartFromFiveOffTheSteps)
{
    testing::ensureCoreApplication();
    AgentSettingsModel model;
    int changes = 0;
    model.onChanged = [&] { ++changes; };
    model.setGraceMinutes(15);
    model.stepGrace(1);
    // 15 is the last step, so a step up stays there and does not wrap round to 0.
    EXPECT_EQ(model.graceMinutes(), 15);
    model.setGraceMinutes(5);
    model.stepGrace(-1);
    model.stepGrace(-1);
    EXPECT_EQ(model.graceMinutes(), 0);
    EXPECT_EQ(model.graceLabel(), "Off");
    model.stepGrace(-1);
    EXPECT_EQ(model.graceMinutes(), 0);
    // The two sets and four steps above make six calls but only four notifications, so not every
    // call may report a change.
    EXPECT_EQ(changes, 4);
    // 7 is not a step, so both directions count from 5: up gives 10 and down gives 3. A step down
    // from 7 therefore does not stop at 5.
    model.setGraceMinutes(7);
    model.stepGrace(1);
    EXPECT_EQ(model.graceMinutes(), 10);
    EXPECT_EQ(model.graceLabel(), "10 min");
    model.setGraceMinutes(7);
    model.stepGrace(-1);
    EXPECT_EQ(model.graceMinutes(), 3);
}

// ---- phone commands ---------------------------------------------------------------

struct PhoneCase {
    const char* name;
    RemoteCommand command;
    // Adds the Tailscale feature to the enabled ones before launch; otherwise only Wi-Fi is
    // enabled.
    bool tailscaleOn;
    // nullopt expects a reply without an error. A text must match the reply's error exactly.
    std::optional<std::string> expectedError;
    // Looks at the effect on the shell once the reply is in. It may be null for commands where the
    // error is all there is to check.
    std::function<void(Shell&)> check;
};

class PhoneCommands : public ::testing::TestWithParam<PhoneCase> {};

TEST_P(PhoneCommands, AnswerAndEffect)
{
    const auto& c = GetParam();
    Shell shell;
    // Every case starts from a stored always with one hour, so that wake("always") asks for the
    // mode already in force and wake("off") for a real change.
    shell.defaults->setString(AppState::modeKey, "always");
    shell.defaults->setString(AppState::selectedDurationKey, "hour1");
    // The application is made here but launched further down, so the preferences, enabled features
    // and agent tasks below are in place when it starts.
    auto& app = shell.make();
    WiFiPreferences preferences("Home");
    preferences.sets.emplace_back("Travel");
    app.wifi().setPreferences(preferences);
    PlatformPreferences platform = app.wifi().platform();
    platform.plugins = {PlatformFeature::wifi};
    if (c.tailscaleOn) {
        platform.plugins.insert(PlatformFeature::tailscale);
    }
    app.wifi().setPlatform(platform);
    // Two tasks under one name: the reply must list "Claude Code" once, since the phone is told
    // which agents are at work and not how many tasks they have.
    shell.watcher->tasks = {{"claude:1", "Claude Code", WallClock::now()}, {"claude:2", "Claude Code", WallClock::now()}};
    shell.watcher->idle = false;
    shell.launch();
    // The count is cleared after launch, so the creations a case checks are those its command
    // caused and not what the launch took for the stored mode.
    shell.power->creations = 0;

    std::optional<PhoneLinkHost::Reply> reply;
    // The task and the output pointer are parameters, not captures, so the coroutine keeps them in
    // its own frame while it is suspended. The reply they lead to must live until the coroutine
    // has written it.
    auto request = [](QCoro::Task<PhoneLinkHost::Reply> task, std::optional<PhoneLinkHost::Reply>* out) -> QCoro::Task<void> {
        *out = co_await task;
    };
    auto running = request(app.model().mobile().handle(c.command, [] { return true; }), &reply);
    ASSERT_TRUE(eventually([&] { return reply.has_value(); }));
    EXPECT_EQ(reply->error, c.expectedError);
    // Every reply carries a fresh snapshot.
    EXPECT_EQ(reply->status.agents, std::vector<std::string>{"Claude Code"});
    EXPECT_EQ(reply->status.agentIdle, false);
    EXPECT_EQ(reply->status.sets.size(), 2u);
    EXPECT_FALSE(reply->status.ssid.has_value());
    // An empty std::function would throw when called, so cases without a check are passed over.
    if (c.check) {
        c.check(shell);
    }
}

// A well-formed id that belongs to neither set: parsing succeeds, and the command has to fail on
// the lookup.
const Uuid missingSet = *Uuid::parse("00000000-0000-4000-8000-000000000001");

// The cases also fix the order of checks. With Tailscale off, "nonsense" is answered with the
// disabled feature and not with a bad mode. With it on, "KeepOn" is refused for its capital
// letter, as "Always" is for the wake mode.
INSTANTIATE_TEST_SUITE_P(
    Shell, PhoneCommands,
    ::testing::Values(
        PhoneCase{"read", RemoteCommand::read(), false, std::nullopt,
                  [](Shell& s) {
                      EXPECT_EQ(s.power->creations, 0);
                  }},
        PhoneCase{"wakeSameModeKeepsTheCountdown", RemoteCommand::wake("always"), false, std::nullopt,
                  [](Shell& s) {
                      // A repeated mode must not be applied anew: no assertion is created after
                      // the launch, and the mode stays always.
                      EXPECT_EQ(s.power->creations, 0);
                      EXPECT_EQ(s.app->state().mode(), AwakeMode::always);
                  }},
        PhoneCase{"wakeChangesLikeTheCard", RemoteCommand::wake("off"), false, std::nullopt,
                  [](Shell& s) {
                      EXPECT_EQ(s.app->state().mode(), AwakeMode::off);
                      // Leaving always must also release what the launch took, not just change the
                      // mode that is shown.
                      EXPECT_TRUE(s.power->held.empty());
                  }},
        PhoneCase{"wakeIsCaseSensitive", RemoteCommand::wake("Always"), false, std::string("无效的唤醒模式。"),
                  nullptr},
        PhoneCase{"durationUnknown", RemoteCommand::duration("hours3"), false, std::string("无效的时长。"), nullptr},
        PhoneCase{"durationChosen", RemoteCommand::duration("minutes15"), false, std::nullopt,
                  [](Shell& s) {
                      EXPECT_EQ(s.app->state().selectedDuration(), KeepDuration::minutes15);
                      // Fifteen minutes are 900 seconds, and a little has already run off, hence
                      // at most 900. The hour from before would still have nearly 3600 left, so
                      // this shows the running countdown was restarted with the new duration.
                      EXPECT_LE(s.app->timer().countdown()->remaining(Countdown::Clock::now()), 900);
                  }},
        PhoneCase{"wifiModeEvenWithTheFeatureOff", RemoteCommand::wifi("force"), false, std::nullopt,
                  [](Shell& s) { EXPECT_EQ(s.app->wifi().preferences().mode, WiFiMode::force); }},
        PhoneCase{"wifiModeUnknown", RemoteCommand::wifi("on"), false, std::string("无效的 Wi-Fi 模式。"), nullptr},
        PhoneCase{"ruleSetDeleted", RemoteCommand::ruleSet(missingSet), false, std::string("该规则集已被删除。"),
                  nullptr},
        PhoneCase{"tailscaleFeatureOffComesFirst", RemoteCommand::tailscale("nonsense"), false,
                  std::string("Plugin disabled"), nullptr},
        PhoneCase{"tailscaleUnknown", RemoteCommand::tailscale("KeepOn"), true,
                  std::string("无效的 Tailscale 模式。"), nullptr},
        PhoneCase{"tailscaleChosen", RemoteCommand::tailscale("keepOn"), true, std::nullopt,
                  [](Shell& s) {
                      EXPECT_EQ(s.app->model().tailscale().mode(), TailscaleMode::keepOn);
                      // The mode is checked in the model and in the defaults: a choice made on the
                      // phone has to be stored like one made at the computer.
                      EXPECT_EQ(s.defaults->stringValue("tailscale.mode.v1"), "keepOn");
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PhoneCommandsRuleSet, AnExistingSetIsSelected)
{
    Shell shell;
    auto& app = shell.make();
    WiFiPreferences preferences("Home");
    preferences.sets.emplace_back("Travel");
    // The set gets its id when it is made, so the id is copied here to name the same set in the
    // command later.
    const Uuid travel = preferences.sets.back().id;
    app.wifi().setPreferences(preferences);
    shell.launch();
    std::optional<PhoneLinkHost::Reply> reply;
    auto request = [](QCoro::Task<PhoneLinkHost::Reply> task, std::optional<PhoneLinkHost::Reply>* out) -> QCoro::Task<void> {
        *out = co_await task;
    };
    auto running = request(app.model().mobile().handle(RemoteCommand::ruleSet(travel), [] { return true; }), &reply);
    ASSERT_TRUE(eventually([&] { return reply.has_value(); }));
    EXPECT_FALSE(reply->error.has_value());
    EXPECT_EQ(app.wifi().preferences().selectedID, travel);
    // The selection shows both in the preferences and in the reply, so the snapshot is taken after
    // the command took effect. One taken before would still name the earlier set.
    EXPECT_EQ(reply->status.set, travel);
}

TEST(PhoneCommandsHost, WithoutTheApplicationTheHostIsNotReady)
{
    testing::ensureCoreApplication();
    // This host stands alone, with no application attached. A command must still end, with an
    // error and a default status whose mode is "off", and not wait for an application that never
    // comes.
    PhoneLinkHost host("paired-phone");
    auto outcome = testing::runToEnd(host.handle(RemoteCommand::read(), [] { return true; }));
    ASSERT_TRUE(outcome.value.has_value());
    EXPECT_EQ(outcome.value->error, "Mac 未准备好。");
    EXPECT_EQ(outcome.value->status.awake, "off");
}

// ---- the network name in the phone's status ----------------------------------------

// The phone's status as it travels, for a command's reply.
linkjson::Json phoneStatus(AppDelegate& app, RemoteCommand command)
{
    std::optional<PhoneLinkHost::Reply> reply;
    auto request = [](QCoro::Task<PhoneLinkHost::Reply> task, std::optional<PhoneLinkHost::Reply>* out) -> QCoro::Task<void> {
        *out = co_await task;
    };
    auto running = request(app.model().mobile().handle(std::move(command), [] { return true; }), &reply);
    // EXPECT is used because ASSERT needs a function that returns void. If no reply comes in time,
    // the failure is recorded here and the caller gets an empty Json.
    EXPECT_TRUE(eventually([&] { return reply.has_value(); }));
    return reply ? toJson(reply->status) : linkjson::Json();
}

TEST(PhoneStatus, NamesTheNetworkOnlyWhileLocationAccessAllowsIt)
{
    Shell shell;
    auto radio = std::make_shared<FakeWiFiRadio>();
    radio->network = "Office";
    auto location = std::make_shared<FakeLocationManager>();
    shell.location = location;
    // The test keeps its own pointer to the fake radio inside, so it can change the network and
    // count the reads while the application runs. Radio and location must be set before launch,
    // which builds the application on them.
    shell.radio = std::make_shared<WiFiRadio>(WiFiRadio::Facilities{radio, nullptr, std::make_shared<FakePowerSource>()});
    auto& app = shell.launch();
    location->answerServiceReads(true);

    // Not asked yet: no name, and the radio is not asked for it.
    ASSERT_EQ(app.wifi().location().access(), WiFiLocationAccess::notRequested);
    // Counted once the access state is settled. The same number after the command and the snapshot
    // shows that the name was not even read, which is stricter than leaving it out of the reply.
    const int readsBefore = radio->currentReads;
    auto status = phoneStatus(app, RemoteCommand::wake("off"));
    EXPECT_FALSE(status.contains("ssid")) << linkjson::dump(status);
    EXPECT_FALSE(app.snapshot().ssid.has_value());
    EXPECT_EQ(radio->currentReads, readsBefore);

    // Allowed at all times: a command's reply names the network, and so do
    // the snapshots the phone reads in between.
    location->changeAuthorization(LocationAuthorizationStatus::authorizedAlways);
    // A change of authorization has to be followed by an answer to the service read before the
    // access state moves, here and for the denial below.
    location->answerServiceReads(true);
    ASSERT_TRUE(eventually([&] { return app.wifi().location().access() == WiFiLocationAccess::allowed; }));
    status = phoneStatus(app, RemoteCommand::wake("off"));
    EXPECT_EQ(status.value("ssid", ""), "Office") << linkjson::dump(status);
    // The command's reply has the name straight away, but a plain snapshot may pick it up a little
    // later, so this one is waited for.
    EXPECT_TRUE(eventually([&] { return app.snapshot().ssid == std::optional<std::string>("Office"); }));
    radio->network = "Home";
    // The network changed without any notice to the application, and a command that has nothing to
    // do with Wi-Fi still reports "Home": the name is read for each reply and not taken from the
    // last one.
    status = phoneStatus(app, RemoteCommand::duration("hour1"));
    EXPECT_EQ(status.value("ssid", ""), "Home") << linkjson::dump(status);
    // Off every network: no name.
    radio->network.reset();
    status = phoneStatus(app, RemoteCommand::wifi("off"));
    EXPECT_FALSE(status.contains("ssid")) << linkjson::dump(status);

    // Denied again: the name goes at once, and is no longer read.
    radio->network = "Office";
    // The radio is back on "Office", so a missing name below can only come from the denial and not
    // from being off every network.
    location->changeAuthorization(LocationAuthorizationStatus::denied);
    location->answerServiceReads(true);
    ASSERT_TRUE(eventually([&] { return app.wifi().location().access() == WiFiLocationAccess::denied; }));
    // Taken after the denial has arrived, so reads made while access was still allowed do not
    // count.
    const int readsWhileDenied = radio->currentReads;
    status = phoneStatus(app, RemoteCommand::wake("off"));
    EXPECT_FALSE(status.contains("ssid")) << linkjson::dump(status);
    EXPECT_FALSE(app.snapshot().ssid.has_value());
    EXPECT_EQ(radio->currentReads, readsWhileDenied);
}

// ---- the login item -----------------------------------------------------------------

class TemporaryFolder {
public:
    TemporaryFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "tovrin-shell-XXXXXX").string();
        // mkdtemp writes the final name over the X characters in place, so it needs the string's
        // own writable buffer.
        path_ = mkdtemp(pattern.data());
    }
    ~TemporaryFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(LoginItem, ExecQuotesAndEscapesTheProgramPath)
{
    // The escapes build up in two rounds. One backslash becomes two inside the quotes, and each of
    // those is doubled as a string value, so four are written. A percent sign starts a field code
    // in an Exec line and is doubled to stand for itself.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/usr/local/bin/Tovrin", R"("/usr/local/bin/Tovrin")"},
        {"/home/ann/My Apps/Tovrin", R"("/home/ann/My Apps/Tovrin")"},
        {"/opt/100%/Tovrin", R"("/opt/100%%/Tovrin")"},
        // A quote, a dollar and a backquote are escaped inside the quotes, and
        // every backslash is doubled again as a string value.
        {R"(/opt/a"b$c`d/Tovrin)", R"("/opt/a\\"b\\$c\\`d/Tovrin")"},
        {R"(/opt/back\slash/Tovrin)", R"("/opt/back\\\\slash/Tovrin")"},
    };
    for (const auto& [program, exec] : cases) {
        EXPECT_EQ(desktopExecArgument(program), exec) << program;
    }
}

TEST(LoginItem, TogglingWritesAndRemovesTheAutostartEntry)
{
    TemporaryFolder folder;
    // Neither config nor autostart exists yet, so switching on has to make the folders as well as
    // the entry.
    const fs::path entry = folder.path() / "config" / "autostart" / "tovrin.desktop";
    XdgAutostartLoginItem service(entry, "/home/ann/My Apps/Tovrin");
    CapturingSystemLog log;
    EXPECT_FALSE(service.isEnabled());

    EXPECT_TRUE(LoginItem::setEnabled(true, service, log));
    EXPECT_TRUE(service.isEnabled());
    const std::string text = readFile(entry);
    // The newlines on both sides make sure Exec is a whole line of its own, with nothing before
    // the key or after the closing quote.
    EXPECT_NE(text.find("\nExec=\"/home/ann/My Apps/Tovrin\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);

    // Switched off by the desktop without deleting the file.
    std::ofstream(entry, std::ios::app) << "Hidden=true\n";
    EXPECT_FALSE(service.isEnabled());
    // An entry that exists but is hidden counts as off, so switching on has to write it anew.
    // Going by the file's existence alone would leave the Hidden line in force.
    EXPECT_TRUE(LoginItem::setEnabled(true, service, log));
    EXPECT_TRUE(service.isEnabled());

    EXPECT_TRUE(LoginItem::setEnabled(false, service, log));
    EXPECT_FALSE(fs::exists(entry));
    // The log is only for trouble: writing, rewriting and removing a usable entry leave no line in
    // it.
    EXPECT_TRUE(log.lines().empty());
}

// Switching the login item on never loses what is at the entry's path: what
// is no autostart entry is kept aside byte for byte (and the log told), what
// cannot be read is left alone and the switch fails, and an entry linked in
// from elsewhere stays a link whose target gets the new entry.
TEST(LoginItem, SwitchingOnKeepsWhatWasAtThePath)
{
    // A valid entry that is merely switched off, with an Exec unlike the one the service writes,
    // so a replaced entry is easy to tell from an untouched one.
    const std::string switchedOff =
        "[Desktop Entry]\nType=Application\nName=Tovrin\nExec=/opt/Tovrin --quiet\nHidden=true\n";
    struct Case {
        const char* name;
        // Puts something at the entry's path; returns the bytes to keep, if any.
        std::string (*make)(const fs::path& entry, const std::string& switchedOff);
        // Where the person's file ends up: "aside", "left", or "link" (the
        // path stays a link and its target holds the new entry).
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"noEntryGroup",
         [](const fs::path& entry, const std::string&) {
             const std::string text = "[Other]\nExec=/opt/Tovrin\n";
             writeFile(entry, text);
             return text;
         },
         "aside"},
        {"nulBytes",
         [](const fs::path& entry, const std::string&) {
             // The length is given because the text holds NULs and would otherwise end at the
             // first one. The 20 bytes are two NULs, fifteen for the group line, a newline, a NUL
             // and the literal's own closing NUL.
             const std::string text("\0\0[Desktop Entry]\n\0", 20);
             writeFile(entry, text);
             return text;
         },
         "aside"},
        {"aFolder",
         [](const fs::path& entry, const std::string& off) {
             fs::create_directories(entry);
             // A file inside keeps the folder from being empty, so it can be neither replaced by a
             // rename nor removed with a plain rmdir.
             writeFile(entry / "inside", off);
             return std::string();
         },
         "left"},
        {"aLinkToItself",
         [](const fs::path& entry, const std::string&) {
             // The link's text is its own name, so following it never ends: every open fails,
             // though the name itself exists.
             fs::create_symlink(entry.filename(), entry);
             return std::string();
         },
         "left"},
        {"aLinkedEntry",
         [](const fs::path& entry, const std::string& off) {
             // Two levels up from the entry is config, so the target is
             // config/dotfiles/tovrin.desktop. The link text below is relative to the autostart
             // folder and reaches the same file.
             const fs::path dotfiles = entry.parent_path().parent_path() / "dotfiles";
             writeFile(dotfiles / "tovrin.desktop", off);
             fs::create_symlink(fs::path("..") / "dotfiles" / "tovrin.desktop", entry);
             return std::string();
         },
         "link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const fs::path entry = folder.path() / "config" / "autostart" / "tovrin.desktop";
        // Made here because a symbolic link can only be created in a folder that exists.
        fs::create_directories(entry.parent_path());
        const std::string kept = c.make(entry, switchedOff);
        struct stat before {};
        // lstat looks at the name itself and does not follow it, so it also works for the link to
        // itself, where stat would fail.
        ASSERT_EQ(::lstat(entry.c_str(), &before), 0);
        auto log = std::make_shared<CapturingSystemLog>();
        XdgAutostartLoginItem service(entry, "/usr/bin/Tovrin", log);
        // Asked directly: most of these read as switched on, so the switch
        // would not ask.
        const auto registered = service.registerService();
        const bool switched = registered.has_value();
        // All names in the folder are collected, so a temporary file left behind by the write
        // would fail the comparison in each outcome.
        std::vector<std::string> names;
        for (const auto& found : fs::directory_iterator(entry.parent_path())) {
            names.push_back(found.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        if (c.outcome == "aside") {
            EXPECT_TRUE(switched);
            EXPECT_TRUE(service.isEnabled());
            // The bytes are compared whole, NULs included; a copy made through a C string would
            // stop at the first one.
            EXPECT_EQ(readFile(entry.string() + ".unreadable"), kept);
            EXPECT_EQ(readFile(entry), autostartEntry("/usr/bin/Tovrin"));
            EXPECT_EQ(names, (std::vector<std::string>{"tovrin.desktop", "tovrin.desktop.unreadable"}));
            ASSERT_EQ(log->lines().size(), 1u);
            EXPECT_NE(log->lines()[0].find("it is kept as " + entry.string() + ".unreadable"), std::string::npos)
                << log->lines()[0];
        } else if (c.outcome == "left") {
            EXPECT_FALSE(switched);
            struct stat after {};
            ASSERT_EQ(::lstat(entry.c_str(), &after), 0);
            // The same inode and mode mean that the folder or link was not removed and made again,
            // even in the same shape.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(names, std::vector<std::string>{"tovrin.desktop"});
            // error() may only be asked when there is no value, so this has to stop the test
            // first. The message must name the path, so that the person can find what is in the
            // way.
            ASSERT_FALSE(registered);
            EXPECT_NE(registered.error().find(entry.string()), std::string::npos) << registered.error();
        } else {
            EXPECT_TRUE(switched);
            EXPECT_TRUE(service.isEnabled());
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(entry)));
            // The new entry must be in the target. Replacing the link with a plain file would also
            // read as enabled, which is why the link and its target are checked separately.
            EXPECT_EQ(readFile(entry.parent_path().parent_path() / "dotfiles" / "tovrin.desktop"),
                      autostartEntry("/usr/bin/Tovrin"));
            EXPECT_EQ(names, std::vector<std::string>{"tovrin.desktop"});
        }
    }
}

TEST(LoginItem, EitherOfTheDesktopsSwitchesTurnsTheEntryOff)
{
    const std::string entryGroup = "[Desktop Entry]\nType=Application\nName=Tovrin\nExec=\"/usr/bin/Tovrin\"\n";
    // Either key alone switches the entry off, and spaces around the equals sign do not matter.
    // With Hidden=false and the GNOME key true the entry is on, so the value counts and not the
    // mere presence of Hidden.
    const std::vector<std::pair<std::string, bool>> cases{
        {entryGroup + "X-GNOME-Autostart-enabled=true\n", true},
        {entryGroup + "X-GNOME-Autostart-enabled=false\n", false},
        {entryGroup + "X-GNOME-Autostart-enabled = false\n", false},
        {entryGroup + "Hidden=true\n", false},
        {entryGroup + "Hidden=false\nX-GNOME-Autostart-enabled=true\n", true},
        // Another group's keys are not the entry's.
        {entryGroup + "[Desktop Action New]\nX-GNOME-Autostart-enabled=false\nHidden=true\n", true},
    };
    TemporaryFolder folder;
    const fs::path entry = folder.path() / "tovrin.desktop";
    XdgAutostartLoginItem service(entry, "/usr/bin/Tovrin");
    for (const auto& [text, enabled] : cases) {
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before isEnabled reads it. One service serves all cases, so it has to read the file anew
        // each time.
        std::ofstream(entry, std::ios::trunc) << text;
        EXPECT_EQ(service.isEnabled(), enabled) << text;
    }
    // Switching on again after GNOME switched it off writes it on.
    std::ofstream(entry, std::ios::trunc) << entryGroup + "X-GNOME-Autostart-enabled=false\n";
    CapturingSystemLog log;
    EXPECT_TRUE(LoginItem::setEnabled(true, service, log));
    EXPECT_TRUE(service.isEnabled());
}

TEST(LoginItem, TheSwitchShowsWhatTheServiceReports)
{
    Shell shell;
    auto& app = shell.launch();
    // Already on: no call.
    shell.login->enabled = true;
    // The service was switched on directly, after the launch. The toggle turns it off, so it has
    // to go by the service's state at that moment.
    app.model().onToggleLoginItem();
    EXPECT_EQ(shell.login->unregistrations, 1);
    EXPECT_FALSE(app.model().launchAtLogin());
    // A registration that waits for approval shows off.
    shell.login->registrationEnables = false;
    // The registration succeeds, yet the service stays off. The switch shows what the service says
    // afterwards and not what was asked for.
    app.model().onToggleLoginItem();
    EXPECT_EQ(shell.login->registrations, 1);
    EXPECT_FALSE(app.model().launchAtLogin());
    // A refused change is logged.
    shell.login->failure = "denied";
    // The login item is off at this point, so this toggle tries to register and meets the failure.
    app.model().onToggleLoginItem();
    EXPECT_EQ(shell.log->lines().back(), "Tovrin LoginItem error: denied");
    // The failure is still set, yet this returns true: the login item is already off, so the
    // service is not asked for anything.
    EXPECT_TRUE(LoginItem::setEnabled(false, *shell.login, *shell.log));
}

// ---- power assertions -------------------------------------------------------------

TEST(PowerAssertion, TakesEachAssertionOnceAndReleasesOnlyWhatChanged)
{
    auto backend = std::make_shared<FakePowerAssertionBackend>();
    PowerAssertion power(backend);
    power.setAssertions(false, false);
    EXPECT_EQ(backend->creations + backend->releases, 0);
    power.setAssertions(true, false);
    // The same wish again must not take a second assertion; the count below stays at one.
    power.setAssertions(true, false);
    EXPECT_EQ(backend->creations, 1);
    power.setAssertions(true, true);
    // The system assertion is taken before the display's.
    ASSERT_EQ(backend->held.size(), 2u);
    EXPECT_EQ(backend->held[0].type, PowerAssertionType::preventUserIdleSystemSleep);
    EXPECT_EQ(backend->held[1].type, PowerAssertionType::preventUserIdleDisplaySleep);
    EXPECT_EQ(backend->held[1].name, "Tovrin: keep display awake");
    // Copied before the next change, to compare with what is held afterwards.
    const auto systemID = backend->held.front().id;
    power.setAssertions(true, false);
    ASSERT_EQ(backend->held.size(), 1u);
    // The same id shows that the system assertion was held throughout. Releasing both and taking
    // one again would also leave one in the list, but with a moment in which the machine could
    // sleep.
    EXPECT_EQ(backend->held.front().id, systemID);
    EXPECT_EQ(backend->held.front().name, "Tovrin: keep system awake");
}

TEST(PowerAssertion, AFailedCreationLeavesTheFlagOffAndIsTriedAgain)
{
    auto backend = std::make_shared<FakePowerAssertionBackend>();
    PowerAssertion power(backend);
    backend->failCreation = true;
    power.setAssertions(true, false);
    EXPECT_FALSE(power.hasSystem());
    backend->failCreation = false;
    power.setAssertions(true, false);
    EXPECT_TRUE(power.hasSystem());
    // The failed attempt counts as well: one that failed and one that worked. Had the failure set
    // the flag, the second call would have found nothing to do.
    EXPECT_EQ(backend->creations, 2);
}

TEST(PowerAssertion, TwoInstancesOverTheSimulatedWorldKeepTheirOwn)
{
    TemporaryFolder folder;
    auto backend = std::make_shared<SimulatedPowerAssertionBackend>(folder.path().string());
    PowerAssertion mode(backend);
    // Both share one backend, as two independent reasons to stay awake: mode takes two assertions
    // and scenes one, so three are listed.
    PowerAssertion scenes(backend);
    mode.setAssertions(true, true);
    scenes.setAssertions(true, false);
    auto listed = nlohmann::json::parse(readFile(backend->path()));
    ASSERT_EQ(listed.size(), 3u);
    mode.setAssertions(false, false);
    listed = nlohmann::json::parse(readFile(backend->path()));
    ASSERT_EQ(listed.size(), 1u);
    // Both instances' system assertions have this type and name, so the list cannot tell them
    // apart by those. Each has to release by the id it was given, or mode would end what scenes
    // still needs.
    EXPECT_EQ(listed[0]["type"], "PreventUserIdleSystemSleep");
    EXPECT_EQ(listed[0]["name"], "Tovrin: keep system awake");
    EXPECT_TRUE(scenes.hasSystem());
}

TEST(PowerAssertion, AnUnwritableWorldFailsCreation)
{
    // No folder can be made under /proc, not even by root, so the write fails whoever runs the
    // test.
    auto backend = std::make_shared<SimulatedPowerAssertionBackend>("/proc/tovrin-no-such-world");
    PowerAssertion power(backend);
    power.setAssertions(true, false);
    // An assertion that could not be recorded must not be reported as held.
    EXPECT_FALSE(power.hasSystem());
}

// ---- the countdown ----------------------------------------------------------------

TEST(SessionTimer, StartsWithTheWholeDurationAndEndsOnceWithoutFurtherTicks)
{
    testing::ensureCoreApplication();
    SessionTimer timer(std::chrono::milliseconds(10));
    std::vector<double> ticks;
    int expiries = 0;
    timer.onTick = [&](double remaining) { ticks.push_back(remaining); };
    timer.onExpire = [&] { ++expiries; };
    timer.start(900);
    // The first tick comes from within start and carries the full 900 seconds, so a display has a
    // value before the first interval has passed.
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks.front(), 900);
    // Starting again replaces the running countdown. 0.05 seconds are five intervals of 10 ms, so
    // it ticks a few times before it ends.
    timer.start(0.05);
    ASSERT_TRUE(eventually([&] { return expiries == 1; }));
    const auto ticksAtEnd = ticks.size();
    // A condition that never holds makes eventually wait its full 60 ms, six intervals, in which a
    // timer still running would tick or expire again. The false it returns is expected and
    // ignored.
    eventually([] { return false; }, std::chrono::milliseconds(60));
    EXPECT_EQ(expiries, 1);
    EXPECT_EQ(ticks.size(), ticksAtEnd);
    EXPECT_FALSE(timer.countdown().has_value());
}

TEST(SessionTimer, NoneAndCancelStopWithoutCallbacks)
{
    testing::ensureCoreApplication();
    SessionTimer timer(std::chrono::milliseconds(10));
    int calls = 0;
    timer.onTick = [&](double) { ++calls; };
    timer.onExpire = [&] { ++calls; };
    timer.start(0.02);
    // start has already ticked once by itself, so the count is cleared to cover only what comes
    // after the stop.
    calls = 0;
    timer.start(std::nullopt);
    EXPECT_FALSE(timer.countdown().has_value());
    timer.start(0.02);
    calls = 0;
    timer.cancel();
    // Three times the 20 ms the cancelled countdown had left, so an expiry that was still pending
    // would have come by now.
    eventually([] { return false; }, std::chrono::milliseconds(60));
    EXPECT_EQ(calls, 0);
}

// ---- texts ----------------------------------------------------------------------

TEST(Strings, PatternsTakeTextsAndIntegersInOrder)
{
    EXPECT_EQ(Strings::fill("%@ · %@", {std::string("Grace"), std::string("4:59")}), "Grace · 4:59");
    EXPECT_EQ(Strings::fill("%d agents, 100%%", {std::int64_t{5}}), "5 agents, 100%");
    // A placeholder without a value stays in the text as it is, so a missing argument shows and
    // nothing is read past the end of the list.
    EXPECT_EQ(Strings::fill("%@ and %@", {std::string("one")}), "one and %@");
    EXPECT_EQ(Strings::format("panel.agent.running", {std::int64_t{2}}), "2 agents working");
    // An unknown key is its own text, so a missing entry appears on screen by name and not as a
    // blank.
    EXPECT_EQ(Strings::text("no.such.key"), "no.such.key");
}

}  // namespace
}  // namespace tovrin
