#pragma once
// Replacing a file we keep with new bytes in one step: a reader sees the old file or the new one,
// never part of either, and a writer killed at any moment leaves nothing behind it.
//
// The new bytes go into a file without a name (O_TMPFILE) held under an exclusive flock from the
// moment it is opened; it gets a name of the form ".<name>.<16 hex digits>.tmp" beside the file
// only just before it is renamed over it. Where the file system gives no unnamed files, that name
// is taken at once (created exclusively, flocked straight away). Either way a temporary of ours
// whose lock can be taken belongs to a writer that is gone (a lock goes with its process however
// it ends), and the next writer of the same file removes it. Both this library and the
// application use it (the static library `orvane_replace_file`), so it includes nothing else.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace orvane::support::replace_file {

// What the writer does when the name it is given is a symbolic link: an explicit choice of each
// caller.
enum class Links : std::uint8_t {
    // The link itself is replaced by the new file; what it pointed to stays as it was.
    Replace,
    // Nothing is written (a file that must be our own at that very name).
    Refuse,
    // The change goes to the link's final target (through a chain of links, relative ones read
    // from their own folder), written beside that target and renamed over it, so the link stays a
    // link: the user's own configuration kept by a dotfile manager.
    Follow,
};

// What a new file took the place of, for Options::displaced_current.
struct Displaced {
    // Whether anything was at the name.
    bool existed = false;
    // It, open for reading; -1 when nothing was there or it could not be opened.
    int fd = -1;
    // The folder and the temporary's name it lies under while it is looked at. A caller that
    // keeps it (a saver may still write into it) renames it within `folder` before answering;
    // what still lies under `name` afterwards is removed.
    int folder = -1;
    std::string name;
};

// What a writer read before it began its replacement: the file (none when nothing was there) and
// its bytes.
struct ReadBefore {
    bool existed = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string bytes;
};

// Whether `displaced` is exactly what was read: the same file holding the same bytes, or nothing
// where nothing was. What a writer that read the file passes as `displaced_current`.
bool is_what_was_read(const Displaced& displaced, const ReadBefore& read);

// A temporary an older version of the caller left, never locked by its writer, is removed only
// once it is this old: no writer takes that long.
inline constexpr std::chrono::seconds OLD_TEMPORARY_AGE{3600};

struct Options {
    Links links = Links::Replace;
    // The permission bits of a file created anew; a file replaced keeps its own unless
    // `keep_mode` is false (a file that must stay private whatever was done to it).
    mode_t new_mode = 0600;
    bool keep_mode = true;
    // Names (in the file's folder) of the temporaries an older version of the caller used for
    // this file, removed once older than OLD_TEMPORARY_AGE.
    std::function<bool(std::string_view name)> old_temporary = nullptr;
    // Asked just before the new file is put in place (after it is written and synced): false
    // when what is at the name is no longer what the caller read (an editor saved it meanwhile),
    // and nothing is put in place (Failure::error is ESTALE); the caller reads it again.
    std::function<bool()> still_current = nullptr;
    // Asked once the new file has taken the name, in the same step that moved what was there to
    // the temporary's name (the two names exchanged): false when that is not what the caller read
    // (a save that came after `still_current` was asked); then it is put back and ours goes, so
    // nothing has changed (Failure::error is ESTALE), and the caller reads it again. Where the
    // file system cannot exchange two names, the new file is renamed over the old one as it is
    // without this.
    std::function<bool(const Displaced&)> displaced_current = nullptr;
    // Called with the writer's own new file once a save that came between was put back in its
    // place (the writer's file closed, `fd` open for reading it, `name` its name in `folder` when
    // it still has one): it was at the name for a moment, and a saver that opened the name then
    // writes into it. A caller that keeps it renames it within `folder`; else it goes.
    std::function<void(const Displaced&)> discarded = nullptr;
};

// Why a replacement did not happen: the step that failed and the system's reason.
struct Failure {
    // What was being done, e.g. "create a temporary file beside /home/u/.claude/cost-cache.json".
    std::string step;
    // The errno of the failure.
    int error = 0;
    // "cannot <step>: <reason>".
    std::string message() const;
};

// One replacement under way: the new bytes are written, then committed; dropped before its
// commit, nothing has changed and nothing is left.
class Replacement {
public:
    // Starts replacing the file at `path` (its folder must exist). Removes the stale temporaries
    // of this file first.
    static tl::expected<Replacement, Failure> begin(const std::filesystem::path& path, const Options& options = {});
    // The same for the file `name` in the open folder `folder` (duplicated, the caller keeps its
    // own); a link is replaced or refused, never followed, here.
    static tl::expected<Replacement, Failure> begin_at(int folder, std::string_view name, const Options& options = {});

    Replacement(Replacement&& other) noexcept;
    Replacement& operator=(Replacement&& other) noexcept;
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement();

    // Appends bytes to the new file.
    tl::expected<void, Failure> write(std::string_view bytes);
    // Puts the new file in place of the old one (synced first; its folder synced after).
    tl::expected<void, Failure> commit();
    // Puts the new file in place only while nothing is at the name; Failure::error is EEXIST
    // when something is.
    tl::expected<void, Failure> commit_new();

    // The file that is replaced: the final target of a followed link.
    const std::filesystem::path& target() const { return shown_; }
    // The new file as it stands at the name once committed (what a caller compares a later look
    // at the name with); none before.
    const std::optional<struct stat>& placed() const { return placed_; }

private:
    Replacement() = default;
    static tl::expected<Replacement, Failure> begin_in(int folder, std::string_view name, std::filesystem::path shown,
                                                       const Options& options);
    tl::expected<void, Failure> put_in_place(bool only_new);
    tl::expected<bool, Failure> exchange_in_place(const std::string& target);
    void put_back();
    void hand_over_ours();
    void release();

    int folder_ = -1;
    int fd_ = -1;
    std::string name_;
    std::filesystem::path shown_;
    mode_t mode_ = 0600;
    std::function<bool()> still_current_;
    std::function<bool(const Displaced&)> displaced_current_;
    std::function<void(const Displaced&)> discarded_;
    std::optional<struct stat> placed_;
    // The temporary's name while it has one.
    std::optional<std::string> temporary_;
};

// Replaces the file at `path` with `bytes`.
tl::expected<void, Failure> replace(const std::filesystem::path& path, std::string_view bytes,
                                    const Options& options = {});

// The file a chain of links at `path` ends at (the path itself when it is no link; a link that
// points nowhere ends at the name it points to): where a writer following links writes.
tl::expected<std::filesystem::path, Failure> final_target(const std::filesystem::path& path);

// Whether `entry` is a name mkstemp makes of the template `before` + "XXXXXX" + `after` (six
// letters or digits): how older versions named their temporaries.
bool is_mkstemp_name(std::string_view entry, std::string_view before, std::string_view after = {});

// Whether `entry` is the name of a temporary of ours for the file `name`.
bool is_temporary_of(std::string_view entry, std::string_view name);

// Removes from the open folder `folder` the temporaries of the file `name` whose writers are gone,
// and the old ones `options.old_temporary` names: only a regular file of this user, reached without
// a link, whose lock could be taken while the name still named it.
void remove_stale_temporaries(int folder, std::string_view name, const Options& options = {});

}  // namespace orvane::support::replace_file
