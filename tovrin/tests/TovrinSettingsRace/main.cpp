// tovrin_settings_race: a person saving Tovrin's settings file by hand while Tovrin writes it,
// each in a process of its own, and how many of the person's saves Tovrin undid.
//
//   tovrin_settings_race race FILE ROUNDS [PAUSE_US [HOLD_US]]
//       Starts the store (below) over FILE, then saves FILE by hand ROUNDS times, each save
//       waited for, in every way a saver writes (below) in turn; after each, lets the store write
//       once more from what it reads then and, once that write has ended, checks that the file
//       still holds that save. Prints
//       one line: "undone U of N hand saves (rename A of NA, truncate-and-write B of NB, ...);
//       kept aside K; late saves kept aside L" (K files kept as unreadable, L saves that came
//       late behind a newer one) and exits 0, or 1 when it could not run. PAUSE_US > 0 makes the
//       truncate-and-write saver pause up to that many microseconds after its truncation and
//       halfway through its bytes, as a slow editor does; HOLD_US > 0 makes the savers that
//       read the file first hold it up to that long between their read and their write.
//   tovrin_settings_race store FILE
//       Tovrin's settings store over FILE, setting "tovrin" to 1, 2, 3, ... as fast as it can.
//       A byte "m" on standard input is answered on standard output with the number of the next
//       write, which starts only after the answer; end of input ends it.
//   tovrin_settings_race save WAY FILE PAUSE_US HOLD_US
//       A person saving by hand in the way WAY: for each number N read from standard input, one
//       save of a settings document whose "hand" is N, answered with a line "saved" once done.
//
// With TOVRIN_SETTINGS_RACE_TRACE set (to anything but nothing), every process also writes lines
// "trace <monotonic µs> ..." on standard error: each round's start, each in-place save (the file
// it opened, what it read there, the file it wrote into and whether that still had a name), each
// late save the store kept aside; for a round whose save was undone, what the file held and the
// store's last 128 writes, each with the file at the name just after it and what it held.
//
// The ways a saver writes:
//   rename              writes a new file beside it and renames it over the file;
//   truncate-and-write  opens the file emptied and fills it;
//   one-descriptor      opens it for update, reads and changes the settings, holds it, goes
//                       back to its start, empties it and writes (a script's edit in place);
//   write-then-truncate writes over the file from its start and cuts it to size afterwards;
//   two-saves           two saves by rename microseconds apart, the second the one that counts;
//   script              a script that edits the settings in place through one descriptor twice
//                       in a row: the first holds the file as one-descriptor does (so that it
//                       mostly lands in the file Tovrin's write moved aside), the second follows
//                       at once, with no hold, and is the one that counts.

#include "TovrinPlatform/JsonFileUserDefaults.hpp"
#include "support/inherited_signals.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a person's settings look like, with the number of the save.
std::string handDocument(long long number)
{
    return "{\n  \"agentGraceMinutes\": 10,\n  \"awakeMode\": \"always\",\n  \"hand\": " + std::to_string(number) +
           ",\n  \"preventClamshell\": true,\n  \"selectedDuration\": \"hours5\"\n}\n";
}

bool writeAll(int fd, const char* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void pauseUpTo(long long micros)
{
    if (micros <= 0) return;
    static std::mt19937_64 random{std::random_device{}()};
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long long>(0, micros)(random)));
}

// With TOVRIN_SETTINGS_RACE_TRACE set, each process tells on standard error what it wrote and what
// it found, each line stamped with the monotonic clock: what shows which round lost what and why.
bool tracing()
{
    static const bool on = [] {
        const char* set = std::getenv("TOVRIN_SETTINGS_RACE_TRACE");
        return set != nullptr && *set != '\0';
    }();
    return on;
}

long long nowMicros()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000LL + now.tv_nsec / 1000;
}

// The file `fd` names: its inode and how many names it has (0: none any more).
std::string fileOf(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) return "?";
    return std::to_string(info.st_ino) + (info.st_nlink == 0 ? " (no name)" : "");
}

// What a settings document says of the race: its "hand" and "tovrin".
std::string saysOf(const std::string& text)
{
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return "not a document (" + std::to_string(text.size()) + " bytes)";
    return "hand " + (parsed.contains("hand") ? parsed["hand"].dump() : std::string("-")) + " tovrin " +
           (parsed.contains("tovrin") ? parsed["tovrin"].dump() : std::string("-"));
}

void trace(const std::string& line)
{
    if (!tracing()) return;
    const std::string stamped = "trace " + std::to_string(nowMicros()) + " " + line + "\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, stamped.data(), stamped.size());
}

// As an editor that writes over the file it opened: truncated first, then filled.
int saveTruncateAndWrite(const fs::path& file, long long number, long long pauseMicros)
{
    const std::string text = handDocument(number);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    pauseUpTo(pauseMicros);
    const std::size_t half = text.size() / 2;
    bool ok = writeAll(fd, text.data(), half);
    pauseUpTo(pauseMicros);
    ok = ok && writeAll(fd, text.data() + half, text.size() - half);
    return ::close(fd) == 0 && ok ? 0 : 1;
}

// As an editor that writes a new file beside it and renames it over the old one.
int saveByRename(const fs::path& file, long long number)
{
    const std::string text = handDocument(number);
    const fs::path beside = file.parent_path() / ("hand-save-" + std::to_string(::getpid()));
    const int fd = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    const bool ok = writeAll(fd, text.data(), text.size());
    if (::close(fd) != 0 || !ok) return 1;
    return ::rename(beside.c_str(), file.c_str()) == 0 ? 0 : 1;
}

// The whole of an open file from its current position.
std::string readRest(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// As a script that edits the settings in place through one descriptor: open for update, load,
// change, (hold), back to the start, truncate, write.
int saveThroughOneDescriptor(const fs::path& file, long long number, long long holdMicros)
{
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    const std::string found = readRest(fd);
    auto settings = nlohmann::json::parse(found, nullptr, false);
    if (tracing()) trace("save " + std::to_string(number) + ": opened " + fileOf(fd) + ", read " + saysOf(found));
    if (settings.is_discarded() || !settings.is_object()) settings = nlohmann::json::parse(handDocument(number));
    settings["hand"] = number;
    settings["awakeMode"] = "always";
    const std::string text = settings.dump(2) + "\n";
    pauseUpTo(holdMicros);
    const bool ok = ::lseek(fd, 0, SEEK_SET) == 0 && ::ftruncate(fd, 0) == 0 && writeAll(fd, text.data(), text.size());
    if (tracing()) {
        struct stat named {};
        const std::string atName = ::stat(file.c_str(), &named) == 0 ? std::to_string(named.st_ino) : "nothing";
        trace("save " + std::to_string(number) + ": wrote into " + fileOf(fd) + ", the name holding " + atName);
    }
    return ::close(fd) == 0 && ok ? 0 : 1;
}

// As a saver that writes over the file from its start without emptying it, then cuts it to the
// length it wrote: for an instant, its whole value followed by what is left of the old one.
int saveWriteThenTruncate(const fs::path& file, long long number, long long holdMicros)
{
    const std::string text = handDocument(number);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    bool ok = writeAll(fd, text.data(), text.size());
    pauseUpTo(holdMicros);
    ok = ok && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    return ::close(fd) == 0 && ok ? 0 : 1;
}

// Two saves by rename microseconds apart: the second is the one that must stay.
int saveTwice(const fs::path& file, long long number)
{
    return saveByRename(file, -number) == 0 && saveByRename(file, number) == 0 ? 0 : 1;
}

// A script's two edits through one descriptor in a row: the first held, the second at once.
int saveByScript(const fs::path& file, long long number, long long holdMicros)
{
    return saveThroughOneDescriptor(file, -number, holdMicros) == 0 && saveThroughOneDescriptor(file, number, 0) == 0
               ? 0
               : 1;
}

constexpr const char* ways[] = {"rename",    "truncate-and-write", "one-descriptor", "write-then-truncate",
                                "two-saves", "script"};
constexpr int wayCount = sizeof ways / sizeof *ways;

std::function<int(long long)> saverOf(const std::string& way, const fs::path& file, long long pauseMicros,
                                      long long holdMicros)
{
    if (way == "rename") return [=](long long number) { return saveByRename(file, number); };
    if (way == "truncate-and-write") {
        return [=](long long number) { return saveTruncateAndWrite(file, number, pauseMicros); };
    }
    if (way == "one-descriptor") {
        return [=](long long number) { return saveThroughOneDescriptor(file, number, holdMicros); };
    }
    if (way == "write-then-truncate") {
        return [=](long long number) { return saveWriteThenTruncate(file, number, holdMicros); };
    }
    if (way == "two-saves") return [=](long long number) { return saveTwice(file, number); };
    if (way == "script") return [=](long long number) { return saveByScript(file, number, holdMicros); };
    return nullptr;
}

int runStore(const fs::path& file)
{
    // Ends with the race that started it, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    tovrin::JsonFileUserDefaults store(file);
    std::atomic<long long> notices{0};
    store.setNoticeHandler([&](const std::string& notice) {
        ++notices;
        std::fprintf(stderr, "store: %s%s\n", tracing() ? (std::to_string(nowMicros()) + " ").c_str() : "", notice.c_str());
    });
    // Traced: each write's end, and what the name held just after it, for the last writes.
    struct Written {
        long long number = 0;
        long long started = 0;
        long long ended = 0;
        std::string found;
    };
    std::vector<Written> writes(tracing() ? 128 : 0);
    long long next = 1;
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, 0) > 0) {
            char command = 0;
            const ssize_t got = ::read(STDIN_FILENO, &command, 1);
            if (got <= 0) break;
            if (command == 'm') {
                const std::string answer = std::to_string(next) + "\n";
                if (!writeAll(STDOUT_FILENO, answer.data(), answer.size())) break;
            } else if (command == 'd') {
                for (long long n = std::max(1LL, next - static_cast<long long>(writes.size())); n < next; ++n) {
                    const Written& one = writes[static_cast<std::size_t>(n) % writes.size()];
                    trace("store write " + std::to_string(one.number) + " from " + std::to_string(one.started) + " to " +
                          std::to_string(one.ended) + ", then the name held " + one.found);
                }
                if (!writeAll(STDOUT_FILENO, "dumped\n", 7)) break;
            }
        }
        const long long started = tracing() ? nowMicros() : 0;
        store.setInteger("tovrin", next);
        if (tracing()) {
            Written& one = writes[static_cast<std::size_t>(next) % writes.size()];
            one.number = next;
            one.started = started;
            one.ended = nowMicros();
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            one.found = fd < 0 ? std::string("nothing") : fileOf(fd) + ": " + saysOf(readRest(fd));
            if (fd >= 0) ::close(fd);
        }
        ++next;
    }
    std::fprintf(stderr, "store: %lld writes, %lld notices\n", next - 1, notices.load());
    return 0;
}

// Saves for each number read from standard input, answering each.
int runSaver(const std::function<int(long long)>& save)
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::string line;
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (save(std::stoll(line)) != 0) return 1;
        line.clear();
        if (!writeAll(STDOUT_FILENO, "saved\n", 6)) return 1;
    }
    return 0;
}

// A child running this program with `words`; its pid, with its standard input and output
// connected to `toChild` and `fromChild`.
pid_t spawnSelf(const std::vector<std::string>& words, int* toChild, int* fromChild)
{
    std::vector<char*> argv;
    static std::string self = fs::read_symlink("/proc/self/exe").string();
    argv.push_back(self.data());
    std::vector<std::string> copies = words;
    for (auto& word : copies) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    *toChild = in[1];
    *fromChild = out[0];
    return failed == 0 ? pid : -1;
}

int waitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<nlohmann::json> documentOf(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

// A child of this program, talked to a line at a time.
struct Child {
    pid_t pid = -1;
    int to = -1;
    int from = -1;

    explicit Child(const std::vector<std::string>& words) { pid = spawnSelf(words, &to, &from); }

    // Sends `words` and gives the line that answers them.
    std::optional<std::string> ask(const std::string& words) const
    {
        if (pid < 0 || !writeAll(to, words.data(), words.size())) return std::nullopt;
        std::string line;
        char c = 0;
        while (::read(from, &c, 1) == 1) {
            if (c == '\n') return line;
            line += c;
        }
        return std::nullopt;
    }

    // Ends its input and waits for it: its exit status.
    int end()
    {
        ::close(to);
        const int status = pid < 0 ? 1 : waitFor(pid);
        ::close(from);
        return status;
    }
};

int runRace(const fs::path& file, long long rounds, long long pauseMicros, long long holdMicros)
{
    // A store that ended is seen as a failed write to it.
    ::signal(SIGPIPE, SIG_IGN);
    std::error_code ignored;
    fs::create_directories(file.parent_path(), ignored);
    {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << handDocument(0);
    }
    Child store({"store", file.string()});
    std::vector<Child> savers;
    savers.reserve(wayCount);
    for (const char* way : ways) {
        savers.emplace_back(std::vector<std::string>{"save", way, file.string(), std::to_string(pauseMicros),
                                                     std::to_string(holdMicros)});
    }
    long long undone[wayCount] = {};
    long long saves[wayCount] = {};
    long long keptAside = 0;
    long long lateKept = 0;
    bool failed = false;
    for (long long round = 1; round <= rounds && !failed; ++round) {
        const int way = static_cast<int>((round - 1) % wayCount);
        trace("round " + std::to_string(round) + " (" + ways[way] + ")");
        if (savers[static_cast<std::size_t>(way)].ask(std::to_string(round) + "\n") != "saved") {
            std::fprintf(stderr, "a hand save (%s) failed in round %lld\n", ways[way], round);
            failed = true;
            break;
        }
        ++saves[way];
        const auto answer = store.ask("m");
        if (!answer) {
            std::fprintf(stderr, "the store ended in round %lld\n", round);
            failed = true;
            break;
        }
        const long long mark = std::stoll(*answer);
        // Until the store's write from what it read after the save has ended: the store answers
        // only between writes. Read before, the name may hold the new file of a write that has
        // just exchanged it with a save landing meanwhile and has yet to put that save back: no
        // name can be replaced on condition, so a reader in that instant sees Tovrin's file.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        for (;;) {
            const auto next = store.ask("m");
            if (!next) {
                std::fprintf(stderr, "the store ended in round %lld\n", round);
                failed = true;
                break;
            }
            if (std::stoll(*next) > mark) break;
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "the store wrote nothing in round %lld\n", round);
                failed = true;
                break;
            }
            std::this_thread::yield();
        }
        if (failed) break;
        // The next write read what this one left: whatever it is doing, the name holds the save.
        const std::optional<nlohmann::json> seen = documentOf(file);
        if (!seen || seen->value("tovrin", 0LL) < mark) {
            std::fprintf(stderr, "the store's write %lld left no settings at the name in round %lld\n", mark, round);
            failed = true;
            break;
        }
        if (seen->value("hand", -1LL) != round) {
            ++undone[way];
            std::fprintf(stderr, "undone: round %lld (%s); the file holds the save of round %lld\n", round, ways[way],
                         seen->value("hand", -1LL));
            if (tracing()) {
                std::fflush(stderr);
                trace("round " + std::to_string(round) + " found " + saysOf(seen->dump()) + " (store mark " +
                      std::to_string(mark) + ")");
                if (store.ask("d") != "dumped") {
                    failed = true;
                    break;
                }
            }
        }
        // What the store kept aside goes, so that the names never run out.
        for (const auto& entry : fs::directory_iterator(file.parent_path(), ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(file.filename().string() + ".unreadable")) {
                ++keptAside;
                fs::remove(entry.path(), ignored);
            } else if (name.starts_with(file.filename().string() + ".late-save")) {
                ++lateKept;
                if (tracing()) {
                    std::ifstream in(entry.path(), std::ios::binary);
                    std::ostringstream text;
                    text << in.rdbuf();
                    trace("round " + std::to_string(round) + ": kept aside " + name + ": " + saysOf(text.str()));
                }
                fs::remove(entry.path(), ignored);
            }
        }
    }
    int saversEnded = 0;
    for (auto& saver : savers) saversEnded |= saver.end();
    const int storeEnded = store.end();
    long long total = 0;
    long long lost = 0;
    std::string each;
    for (int way = 0; way < wayCount; ++way) {
        total += saves[way];
        lost += undone[way];
        each += std::string(way == 0 ? "" : ", ") + ways[way] + " " + std::to_string(undone[way]) + " of " +
                std::to_string(saves[way]);
    }
    std::printf("undone %lld of %lld hand saves (%s); kept aside %lld; late saves kept aside %lld\n", lost, total,
                each.c_str(), keptAside, lateKept);
    std::fflush(stdout);
    return failed || storeEnded != 0 || saversEnded != 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    orvane::support::take_inherited_signals({SIGTERM});
    const std::vector<std::string> words(argv + 1, argv + argc);
    if (words.size() >= 3 && words.size() <= 5 && words[0] == "race") {
        return runRace(words[1], std::stoll(words[2]), words.size() > 3 ? std::stoll(words[3]) : 0,
                       words.size() > 4 ? std::stoll(words[4]) : 0);
    }
    if (words.size() == 2 && words[0] == "store") {
        return runStore(words[1]);
    }
    if (words.size() == 5 && words[0] == "save") {
        if (const auto save = saverOf(words[1], words[2], std::stoll(words[3]), std::stoll(words[4]))) {
            return runSaver(save);
        }
    }
    std::fprintf(stderr, "usage: tovrin_settings_race race FILE ROUNDS [PAUSE_US [HOLD_US]] | store FILE | "
                         "save WAY FILE PAUSE_US HOLD_US\n");
    return 2;
}
