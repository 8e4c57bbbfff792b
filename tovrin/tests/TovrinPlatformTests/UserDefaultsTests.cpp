#include "Common/CoroutineTesting.hpp"
#include "Common/Eventually.hpp"
#include "Common/FileTesting.hpp"
#include "Common/GroupProcess.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"
#include "TovrinPlatform/ClamshellFacilities.hpp"
#include "TovrinPlatform/JsonFileUserDefaults.hpp"
#include "TovrinPlatform/LoginItemService.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <functional>
#include <sstream>
#include <string>
#include <vector>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <condition_variable>
#include <mutex>

namespace tovrin::testing {
// Run just before each renameat2 of this program, with its flags: a person's
// save can land in that very instant.
std::function<void(unsigned int flags)> beforeRenameat2;
// Run just before each positioned read of this program, with its descriptor:
// a thread that reads a file can be held there.
std::function<void(int fd)> beforePread;
}  // namespace tovrin::testing

// Every renameat2 of the store linked into this program comes here first.
extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) noexcept
{
    using Real = int (*)(int, const char*, int, const char*, unsigned int);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "renameat2"));
    if (tovrin::testing::beforeRenameat2) {
        tovrin::testing::beforeRenameat2(flags);
    }
    return real(fromFolder, from, toFolder, to, flags);
}

// Every positioned read of the store linked into this program comes here first (under either
// of the C library's names for it).
extern "C" ssize_t pread(int fd, void* buffer, size_t size, off_t offset)
{
    using Real = ssize_t (*)(int, void*, size_t, off_t);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "pread"));
    if (tovrin::testing::beforePread) {
        tovrin::testing::beforePread(fd);
    }
    return real(fd, buffer, size, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset)
{
    using Real = ssize_t (*)(int, void*, size_t, off64_t);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "pread64"));
    if (tovrin::testing::beforePread) {
        tovrin::testing::beforePread(fd);
    }
    return real(fd, buffer, size, offset);
}

namespace tovrin {
namespace {

namespace fs = std::filesystem;
using Value = UserDefaults::Value;

class TemporaryFolder {
public:
    TemporaryFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "tovrin-defaults-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// ---- behaviour shared by both stores -----------------------------------------

struct StoreMaker {
    const char* name;
    std::function<std::shared_ptr<UserDefaults>(const fs::path& folder)> make;
};

class UserDefaultsContract : public ::testing::TestWithParam<StoreMaker> {
protected:
    TemporaryFolder folder;
    std::shared_ptr<UserDefaults> store = GetParam().make(folder.path());
};

TEST_P(UserDefaultsContract, EachValueKeepsItsTypeAndTypedReadersReadOnlyTheirOwn)
{
    struct Case {
        const char* key;
        Value value;
    };
    const Case cases[] = {
        {"text", Value{std::string("1")}},
        {"emptyText", Value{std::string()}},
        {"integer", Value{std::int64_t{1}}},
        {"negative", Value{std::int64_t{-9'000'000'000'000'000'000}}},
        {"double", Value{1.0}},
        {"fraction", Value{0.1}},
        {"true", Value{true}},
        {"false", Value{false}},
        {"data", Value{UserDefaults::Data{0x00, 0xff, 0x7b, 0x22}}},
        {"emptyData", Value{UserDefaults::Data{}}},
        {"list", Value{UserDefaults::StringList{"b", "a", "ü"}}},
        {"emptyList", Value{UserDefaults::StringList{}}},
    };
    for (const Case& c : cases) {
        store->setObject(c.key, c.value);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(store->object(c.key), c.value);
        const std::size_t kind = c.value.index();
        EXPECT_EQ(store->stringValue(c.key).has_value(), kind == 0);
        EXPECT_EQ(store->integerValue(c.key).has_value(), kind == 1);
        EXPECT_EQ(store->doubleValue(c.key).has_value(), kind == 1 || kind == 2);
        EXPECT_EQ(store->boolValue(c.key).has_value(), kind == 3);
        EXPECT_EQ(store->dataValue(c.key).has_value(), kind == 4);
        EXPECT_EQ(store->stringListValue(c.key).has_value(), kind == 5);
        EXPECT_TRUE(store->contains(c.key));
    }
    EXPECT_EQ(store->doubleValue("integer"), 1.0);
    EXPECT_FALSE(store->contains("missing"));
    EXPECT_EQ(store->object("missing"), std::nullopt);
}

TEST_P(UserDefaultsContract, OverwriteWithAnotherTypeAndRemove)
{
    store->setInteger("key", 3);
    store->setString("key", "3");
    EXPECT_EQ(store->integerValue("key"), std::nullopt);
    EXPECT_EQ(store->stringValue("key"), "3");

    store->remove("key");
    store->remove("never-set");
    EXPECT_FALSE(store->contains("key"));
}

TEST_P(UserDefaultsContract, WritesFromManyThreadsAreAllKept)
{
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([this, t] {
            for (int i = 0; i < 10; ++i) {
                store->setInteger("thread" + std::to_string(t) + "." + std::to_string(i), i);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(store->integerValue("thread" + std::to_string(t) + "." + std::to_string(i)), i);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, UserDefaultsContract,
    ::testing::Values(StoreMaker{"InMemory", [](const fs::path&) { return std::make_shared<InMemoryUserDefaults>(); }},
                      StoreMaker{"JsonFile",
                                 [](const fs::path& folder) {
                                     return std::make_shared<JsonFileUserDefaults>(folder / "tovrin" / "defaults.json");
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the JSON file -------------------------------------------------------------

class JsonFileUserDefaultsTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    fs::path file = folder.path() / "tovrin" / "defaults.json";
};

TEST_F(JsonFileUserDefaultsTest, ValuesSurviveANewStoreWithTheirTypes)
{
    {
        JsonFileUserDefaults first(file);
        first.setString("awakeMode", "agentOnly");
        first.setInteger("agentGraceMinutes", 0);
        first.setDouble("ratio", 2.0);
        first.setBool("preventClamshell", true);
        first.setData("record", {'{', '}', 0x00});
        first.setStringList("names", {"b", "a"});
    }
    JsonFileUserDefaults second(file);
    EXPECT_EQ(second.object("awakeMode"), Value{std::string("agentOnly")});
    EXPECT_EQ(second.object("agentGraceMinutes"), Value{std::int64_t{0}});
    EXPECT_EQ(second.object("ratio"), Value{2.0});
    EXPECT_EQ(second.object("preventClamshell"), Value{true});
    EXPECT_EQ(second.object("record"), (Value{UserDefaults::Data{'{', '}', 0x00}}));
    EXPECT_EQ(second.object("names"), (Value{UserDefaults::StringList{"b", "a"}}));

    // The file is plain JSON a person can read and edit.
    const auto json = nlohmann::json::parse(readFile(file));
    EXPECT_EQ(json.at("awakeMode"), "agentOnly");
    EXPECT_TRUE(json.at("agentGraceMinutes").is_number_integer());
    EXPECT_TRUE(json.at("ratio").is_number_float());
    EXPECT_EQ(json.at("record"), (nlohmann::json{{"data", "e30A"}}));
}

TEST_F(JsonFileUserDefaultsTest, EveryWriteIsSeenByTheNextReadOfAnyStoreOverTheFile)
{
    JsonFileUserDefaults a(file);
    JsonFileUserDefaults b(file);
    EXPECT_FALSE(b.contains("awakeMode"));
    for (const char* mode : {"always", "off", "agentOnly"}) {
        a.setString("awakeMode", mode);
        EXPECT_EQ(b.stringValue("awakeMode"), mode);
    }
    b.remove("awakeMode");
    EXPECT_FALSE(a.contains("awakeMode"));

    // A change made to the file by hand is seen as well.
    writeFile(file, R"({"awakeMode": "always", "agentGraceMinutes": 10})");
    EXPECT_EQ(a.stringValue("awakeMode"), "always");
    EXPECT_EQ(a.integerValue("agentGraceMinutes"), 10);
}

TEST_F(JsonFileUserDefaultsTest, ReplacesTheFileAtomically)
{
    JsonFileUserDefaults writer(file);
    JsonFileUserDefaults reader(file);
    writer.setString("big", std::string(20'000, 'a'));

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread readers([&] {
        while (!done) {
            const auto text = reader.stringValue("big");
            if (!text || text->size() != 20'000 || (text->front() != 'a' && text->front() != 'b')) {
                ++torn;
            }
        }
    });
    for (int i = 0; i < 40; ++i) {
        writer.setString("big", std::string(20'000, i % 2 ? 'a' : 'b'));
    }
    done = true;
    readers.join();
    EXPECT_EQ(torn, 0);

    // Nothing is left behind beside the file.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"defaults.json"});
}

// A dotfile manager keeps the settings elsewhere and links them in: a write
// goes to the file the links end at, keeping its permissions, and every link
// stays a link.
TEST_F(JsonFileUserDefaultsTest, ALinkedFileStaysLinkedAndItsTargetIsWritten)
{
    const fs::path dotfiles = folder.path() / "dotfiles" / "tovrin";
    writeFile(dotfiles / "defaults.json", R"({"awakeMode": "always"})");
    ASSERT_EQ(::chmod((dotfiles / "defaults.json").c_str(), 0640), 0);
    fs::create_symlink("tovrin/defaults.json", folder.path() / "dotfiles" / "current.json");
    fs::create_directories(file.parent_path());
    fs::create_symlink("../dotfiles/current.json", file);

    JsonFileUserDefaults store(file);
    store.setString("awakeMode", "agentOnly");

    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(fs::read_symlink(file), "../dotfiles/current.json");
    EXPECT_TRUE(fs::is_symlink(folder.path() / "dotfiles" / "current.json"));
    EXPECT_EQ(nlohmann::json::parse(readFile(dotfiles / "defaults.json")).at("awakeMode"), "agentOnly");
    struct stat info {};
    ASSERT_EQ(::stat((dotfiles / "defaults.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    for (const auto& at : {file.parent_path(), dotfiles}) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(at)) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"defaults.json"}) << at;
    }
    JsonFileUserDefaults again(file);
    EXPECT_EQ(again.stringValue("awakeMode"), "agentOnly");
}

TEST_F(JsonFileUserDefaultsTest, CreatesAPrivateFolderAndFile)
{
    JsonFileUserDefaults store(file);
    store.setBool("allowDisplaySleep", true);

    struct stat info {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(JsonFileUserDefaultsTest, UnreadableEntriesReadAsAbsentAndAreKeptOnWrite)
{
    fs::create_directories(file.parent_path());
    const std::string original = R"({
        "null": null,
        "object": {"x": 1},
        "mixedList": ["a", 1],
        "huge": 18446744073709551615,
        "badData": {"data": "!!!"},
        "dataAndMore": {"data": "", "x": 1},
        "awakeMode": "always"
    })";
    writeFile(file, original);

    JsonFileUserDefaults store(file);
    for (const char* key : {"null", "object", "mixedList", "huge", "badData", "dataAndMore"}) {
        EXPECT_EQ(store.object(key), std::nullopt) << key;
    }
    EXPECT_EQ(store.stringValue("awakeMode"), "always");

    store.setBool("preventClamshell", true);
    auto expected = nlohmann::json::parse(original);
    expected["preventClamshell"] = true;
    EXPECT_EQ(nlohmann::json::parse(readFile(file)), expected);
}

TEST_F(JsonFileUserDefaultsTest, AFileThatIsNotAJsonObjectReadsEmptyAndIsReplacedOnWrite)
{
    fs::create_directories(file.parent_path());
    for (const char* text : {"", "{\"awakeMode\": ", "[1, 2]", "\"always\""}) {
        SCOPED_TRACE(text);
        writeFile(file, text);
        JsonFileUserDefaults store(file);
        EXPECT_FALSE(store.contains("awakeMode"));
        store.setString("awakeMode", "off");
        EXPECT_EQ(nlohmann::json::parse(readFile(file)), (nlohmann::json{{"awakeMode", "off"}}));
    }
}

TEST_F(JsonFileUserDefaultsTest, AWriteThatCannotReachTheDiskIsStillSeenInTheProcess)
{
    // A plain file where the folder should be: nothing can be written.
    writeFile(folder.path() / "tovrin", "not a folder");
    JsonFileUserDefaults store(file);
    store.setString("awakeMode", "always");
    EXPECT_EQ(store.stringValue("awakeMode"), "always");
    EXPECT_FALSE(fs::exists(file));
}

// A settings file holding one value nested deep: written back at every level
// with its indent, 20 KB of it became 200 MB, and 100,000 levels overflowed
// the stack. Arrays and objects nest 127 levels at most, the outer object
// counting as the first; a file beyond that is unusable and kept aside.
TEST_F(JsonFileUserDefaultsTest, ValuesNestedBeyond127LevelsMakeTheFileUnusableAndItIsKeptAside)
{
    struct Case {
        const char* name;
        int levels;
        bool objects;
        bool usable;
    };
    const Case cases[] = {
        {"arrays127", 127, false, true},  {"objects127", 127, true, true},
        {"arrays128", 128, false, false}, {"objects128", 128, true, false},
        {"arrays100000", 100'000, false, false}, {"objects100000", 100'000, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(file.parent_path(), ignored);
        // The outer object is the first level; the value "deep" holds the rest.
        std::string deep;
        for (int level = 1; level < c.levels; ++level) {
            deep += c.objects ? "{\"a\":" : "[";
        }
        deep += "1";
        for (int level = 1; level < c.levels; ++level) {
            deep += c.objects ? "}" : "]";
        }
        const std::string original = "{\"awakeMode\": \"always\", \"deep\": " + deep + "}\n";
        writeFile(file, original);

        JsonFileUserDefaults store(file);
        store.settle();
        const auto notices = store.takeNotices();
        store.setBool("preventClamshell", true);
        const auto written = nlohmann::json::parse(readFile(file));
        EXPECT_EQ(written.at("preventClamshell"), true);
        if (c.usable) {
            EXPECT_TRUE(notices.empty()) << notices.front();
            EXPECT_EQ(store.stringValue("awakeMode"), "always");
            // The deep value is kept as it was.
            auto expected = nlohmann::json::parse(original);
            expected["preventClamshell"] = true;
            EXPECT_EQ(written, expected);
            EXPECT_FALSE(fs::exists(file.string() + ".unreadable"));
        } else {
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_NE(notices.front().find("nested more than 127 levels deep"), std::string::npos) << notices.front();
            EXPECT_NE(notices.front().find("it is kept as " + file.string() + ".unreadable"), std::string::npos)
                << notices.front();
            EXPECT_EQ(readFile(file.string() + ".unreadable"), original);
            EXPECT_FALSE(store.contains("awakeMode"));
            EXPECT_EQ(written, (nlohmann::json{{"preventClamshell", true}}));
        }
    }
}

// A person saving the file by hand, in place or by rename, while a store in
// another process keeps writing it: no save is undone, whether the store read
// the file just as it was emptied or half written, a save came between its
// read and its replacement of the file, or landed in the file it replaced.
TEST_F(JsonFileUserDefaultsTest, HandSavesByRenameWhileTheStoreWritesAreNeverUndone)
{
    testing::ensureCoreApplication();
    testing::GroupProcess race;
    race.setProcessChannelMode(QProcess::SeparateChannels);
    // The in-place saver pauses up to 5 ms after its truncation and halfway.
    race.start(TOVRIN_SETTINGS_RACE_BINARY, {"race", QString::fromStdString(file.string()), "200", "5000"});
    ASSERT_TRUE(race.waitForStarted(30000));
    ASSERT_TRUE(race.waitForFinished(600000)) << race.readAllStandardError().toStdString();
    const std::string said = race.readAllStandardOutput().toStdString();
    const std::string errors = race.readAllStandardError().toStdString();
    ASSERT_EQ(race.exitCode(), 0) << said << errors;
    // A save by rename is never undone, nor one of any other way: an in-place
    // save whose writer opened the file before the store's exchange and wrote
    // into it only after the store's check goes into the file the store
    // replaced, which the store watches and gives back. With holds of up to
    // 200 ms, tovrin/bench/settings_race_bench.py.
    EXPECT_NE(said.find("(rename 0 of "), std::string::npos) << said << errors;
    EXPECT_NE(said.find("undone 0 of "), std::string::npos) << said << errors;
    // Nothing is left beside the file: no temporary, no save put back twice.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"defaults.json"});
}

// The names in the settings folder.
std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool writeAllTo(int fd, const std::string& text)
{
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// A person's save whose saver opened the file before Tovrin's write and wrote
// into it only after Tovrin had compared what it moved aside: the save lands
// in the file Tovrin moved aside, which has no name any more. Tovrin sees it
// there and gives it back, with its own changes since applied to it; it was
// lost without a word.
TEST_F(JsonFileUserDefaultsTest, AHandSaveWrittenIntoTheFileTovrinMovedAsideIsGivenBack)
{
    struct Case {
        const char* name;
        // Opens the file as the saver does, before Tovrin writes.
        int (*open)(const fs::path& file);
        // How many changes Tovrin writes before the saver writes.
        int changes;
        // The saver writes just as Tovrin's second write puts its file in
        // place, not after it.
        bool duringSecondWrite = false;
    };
    const auto forUpdate = [](const fs::path& file) {
        // Opened for update and loaded, as a script edits the settings.
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        char buffer[4096];
        while (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0) {
        }
        return fd;
    };
    const auto emptied = [](const fs::path& file) { return ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC); };
    const Case cases[] = {
        {"oneDescriptor", forUpdate, 1},
        {"oneDescriptorAfterTwoWrites", forUpdate, 2},
        {"truncateAndWrite", emptied, 1},
        {"oneDescriptorWhileTovrinWritesAgain", forUpdate, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(file.parent_path(), ignored);
        writeFile(file, R"({"awakeMode": "off", "agentGraceMinutes": 10})");
        JsonFileUserDefaults store(file);
        ASSERT_EQ(store.stringValue("awakeMode"), "off");

        const int fd = c.open(file);
        ASSERT_GE(fd, 0);
        // The saver's write, into the file it opened.
        const std::string hand = "{\"awakeMode\": \"always\", \"agentGraceMinutes\": 10}\n";
        bool saved = false;
        const auto save = [&] {
            saved = ::lseek(fd, 0, SEEK_SET) == 0 && ::ftruncate(fd, 0) == 0 && writeAllTo(fd, hand);
            ::close(fd);
        };
        int exchanges = 0;
        if (c.duringSecondWrite) {
            testing::beforeRenameat2 = [&](unsigned int flags) {
                if ((flags & RENAME_EXCHANGE) != 0 && ++exchanges == 2) {
                    save();
                }
            };
        }
        store.setBool("preventClamshell", true);
        if (c.changes > 1) {
            store.setInteger("agentGraceMinutes", 5);
        }
        testing::beforeRenameat2 = nullptr;
        if (!c.duringSecondWrite) {
            save();
        }
        ASSERT_TRUE(saved);

        nlohmann::json expected = nlohmann::json::parse(hand);
        expected["preventClamshell"] = true;
        if (c.changes > 1) {
            expected["agentGraceMinutes"] = 5;
        }
        EXPECT_TRUE(testing::eventually([&] {
            const auto now = nlohmann::json::parse(readFile(file), nullptr, false);
            return now == expected;
        })) << readFile(file);
        EXPECT_EQ(store.stringValue("awakeMode"), "always");
        EXPECT_EQ(store.boolValue("preventClamshell"), true);
        // The file it was written into goes once the saver has let go of it.
        EXPECT_TRUE(testing::eventually([&] {
            return namesIn(file.parent_path()) == std::vector<std::string>{"defaults.json"};
        })) << ::testing::PrintToString(namesIn(file.parent_path()));
        EXPECT_EQ(store.takeNotices(), std::vector<std::string>{});
    }
}

// A save that writes over the file from its start and cuts it to size only
// afterwards leaves, for an instant, its whole value followed by what is left
// of the longer one before. Read in that instant just after a change, it is a
// save under way, not damage: it was kept aside and Tovrin's older settings
// written in its place ("always" back to "off").
TEST_F(JsonFileUserDefaultsTest, AWholeValueFollowedByLeftOverBytesJustAfterAChangeIsASaveUnderWay)
{
    writeFile(file, R"({"awakeMode": "off", "agentGraceMinutes": 10, "selectedDuration": "hours5"})");
    JsonFileUserDefaults store(file);
    ASSERT_EQ(store.stringValue("awakeMode"), "off");

    const std::string hand = "{\"awakeMode\": \"always\"}\n";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAllTo(fd, hand));
    // The saver cuts the file to size once Tovrin has read it as it is now.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, file.c_str(), IN_CLOSE_NOWRITE), 0);
    std::thread saver([&] {
        pollfd read{watch, POLLIN, 0};
        if (::poll(&read, 1, 30000) == 1) {
            EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(hand.size())), 0);
        }
        ::close(fd);
    });
    store.setInteger("agentGraceMinutes", 5);
    saver.join();
    ::close(watch);

    EXPECT_EQ(nlohmann::json::parse(readFile(file), nullptr, false),
              (nlohmann::json{{"awakeMode", "always"}, {"agentGraceMinutes", 5}}));
    EXPECT_EQ(store.stringValue("awakeMode"), "always");
    EXPECT_EQ(namesIn(file.parent_path()), std::vector<std::string>{"defaults.json"});
    EXPECT_EQ(store.takeNotices(), std::vector<std::string>{});
}

// A person's settings with the number of their save.
std::string handSave(int number)
{
    return "{\"awakeMode\": \"always\", \"hand\": " + std::to_string(number) + "}\n";
}

// Opens the file for update and reads it, as a script that edits the settings does before it
// writes them.
int openForUpdate(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    char buffer[4096];
    while (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0) {
    }
    return fd;
}

// Writes `text` over what `fd` holds, from its start.
bool saveThrough(int fd, const std::string& text)
{
    return ::lseek(fd, 0, SEEK_SET) == 0 && ::ftruncate(fd, 0) == 0 && writeAllTo(fd, text);
}

std::optional<nlohmann::json> documentAt(const fs::path& file)
{
    auto parsed = nlohmann::json::parse(readFile(file), nullptr, false);
    if (parsed.is_discarded()) {
        return std::nullopt;
    }
    return parsed;
}

// Save 3 goes through a descriptor opened before Tovrin's write, so it lands in the file
// Tovrin moved aside; save 4 follows at the name, in place into the file Tovrin put there or
// by rename, right after (0 µs) or a millisecond later. The late save was given back over the
// newer one: an in-place save into Tovrin's own file passed for Tovrin's, and change times that
// tie at the kernel's resolution went to the older save. The newer save stands; the late one,
// unless it was given back before the newer save came, is kept aside and said.
TEST_F(JsonFileUserDefaultsTest, ALateSaveIsNeverGivenBackOverANewerOne)
{
    struct Case {
        const char* name;
        bool byRename;
        std::chrono::microseconds gap;
    };
    const Case cases[] = {
        {"inPlace0us", false, std::chrono::microseconds(0)},
        {"inPlace1ms", false, std::chrono::microseconds(1000)},
        {"byRename0us", true, std::chrono::microseconds(0)},
        {"byRename1ms", true, std::chrono::microseconds(1000)},
    };
    for (const Case& c : cases) {
        // Each way several times: the late save's watch and the newer save race.
        for (int run = 0; run < 5; ++run) {
            SCOPED_TRACE(std::string(c.name) + " run " + std::to_string(run));
            std::error_code ignored;
            fs::remove_all(file.parent_path(), ignored);
            writeFile(file, handSave(2));
            std::vector<std::string> notices;
            {
                JsonFileUserDefaults store(file);
                ASSERT_EQ(store.integerValue("hand"), 2);
                const int late = openForUpdate(file);
                ASSERT_GE(late, 0);
                store.setBool("preventClamshell", true);
                ASSERT_TRUE(saveThrough(late, handSave(3)));
                ::close(late);
                if (c.gap.count() > 0) {
                    std::this_thread::sleep_for(c.gap);
                }
                // Save 4 changes what it finds at the name.
                if (c.byRename) {
                    auto document = documentAt(file).value_or(nlohmann::json::object());
                    document["hand"] = 4;
                    const fs::path beside = file.parent_path() / "hand-save";
                    writeFile(beside, document.dump(2) + "\n");
                    fs::rename(beside, file);
                } else {
                    const int now = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
                    ASSERT_GE(now, 0);
                    std::string text(4096, '\0');
                    const ssize_t got = ::read(now, text.data(), text.size());
                    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
                    auto document = nlohmann::json::parse(text, nullptr, false);
                    ASSERT_TRUE(document.is_object()) << text;
                    document["hand"] = 4;
                    ASSERT_TRUE(saveThrough(now, document.dump(2) + "\n"));
                    ::close(now);
                }
                // Tovrin's next change looks at what landed before it.
                store.setInteger("agentGraceMinutes", 5);
                EXPECT_EQ(store.integerValue("hand"), 4);
                notices = store.takeNotices();
            }
            const auto now = documentAt(file);
            ASSERT_TRUE(now) << readFile(file);
            EXPECT_EQ(now->value("hand", -1), 4) << readFile(file);
            EXPECT_EQ(now->value("agentGraceMinutes", -1), 5) << readFile(file);
            const fs::path kept = file.string() + ".late-save";
            if (fs::exists(kept)) {
                EXPECT_EQ(documentAt(kept).value_or(nlohmann::json()).value("hand", -1), 3) << readFile(kept);
                ASSERT_EQ(notices.size(), 1u);
                EXPECT_NE(notices.front().find("it is kept as " + kept.string()), std::string::npos)
                    << notices.front();
                EXPECT_EQ(notices.front().find("could not be read"), std::string::npos) << notices.front();
                EXPECT_EQ(namesIn(file.parent_path()), (std::vector<std::string>{"defaults.json", "defaults.json.late-save"}));
            } else {
                // Given back before save 4 came, which then changed it.
                EXPECT_EQ(notices, std::vector<std::string>{});
                EXPECT_EQ(namesIn(file.parent_path()), std::vector<std::string>{"defaults.json"});
            }
        }
    }
}

// A save that came between is put back by exchanging the two names again; for that moment the
// name holds Tovrin's own new file, and a saver that opens the name then writes into a file that
// goes with Tovrin's write. It was lost without a word; it is given back as a late save is.
TEST_F(JsonFileUserDefaultsTest, ASaveIntoTovrinsFileInTheMomentBeforeAPutBackIsGivenBack)
{
    writeFile(file, handSave(2));
    JsonFileUserDefaults store(file);
    ASSERT_EQ(store.integerValue("hand"), 2);
    int exchanges = 0;
    int late = -1;
    testing::beforeRenameat2 = [&](unsigned int flags) {
        if ((flags & RENAME_EXCHANGE) == 0) {
            return;
        }
        ++exchanges;
        if (exchanges == 1) {
            // A save in place, after Tovrin's last look: it is put back.
            const int now = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(now, 0);
            ASSERT_TRUE(writeAllTo(now, handSave(3)));
            ::close(now);
        } else if (exchanges == 2) {
            // Just before the put-back: the name holds Tovrin's file.
            late = openForUpdate(file);
        }
    };
    store.setBool("preventClamshell", true);
    testing::beforeRenameat2 = nullptr;
    ASSERT_GE(late, 0);
    ASSERT_TRUE(saveThrough(late, handSave(4)));
    ::close(late);
    store.setInteger("agentGraceMinutes", 5);
    EXPECT_TRUE(testing::eventually([&] {
        const auto now = documentAt(file);
        return now && now->value("hand", -1) == 4 && now->value("agentGraceMinutes", -1) == 5 &&
               now->value("preventClamshell", false);
    })) << readFile(file);
    EXPECT_TRUE(testing::eventually([&] {
        return namesIn(file.parent_path()) == std::vector<std::string>{"defaults.json"};
    })) << ::testing::PrintToString(namesIn(file.parent_path()));
    EXPECT_EQ(store.takeNotices(), std::vector<std::string>{});
}

// Holds the store's watching thread (any thread but the test's) at its first read of one file
// until let go: what it does then is done by the store's next change instead, or happens while
// it waits to read. Let go, and the read hook gone, whatever way the test ends; made before the
// store, whose end waits for that thread, and let go of (`letGo`) before that end.
class ReadHold {
public:
    ReadHold()
    {
        testing::beforePread = [this](int fd) {
            struct stat read {};
            std::unique_lock lock(mutex_);
            if (std::this_thread::get_id() == testThread_ || !file_ || ::fstat(fd, &read) != 0 ||
                read.st_ino != file_->st_ino || read.st_dev != file_->st_dev || released_) {
                return;
            }
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        };
    }
    ~ReadHold()
    {
        letGo();
        testing::beforePread = nullptr;
    }
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;

    // From now on the first read of the file `fd` is.
    bool hold(int fd)
    {
        struct stat file {};
        if (::fstat(fd, &file) != 0) {
            return false;
        }
        std::lock_guard lock(mutex_);
        file_ = file;
        return true;
    }
    // Whether the watching thread is held now, waiting a generous while for it.
    bool held()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return held_; });
    }
    void letGo()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    const std::thread::id testThread_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<struct stat> file_;
    bool held_ = false;
    bool released_ = false;
};

// A script's two edits in a row, each through a descriptor opened on the name: the first (save
// 3) held long enough to land in the file one of Tovrin's writes moved aside, the second (save
// 4) opened on Tovrin's next file just before another write moved that aside too, and written
// only once Tovrin had begun looking at the files moved aside: after it had taken what inotify
// said, before it read the second file. Save 3 was given back, then save 4 was judged by the
// order of what inotify had said before it was written (the moment its file went aside), taken
// for older than save 3 and kept aside: the script's last edit was undone. A file is judged by
// every write inotify has reported up to its reading, so save 4 stands.
TEST_F(JsonFileUserDefaultsTest, ALateSaveWrittenWhileTovrinLooksIsJudgedByItsOwnWrite)
{
    writeFile(file, handSave(2));
    ReadHold watching;
    std::vector<std::string> notices;
    {
        JsonFileUserDefaults store(file);
        const std::shared_ptr<void> atTheEnd(nullptr, [&](void*) {
            testing::beforeRenameat2 = nullptr;
            watching.letGo();
        });
        ASSERT_EQ(store.integerValue("hand"), 2);
        const int first = openForUpdate(file);
        ASSERT_GE(first, 0);
        ASSERT_TRUE(watching.hold(first));
        store.setBool("preventClamshell", true);
        const int second = openForUpdate(file);
        ASSERT_GE(second, 0);
        store.setInteger("agentGraceMinutes", 5);
        ASSERT_TRUE(saveThrough(first, handSave(3)));
        ::close(first);
        // The watching thread, come to read save 3, waits: the next change looks at it.
        ASSERT_TRUE(watching.held());
        // Save 4 lands as save 3 is given back.
        bool secondSaved = false;
        testing::beforeRenameat2 = [&](unsigned int flags) {
            if ((flags & RENAME_EXCHANGE) != 0 && !secondSaved) {
                secondSaved = saveThrough(second, handSave(4));
                ::close(second);
            }
        };
        store.setInteger("agentGraceMinutes", 6);
        testing::beforeRenameat2 = nullptr;
        watching.letGo();
        EXPECT_TRUE(secondSaved);
        store.setInteger("agentGraceMinutes", 7);
        EXPECT_EQ(store.integerValue("hand"), 4);
        notices = store.takeNotices();
    }
    // Save 4 as written, with Tovrin's changes since its file went aside.
    nlohmann::json expected = nlohmann::json::parse(handSave(4));
    expected["agentGraceMinutes"] = 7;
    EXPECT_EQ(documentAt(file), expected) << readFile(file);
    EXPECT_EQ(notices, std::vector<std::string>{});
    EXPECT_EQ(namesIn(file.parent_path()), std::vector<std::string>{"defaults.json"});
}

// The same seen by the store's watching thread: a script's save written in two parts into the
// file Tovrin moved aside, a person's save by rename at the name found (and written over by
// Tovrin) between the two. The thread took the file for a look after the first part and read it
// once the second was in; it judged the whole save by the first part's moment, older than the
// person's save, and kept it aside, though its last write came after. It is judged by that last
// write, and given back.
TEST_F(JsonFileUserDefaultsTest, ASaveFinishedWhileTheWatchingThreadLooksIsJudgedByItsLastWrite)
{
    writeFile(file, handSave(2));
    ReadHold watching;
    std::vector<std::string> notices;
    {
        JsonFileUserDefaults store(file);
        const std::shared_ptr<void> atTheEnd(nullptr, [&](void*) { watching.letGo(); });
        ASSERT_EQ(store.integerValue("hand"), 2);
        const int late = openForUpdate(file);
        ASSERT_GE(late, 0);
        ASSERT_TRUE(watching.hold(late));
        store.setBool("preventClamshell", true);
        const std::string save = handSave(4);
        ASSERT_TRUE(saveThrough(late, save.substr(0, save.size() / 2)));
        ASSERT_TRUE(watching.held());
        // Save 3 at the name, by rename, seen by the store.
        auto atName = documentAt(file).value_or(nlohmann::json::object());
        atName["hand"] = 3;
        const fs::path beside = file.parent_path() / "hand-save";
        writeFile(beside, atName.dump(2) + "\n");
        fs::rename(beside, file);
        ASSERT_EQ(store.integerValue("hand"), 3);
        // Written over by Tovrin, as it is before a late save may be given back over it.
        store.setInteger("agentGraceMinutes", 5);
        ASSERT_TRUE(writeAllTo(late, save.substr(save.size() / 2)));
        ::close(late);
        watching.letGo();
        EXPECT_TRUE(testing::eventually([&] { return store.integerValue("hand") == 4; })) << readFile(file);
        notices = store.takeNotices();
    }
    nlohmann::json expected = nlohmann::json::parse(handSave(4));
    expected["agentGraceMinutes"] = 5;
    expected["preventClamshell"] = true;
    EXPECT_EQ(documentAt(file), expected) << readFile(file);
    EXPECT_EQ(notices, std::vector<std::string>{});
    EXPECT_EQ(namesIn(file.parent_path()), std::vector<std::string>{"defaults.json"});
}

// A save written into the file Tovrin moved aside just before the store ends (Tovrin quits
// while a script edits the settings) was lost without a word: the end closed the watched files
// without a last look. Written just before, it is given back; written after the end, it is
// found at the next start, kept aside and said.
TEST_F(JsonFileUserDefaultsTest, ASaveLandingAtTheStoresEndIsNeverLost)
{
    for (const bool afterTheEnd : {false, true}) {
        SCOPED_TRACE(afterTheEnd ? "after the end" : "just before the end");
        std::error_code ignored;
        fs::remove_all(file.parent_path(), ignored);
        writeFile(file, handSave(2));
        int late = -1;
        {
            JsonFileUserDefaults store(file);
            ASSERT_EQ(store.integerValue("hand"), 2);
            late = openForUpdate(file);
            ASSERT_GE(late, 0);
            store.setBool("preventClamshell", true);
            if (!afterTheEnd) {
                ASSERT_TRUE(saveThrough(late, handSave(3)));
                ::close(late);
            }
        }
        if (!afterTheEnd) {
            const auto now = documentAt(file);
            ASSERT_TRUE(now) << readFile(file);
            EXPECT_EQ(now->value("hand", -1), 3) << readFile(file);
            EXPECT_EQ(now->value("preventClamshell", false), true) << readFile(file);
            EXPECT_EQ(namesIn(file.parent_path()), std::vector<std::string>{"defaults.json"});
            continue;
        }
        ASSERT_TRUE(saveThrough(late, handSave(3)));
        ::close(late);
        JsonFileUserDefaults next(file);
        next.settle();
        const auto notices = next.takeNotices();
        const fs::path kept = file.string() + ".late-save";
        ASSERT_EQ(notices.size(), 1u) << ::testing::PrintToString(namesIn(file.parent_path()));
        EXPECT_NE(notices.front().find("it is kept as " + kept.string()), std::string::npos) << notices.front();
        EXPECT_EQ(documentAt(kept).value_or(nlohmann::json()).value("hand", -1), 3) << readFile(kept);
        EXPECT_EQ(next.integerValue("hand"), 2);
        EXPECT_EQ(next.boolValue("preventClamshell"), true);
        EXPECT_EQ(namesIn(file.parent_path()), (std::vector<std::string>{"defaults.json", "defaults.json.late-save"}));
    }
}

// A saver holding the file Tovrin moved aside past the watch's two seconds: a save written
// whole after them was lost without a word, and one still being written when they ended was
// given back cut, kept aside as damaged and Tovrin's older settings written in its place. The
// file is watched while the saver holds it, and its save is given back whole once written.
TEST_F(JsonFileUserDefaultsTest, ASaveWrittenPastTheWatchsTimeIsGivenBackWhole)
{
    for (const bool halfBefore : {false, true}) {
        SCOPED_TRACE(halfBefore ? "half written before the time ends" : "written after the time ends");
        std::error_code ignored;
        fs::remove_all(file.parent_path(), ignored);
        writeFile(file, handSave(2));
        JsonFileUserDefaults store(file);
        ASSERT_EQ(store.integerValue("hand"), 2);
        const int late = openForUpdate(file);
        ASSERT_GE(late, 0);
        store.setBool("preventClamshell", true);
        const std::string save = handSave(3);
        const std::size_t half = halfBefore ? save.size() / 2 : 0;
        ASSERT_TRUE(saveThrough(late, save.substr(0, half)));
        // The case is the watch's time passing: nothing to wait for but the clock.
        const auto past = std::chrono::steady_clock::now() + JsonFileUserDefaults::lateSaveWatch +
                          std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < past) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(writeAllTo(late, save.substr(half)));
        ::close(late);
        store.setInteger("agentGraceMinutes", 5);
        EXPECT_TRUE(testing::eventually([&] {
            const auto now = documentAt(file);
            return now && now->value("hand", -1) == 3 && now->value("agentGraceMinutes", -1) == 5 &&
                   now->value("preventClamshell", false);
        })) << readFile(file);
        EXPECT_EQ(store.integerValue("hand"), 3);
        EXPECT_TRUE(testing::eventually([&] {
            return namesIn(file.parent_path()) == std::vector<std::string>{"defaults.json"};
        })) << ::testing::PrintToString(namesIn(file.parent_path()));
        EXPECT_EQ(store.takeNotices(), std::vector<std::string>{});
    }
}

TEST(JsonFileUserDefaultsPathTest, FollowsXdgConfigHomeElseHomeConfig)
{
    const char* savedHome = std::getenv("HOME");
    const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
    const std::string home = savedHome ? savedHome : "";
    const std::optional<std::string> config = savedConfig ? std::optional<std::string>(savedConfig) : std::nullopt;

    ::setenv("HOME", "/home/someone", 1);
    struct Case {
        std::optional<std::string> config;
        const char* expected;
    };
    const Case cases[] = {
        {"/tmp/config", "/tmp/config/tovrin/defaults.json"},
        {std::nullopt, "/home/someone/.config/tovrin/defaults.json"},
        {"", "/home/someone/.config/tovrin/defaults.json"},
        {"relative/config", "/home/someone/.config/tovrin/defaults.json"},
    };
    for (const Case& c : cases) {
        if (c.config) {
            ::setenv("XDG_CONFIG_HOME", c.config->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
        EXPECT_EQ(JsonFileUserDefaults::standardPath(), fs::path(c.expected));
    }

    ::setenv("HOME", home.c_str(), 1);
    if (config) {
        ::setenv("XDG_CONFIG_HOME", config->c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

// Every folder the application keeps a file in is found in the home folder the same way: HOME
// when it is an absolute path, else the password database's (HOME set but empty, as a unit may
// leave it, included), under the XDG base directory when that is an absolute path.
// Sets variables for one test and puts back what was there.
class Variables {
public:
    ~Variables()
    {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value)
    {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

fs::path passwordDatabaseHome()
{
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? fs::path(entry->pw_dir) : fs::path();
}

TEST(HomeFolders, HomeEmptyOrRelativeIsTheAccountsHome)
{
    const fs::path account = passwordDatabaseHome();
    ASSERT_TRUE(account.is_absolute());
    struct Folder {
        const char* what;
        const char* base;  // the XDG base directory it lies in
        std::function<fs::path()> path;
        fs::path belowHome;  // below the home when the base directory is not set
        fs::path belowBase;
    };
    const std::vector<Folder> folders{
        {"settings", "XDG_CONFIG_HOME", [] { return JsonFileUserDefaults::standardPath(); },
         ".config/tovrin/defaults.json", "tovrin/defaults.json"},
        {"login item", "XDG_CONFIG_HOME", [] { return XdgAutostartLoginItem::standardPath(); },
         ".config/autostart/tovrin.desktop", "autostart/tovrin.desktop"},
        {"simulated world", "XDG_STATE_HOME", [] { return fs::path(simulatedWorldFolder()); },
         ".local/state/tovrin/sim", "tovrin/sim"},
    };
    struct Row {
        const char* what;
        std::optional<std::string> home;
        std::optional<std::string> base;
        fs::path expectedHome;  // where the folder lies below, when the base is not used
        bool baseUsed;
    };
    const std::vector<Row> rows{
        {"home given", "/home/someone", std::nullopt, "/home/someone", false},
        {"home empty", "", std::nullopt, account, false},
        {"home unset", std::nullopt, std::nullopt, account, false},
        {"home relative", "someone", std::nullopt, account, false},
        {"base directory empty", "/home/someone", "", "/home/someone", false},
        {"base directory relative", "/home/someone", "base", "/home/someone", false},
        {"base directory given", "/home/someone", "/var/base", {}, true},
    };
    Variables variables;
    variables.set("TOVRIN_SIM_DIR", std::nullopt);
    for (const Folder& folder : folders) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(folder.what) + ", " + row.what);
            variables.set("HOME", row.home);
            variables.set("XDG_CONFIG_HOME", std::nullopt);
            variables.set("XDG_STATE_HOME", std::nullopt);
            variables.set(folder.base, row.base);
            EXPECT_EQ(folder.path(), row.baseUsed ? fs::path(*row.base) / folder.belowBase
                                                  : row.expectedHome / folder.belowHome);
        }
    }
    // An empty TOVRIN_SIM_DIR names no world either.
    variables.set("HOME", "/home/someone");
    variables.set("XDG_STATE_HOME", std::nullopt);
    variables.set("TOVRIN_SIM_DIR", "");
    EXPECT_EQ(simulatedWorldFolder(), "/home/someone/.local/state/tovrin/sim");
}

}  // namespace
}  // namespace tovrin
