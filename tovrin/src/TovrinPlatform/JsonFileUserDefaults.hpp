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
// after the comparison: its save lands in the file moved aside. So may one
// that opened the name in the moment a put-back left Tovrin's own new file
// there. Tovrin keeps such a file open and sees it change (inotify) for as
// long as any process holds it open for writing, and lateSaveWatch at least
// (an open under way as it went aside takes hold of it a moment later), then
// takes a last look. Whether anyone holds it is asked through a read lease,
// which the kernel grants only when no one does; where it cannot be asked,
// the file is watched for lateSaveWatch. One held as it goes aside keeps a
// hidden name beside the settings (".defaults.json.<run>.<hash>.replaced").
// A save found whole in it is given back as a save that came between is, with
// Tovrin's changes since applied to it, only while the name still holds
// exactly what Tovrin put there and no save given back or found at the name
// is newer (inotify's order of the writes it saw, up to its reading of the
// file): otherwise the newer save stands and the late one is kept as
// "defaults.json.late-save" (".late-save.2", ...) and said. A save that never
// became whole is kept so too, never taken for damage. The store's end takes
// a last look at every file it watches; one a saver still holds keeps its
// hidden name, and the next store over the file finds what was written into
// it after the end, keeps it aside and says so. A background thread watches,
// reading the files outside the store's lock; a change first judges every
// file no one holds any more, so what it writes follows each save closed
// before it.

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
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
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
    // into it late where the kernel cannot tell whether anyone may still
    // write into it (no leases on its file system), and at least, though no
    // one held it for writing as it went aside (an open that found it at
    // the name just before takes hold of it a moment later).
    static constexpr std::chrono::milliseconds lateSaveWatch{2000};
    // The most files moved aside watched at once; beyond it the oldest is
    // looked at a last time and, when a saver still holds it, left under its
    // hidden name for the next start.
    static constexpr std::size_t lateSaveWatchLimit = 64;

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

    // A file moved aside by one of our writes (or left by an earlier run),
    // kept open under a hidden name for a save written into it late.
    struct MovedAside {
        std::uint64_t id = 0;
        int fd = -1;
        // Its inotify watch; -1 where inotify cannot watch it (it is then
        // looked at every few milliseconds).
        int watch = -1;
        // Its hidden name.
        std::filesystem::path named;
        // What it held when it went aside (or was last given back): its
        // bytes' hash and size.
        std::uint64_t heldHash = 0;
        std::uint64_t heldSize = 0;
        // Tovrin's changes after this one are those a save in it lacks.
        std::uint64_t since = 0;
        // When the last write into it was seen, counted with every other
        // event that orders saves (a write seen, someone's save found at the
        // name): what tells an older save from a newer one where change times
        // tie.
        std::uint64_t written = 0;
        // Left by a store that has ended.
        bool earlierRun = false;
        // Something happened to it that was not looked at yet, and when it
        // may be looked at again.
        bool due = true;
        std::chrono::steady_clock::time_point notBefore;
        // Where the kernel cannot say whether it is still held for writing:
        // when it is looked at a last time.
        std::optional<std::chrono::steady_clock::time_point> until;
        // No one held it for writing when it went aside: it is let go of
        // once that is still so after a moment.
        std::optional<std::chrono::steady_clock::time_point> graceUntil;
        // How it looked just after it went aside.
        Stamp asideStamp;
    };

    // What a look at a file moved aside found.
    struct Look {
        // Whether some process holds it open for writing: 0 none, 1 some,
        // -1 cannot be told.
        int writers = -1;
        bool read = false;
        std::string bytes;
        std::uint64_t hash = 0;
        // Whether it holds other than what it held, and why that is no
        // settings document when it is none.
        bool changed = false;
        std::string problem;
        // The count of its last write seen before it was read.
        std::uint64_t written = 0;
    };

    static Stamp stampOf(const std::filesystem::path& file);
    static Stamp stampOf(const struct stat& info);
    void refreshLocked() const;
    // Applies a change of `key` (its new value, none to remove it) to the document read from
    // disk and writes it, after giving back the late saves found whole; when the file changed
    // while it was written (an editor saved it meanwhile), reads it again and applies the change
    // to that instead of writing over it.
    void changeLocked(const std::string& key, std::optional<nlohmann::json> value);
    // The same for any change, without looking at the files moved aside first.
    void applyLocked(const Change& change);
    // False when the file changed while it was written: nothing was put in its place. Writes
    // `text` instead of the document when given.
    bool persistLocked(const std::string* text = nullptr);
    // Reads what inotify says into the files' `due`.
    void drainLocked() const;
    // Looks, under the lock, at the files moved aside that need it and that no one holds for
    // writing any more (every one when `ending`), and judges what is in them.
    void lookNowLocked(bool ending);
    static Look lookAt(int fd, std::uint64_t heldHash, std::uint64_t heldSize);
    // The count of the last write inotify has reported into `moved` (taken out of the watched
    // files to be judged) up to now: asked once its bytes are read, so that a save written after
    // the last drain, seen in them, counts by its own write and not by an older event.
    std::uint64_t writtenByNowLocked(const MovedAside& moved) const;
    static bool unchangedSinceAside(const MovedAside& moved);
    // Back among the watched files, oldest first.
    void putBackLocked(MovedAside moved);
    // Judges what a look found in `moved` (taken out of the watched files): gives back a save
    // found whole, keeps aside one that cannot be, lets go of a file no one can write into any
    // more. The file when it is still watched.
    std::optional<MovedAside> judgeLocked(MovedAside moved, Look look, bool ending);
    // Gives back a whole save found in `moved`, or keeps it aside when the name no longer holds
    // what Tovrin put there; whether it was given back.
    bool giveBackLocked(MovedAside& moved, const std::string& bytes, std::uint64_t written);
    void keepLateLocked(const MovedAside& moved, const std::string& bytes, const std::string& why);
    // Lets go of a file moved aside: its hidden name goes unless someone may still write into
    // it; its descriptor is closed.
    void letGoLocked(MovedAside& moved, bool keepName);
    void watchLocked(MovedAside moved);
    // The files moved aside that an earlier store over the same file left.
    void adoptLeftoversLocked();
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
    // The file our last write put at the name, and what it held.
    unsigned long long placedDevice_ = 0;
    unsigned long long placedInode_ = 0;
    std::string placedText_;
    bool placed_ = false;
    // Tovrin's last change of each key, numbered, to apply to a save given
    // back late: as many as there are keys, whatever the number of writes.
    std::map<std::string, std::pair<std::uint64_t, std::optional<nlohmann::json>>, std::less<>> changes_;
    std::uint64_t changeCount_ = 0;
    // The events that order saves, counted; the count of the newest save
    // known to have been at the name (given back, or found there).
    mutable std::uint64_t eventCount_ = 0;
    mutable std::uint64_t newestAtName_ = 0;
    // Events of a file taken out of the list to be judged, by its watch.
    mutable std::map<int, std::uint64_t> strayEvents_;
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
    mutable std::vector<MovedAside> movedAside_;
    // This store among the stores of this process, for the hidden names.
    std::uint64_t instance_ = 0;
    std::uint64_t nextMoved_ = 0;
    int inotify_ = -1;
    int wake_ = -1;
    bool stopping_ = false;
    std::thread watcher_;
};

}  // namespace tovrin
