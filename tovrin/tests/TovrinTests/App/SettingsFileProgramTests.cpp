// The real Tovrin over a settings file it cannot use: whatever the person's
// file holds, its bytes survive the run. One that was read but is not a
// settings document is kept aside before anything is written and the person
// is told where; one that cannot be read is left exactly as it is.

#include "Common/CoroutineTesting.hpp"
#include "Common/Eventually.hpp"
#include "Common/GroupProcess.hpp"
#include "Common/SimulatedHome.hpp"

#include <QProcess>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

// The file's bytes; empty when it cannot be read.
std::string bytesOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the file's bytes, making its folder first.
void putFile(const fs::path& path, const std::string& text)
{
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What a person set up, as Tovrin writes it.
const std::string personsSettings =
    "{\n  \"agentGraceMinutes\": 10,\n  \"awakeMode\": \"always\",\n  \"preventClamshell\": true,\n"
    "  \"selectedDuration\": \"hours5\"\n}\n";

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::ensureCoreApplication();
        std::string pattern = (fs::temp_directory_path() / "tovrin-settings-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all);
        fs::create_directories(root_ / "sim");
        fs::create_directories(folder());
    }

    void TearDown() override
    {
        // With all it started (a run of orvane), before the home goes.
        if (process_) {
            process_->endGroup();
        }
        process_.reset();
        std::error_code ignored;
        fs::permissions(settings(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ignored);
        fs::permissions(root_ / "read-only", fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root_);
    }

    fs::path folder() const { return root_ / "config" / "tovrin"; }
    fs::path settings() const { return folder() / "defaults.json"; }

    // Tovrin on the simulated platform in the temporary home. Run as root, it
    // is started without root's power to read and write any file, as a
    // person's program runs.
    QProcess& start()
    {
        const QString root = QString::fromStdString(root_.string());
        const QProcessEnvironment environment = testing::simulatedHomeEnvironment(root, root);
        process_ = std::make_unique<testing::GroupProcess>();
        process_->setProcessEnvironment(environment);
        process_->setWorkingDirectory(QString::fromStdString(root_.string()));
        if (::geteuid() == 0) {
            process_->start("setpriv", {"--bounding-set", "-dac_override,-dac_read_search", TOVRIN_APP_BINARY});
        } else {
            process_->start(TOVRIN_APP_BINARY, {});
        }
        EXPECT_TRUE(process_->waitForStarted(10000));
        return *process_;
    }

    std::string errors()
    {
        errors_ += process_->readAllStandardError().toStdString();
        return errors_;
    }

    bool says(const std::string& text)
    {
        return eventually([&] { return errors().find(text) != std::string::npos; }, 60s);
    }

    // The simulated sleep switch: "1" while system sleep is off.
    std::string sleepSwitch() const
    {
        std::string text = bytesOf(root_ / "sim" / "sleep-disabled");
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        return text;
    }

    std::optional<nlohmann::json> document(const fs::path& path) const
    {
        auto parsed = nlohmann::json::parse(bytesOf(path), nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) {
            return std::nullopt;
        }
        return parsed;
    }

    // Every name in the settings folder (and `other`), temporaries included.
    std::vector<std::string> names(const fs::path& other = {}) const
    {
        std::vector<std::string> found;
        for (const auto& where : {folder(), other}) {
            if (where.empty()) {
                continue;
            }
            for (const auto& entry : fs::directory_iterator(where)) {
                found.push_back(entry.path().filename().string());
            }
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    void quit()
    {
        ::kill(static_cast<pid_t>(process_->processId()), SIGTERM);
        ASSERT_TRUE(eventually([&] { return process_->state() == QProcess::NotRunning; }, 60s)) << errors();
        errors();
    }

    fs::path root_;
    std::unique_ptr<testing::GroupProcess> process_;
    std::string errors_;
};

struct Damaged {
    const char* name;
    std::string bytes;
    // Part of what the person is told the problem was.
    const char* problem;
};

class DamagedSettings : public SettingsFile, public ::testing::WithParamInterface<Damaged> {};

// Tovrin writes its settings at start: a file it could not use is kept
// aside, byte for byte, before that write, and Tovrin says where.
TEST_P(DamagedSettings, AreKeptAsideByteForByteAndThePersonIsToldWhere)
{
    const Damaged& c = GetParam();
    putFile(settings(), c.bytes);
    start();
    const fs::path aside = folder() / "defaults.json.unreadable";
    const std::string told = "Tovrin: settings: " + settings().string() + " could not be read (";
    ASSERT_TRUE(says(told)) << errors();
    ASSERT_TRUE(says("); it is kept as " + aside.string() + ", and Tovrin starts from its defaults")) << errors();
    EXPECT_NE(errors().find(c.problem), std::string::npos) << errors();
    // Said once, with what is missing at start.
    ASSERT_TRUE(says("Stop it with Ctrl+C"));
    EXPECT_EQ(errors().find(told), errors().rfind(told)) << errors();
    EXPECT_EQ(bytesOf(aside), c.bytes);

    // The settings in its place are Tovrin's own: the defaults.
    ASSERT_TRUE(eventually([&] { return document(settings()).has_value(); }, 60s)) << errors();
    const auto written = *document(settings());
    EXPECT_EQ(written.value("awakeMode", "off"), "off") << written.dump();
    quit();
    EXPECT_EQ(bytesOf(aside), c.bytes);
    EXPECT_EQ(names(), (std::vector<std::string>{"defaults.json", "defaults.json.unreadable"}));
}

INSTANTIATE_TEST_SUITE_P(
    Program, DamagedSettings,
    ::testing::Values(
        Damaged{"strayComma",
                "{\n  \"agentGraceMinutes\": 7,\n,  \"awakeMode\": \"always\",\n  \"preventClamshell\": true\n}\n",
                "parse error"},
        Damaged{"cutShort", personsSettings.substr(0, personsSettings.size() / 2), "parse error"},
        Damaged{"nulBytes", std::string("\0\0\0\0\0\0", 6), "parse error"},
        Damaged{"anArray", "[\"awakeMode\", \"always\"]\n", "a JSON array, not an object"},
        Damaged{"aString", "\"awakeMode=always\"\n", "a JSON string, not an object"},
        Damaged{"null", "null\n", "a JSON null, not an object"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Unreadable {
    const char* name;
    // Puts something Tovrin cannot read or write at the settings' path.
    void (*make)(const fs::path& path);
    const char* problem;
    // What the person is told after the path, and what follows the problem.
    const char* told = " cannot be read (";
    const char* then = "); it is left as it is, and Tovrin starts from its defaults and keeps changes in memory";
    // A folder, relative to the home, whose names must stay as they were too.
    const char* alsoUnchanged = nullptr;
};

// A dotfile manager's link to settings in a folder Tovrin may not write.
void linkIntoAReadOnlyFolder(const fs::path& path)
{
    const fs::path readOnly = path.parent_path().parent_path().parent_path() / "read-only";
    putFile(readOnly / "tovrin.json", personsSettings);
    fs::create_symlink(fs::path("..") / ".." / "read-only" / "tovrin.json", path);
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
}

class UnreadableSettings : public SettingsFile, public ::testing::WithParamInterface<Unreadable> {};

// What cannot be read is left as it is, and nothing is written over it,
// while Tovrin runs and when it quits.
TEST_P(UnreadableSettings, AreLeftAsTheyAreAndNothingIsWrittenOverThem)
{
    const Unreadable& c = GetParam();
    c.make(settings());
    const fs::path other = c.alsoUnchanged ? root_ / c.alsoUnchanged : fs::path();
    // The name itself, and what it leads to when that is a file.
    struct stat before {};
    ASSERT_EQ(::lstat(settings().c_str(), &before), 0);
    struct stat targetBefore {};
    const bool regular = ::stat(settings().c_str(), &targetBefore) == 0 && S_ISREG(targetBefore.st_mode);
    const std::string bytesBefore = regular ? bytesOf(settings()) : std::string();
    const auto namesBefore = names(other);
    start();
    const std::string told = "Tovrin: settings: " + settings().string() + c.told;
    ASSERT_TRUE(says(told)) << errors();
    ASSERT_TRUE(says(c.then)) << errors();
    EXPECT_NE(errors().find(c.problem), std::string::npos) << errors();
    ASSERT_TRUE(says("Stop it with Ctrl+C"));
    // Tovrin has written what it writes at start (the simulated world's
    // first records) by the time it says it runs; once more at its end.
    quit();
    // Said once, however many changes met it.
    EXPECT_EQ(errors().find(told), errors().rfind(told)) << errors();
    struct stat after {};
    ASSERT_EQ(::lstat(settings().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    if (regular) {
        struct stat targetAfter {};
        ASSERT_EQ(::stat(settings().c_str(), &targetAfter), 0);
        EXPECT_EQ(targetAfter.st_ino, targetBefore.st_ino);
        EXPECT_EQ(bytesOf(settings()), bytesBefore);
    }
    EXPECT_EQ(names(other), namesBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Program, UnreadableSettings,
    ::testing::Values(
        Unreadable{"noPermission",
                   [](const fs::path& path) {
                       putFile(path, personsSettings);
                       fs::permissions(path, fs::perms::none);
                   },
                   "Permission denied"},
        Unreadable{"aFolder",
                   [](const fs::path& path) {
                       fs::create_directories(path);
                       putFile(path / "inside", personsSettings);
                   },
                   "Is a directory"},
        Unreadable{"aNamedPipe", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
                   "not a regular file"},
        Unreadable{"aLinkToItself", [](const fs::path& path) { fs::create_symlink(path.filename(), path); },
                   "Too many levels of symbolic links"},
        // Read, and Tovrin starts from it; every change fails to be written.
        Unreadable{"aLinkIntoAReadOnlyFolder", linkIntoAReadOnlyFolder, "Permission denied", " cannot be written (",
                   "); Tovrin's changes are kept in memory until it can be written again", "read-only"}),
    [](const auto& info) { return std::string(info.param.name); });

class UnusableWorldFile : public SettingsFile, public ::testing::WithParamInterface<Unreadable> {};

// The simulated world's file in the place of something that is no file:
// every facility that reads it answers at once, so Tovrin starts, says why
// the world cannot be used, and ends on SIGTERM as ever.
TEST_P(UnusableWorldFile, NeitherHoldsTovrinUpNorGoesUnsaid)
{
    const Unreadable& c = GetParam();
    const fs::path world = root_ / "sim" / "world.json";
    c.make(world);
    start();
    ASSERT_TRUE(says("Stop it with Ctrl+C")) << errors();
    ASSERT_TRUE(says("Tovrin: not available: the simulated world (" + world.string() + ": " + c.problem + ")"))
        << errors();
    quit();
    EXPECT_EQ(process_->exitStatus(), QProcess::NormalExit) << errors();
    EXPECT_EQ(process_->exitCode(), 0) << errors();
}

INSTANTIATE_TEST_SUITE_P(
    Program, UnusableWorldFile,
    ::testing::Values(
        Unreadable{"aNamedPipe", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
                   "not a regular file"},
        Unreadable{"aFolder", [](const fs::path& path) { fs::create_directories(path); }, "Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// A hand edit with a typo while Tovrin runs is not wiped by Tovrin's next
// change of a setting: the edited file is kept aside first, the person told,
// and the settings Tovrin had are written in its place.
TEST_F(SettingsFile, AHandEditWithATypoSurvivesTheNextChange)
{
    putFile(settings(), personsSettings);
    start();
    // Lid-closed prevention switched system sleep off, and Tovrin noted it.
    ASSERT_TRUE(eventually([&] { return sleepSwitch() == "1"; }, 60s)) << errors();
    ASSERT_TRUE(eventually([&] {
        const auto noted = document(settings());
        return noted && noted->value("clamshellModified", false);
    }, 60s)) << errors();

    // Tovrin writes its settings a few times as it starts. A save that lands in the instant
    // between its last check and its rename is taken over by that write (a rename cannot
    // compare and swap), so the person's edit comes once the file has been left alone a while.
    const auto fileNow = [&] {
        struct stat info {};
        ::stat(settings().c_str(), &info);
        return std::pair(info.st_ino, info.st_mtim.tv_nsec + info.st_mtim.tv_sec * 1'000'000'000LL);
    };
    auto seen = fileNow();
    auto quietSince = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] {
        if (const auto now = fileNow(); now != seen) {
            seen = now;
            quietSince = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - quietSince > 2s;
    }, 120s)) << errors();

    const std::string edited =
        "{\n  \"agentGraceMinutes\": 3,\n  \"awakeMode\": \"agentOnly\"\n  \"preventClamshell\": true\n}\n";
    // Saved as editors save: whole, under the file's name at once.
    putFile(root_ / "edited.json", edited);
    fs::rename(root_ / "edited.json", settings());
    // Quitting switches system sleep back on and notes that in the settings.
    quit();
    EXPECT_EQ(sleepSwitch(), "0");
    const fs::path aside = folder() / "defaults.json.unreadable";
    EXPECT_EQ(bytesOf(aside), edited);
    EXPECT_NE(errors().find("Tovrin: settings: " + settings().string() + " could not be read ("), std::string::npos)
        << errors();
    EXPECT_NE(errors().find("parse error"), std::string::npos) << errors();
    EXPECT_NE(errors().find("it is kept as " + aside.string()), std::string::npos) << errors();
    const auto written = document(settings());
    ASSERT_TRUE(written.has_value()) << bytesOf(settings());
    EXPECT_EQ(written->value("awakeMode", ""), "always") << written->dump();
    EXPECT_EQ(written->value("agentGraceMinutes", 0), 10) << written->dump();
    EXPECT_EQ(written->value("clamshellModified", true), false) << written->dump();
    EXPECT_EQ(names(), (std::vector<std::string>{"defaults.json", "defaults.json.unreadable"}));
}

// Settings kept elsewhere and linked in (a dotfile manager's way) stay
// linked: each write replaces the link's target, whole, and a target that
// cannot be used is kept aside beside it.
TEST_F(SettingsFile, ALinkedSettingsFileStaysALinkAndItsTargetGetsTheChanges)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool damaged;
    };
    const std::vector<Case> cases = {
        {"usable", personsSettings, false},
        {"damaged", personsSettings.substr(0, 20), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dotfiles = root_ / (std::string("dotfiles-") + c.name);
        fs::create_directories(dotfiles);
        const fs::path target = dotfiles / "tovrin.json";
        putFile(target, c.bytes);
        std::error_code ignored;
        fs::remove(settings(), ignored);
        fs::remove(folder() / "defaults.json.unreadable", ignored);
        const fs::path relative = fs::path("..") / ".." / dotfiles.filename() / "tovrin.json";
        fs::create_symlink(relative, settings());

        errors_.clear();
        start();
        if (c.damaged) {
            ASSERT_TRUE(says("tovrin.json.unreadable, and Tovrin starts from its defaults")) << errors();
            EXPECT_EQ(bytesOf(dotfiles / "tovrin.json.unreadable"), c.bytes);
            ASSERT_TRUE(says("Stop it with Ctrl+C"));
            ASSERT_TRUE(eventually([&] { return document(target).has_value(); }, 60s)) << errors();
        } else {
            // Tovrin switched system sleep off, and noted it in the target.
            ASSERT_TRUE(eventually([&] {
                const auto noted = document(target);
                return noted && noted->value("clamshellModified", false);
            }, 60s)) << errors();
            EXPECT_EQ(document(target)->value("awakeMode", ""), "always");
        }
        quit();
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(settings())));
        EXPECT_EQ(fs::read_symlink(settings()), relative);
        ASSERT_TRUE(document(target).has_value()) << bytesOf(target);
        if (!c.damaged) {
            EXPECT_EQ(document(target)->value("clamshellModified", true), false);
            EXPECT_EQ(document(target)->value("agentGraceMinutes", 0), 10);
        }
        const std::vector<std::string> expected =
            c.damaged ? std::vector<std::string>{"defaults.json", "tovrin.json", "tovrin.json.unreadable"}
                      : std::vector<std::string>{"defaults.json", "tovrin.json"};
        EXPECT_EQ(names(dotfiles), expected);
        process_.reset();
    }
}

}  // namespace
}  // namespace tovrin
