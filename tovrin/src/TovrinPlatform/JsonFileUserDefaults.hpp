#pragma once
// User defaults kept in one JSON file, by default
// $XDG_CONFIG_HOME/tovrin/defaults.json.
//
// The file is one JSON object. A value keeps its type through JSON's own
// kinds: a string, an integer (written without a fraction), a double (always
// written with one), true/false, a list of strings as an array, and binary
// data as {"data": "<Base64>"}. Anything else found in the file reads as
// absent and is kept as it is. Non-finite doubles cannot be kept.
//
// Every write replaces the file atomically (a new file renamed over the old
// one) and is seen by the next read through any store over the same file;
// the file is read again whenever it changed on disk. When the file cannot be
// written, the value is still seen by the next read of this store.

#include "TovrinModel/UserDefaults.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>

namespace tovrin {

class JsonFileUserDefaults final : public UserDefaults {
public:
    explicit JsonFileUserDefaults(std::filesystem::path file);

    // tovrin/defaults.json in $XDG_CONFIG_HOME, or in .config of the home
    // folder when that variable is unset, empty or not an absolute path.
    static std::filesystem::path standardPath();

    const std::filesystem::path& path() const { return file_; }

    std::optional<Value> object(std::string_view key) const override;
    void setObject(std::string_view key, Value value) override;
    void remove(std::string_view key) override;

private:
    struct Stamp {
        bool exists = false;
        unsigned long long device = 0;
        unsigned long long inode = 0;
        long long size = 0;
        long long modifiedNs = 0;
        long long changedNs = 0;

        friend bool operator==(const Stamp&, const Stamp&) = default;
    };

    static Stamp stampOf(const std::filesystem::path& file);
    void refreshLocked() const;
    void persistLocked();

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable nlohmann::json document_ = nlohmann::json::object();
    mutable std::optional<Stamp> stamp_;
};

}  // namespace tovrin
