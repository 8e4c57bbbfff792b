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
// when the text ends before its value does.
struct Parsed {
    nlohmann::json document = nlohmann::json::object();
    std::string error;
    bool cut = false;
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
    } catch (const nlohmann::json::exception& failure) {
        out.error = failure.what();
    }
    return out;
}

}  // namespace

JsonFileUserDefaults::JsonFileUserDefaults(std::filesystem::path file)
    : file_(std::move(file))
{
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
                                  ? contents.bytes.size() == 0 || parsed.cut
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

void JsonFileUserDefaults::changeLocked(const std::function<bool(nlohmann::json&)>& change)
{
    // A few rounds at most: each lost round means someone else saved the file just then.
    for (int round = 0; round < 5; ++round) {
        refreshLocked();
        if (!change(document_) || persistLocked()) {
            return;
        }
    }
    notices_.push_back("settings: " + file_.string() +
                       " was saved by someone else each time Tovrin wrote it; Tovrin's last change is not stored");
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

bool JsonFileUserDefaults::persistLocked()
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
    options.displaced_current = [this](const replace::Displaced& displaced) {
        return replace::is_what_was_read(displaced, readFrom_);
    };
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
        document_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (const auto written = replacement->write(text); !written) {
        cannotWriteLocked(written.error().message());
        return true;
    }
    // After a file was moved aside, only into the empty place: never over a
    // file put there meanwhile.
    const auto put = aside ? replacement->commit_new() : replacement->commit();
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
        changeLocked([&](nlohmann::json& document) {
            document[std::string(key)] = toJson(value);
            return true;
        });
    }
    deliverNotices();
}

void JsonFileUserDefaults::remove(std::string_view key)
{
    {
        std::lock_guard lock(mutex_);
        changeLocked([&](nlohmann::json& document) {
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
