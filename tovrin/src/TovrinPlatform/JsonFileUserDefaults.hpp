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
// between, it is put back, read, and the change applied to it. A file found
// as a whole value followed by left-over bytes just after it changed (a save
// that writes over the file and cuts it to size afterwards) is such a save
// under way too.
//
// A saver that opened the file before Tovrin's exchange may write into it
// after the comparison: its save lands in the file moved aside, which has no
// name by then. Tovrin keeps that file open for a while after each write
// (lateSaveWatch) and sees it change (inotify, or its bytes where inotify
// cannot watch it); once the save in it is whole, it is given back as a save
// that came between is: put at the name, read, and Tovrin's changes made
// since applied to it. A background thread does this while Tovrin is idle.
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

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace tovrin {

class JsonFileUserDefaults final : public UserDefaults {
public:
    explicit JsonFileUserDefaults(std::filesystem::path file);
    ~JsonFileUserDefaults() override;
    JsonFileUserDefaults(const JsonFileUserDefaults&) = delete;
    JsonFileUserDefaults& operator=(const JsonFileUserDefaults&) = delete;

    // How long a file moved aside by a write is watched for a save written
    // into it late.
    static constexpr std::chrono::milliseconds lateSaveWatch{2000};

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

    using Change = std::function<bool(nlohmann::json&)>;

    // A file moved aside by one of our writes, kept open for a save
    // written into it late.
    struct MovedAside {
        int fd = -1;
        // Its inotify watch; -1 where inotify cannot watch it (its bytes
        // are then compared at every look).
        int watch = -1;
        // What it held when it was compared with what was read.
        std::string bytes;
        std::chrono::steady_clock::time_point until;
        // Tovrin's changes since it went aside, to apply to a save in it.
        std::vector<Change> since;
    };

    static Stamp stampOf(const std::filesystem::path& file);
    static Stamp stampOf(const struct stat& info);
    void refreshLocked() const;
    // Applies a change to the document read from disk and writes it; when the file changed
    // while it was written (an editor saved it meanwhile), reads it again and applies the
    // change to that instead of writing over it.
    void changeLocked(const Change& change);
    // The same without looking at the files moved aside first.
    void applyLocked(const Change& change);
    // False when the file changed while it was written: nothing was put in its place. Writes
    // `text` instead of the document when given.
    bool persistLocked(const std::string* text = nullptr);
    // Looks at the files moved aside (all of them when `all`, else those inotify named or that
    // it cannot watch) and gives back a save found whole in one; lets go of those watched long
    // enough.
    void lateSavesLocked(bool all);
    void giveBackLocked(MovedAside moved, const std::string& bytes);
    void closeLocked(MovedAside& moved);
    void watchMovedAside();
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
    // The file our last write put at the name.
    unsigned long long placedDevice_ = 0;
    unsigned long long placedInode_ = 0;
    // Whether the store has read a usable file (or none) yet.
    mutable bool loaded_ = false;
    // The person has been told that the file cannot be written.
    bool unwritable_ = false;
    // The person has been told of the file as it is now.
    mutable bool told_ = false;
    mutable std::vector<std::string> notices_;
    std::function<void(const std::string&)> handler_;
    // The files moved aside still watched, oldest first, and what watches
    // them: one inotify instance and a thread started with the first.
    std::vector<MovedAside> movedAside_;
    int inotify_ = -1;
    int wake_ = -1;
    bool stopping_ = false;
    std::thread watcher_;
};

}  // namespace tovrin
