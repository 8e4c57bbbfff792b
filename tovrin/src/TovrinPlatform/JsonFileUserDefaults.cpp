#include "TovrinPlatform/JsonFileUserDefaults.hpp"

#include "support/environment.hpp"
#include "support/json_depth.hpp"
#include "support/replace_file.hpp"
#include "support/stored_file.hpp"
#include "TovrinPlatform/RegularFile.hpp"

#include <QByteArray>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <set>
#include <limits>
#include <string>
#include <string_view>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tovrin {

namespace {

constexpr const char* dataKey = "data";

std::optional<UserDefaults::Value> toValue(const nlohmann::json& json)
{
    using Value = UserDefaults::Value;
    switch (json.type()) {
    case nlohmann::json::value_t::string:
        return Value{std::in_place_type<std::string>, json.get_ref<const std::string&>()};
    case nlohmann::json::value_t::number_integer:
        return Value{std::in_place_type<std::int64_t>, json.get<std::int64_t>()};
    case nlohmann::json::value_t::number_unsigned: {
        const auto number = json.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return Value{std::in_place_type<std::int64_t>, static_cast<std::int64_t>(number)};
    }
    case nlohmann::json::value_t::number_float:
        return Value{std::in_place_type<double>, json.get<double>()};
    case nlohmann::json::value_t::boolean:
        return Value{std::in_place_type<bool>, json.get<bool>()};
    case nlohmann::json::value_t::array: {
        UserDefaults::StringList list;
        list.reserve(json.size());
        for (const auto& element : json) {
            if (!element.is_string()) {
                return std::nullopt;
            }
            list.push_back(element.get<std::string>());
        }
        return Value{std::in_place_type<UserDefaults::StringList>, std::move(list)};
    }
    case nlohmann::json::value_t::object: {
        if (json.size() != 1 || !json.contains(dataKey) || !json.at(dataKey).is_string()) {
            return std::nullopt;
        }
        const auto& text = json.at(dataKey).get_ref<const std::string&>();
        auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            return std::nullopt;
        }
        const QByteArray& bytes = *decoded;
        return Value{std::in_place_type<UserDefaults::Data>, bytes.begin(), bytes.end()};
    }
    default:
        return std::nullopt;
    }
}

nlohmann::json toJson(const UserDefaults::Value& value)
{
    struct Visitor {
        nlohmann::json operator()(const std::string& text) const { return text; }
        nlohmann::json operator()(std::int64_t number) const { return number; }
        nlohmann::json operator()(double number) const { return number; }
        nlohmann::json operator()(bool flag) const { return flag; }
        nlohmann::json operator()(const UserDefaults::Data& data) const
        {
            const QByteArray bytes(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
            return nlohmann::json{{dataKey, bytes.toBase64().toStdString()}};
        }
        nlohmann::json operator()(const UserDefaults::StringList& list) const { return list; }
    };
    return std::visit(Visitor{}, value);
}

// How long a file seen empty or cut short just after it changed is watched
// for the rest of a save under way, and how recent that change must be.
constexpr std::chrono::milliseconds halfSavedWatch{1000};
constexpr long long justChangedNs = 2'000'000'000;

// The settings document a file's bytes hold, or why they hold none; `cut`
// when the text ends before its value does, `leftOver` when a whole value is
// followed by more bytes (a save that writes over the file and cuts it to
// size afterwards, caught between the two).
struct Parsed {
    nlohmann::json document = nlohmann::json::object();
    std::string error;
    bool cut = false;
    bool leftOver = false;

    // What a save still under way looks like.
    bool underWay() const { return cut || leftOver; }
};

Parsed parseSettings(std::string_view text)
{
    namespace depth = orvane::support::json_depth;
    Parsed out;
    if (const auto deep = depth::too_deep_at(text)) {
        out.error = depth::too_deep_message(*deep);
        return out;
    }
    try {
        out.document = nlohmann::json::parse(text.begin(), text.end());
        if (!out.document.is_object()) {
            out.error = std::string("a JSON ") + out.document.type_name() + ", not an object";
        }
    } catch (const nlohmann::json::parse_error& failure) {
        out.error = failure.what();
        out.cut = failure.byte >= text.size();
        if (!out.cut) {
            // Read as a stream, the parser stops after the first value.
            std::istringstream stream{std::string(text)};
            nlohmann::json first;
            try {
                stream >> first;
                out.leftOver = true;
            } catch (const nlohmann::json::exception&) {
            }
        }
    } catch (const nlohmann::json::exception& failure) {
        out.error = failure.what();
    }
    return out;
}

// The whole of an open file, read from its start; none when it cannot be read.
std::optional<std::string> bytesOf(int fd)
{
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

// FNV-1a over 64 bits: what a file moved aside held, kept in memory and in
// its hidden name instead of its bytes.
std::uint64_t hashOf(std::string_view bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string hex(std::uint64_t number)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(number));
    return text;
}

// When the process `pid` started (clock ticks since boot): with its number,
// what tells it from a later process given the same number.
std::optional<std::string> startOf(long long pid)
{
    const auto stat = RegularFile::readStart("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) {
        return std::nullopt;
    }
    const auto close = stat->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream rest(stat->substr(close + 1));
    std::string field;
    // After the command's name: its state (the third field) up to its start (the 22nd).
    for (int number = 3; number <= 22; ++number) {
        if (!(rest >> field)) {
            return std::nullopt;
        }
    }
    return field;
}

// The stores of this process that are still open, by number: a file one of
// them watches is never taken for an earlier run's.
std::mutex liveStoresMutex;
std::set<std::uint64_t> liveStores;
std::uint64_t storesMade = 0;

// This process, as the hidden names of the files moved aside name it.
const std::string& thisRun()
{
    static const std::string run = std::to_string(::getpid()) + "-" + startOf(::getpid()).value_or("0");
    return run;
}

constexpr std::string_view hiddenSuffix = ".replaced";

// ".<name>.<pid>-<start>-<store>-<file>.<hash>.replaced"
std::string hiddenName(const std::string& name, std::uint64_t store, std::uint64_t id, std::uint64_t held)
{
    return "." + name + "." + thisRun() + "-" + std::to_string(store) + "-" + std::to_string(id) + "." + hex(held) +
           std::string(hiddenSuffix);
}

// What a hidden name says: the run and store that watched the file, and what
// it held then.
struct Hidden {
    long long pid = 0;
    std::string start;
    std::uint64_t store = 0;
    std::uint64_t held = 0;
};

std::optional<Hidden> hiddenOf(std::string_view entry, const std::string& name)
{
    const std::string before = "." + name + ".";
    if (!entry.starts_with(before) || !entry.ends_with(hiddenSuffix)) {
        return std::nullopt;
    }
    std::string_view middle = entry.substr(before.size(), entry.size() - before.size() - hiddenSuffix.size());
    const auto dot = middle.rfind('.');
    if (dot == std::string_view::npos || middle.size() - dot - 1 != 16) {
        return std::nullopt;
    }
    Hidden hidden;
    const std::string held(middle.substr(dot + 1));
    const std::string tag(middle.substr(0, dot));
    char* end = nullptr;
    hidden.held = std::strtoull(held.c_str(), &end, 16);
    if (end != held.c_str() + held.size()) {
        return std::nullopt;
    }
    unsigned long long store = 0;
    unsigned long long id = 0;
    char start[32] = {};
    if (std::sscanf(tag.c_str(), "%lld-%31[0-9]-%llu-%llu", &hidden.pid, start, &store, &id) != 4) {
        return std::nullopt;
    }
    hidden.start = start;
    hidden.store = store;
    return hidden;
}

// Whether some process holds the open file `fd` open for writing: 0 none, 1
// some, -1 cannot be told. The kernel grants a read lease only on a file no
// one holds for writing; it is let go of at once.
int writersOf(int fd)
{
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return 0;
    }
    return errno == EAGAIN ? 1 : -1;
}

}  // namespace

JsonFileUserDefaults::JsonFileUserDefaults(std::filesystem::path file)
    : file_(std::move(file))
{
    {
        std::lock_guard live(liveStoresMutex);
        instance_ = ++storesMade;
        liveStores.insert(instance_);
    }
    std::lock_guard lock(mutex_);
    adoptLeftoversLocked();
}

JsonFileUserDefaults::~JsonFileUserDefaults()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (wake_ >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t ignored = ::write(wake_, &one, sizeof one);
        }
    }
    if (watcher_.joinable()) {
        watcher_.join();
    }
    {
        // A last look at every file moved aside: a save landing just before
        // the end is given back, or kept aside and said.
        std::lock_guard lock(mutex_);
        lookNowLocked(true);
    }
    deliverNotices();
    if (inotify_ >= 0) {
        ::close(inotify_);
    }
    if (wake_ >= 0) {
        ::close(wake_);
    }
    std::lock_guard live(liveStoresMutex);
    liveStores.erase(instance_);
}

std::filesystem::path JsonFileUserDefaults::standardPath()
{
    namespace environment = orvane::support::environment;
    const std::filesystem::path base = environment::base_directory("XDG_CONFIG_HOME")
                                           .value_or(environment::home().value_or(std::filesystem::path()) / ".config");
    return base / "tovrin" / "defaults.json";
}

JsonFileUserDefaults::Stamp JsonFileUserDefaults::stampOf(const std::filesystem::path& file)
{
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return Stamp{.error = errno == ENOENT ? 0 : errno};
    }
    return stampOf(info);
}

JsonFileUserDefaults::Stamp JsonFileUserDefaults::stampOf(const struct stat& info)
{
    return Stamp{
        .exists = true,
        .device = static_cast<unsigned long long>(info.st_dev),
        .inode = static_cast<unsigned long long>(info.st_ino),
        .size = static_cast<long long>(info.st_size),
        .modifiedNs = static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec,
        .changedNs = static_cast<long long>(info.st_ctim.tv_sec) * 1'000'000'000LL + info.st_ctim.tv_nsec,
    };
}

void JsonFileUserDefaults::refreshLocked() const
{
    namespace stored = orvane::support::stored_file;
    Stamp now = stampOf(file_);
    if (stamp_ && *stamp_ == now) {
        return;
    }
    const Disk before = disk_;
    const auto readAt = [this](const Stamp& stamp) {
        stored::Contents contents;
        if (stamp.error != 0) {
            contents.found = stored::Contents::Found::Unreadable;
            contents.problem = std::string("cannot inspect: ") + std::strerror(stamp.error);
        } else {
            contents = stored::read(file_);
        }
        return contents;
    };
    const auto parse = [](const stored::Contents& contents) {
        return contents.found == stored::Contents::Found::Read && contents.bytes.size() > 0
                   ? parseSettings(std::string_view(contents.bytes.data(), contents.bytes.size()))
                   : Parsed{};
    };
    stored::Contents contents = readAt(now);
    Parsed parsed = parse(contents);
    // An editor saving in place empties the file, then writes it: found empty,
    // cut short or changing size as it was read, just after a change, it is
    // watched a moment for the rest of the save before it is taken for
    // nothing, for a damaged file or for one that cannot be read.
    const auto halfSaved = [&] {
        timespec clock{};
        ::clock_gettime(CLOCK_REALTIME, &clock);
        const long long nowNs = static_cast<long long>(clock.tv_sec) * 1'000'000'000LL + clock.tv_nsec;
        const bool underWay = contents.found == stored::Contents::Found::Read
                                  ? contents.bytes.size() == 0 || parsed.underWay()
                                  : contents.rewritten;
        return underWay && nowNs - now.changedNs < justChangedNs;
    };
    const auto watchUntil = std::chrono::steady_clock::now() + halfSavedWatch;
    while (halfSaved() && std::chrono::steady_clock::now() < watchUntil) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const Stamp again = stampOf(file_);
        if (again == now) {
            continue;
        }
        now = again;
        contents = readAt(now);
        parsed = parse(contents);
    }
    stamp_ = now;
    // Anything at the name but what Tovrin put there is someone else's save:
    // a save written into a file moved aside before now is older.
    const bool placedStill = placed_ && contents.found == stored::Contents::Found::Read &&
                             std::string_view(contents.bytes.data(), contents.bytes.size()) == placedText_;
    if (!placedStill) {
        drainLocked();
        newestAtName_ = ++eventCount_;
    }
    if (contents.found == stored::Contents::Found::Unreadable) {
        // Left as it is; the store goes on with what it holds.
        disk_ = Disk::unreadable;
        problem_ = std::move(contents.problem);
        if (before != Disk::unreadable) {
            notices_.push_back("settings: " + file_.string() + " cannot be read (" + problem_ +
                               "); it is left as it is, and " +
                               (loaded_ ? "changes are kept in memory until it can be read again"
                                        : "Tovrin starts from its defaults and keeps changes in memory"));
        }
        return;
    }
    const bool read = contents.found == stored::Contents::Found::Read;
    const bool empty = read && contents.bytes.size() == 0;
    if (read && !empty && !parsed.error.empty()) {
        // Kept aside before the next write; until then the store goes on
        // with what it had, and a fixed file is read again.
        disk_ = Disk::unusable;
        problem_ = std::move(parsed.error);
        unusableDevice_ = contents.file.device;
        unusableInode_ = contents.file.inode;
        told_ = false;
        return;
    }
    readFrom_ = read ? orvane::support::replace_file::ReadBefore{true, contents.file.device, contents.file.inode,
                                                                 std::string(contents.bytes.data(), contents.bytes.size())}
                     : orvane::support::replace_file::ReadBefore{};
    disk_ = Disk::usable;
    if (empty && loaded_) {
        // Holds nothing to keep: the store goes on with what it has, and its
        // next write fills the file (unless a save fills it first).
        return;
    }
    document_ = std::move(parsed.document);
    loaded_ = true;
}

bool JsonFileUserDefaults::keepAsideLocked(const std::filesystem::path& target, bool atStart)
{
    const auto aside = orvane::support::stored_file::keep_aside(
        target, orvane::support::cache::FileKey{unusableDevice_, unusableInode_});
    if (!aside) {
        if (!told_) {
            told_ = true;
            notices_.push_back("settings: " + file_.string() + " could not be read (" + problem_ +
                               ") nor kept aside (" + aside.error() +
                               "); it is left as it is, and changes are kept in memory only");
        }
        return false;
    }
    notices_.push_back("settings: " + file_.string() + " could not be read (" + problem_ + "); it is kept as " +
                       aside->string() +
                       (atStart || !loaded_ ? ", and Tovrin starts from its defaults"
                                            : ", and Tovrin's settings as they were are written in its place"));
    disk_ = Disk::usable;
    loaded_ = true;
    told_ = false;
    // What the path names now (nothing, mostly): the store goes on with
    // what it holds until something else is put there.
    stamp_ = stampOf(file_);
    return true;
}

void JsonFileUserDefaults::changeLocked(const std::string& key, std::optional<nlohmann::json> value)
{
    // Every save whose saver has let go of the file before this change is
    // judged before it is written.
    drainLocked();
    lookNowLocked(false);
    const auto change = [&key, &value](nlohmann::json& document) {
        if (value) {
            document[key] = *value;
            return true;
        }
        const auto found = document.find(key);
        if (found == document.end()) {
            return false;
        }
        document.erase(found);
        return true;
    };
    // Numbered before it is written: a file moved aside by this very write
    // lacks it.
    const std::uint64_t number = changeCount_ + 1;
    bool changed = false;
    applyLocked([&](nlohmann::json& document) {
        changed = change(document);
        return changed;
    });
    if (changed) {
        changeCount_ = number;
        changes_[key] = {number, std::move(value)};
    }
}

void JsonFileUserDefaults::applyLocked(const Change& change)
{
    // A few rounds at most: each lost round means someone else saved the file just then.
    for (int round = 0; round < 5; ++round) {
        refreshLocked();
        if (!change(document_)) {
            return;
        }
        if (persistLocked()) {
            return;
        }
    }
    notices_.push_back("settings: " + file_.string() +
                       " was saved by someone else each time Tovrin wrote it; Tovrin's last change is not stored");
}

void JsonFileUserDefaults::drainLocked() const
{
    // Read even when no file is in the list: the one being judged is out of it.
    if (inotify_ < 0) {
        return;
    }
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t got = ::read(inotify_, events, sizeof events);
        if (got <= 0) {
            return;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            const bool write = (event->mask & IN_MODIFY) != 0;
            const auto found = std::find_if(movedAside_.begin(), movedAside_.end(),
                                            [event](const MovedAside& moved) { return moved.watch == event->wd; });
            if ((event->mask & IN_IGNORED) != 0) {
                // The last word of a watch let go of: nothing of it is kept.
                strayEvents_.erase(event->wd);
            } else if (found != movedAside_.end()) {
                found->due = true;
                if (write) {
                    found->written = ++eventCount_;
                }
            } else if (event->wd >= 0) {
                // A file being judged, out of the list for that while.
                std::uint64_t& stray = strayEvents_[event->wd];
                stray = write ? ++eventCount_ : std::max<std::uint64_t>(stray, 1);
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

JsonFileUserDefaults::Look JsonFileUserDefaults::lookAt(int fd, std::uint64_t heldHash, std::uint64_t heldSize)
{
    Look look;
    // Asked before the bytes are read: when no one holds it for writing then,
    // what is read is all that will ever be in it.
    look.writers = writersOf(fd);
    if (auto bytes = bytesOf(fd)) {
        look.read = true;
        look.bytes = std::move(*bytes);
        look.hash = hashOf(look.bytes);
        look.changed = look.hash != heldHash || look.bytes.size() != heldSize;
        if (look.changed && !look.bytes.empty()) {
            look.problem = parseSettings(look.bytes).error;
        }
    }
    return look;
}

std::uint64_t JsonFileUserDefaults::writtenByNowLocked(const MovedAside& moved) const
{
    drainLocked();
    const auto stray = strayEvents_.find(moved.watch);
    return moved.watch >= 0 && stray != strayEvents_.end() ? std::max(moved.written, stray->second) : moved.written;
}

bool JsonFileUserDefaults::unchangedSinceAside(const MovedAside& moved)
{
    struct stat info {};
    return ::fstat(moved.fd, &info) == 0 && stampOf(info) == moved.asideStamp;
}

void JsonFileUserDefaults::putBackLocked(MovedAside moved)
{
    if (const auto stray = strayEvents_.find(moved.watch); moved.watch >= 0 && stray != strayEvents_.end()) {
        moved.due = true;
        moved.written = std::max(moved.written, stray->second);
        strayEvents_.erase(stray);
    }
    // Oldest first, as they went aside.
    const auto at = std::lower_bound(movedAside_.begin(), movedAside_.end(), moved.id,
                                     [](const MovedAside& one, std::uint64_t id) { return one.id < id; });
    movedAside_.insert(at, std::move(moved));
}

void JsonFileUserDefaults::lookNowLocked(bool ending)
{
    // At the end every file is judged, and the files that judging moved aside
    // (a save given back moves another) in the next round.
    for (int round = 0; round < 100; ++round) {
        const auto now = std::chrono::steady_clock::now();
        // Every file, whatever inotify said: the watching thread may be reading
        // one (its events taken) while its saver lets go of it.
        std::vector<std::uint64_t> ids;
        for (const auto& moved : movedAside_) {
            ids.push_back(moved.id);
        }
        if (ids.empty()) {
            break;
        }
        for (const std::uint64_t id : ids) {
            const auto at = std::find_if(movedAside_.begin(), movedAside_.end(),
                                         [id](const MovedAside& moved) { return moved.id == id; });
            if (at == movedAside_.end()) {
                continue;
            }
            // Only once no one may write into it any more: a file still held
            // is read by the watching thread, outside the lock.
            const bool timeUp = at->until && now >= *at->until;
            if (!ending && !timeUp) {
                if (at->graceUntil && now < *at->graceUntil) {
                    // Just moved aside: read only once it has changed.
                    if (unchangedSinceAside(*at)) {
                        continue;
                    }
                } else if (writersOf(at->fd) != 0) {
                    continue;
                }
            }
            MovedAside moved = std::move(*at);
            movedAside_.erase(at);
            Look look = lookAt(moved.fd, moved.heldHash, moved.heldSize);
            look.written = writtenByNowLocked(moved);
            if (auto still = judgeLocked(std::move(moved), std::move(look), ending)) {
                putBackLocked(std::move(*still));
            }
        }
        if (!ending) {
            break;
        }
    }
    if (ending) {
        // Past the rounds: let go, names kept for the next start.
        for (auto& moved : movedAside_) {
            letGoLocked(moved, true);
        }
        movedAside_.clear();
    } else if (!movedAside_.empty() && wake_ >= 0) {
        // What is left is the watching thread's.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wake_, &one, sizeof one);
    }
}

std::optional<JsonFileUserDefaults::MovedAside> JsonFileUserDefaults::judgeLocked(MovedAside moved, Look look,
                                                                                    bool ending)
{
    moved.due = false;
    const auto now = std::chrono::steady_clock::now();
    if (look.writers < 0 && !moved.until) {
        moved.until = now + lateSaveWatch;
    }
    // Nothing more can be written into it once no one holds it for writing;
    // where that cannot be told, once its time is up.
    const bool inGrace = moved.graceUntil && now < *moved.graceUntil;
    if (!inGrace) {
        moved.graceUntil.reset();
    }
    const bool last = (look.writers == 0 && !inGrace) || ending || (moved.until && now >= *moved.until);
    // Someone may still write into it after the store has let go of it: its
    // name stays for the next start.
    const bool stillHeld = look.writers == 1 || (look.writers < 0 && ending);
    const auto finish = [&]() -> std::optional<MovedAside> {
        if (last) {
            letGoLocked(moved, stillHeld);
            return std::nullopt;
        }
        return std::move(moved);
    };
    if (!look.read || !look.changed || look.bytes.empty()) {
        // Unchanged, or emptied with nothing written yet: nothing to keep.
        return finish();
    }
    if (!look.problem.empty()) {
        if (!last) {
            return moved;  // the rest of the save comes with its next write
        }
        if (stillHeld) {
            // Its saver may finish it after the store's end: the next start
            // judges what it holds then.
            letGoLocked(moved, true);
            return std::nullopt;
        }
        keepLateLocked(moved, look.bytes, "could not be given back whole (" + look.problem + ")");
        letGoLocked(moved, false);
        return std::nullopt;
    }
    if (giveBackLocked(moved, look.bytes, look.written)) {
        moved.since = changeCount_;
        moved.earlierRun = false;
    }
    // Given back or kept aside: whatever is written into it next is a save of
    // its own, and its hidden name says what it holds now.
    moved.heldHash = look.hash;
    moved.heldSize = look.bytes.size();
    if ((!last || stillHeld) && !moved.named.empty()) {
        const std::filesystem::path renamed =
            moved.named.parent_path() / hiddenName(file_.filename().string(), instance_, moved.id, moved.heldHash);
        if (::rename(moved.named.c_str(), renamed.c_str()) == 0) {
            moved.named = renamed;
        }
    }
    return finish();
}

bool JsonFileUserDefaults::giveBackLocked(MovedAside& moved, const std::string& bytes, std::uint64_t written)
{
    if (moved.earlierRun) {
        keepLateLocked(moved, bytes, "after an earlier Tovrin had replaced that file and quit");
        return false;
    }
    bool givenBack = false;
    for (int round = 0; round < 5 && !givenBack; ++round) {
        // Judged by what is at the name now, read afresh: what Tovrin put there, unchanged, or
        // someone's newer save.
        stamp_.reset();
        refreshLocked();
        const bool ours = disk_ == Disk::usable && placed_ && readFrom_.existed &&
                          readFrom_.device == placedDevice_ && readFrom_.inode == placedInode_ &&
                          readFrom_.bytes == placedText_;
        // A save given back or seen at the name since it was written is newer.
        if (written <= newestAtName_ || !ours) {
            keepLateLocked(moved, bytes, "is older than the save now at that name, which stands");
            return false;
        }
        givenBack = persistLocked(&bytes);
    }
    if (!givenBack) {
        keepLateLocked(moved, bytes, "could not be given back, as the file was saved each time Tovrin tried");
        return false;
    }
    newestAtName_ = std::max(newestAtName_, written);
    // Read again as a save that came between, and Tovrin's changes since
    // applied to it.
    stamp_.reset();
    const std::uint64_t since = moved.since;
    applyLocked([this, since](nlohmann::json& document) {
        bool changed = false;
        for (const auto& [key, change] : changes_) {
            if (change.first <= since) {
                continue;
            }
            if (change.second) {
                document[key] = *change.second;
                changed = true;
            } else if (const auto found = document.find(key); found != document.end()) {
                document.erase(found);
                changed = true;
            }
        }
        return changed;
    });
    return true;
}

void JsonFileUserDefaults::keepLateLocked(const MovedAside& moved, const std::string& bytes, const std::string& why)
{
    namespace replace = orvane::support::replace_file;
    const std::filesystem::path folder = moved.named.empty() ? file_.parent_path() : moved.named.parent_path();
    std::string failed;
    for (int n = 1; n <= 100; ++n) {
        const std::filesystem::path kept =
            folder / (file_.filename().string() + ".late-save" + (n > 1 ? "." + std::to_string(n) : std::string()));
        replace::Options options;
        options.links = replace::Links::Refuse;
        options.new_mode = 0600;
        auto replacement = replace::Replacement::begin(kept, options);
        if (!replacement) {
            failed = replacement.error().message();
            break;
        }
        auto done = replacement->write(bytes);
        if (done) {
            done = replacement->commit_new();
        }
        if (!done && done.error().error == EEXIST) {
            continue;
        }
        if (!done) {
            failed = done.error().message();
            break;
        }
        notices_.push_back("settings: a save written into " + file_.string() + " " + why + "; it is kept as " +
                           kept.string());
        return;
    }
    if (failed.empty()) {
        failed = "every name up to " + file_.filename().string() + ".late-save.100 is taken";
    }
    notices_.push_back("settings: a save written into " + file_.string() + " " + why + "; it could not be kept aside (" +
                       failed + ") and is left as " + moved.named.string());
}

void JsonFileUserDefaults::letGoLocked(MovedAside& moved, bool keepName)
{
    strayEvents_.erase(moved.watch);
    if (moved.watch >= 0 && inotify_ >= 0) {
        ::inotify_rm_watch(inotify_, moved.watch);
    }
    if (!keepName && !moved.named.empty() && moved.fd >= 0) {
        // Only while the name is still that file.
        struct stat opened {};
        struct stat named {};
        if (::fstat(moved.fd, &opened) == 0 && ::lstat(moved.named.c_str(), &named) == 0 &&
            opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
            ::unlink(moved.named.c_str());
        }
    }
    if (moved.fd >= 0) {
        ::close(moved.fd);
    }
    moved.fd = -1;
    moved.watch = -1;
}

void JsonFileUserDefaults::watchLocked(MovedAside moved)
{
    if (inotify_ < 0) {
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    if (inotify_ >= 0 && moved.watch < 0) {
        const std::string self = "/proc/self/fd/" + std::to_string(moved.fd);
        moved.watch = ::inotify_add_watch(inotify_, self.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
    }
    if (movedAside_.size() >= lateSaveWatchLimit) {
        // The oldest no one holds any more is looked at a last time; when
        // every one is held, the oldest, which keeps its name for the next
        // start.
        auto pick = std::find_if(movedAside_.begin(), movedAside_.end(),
                                 [](const MovedAside& one) { return writersOf(one.fd) == 0; });
        if (pick == movedAside_.end()) {
            pick = movedAside_.begin();
        }
        MovedAside oldest = std::move(*pick);
        movedAside_.erase(pick);
        Look look = lookAt(oldest.fd, oldest.heldHash, oldest.heldSize);
        look.written = writtenByNowLocked(oldest);
        judgeLocked(std::move(oldest), std::move(look), true);
    }
    movedAside_.push_back(std::move(moved));
    if (stopping_) {
        return;  // the store's end looks at it
    }
    if (wake_ < 0) {
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    if (!watcher_.joinable() && wake_ >= 0) {
        watcher_ = std::thread([this] { watchMovedAside(); });
    } else if (wake_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wake_, &one, sizeof one);
    }
}

void JsonFileUserDefaults::adoptLeftoversLocked()
{
    const auto target = orvane::support::replace_file::final_target(file_);
    if (!target) {
        return;
    }
    const std::filesystem::path folder = target->parent_path().empty() ? "." : target->parent_path();
    const std::string name = target->filename().string();
    std::error_code failed;
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder, failed)) {
        const std::string entryName = entry.path().filename().string();
        const auto hidden = hiddenOf(entryName, name);
        if (!hidden) {
            continue;
        }
        // Still watched by a store that runs: its own.
        const bool ours = hidden->pid == ::getpid() && startOf(hidden->pid) == hidden->start;
        if (ours) {
            std::lock_guard live(liveStoresMutex);
            if (liveStores.contains(hidden->store)) {
                continue;
            }
        } else if (startOf(hidden->pid) == hidden->start) {
            continue;
        }
        found.push_back(entry.path());
    }
    for (const auto& path : found) {
        const auto hidden = hiddenOf(path.filename().string(), name);
        MovedAside moved;
        moved.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (moved.fd < 0) {
            continue;
        }
        struct stat info {};
        if (::fstat(moved.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(moved.fd);
            continue;
        }
        moved.id = ++nextMoved_;
        moved.named = path;
        moved.heldHash = hidden->held;
        // Its size is not in its name: what it holds is judged by its hash alone.
        Look look = lookAt(moved.fd, moved.heldHash, 0);
        look.changed = look.read && look.hash != moved.heldHash;
        if (look.changed && !look.bytes.empty()) {
            look.problem = parseSettings(look.bytes).error;
        }
        moved.heldSize = look.bytes.size();
        if (look.writers < 0) {
            moved.until = std::chrono::steady_clock::now() + lateSaveWatch;
        }
        moved.earlierRun = true;
        const std::filesystem::path renamed = folder / hiddenName(name, instance_, moved.id, moved.heldHash);
        if (::rename(path.c_str(), renamed.c_str()) == 0) {
            moved.named = renamed;
        }
        if (auto still = judgeLocked(std::move(moved), std::move(look), false)) {
            watchLocked(std::move(*still));
        }
    }
}

void JsonFileUserDefaults::watchMovedAside()
{
    for (;;) {
        // The files to look at now, each through a descriptor of its own: read
        // outside the lock, however large a save being written is.
        struct Due {
            std::uint64_t id;
            int fd;
            std::uint64_t heldHash;
            std::uint64_t heldSize;
            std::uint64_t written;
        };
        std::vector<Due> due;
        int timeout = -1;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            drainLocked();
            const auto now = std::chrono::steady_clock::now();
            const auto waitUntil = [&](std::chrono::steady_clock::time_point at) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    std::max<std::chrono::steady_clock::duration>(at - now, {}));
                const int wait = static_cast<int>(left.count()) + 1;
                timeout = timeout < 0 ? wait : std::min(timeout, wait);
            };
            for (auto& moved : movedAside_) {
                // Without inotify it is looked at every few milliseconds.
                const bool look = moved.due || moved.watch < 0 || (moved.until && now >= *moved.until) ||
                                  (moved.graceUntil && now >= *moved.graceUntil);
                if (look && now >= moved.notBefore) {
                    const int fd = ::fcntl(moved.fd, F_DUPFD_CLOEXEC, 0);
                    if (fd >= 0) {
                        // What happens to it from now on calls for another look.
                        moved.due = false;
                        due.push_back(Due{moved.id, fd, moved.heldHash, moved.heldSize, moved.written});
                    }
                } else if (look) {
                    waitUntil(moved.notBefore);
                }
                if (moved.until) {
                    waitUntil(*moved.until);
                }
                if (moved.graceUntil) {
                    waitUntil(*moved.graceUntil);
                }
            }
        }
        if (due.empty()) {
            // A negative descriptor (no inotify) is passed over by poll.
            pollfd waits[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
            ::poll(waits, 2, timeout);
            if (waits[1].revents != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t ignored = ::read(wake_, &count, sizeof count);
            }
            continue;
        }
        std::vector<std::pair<Due, Look>> looks;
        looks.reserve(due.size());
        const auto started = std::chrono::steady_clock::now();
        for (const Due& one : due) {
            looks.emplace_back(one, lookAt(one.fd, one.heldHash, one.heldSize));
            looks.back().second.written = one.written;
            ::close(one.fd);
        }
        // A file being written is looked at again only after as long as the
        // look took, and a few milliseconds at least.
        const auto again = std::chrono::steady_clock::now() +
                           std::max<std::chrono::steady_clock::duration>(std::chrono::steady_clock::now() - started,
                                                                         std::chrono::milliseconds(5));
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            // Every write into them up to their reading counts: some came after the count was taken.
            drainLocked();
            for (auto& [one, look] : looks) {
                const std::uint64_t id = one.id;
                const auto at = std::find_if(movedAside_.begin(), movedAside_.end(),
                                             [id](const MovedAside& moved) { return moved.id == id; });
                if (at == movedAside_.end()) {
                    continue;  // judged meanwhile
                }
                if (at->heldHash != one.heldHash || at->heldSize != one.heldSize) {
                    // Given back meanwhile: what it holds is looked at afresh.
                    at->due = true;
                    continue;
                }
                MovedAside moved = std::move(*at);
                movedAside_.erase(at);
                look.written = moved.written;
                // Written to since it was read: the next look judges that.
                const bool more = moved.due;
                if (auto still = judgeLocked(std::move(moved), std::move(look), false)) {
                    still->notBefore = again;
                    still->due = still->due || more;
                    putBackLocked(std::move(*still));
                }
            }
        }
        deliverNotices();
    }
}

void JsonFileUserDefaults::cannotWriteLocked(const std::string& why)
{
    if (unwritable_) {
        return;
    }
    unwritable_ = true;
    notices_.push_back("settings: " + file_.string() + " cannot be written (" + why +
                       "); Tovrin's changes are kept in memory until it can be written again");
}

bool JsonFileUserDefaults::persistLocked(const std::string* given)
{
    namespace replace = orvane::support::replace_file;
    if (disk_ == Disk::unreadable) {
        return true;  // never written over; the change stays in memory
    }
    const std::filesystem::path folder = file_.parent_path();
    std::error_code ignored;
    if (!folder.empty() && !std::filesystem::exists(folder, ignored)) {
        std::filesystem::create_directories(folder.parent_path(), ignored);
        ::mkdir(folder.c_str(), 0700);
    }
    // Earlier versions wrote through "defaults.json.XXXXXX" (mkstemp's form).
    const std::string name = file_.filename().string();
    replace::Options options;
    options.links = replace::Links::Follow;
    options.new_mode = 0600;
    options.old_temporary = [before = name + "."](std::string_view entry) {
        return replace::is_mkstemp_name(entry, before);
    };
    // What the document was read from must still be there when the new one
    // goes in, and still be what is moved aside as it does.
    options.still_current = [this] { return stamp_ && stampOf(file_) == *stamp_; };
    // The file moved aside is asked first whether anyone holds it open for
    // writing. No one: what is compared is all it will ever hold (it has no
    // name any more). Someone: it stays open and watched from before it is
    // compared, under a hidden name of its own, so that a save written into
    // it after the comparison is seen, and one written after the store's end
    // is found at the next start.
    std::optional<MovedAside> moved;
    std::optional<MovedAside> discarded;
    std::filesystem::path targetFolder;
    const std::string text =
        given ? *given : document_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // Our own file, when a save that came between was put back in its
    // place: it was at the name for that moment, and a saver that opened
    // the name then writes into it. Watched as a file moved aside is.
    options.discarded = [this, &discarded, &text, &targetFolder](const replace::Displaced& ours) {
        MovedAside watched;
        watched.fd = ::fcntl(ours.fd, F_DUPFD_CLOEXEC, 0);
        if (watched.fd < 0) {
            return;
        }
        if (inotify_ >= 0) {
            const std::string self = "/proc/self/fd/" + std::to_string(watched.fd);
            watched.watch = ::inotify_add_watch(inotify_, self.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
        }
        const int writers = writersOf(watched.fd);
        watched.id = ++nextMoved_;
        watched.heldHash = hashOf(text);
        watched.heldSize = text.size();
        watched.since = changeCount_;
        if (writers < 0) {
            watched.until = std::chrono::steady_clock::now() + lateSaveWatch;
        }
        if (writers == 0) {
            watched.graceUntil = std::chrono::steady_clock::now() + lateSaveWatch;
        } else if (!ours.name.empty()) {
            const std::string hidden = hiddenName(file_.filename().string(), instance_, watched.id, watched.heldHash);
            if (::renameat2(ours.folder, ours.name.c_str(), ours.folder, hidden.c_str(), RENAME_NOREPLACE) == 0) {
                watched.named = targetFolder / hidden;
            }
        }
        // Written into before it was watched, maybe: read at the next look
        // whatever its times say.
        discarded = std::move(watched);
    };
    options.displaced_current = [this, &moved, &targetFolder](const replace::Displaced& displaced) {
        if (!displaced.existed || displaced.fd < 0) {
            return replace::is_what_was_read(displaced, readFrom_);
        }
        const int writers = writersOf(displaced.fd);
        MovedAside watched;
        watched.fd = ::fcntl(displaced.fd, F_DUPFD_CLOEXEC, 0);
        if (watched.fd >= 0 && inotify_ >= 0) {
            const std::string self = "/proc/self/fd/" + std::to_string(watched.fd);
            watched.watch = ::inotify_add_watch(inotify_, self.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
        }
        const bool current = replace::is_what_was_read(displaced, readFrom_);
        if (current && watched.fd >= 0) {
            watched.id = ++nextMoved_;
            watched.heldHash = hashOf(readFrom_.bytes);
            watched.heldSize = readFrom_.bytes.size();
            watched.since = changeCount_;
            watched.written = ++eventCount_;
            if (writers < 0) {
                watched.until = std::chrono::steady_clock::now() + lateSaveWatch;
            }
            if (writers == 0) {
                watched.graceUntil = std::chrono::steady_clock::now() + lateSaveWatch;
            } else {
                const std::string hidden =
                    hiddenName(file_.filename().string(), instance_, watched.id, watched.heldHash);
                if (displaced.folder >= 0 &&
                    ::renameat2(displaced.folder, displaced.name.c_str(), displaced.folder, hidden.c_str(),
                                RENAME_NOREPLACE) == 0) {
                    watched.named = targetFolder / hidden;
                }
            }
            struct stat info {};
            if (::fstat(watched.fd, &info) == 0) {
                watched.asideStamp = stampOf(info);
            }
            // Compared just now: only a write inotify reports calls for a look
            // before its time is up.
            watched.due = false;
            moved = std::move(watched);
        } else {
            letGoLocked(watched, true);
        }
        return current;
    };
    if (inotify_ < 0) {
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    auto replacement = replace::Replacement::begin(file_, options);
    if (!replacement) {
        cannotWriteLocked(replacement.error().message());
        return true;
    }
    targetFolder = replacement->target().parent_path();
    const bool aside = disk_ == Disk::unusable;
    if (aside && !keepAsideLocked(replacement->target(), false)) {
        return true;
    }
    if (const auto written = replacement->write(text); !written) {
        cannotWriteLocked(written.error().message());
        return true;
    }
    // After a file was moved aside, only into the empty place: never over a
    // file put there meanwhile.
    const auto put = aside ? replacement->commit_new() : replacement->commit();
    if (!put && moved) {
        letGoLocked(*moved, false);
    }
    if (!put) {
        if (put.error().error == ESTALE || put.error().error == EEXIST) {
            // Saved by someone else meanwhile (or put into the empty place): read again, even
            // should its times and size tie with what was read.
            stamp_.reset();
            if (discarded) {
                // A save written into our file was written after the one put back.
                refreshLocked();
                discarded->written = ++eventCount_;
                watchLocked(std::move(*discarded));
            }
            return false;
        }
        cannotWriteLocked(put.error().message());
        return true;
    }
    unwritable_ = false;
    // Our own file, as it was put in place: a save right after it is read.
    stamp_ = replacement->placed() ? stampOf(*replacement->placed()) : stampOf(file_);
    readFrom_ = replace::ReadBefore{true, stamp_->device, stamp_->inode, text};
    placedDevice_ = stamp_->device;
    placedInode_ = stamp_->inode;
    placedText_ = text;
    placed_ = true;
    if (moved) {
        watchLocked(std::move(*moved));
    }
    return true;
}

void JsonFileUserDefaults::settle()
{
    {
        std::lock_guard lock(mutex_);
        refreshLocked();
        if (disk_ == Disk::unusable) {
            // The file a write would replace (a link's target), kept aside
            // now; the replacement begun to find it is dropped unused.
            namespace replace = orvane::support::replace_file;
            replace::Options options;
            options.links = replace::Links::Follow;
            const auto replacement = replace::Replacement::begin(file_, options);
            keepAsideLocked(replacement ? replacement->target() : file_, true);
        }
    }
    deliverNotices();
}

std::vector<std::string> JsonFileUserDefaults::takeNotices()
{
    std::lock_guard lock(mutex_);
    return std::exchange(notices_, {});
}

void JsonFileUserDefaults::setNoticeHandler(std::function<void(const std::string&)> handler)
{
    {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    deliverNotices();
}

void JsonFileUserDefaults::deliverNotices() const
{
    std::vector<std::string> notices;
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(mutex_);
        if (!handler_ || notices_.empty()) {
            return;
        }
        notices = std::exchange(notices_, {});
        handler = handler_;
    }
    for (const auto& notice : notices) {
        handler(notice);
    }
}

std::optional<UserDefaults::Value> JsonFileUserDefaults::object(std::string_view key) const
{
    std::optional<Value> value;
    {
        std::lock_guard lock(mutex_);
        refreshLocked();
        const auto found = document_.find(key);
        if (found != document_.end()) {
            value = toValue(*found);
        }
    }
    deliverNotices();
    return value;
}

void JsonFileUserDefaults::setObject(std::string_view key, Value value)
{
    {
        std::lock_guard lock(mutex_);
        changeLocked(std::string(key), toJson(value));
    }
    deliverNotices();
}

void JsonFileUserDefaults::remove(std::string_view key)
{
    {
        std::lock_guard lock(mutex_);
        changeLocked(std::string(key), std::nullopt);
    }
    deliverNotices();
}

}  // namespace tovrin
