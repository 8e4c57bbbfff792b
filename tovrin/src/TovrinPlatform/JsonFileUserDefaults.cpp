#include "TovrinPlatform/JsonFileUserDefaults.hpp"

#include "support/environment.hpp"
#include "support/json_depth.hpp"
#include "support/replace_file.hpp"
#include "support/stored_file.hpp"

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

long long changedNsOf(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return 0;
    }
    return static_cast<long long>(info.st_ctim.tv_sec) * 1'000'000'000LL + info.st_ctim.tv_nsec;
}

}  // namespace

JsonFileUserDefaults::JsonFileUserDefaults(std::filesystem::path file)
    : file_(std::move(file))
{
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
    for (auto& moved : movedAside_) {
        closeLocked(moved);
    }
    if (inotify_ >= 0) {
        ::close(inotify_);
    }
    if (wake_ >= 0) {
        ::close(wake_);
    }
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

void JsonFileUserDefaults::changeLocked(const Change& change)
{
    lateSavesLocked(false);
    applyLocked(change);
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
            // A save written late into a file moved aside by this write or an
            // earlier one lacks this change.
            for (auto& moved : movedAside_) {
                moved.since.push_back(change);
            }
            return;
        }
    }
    notices_.push_back("settings: " + file_.string() +
                       " was saved by someone else each time Tovrin wrote it; Tovrin's last change is not stored");
}

void JsonFileUserDefaults::closeLocked(MovedAside& moved)
{
    if (moved.watch >= 0 && inotify_ >= 0) {
        ::inotify_rm_watch(inotify_, moved.watch);
    }
    if (moved.fd >= 0) {
        ::close(moved.fd);
    }
    moved.fd = -1;
    moved.watch = -1;
}

void JsonFileUserDefaults::lateSavesLocked(bool all)
{
    if (movedAside_.empty()) {
        return;
    }
    bool named = all;
    if (inotify_ >= 0) {
        alignas(inotify_event) char events[4096];
        while (::read(inotify_, events, sizeof events) > 0) {
            named = true;
        }
    }
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < movedAside_.size();) {
        MovedAside& moved = movedAside_[i];
        const bool over = now >= moved.until;
        if (!named && !over && moved.watch >= 0) {
            ++i;
            continue;
        }
        const std::optional<std::string> bytes = bytesOf(moved.fd);
        if (!bytes || *bytes == moved.bytes || bytes->empty()) {
            // Unchanged, or emptied with nothing written yet (nothing to keep).
            if (over) {
                closeLocked(moved);
                movedAside_.erase(movedAside_.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
            continue;
        }
        if (!over && parseSettings(*bytes).underWay()) {
            ++i;  // the rest of the save comes with its next write
            continue;
        }
        MovedAside late = std::move(moved);
        movedAside_.erase(movedAside_.begin() + static_cast<std::ptrdiff_t>(i));
        giveBackLocked(std::move(late), *bytes);
        // Giving it back moved another file aside: look again from the start.
        i = 0;
    }
}

void JsonFileUserDefaults::giveBackLocked(MovedAside moved, const std::string& bytes)
{
    const long long savedNs = changedNsOf(moved.fd);
    closeLocked(moved);
    bool givenBack = false;
    for (int round = 0; round < 5 && !givenBack; ++round) {
        refreshLocked();
        const bool ours = stamp_ && stamp_->exists && stamp_->device == placedDevice_ && stamp_->inode == placedInode_;
        if (stamp_ && stamp_->exists && !ours && stamp_->changedNs > savedNs) {
            // Someone's save at the name is newer still: it stands.
            return;
        }
        givenBack = persistLocked(&bytes);
    }
    if (!givenBack) {
        return;
    }
    // Read again as a save that came between, and Tovrin's changes since
    // applied to it.
    stamp_.reset();
    const std::vector<Change> since = std::move(moved.since);
    applyLocked([since](nlohmann::json& document) {
        bool changed = false;
        for (const auto& change : since) {
            changed = change(document) || changed;
        }
        return changed;
    });
}

void JsonFileUserDefaults::watchMovedAside()
{
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            for (const auto& moved : movedAside_) {
                // Without inotify its bytes are looked at every few milliseconds.
                const auto left =
                    moved.watch < 0 ? std::chrono::milliseconds(5)
                                    : std::chrono::ceil<std::chrono::milliseconds>(
                                          std::max<std::chrono::steady_clock::duration>(moved.until - now, {})) +
                                          std::chrono::milliseconds(1);
                const int wait = static_cast<int>(left.count());
                timeout = timeout < 0 ? wait : std::min(timeout, wait);
            }
        }
        // A negative descriptor (no inotify) is passed over by poll.
        pollfd waits[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
        ::poll(waits, 2, timeout);
        if (waits[1].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t ignored = ::read(wake_, &count, sizeof count);
        }
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            lateSavesLocked(false);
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
    // The file moved aside stays open and watched from before it is
    // compared: a save written into it after the comparison is seen.
    std::optional<MovedAside> moved;
    options.displaced_current = [this, &moved](const replace::Displaced& displaced) {
        if (!displaced.existed || displaced.fd < 0) {
            return replace::is_what_was_read(displaced, readFrom_);
        }
        MovedAside watched;
        watched.fd = ::fcntl(displaced.fd, F_DUPFD_CLOEXEC, 0);
        if (watched.fd >= 0 && inotify_ >= 0) {
            const std::string self = "/proc/self/fd/" + std::to_string(watched.fd);
            watched.watch = ::inotify_add_watch(inotify_, self.c_str(), IN_MODIFY);
        }
        const bool current = replace::is_what_was_read(displaced, readFrom_);
        if (current && watched.fd >= 0) {
            watched.bytes = readFrom_.bytes;
            watched.until = std::chrono::steady_clock::now() + lateSaveWatch;
            moved = std::move(watched);
        } else {
            closeLocked(watched);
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
    const bool aside = disk_ == Disk::unusable;
    if (aside && !keepAsideLocked(replacement->target(), false)) {
        return true;
    }
    const std::string text =
        given ? *given : document_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (const auto written = replacement->write(text); !written) {
        cannotWriteLocked(written.error().message());
        return true;
    }
    // After a file was moved aside, only into the empty place: never over a
    // file put there meanwhile.
    const auto put = aside ? replacement->commit_new() : replacement->commit();
    if (!put && moved) {
        closeLocked(*moved);
    }
    if (!put) {
        if (put.error().error == ESTALE || put.error().error == EEXIST) {
            return false;  // saved by someone else meanwhile (or put into the empty place): read again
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
    if (moved) {
        movedAside_.push_back(std::move(*moved));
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
        // Kept by value: it may be applied again to a save written late.
        changeLocked([key = std::string(key), json = toJson(value)](nlohmann::json& document) {
            document[key] = json;
            return true;
        });
    }
    deliverNotices();
}

void JsonFileUserDefaults::remove(std::string_view key)
{
    {
        std::lock_guard lock(mutex_);
        changeLocked([key = std::string(key)](nlohmann::json& document) {
            const auto found = document.find(key);
            if (found == document.end()) {
                return false;
            }
            document.erase(found);
            return true;
        });
    }
    deliverNotices();
}

}  // namespace tovrin
