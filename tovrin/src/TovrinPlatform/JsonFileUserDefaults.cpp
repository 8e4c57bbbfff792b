#include "TovrinPlatform/JsonFileUserDefaults.hpp"

#include "support/replace_file.hpp"

#include <QByteArray>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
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

std::filesystem::path homeFolder()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return {};
}

}  // namespace

JsonFileUserDefaults::JsonFileUserDefaults(std::filesystem::path file)
    : file_(std::move(file))
{
}

std::filesystem::path JsonFileUserDefaults::standardPath()
{
    std::filesystem::path base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
        base = config;
    } else {
        base = homeFolder() / ".config";
    }
    return base / "tovrin" / "defaults.json";
}

JsonFileUserDefaults::Stamp JsonFileUserDefaults::stampOf(const std::filesystem::path& file)
{
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return Stamp{};
    }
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
    const Stamp now = stampOf(file_);
    if (stamp_ && *stamp_ == now) {
        return;
    }
    nlohmann::json document = nlohmann::json::object();
    if (now.exists) {
        std::ifstream in(file_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        auto parsed = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
        if (parsed.is_object()) {
            document = std::move(parsed);
        }
    }
    document_ = std::move(document);
    stamp_ = now;
}

void JsonFileUserDefaults::persistLocked()
{
    const std::filesystem::path folder = file_.parent_path();
    std::error_code ignored;
    if (!folder.empty() && !std::filesystem::exists(folder, ignored)) {
        std::filesystem::create_directories(folder.parent_path(), ignored);
        ::mkdir(folder.c_str(), 0700);
    }

    const std::string text =
        document_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    namespace replace_file = orvane::support::replace_file;
    replace_file::Options options;
    // The user's own file: one a dotfile manager links in stays a link, its target rewritten.
    options.links = replace_file::Links::Follow;
    options.new_mode = 0600;
    // What an older version left: "<name>.XXXXXX".
    options.old_temporary = [before = file_.filename().string() + "."](std::string_view entry) {
        return replace_file::is_mkstemp_name(entry, before);
    };
    if (!replace_file::replace(file_, text, options)) {
        return;
    }
    stamp_ = stampOf(file_);
}

std::optional<UserDefaults::Value> JsonFileUserDefaults::object(std::string_view key) const
{
    std::lock_guard lock(mutex_);
    refreshLocked();
    const auto found = document_.find(key);
    if (found == document_.end()) {
        return std::nullopt;
    }
    return toValue(*found);
}

void JsonFileUserDefaults::setObject(std::string_view key, Value value)
{
    std::lock_guard lock(mutex_);
    refreshLocked();
    document_[std::string(key)] = toJson(value);
    persistLocked();
}

void JsonFileUserDefaults::remove(std::string_view key)
{
    std::lock_guard lock(mutex_);
    refreshLocked();
    const auto found = document_.find(key);
    if (found == document_.end()) {
        return;
    }
    document_.erase(found);
    persistLocked();
}

}  // namespace tovrin
