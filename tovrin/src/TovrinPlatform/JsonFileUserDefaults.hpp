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
// Every write replaces the file atomically (a new file put in the old one's
// place) and is seen by the next read through any store over the same file;
// the file is read again whenever it changed on disk. When the file cannot be
// written, the value is still seen by the next read of this store. A file
// reached through a symbolic link (a dotfile manager's) stays a link: the
// write replaces its target.
//
// A person may save the file by hand while Tovrin writes it. A file found
// empty or cut short just after it changed (an editor's save caught half-way)
// is read again for a moment before it is taken for what it holds. The new
// file takes the name in the same step that moves the old one aside, which is
// then compared with what the change was applied to: when a save came
// between, it is put back, read, and the change applied to it.
//
// The file holds what exists nowhere else, so it is never replaced by less:
// - one that was read but is not a JSON object (a typo, cut short, NUL bytes,
//   an array) is kept aside as "defaults.json.unreadable" (".unreadable.2",
//   ...) before anything is written in its place; until then the store goes
//   on with what it had (nothing, at start);
// - one that cannot be read at all (no permission, not a regular file, an
//   error of the system) is left as it is, and nothing is written over it
//   while that lasts: changes are kept in memory only;
// - one that cannot be written (a read-only folder, where a link leads, or a
//   full disk) keeps Tovrin's changes in memory until a write succeeds again.
// Each such event gives one notice, a line for the person (see notices).
// Arrays and objects nest 127 levels at most, the outer object counting as
// the first: a file beyond that is one that cannot be used.

#include "TovrinModel/UserDefaults.hpp"
#include "support/replace_file.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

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

    // Reads the file now and keeps aside one that cannot be used, without
    // waiting for the first write: what the person is told at start.
    void settle();
    // The notices not handed to a handler yet, oldest first.
    std::vector<std::string> takeNotices();
    // From now on every notice goes to `handler` (outside the store's lock),
    // those waiting first.
    void setNoticeHandler(std::function<void(const std::string&)> handler);

private:
    enum class Disk { usable, unusable, unreadable };

    struct Stamp {
        bool exists = false;
        // Why the file could not be looked at, other than its absence.
        int error = 0;
        unsigned long long device = 0;
        unsigned long long inode = 0;
        long long size = 0;
        long long modifiedNs = 0;
        long long changedNs = 0;

        friend bool operator==(const Stamp&, const Stamp&) = default;
    };

    static Stamp stampOf(const std::filesystem::path& file);
    static Stamp stampOf(const struct stat& info);
    void refreshLocked() const;
    // Applies a change to the document read from disk and writes it; when the file changed
    // while it was written (an editor saved it meanwhile), reads it again and applies the
    // change to that instead of writing over it.
    void changeLocked(const std::function<bool(nlohmann::json&)>& change);
    // False when the file changed while it was written: nothing was put in its place.
    bool persistLocked();
    // Tells the person once that the file cannot be written, until a write succeeds.
    void cannotWriteLocked(const std::string& why);
    // Moves an unusable file out of the way of a write; false when it stays.
    bool keepAsideLocked(const std::filesystem::path& target, bool atStart);
    void deliverNotices() const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable nlohmann::json document_ = nlohmann::json::object();
    mutable std::optional<Stamp> stamp_;
    // What was found at the path the last time it changed.
    mutable Disk disk_ = Disk::usable;
    mutable std::string problem_;
    mutable unsigned long long unusableDevice_ = 0;
    mutable unsigned long long unusableInode_ = 0;
    // What the document was last read from, which a replacement checks what
    // it moves aside against.
    mutable orvane::support::replace_file::ReadBefore readFrom_;
    // Whether the store has read a usable file (or none) yet.
    mutable bool loaded_ = false;
    // The person has been told that the file cannot be written.
    bool unwritable_ = false;
    // The person has been told of the file as it is now.
    mutable bool told_ = false;
    mutable std::vector<std::string> notices_;
    std::function<void(const std::string&)> handler_;
};

}  // namespace tovrin
