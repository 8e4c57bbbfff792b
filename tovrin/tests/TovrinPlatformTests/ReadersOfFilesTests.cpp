// Every file the application reads, with a named pipe or a folder in its
// place: the read answers at once (never waiting for a writer to come) and
// refuses it with the system's reason where it reports one.

#include "Common/CoroutineTesting.hpp"
#include "Common/FileTesting.hpp"
#include "TovrinLink/RemotePipe.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/HelperInstallation.hpp"
#include "TovrinPlatform/HelperRegistration.hpp"
#include "TovrinPlatform/LinuxProcessInspector.hpp"
#include "TovrinPlatform/LoginItemService.hpp"
#include "TovrinPlatform/PowerAssertionBackend.hpp"
#include "TovrinPlatform/PowerSource.hpp"
#include "TovrinPlatform/ProcessState.hpp"
#include "TovrinPlatform/RegularFile.hpp"
#include "TovrinPlatform/SimulatedLocationManager.hpp"
#include "TovrinPlatform/SimulatedWorldFile.hpp"
#include "TovrinPlatform/SystemSleepState.hpp"

#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each case gets a folder of its own, removed with whatever the reader left in it.
class ReadersHome {
public:
    ReadersHome()
    {
        // mkdtemp writes the chosen name over the six X's in place, so it needs a string it may
        // change.
        std::string pattern = (fs::temp_directory_path() / "tovrin-readers-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ReadersHome() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

enum class InThePlace { pipe, folder };

// What `read` answers with `what` at `path`, and whether it waited on the pipe:
// should it still wait after a generous deadline, a watchdog gives it writers
// (each open of the pipe then ends at once) so that the test goes on.
std::pair<std::string, bool> readWhileWatched(const fs::path& path, const std::function<std::string()>& read)
{
    // The mutex guards done, which both threads touch. The caller reads waited only after the
    // join, when the watchdog can no longer write it.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool waited = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        // wait_for gives the predicate's value, so a read that ends within the 60 seconds leaves
        // waited false and no writer is ever opened.
        if (finished.wait_for(lock, 60s, [&] { return done; })) {
            return;
        }
        waited = true;
        // A reader may open the pipe more than once, so writers keep coming, about every 100 ms,
        // until the read has answered.
        while (!done) {
            // The lock is let go during the open, so that the caller can set done meanwhile.
            lock.unlock();
            // With O_NONBLOCK this open fails at once when nobody is reading the pipe, so the
            // watchdog cannot get stuck itself. When it succeeds, the close that follows gives the
            // reader an end of file.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) {
                ::close(writer);
            }
            lock.lock();
            finished.wait_for(lock, 100ms, [&] { return done; });
        }
    });
    std::string answer = read();
    {
        std::lock_guard lock(mutex);
        // Set under the lock, so the change cannot fall between the watchdog's check of done and
        // its going to sleep, where the notification would be lost.
        done = true;
    }
    finished.notify_all();
    // The thread uses this function's locals by reference, so it must have ended before they go;
    // destroying a thread not yet joined would also end the program.
    watchdog.join();
    return {answer, waited};
}

// The two prefixes keep an empty read, "read ", apart from a refusal, so a table entry can expect
// either as plain text.
std::string refusalOf(const tl::expected<std::string, RegularFile::Refusal>& read)
{
    return read ? "read " + *read : "refused: " + read.error().reason;
}

// One row of the table: the pipe or folder is put at path, read runs against the temporary folder,
// and its text is compared whole with the answer for that kind.
struct FileReader {
    const char* name;
    // Where the reader looks, in the temporary folder.
    std::string path;
    // Sets up what else the reader needs, reads, and says what it found.
    std::function<std::string(const fs::path& folder)> read;
    // "{folder}" in an expected answer stands for the temporary folder's path, which is not known
    // until the case runs.
    std::string withPipe;
    std::string withFolder;
};

TEST(ReadersOfFiles, AnswerAtOnceAndRefuseWhatIsNotARegularFile)
{
    testing::ensureCoreApplication();
    const std::string notRegular = "not a regular file";
    const std::string isDirectory = "Is a directory";
    const std::vector<FileReader> readers = {
        {"the opener, a whole file", "file",
         [](const fs::path& folder) { return refusalOf(RegularFile::readWhole((folder / "file").string())); },
         "refused: " + notRegular, "refused: " + isDirectory},
        {"the opener, a file's start", "file",
         [](const fs::path& folder) { return refusalOf(RegularFile::readStart((folder / "file").string(), 64)); },
         "refused: " + notRegular, "refused: " + isDirectory},
        {"the opener, a file's start into kept room", "file",
         [](const fs::path& folder) {
             // The read answers with a view, while refusalOf takes a string, so the bytes are
             // copied out before room goes out of scope.
             std::string room;
             const auto read = RegularFile::readStartInto((folder / "file").string(), 64, room);
             return refusalOf(read.map([](std::string_view bytes) { return std::string(bytes); }));
         },
         "refused: " + notRegular, "refused: " + isDirectory},
        // Taken for a file the proc file system makes, it is not asked what it
        // is, but the read still never waits.
        {"the opener, a kernel file into kept room", "file",
         [](const fs::path& folder) {
             // The pipe has no writer, so reading it without waiting comes to an end with no
             // bytes: the expected answer is "read " with nothing after it. A folder is still
             // refused, by the system's own reason.
             std::string room;
             const auto read =
                 RegularFile::readStartInto((folder / "file").string(), 64, room, RegularFile::Kind::procFile);
             return refusalOf(read.map([](std::string_view bytes) { return std::string(bytes); }));
         },
         "read ", "refused: " + isDirectory},
        {"the simulated world", "world.json",
         [](const fs::path& folder) {
             // The error's text has the reason last, so what follows its final ": " is compared
             // and the words before it are left out.
             const auto world = SimulatedWorldFile(folder.string()).read();
             return world ? world->dump() : world.error().substr(world.error().rfind(": ") + 2);
         },
         notRegular, isDirectory},
        {"the simulated location", "world.json",
         [](const fs::path& folder) {
             // The status carries no reason, so the pipe and the folder both give 0, and the check
             // is on the value and on not waiting.
             SimulatedLocationManager location(folder.string());
             return std::to_string(static_cast<int>(location.authorizationStatus()));
         },
         "0", "0"},
        {"the simulated sleep state", std::string(HelperInstallation::simulatedSleepStateName),
         [](const fs::path& folder) {
             // Three answers are kept apart: "off" when sleep is disabled, "on" when it is not,
             // and "unknown" when the state could not be read. Both kinds must give the last, not
             // a guess of "on".
             const auto disabled = SimulatedSleepState(folder.string()).systemSleepDisabled();
             return disabled ? (*disabled ? "off" : "on") : "unknown";
         },
         "unknown", "unknown"},
        {"the simulated helper's registration", "world.json",
         [](const fs::path& folder) {
             return std::to_string(static_cast<int>(SimulatedHelperRegistration(folder.string()).status()));
         },
         std::to_string(static_cast<int>(HelperStatus::notFound)),
         std::to_string(static_cast<int>(HelperStatus::notFound))},
        {"the autostart entry", "tovrin.desktop",
         [](const fs::path& folder) {
             // isEnabled() gives only yes or no, so the reason is looked for in the log. The lines
             // are joined with nothing between them, so a second message would also make the
             // comparison fail.
             auto log = std::make_shared<CapturingSystemLog>();
             const fs::path entry = folder / "tovrin.desktop";
             const bool enabled = XdgAutostartLoginItem(entry, "/usr/bin/tovrin", log).isEnabled();
             std::string said;
             for (const auto& line : log->lines()) {
                 said += line;
             }
             return std::string(enabled ? "on" : "off") + "; " + said;
         },
         "off; Tovrin LoginItem: {folder}/tovrin.desktop cannot be read (" + notRegular + ")",
         "off; Tovrin LoginItem: {folder}/tovrin.desktop cannot be read (" + isDirectory + ")"},
        {"a power supply's state", "AC/online",
         [](const fs::path& folder) {
             // The types are ordinary files and only AC/online is out of place. A mains supply is
             // thus present but its state is unreadable, and beside a battery the answer must be
             // "battery", not "unknown".
             writeFile(folder / "AC" / "type", "Mains\n");
             writeFile(folder / "BAT0" / "type", "Battery\n");
             const auto onAC = SysfsPowerSource(folder.string()).onAC();
             return onAC ? (*onAC ? "mains" : "battery") : "unknown";
         },
         "battery", "battery"},
        {"the simulated power assertions", "power-assertions.json",
         [](const fs::path& folder) {
             // The two kinds part here: an assertion can still be taken with a pipe at the file's
             // path, but not with a folder there.
             SimulatedPowerAssertionBackend backend(folder.string());
             const auto id = backend.create(PowerAssertionType::preventUserIdleSystemSleep, "test");
             return std::string(id ? "taken" : "refused");
         },
         "taken", "refused"},
        {"the relay's authority", "relay-ca.pem",
         [](const fs::path& folder) {
             // An unreadable authority file must leave the trust usable with no extra authorities,
             // so only their number is compared.
             const auto trust = RelayTrust::forApplication(QString::fromStdString(folder.string()));
             return std::to_string(trust.extraAuthorities.size()) + " authorities";
         },
         "0 authorities", "0 authorities"},
        {"a process's status", "100/status",
         [](const fs::path& folder) {
             // Process 100 has the unreadable status and 101 a good one, which shows that one bad
             // entry is passed over without losing the rest. A listing that failed as a whole
             // would give "listed" alone.
             fs::create_directories(folder / "101");
             // The user ids are 1000 to match the user the inspector is made for; with another id
             // 101 would not belong in the list.
             writeFile(folder / "101" / "status", "Name:\tx\nUid:\t1000\t1000\t1000\t1000\n");
             const auto listing = LinuxProcessInspector(folder.string(), 1000).userProcesses();
             std::string pids;
             for (const int pid : listing ? listing->pids : std::vector<int>{}) {
                 pids += std::to_string(pid) + " ";
             }
             return pids + "listed";
         },
         "101 listed", "101 listed"},
        {"a process's stat", "100/stat",
         [](const fs::path& folder) {
             // Both questions are asked of the same stat. An unreadable one must neither count as
             // an ended process nor give a start time.
             const bool ended = ProcessState::statShowsEnded(folder.string(), 100);
             const auto started = ProcessState::startTicks(folder.string(), 100);
             return std::string(ended ? "ended" : "not ended") + (started ? ", started" : ", start unknown");
         },
         "not ended, start unknown", "not ended, start unknown"},
        {"a process's command name", "100/comm",
         [](const fs::path& folder) {
             // The quotes make an empty name visible in the expected text.
             const auto shown = LinuxProcessInspector(folder.string(), 1000).appearance(100);
             return "named \"" + shown.commandName + "\"";
         },
         "named \"\"", "named \"\""},
    };
    for (const auto& reader : readers) {
        for (const InThePlace kind : {InThePlace::pipe, InThePlace::folder}) {
            SCOPED_TRACE(std::string(reader.name) + (kind == InThePlace::pipe ? ", a named pipe" : ", a folder"));
            // A new folder for each kind, since both go to the same path and some readers write
            // further files beside it.
            ReadersHome folder;
            const fs::path path = folder.path() / reader.path;
            // A path such as "100/status" needs the folder 100 first; for a plain "file" the
            // parent is the temporary folder, which is there already.
            fs::create_directories(path.parent_path());
            if (kind == InThePlace::pipe) {
                // The owner may read and write the pipe, so a refusal comes from what it is and
                // not from its permissions.
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            } else {
                fs::create_directories(path);
            }
            const auto [answer, waited] = readWhileWatched(path, [&] { return reader.read(folder.path()); });
            // Checked apart from the answer, because a read that the watchdog had to release could
            // still end with the expected text.
            EXPECT_FALSE(waited) << "the read waited for a writer";
            std::string expected = kind == InThePlace::pipe ? reader.withPipe : reader.withFolder;
            if (const auto at = expected.find("{folder}"); at != std::string::npos) {
                // 8 is the length of "{folder}". Only the first one is replaced, which is enough
                // as no expected answer holds two.
                expected.replace(at, 8, folder.path().string());
            }
            EXPECT_EQ(answer, expected);
        }
    }
}

TEST(ReadersOfFiles, TheOpenerReadsAFileAndTellsAMissingOne)
{
    ReadersHome folder;
    const fs::path file = folder.path() / "file";
    writeFile(file, "0123456789");
    EXPECT_EQ(RegularFile::readWhole(file.string()).value_or(""), "0123456789");
    // readStart cuts at its limit, whereas readWhole refuses a file that goes over it.
    EXPECT_EQ(RegularFile::readStart(file.string(), 4).value_or(""), "0123");
    // The limit itself is allowed: the ten bytes are refused at 9 and read at 10.
    const auto tooLarge = RegularFile::readWhole(file.string(), 9);
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().reason, "larger than 9 bytes");
    EXPECT_EQ(RegularFile::readWhole(file.string(), 10).value_or(""), "0123456789");
    // Through a link, as a person's linked file is read.
    fs::create_symlink("file", folder.path() / "link");
    // The link's target is the relative name "file", which the system resolves from the link's own
    // folder.
    EXPECT_EQ(RegularFile::readWhole((folder.path() / "link").string()).value_or(""), "0123456789");
    const auto missing = RegularFile::readWhole((folder.path() / "absent").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().missing());
    EXPECT_EQ(missing.error().reason, "No such file or directory");
    // A folder is refused too, but it exists, so missing() must tell it from an absent file.
    const auto folderRead = RegularFile::readWhole(folder.path().string());
    ASSERT_FALSE(folderRead);
    EXPECT_FALSE(folderRead.error().missing());
}

TEST(ReadersOfFiles, TheOpenerReadsFileAfterFileIntoTheRoomItIsGiven)
{
    // The room kept from one read to the next holds only what the latest
    // read read, however much an earlier one left there.
    ReadersHome folder;
    // 204800 bytes, so a reader that kept old contents or their length would show it in the short
    // reads that follow.
    const std::string large(200 * 1024, 'x');
    writeFile(folder.path() / "large", large);
    writeFile(folder.path() / "small", "0123456789");
    std::string room;
    // The bytes are copied to a string before returning, because the next call uses the same room
    // again.
    const auto read = [&](const char* name, std::size_t limit) {
        return RegularFile::readStartInto((folder.path() / name).string(), limit, room)
            .map([](std::string_view bytes) { return std::string(bytes); })
            .value_or("refused");
    };
    EXPECT_EQ(read("large", 1024 * 1024), large) << "a file larger than the first room";
    EXPECT_EQ(read("small", 1024 * 1024), "0123456789");
    // The order matters: long, short, cut at 100, then cut at 4, so the room both grows and
    // shrinks between reads.
    EXPECT_EQ(read("large", 100), large.substr(0, 100));
    EXPECT_EQ(read("small", 4), "0123");
    EXPECT_EQ(read("absent", 64), "refused");
    // A kernel file, whose size is not known before it is read.
    const auto environment = RegularFile::readStartInto("/proc/self/environ", 1024 * 1024, room);
    ASSERT_TRUE(environment);
    // The contents depend on how the test was started, so the two ways of reading are compared
    // with each other rather than with a fixed text.
    EXPECT_EQ(std::string(*environment), RegularFile::readStart("/proc/self/environ", 1024 * 1024).value_or(""));
}

}  // namespace
}  // namespace tovrin
