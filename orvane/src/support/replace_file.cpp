#include "support/replace_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace orvane::support::replace_file {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel itself follows in one path.
constexpr int LINK_HOPS = 40;
constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";
constexpr std::size_t TEMPORARY_DIGITS = 16;

tl::unexpected<Failure> failure(std::string step, int error) {
    return tl::make_unexpected(Failure{std::move(step), error});
}

std::string shown(const fs::path& path) { return path.empty() ? std::string(".") : path.string(); }

// A fresh temporary name for the file `name`.
std::string temporary_name(std::string_view name) {
    std::array<unsigned char, TEMPORARY_DIGITS / 2> random{};
    std::size_t got = 0;
    while (got < random.size()) {
        const ssize_t n = ::getrandom(random.data() + got, random.size() - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            // Without the kernel's randomness the clock and the process still make a name that
            // the exclusive create or link checks.
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const auto mix = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(::getpid()) << 32U) ^
                             static_cast<std::uint64_t>(now.tv_sec);
            for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<unsigned char>(mix >> (8 * i));
            break;
        }
    }
    std::string out = ".";
    out += name;
    out += '.';
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (const unsigned char byte : random) {
        out += DIGITS[byte >> 4U];
        out += DIGITS[byte & 0xFU];
    }
    out += TEMPORARY_SUFFIX;
    return out;
}

bool write_all(int fd, std::string_view bytes, int& error) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Gives the unnamed file `fd` the name `name` in `folder`: through its /proc path, as an
// unprivileged caller may, or the empty path where /proc is not mounted.
bool link_unnamed(int fd, int folder, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return false;
    return ::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0;
}

}  // namespace

// A link that points nowhere ends at the name it points to, which the writer then creates.
tl::expected<fs::path, Failure> final_target(const fs::path& path) {
    fs::path at = path;
    for (int hop = 0; hop <= LINK_HOPS; ++hop) {
        struct stat status {};
        if (::lstat(at.c_str(), &status) != 0) {
            if (errno == ENOENT) return at;
            return failure("inspect " + shown(at), errno);
        }
        if (!S_ISLNK(status.st_mode)) return at;
        std::string target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 255) + 1, '\0');
        for (;;) {
            const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
            if (n < 0) return failure("read the link " + shown(at), errno);
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        const fs::path next(target);
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return failure("follow the links at " + shown(path), ELOOP);
}

bool is_what_was_read(const Displaced& displaced, const ReadBefore& read) {
    if (!displaced.existed || !read.existed) return displaced.existed == read.existed;
    struct stat info {};
    if (displaced.fd < 0 || ::fstat(displaced.fd, &info) != 0 || static_cast<std::uint64_t>(info.st_dev) != read.device ||
        static_cast<std::uint64_t>(info.st_ino) != read.inode || info.st_size < 0 ||
        static_cast<std::uint64_t>(info.st_size) != read.bytes.size()) {
        return false;
    }
    // One byte more than was read, to see a file that grew meanwhile.
    std::string bytes(read.bytes.size() + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(displaced.fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got == read.bytes.size() && std::string_view(bytes.data(), got) == read.bytes;
}

std::string Failure::message() const { return "cannot " + step + ": " + std::strerror(error); }

bool is_mkstemp_name(std::string_view entry, std::string_view before, std::string_view after) {
    constexpr std::size_t RANDOM = 6;
    if (entry.size() != before.size() + RANDOM + after.size() || !entry.starts_with(before) || !entry.ends_with(after)) {
        return false;
    }
    for (const char c : entry.substr(before.size(), RANDOM)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

bool is_temporary_of(std::string_view entry, std::string_view name) {
    const std::size_t length = 1 + name.size() + 1 + TEMPORARY_DIGITS + TEMPORARY_SUFFIX.size();
    if (entry.size() != length || entry[0] != '.' || entry.substr(1, name.size()) != name ||
        entry[1 + name.size()] != '.' || !entry.ends_with(TEMPORARY_SUFFIX)) {
        return false;
    }
    for (const char c : entry.substr(2 + name.size(), TEMPORARY_DIGITS)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

void remove_stale_temporaries(int folder, std::string_view name, const Options& options) {
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    DIR* listing = ::fdopendir(listed);
    if (listing == nullptr) {
        ::close(listed);
        return;
    }
    const std::time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view entry_name(entry->d_name);
        const bool ours = is_temporary_of(entry_name, name);
        const bool old = !ours && options.old_temporary && options.old_temporary(entry_name);
        if (!ours && !old) continue;
        struct stat before {};
        if (::fstatat(folder, entry->d_name, &before, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(before.st_mode) || before.st_uid != ::geteuid()) continue;
        // An older version never locked its temporaries: only its age tells that its writer is
        // gone.
        if (old && before.st_mtim.tv_sec > now - OLD_TEMPORARY_AGE.count()) continue;
        int fd = ::openat(folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == EACCES) fd = ::openat(folder, entry->d_name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {};
        struct stat after {};
        // The lock is free only when its writer is gone; the name must still be the file locked,
        // or another run's file would go.
        if (::fstat(fd, &opened) == 0 && same_file(opened, before) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(folder, entry->d_name, &after, AT_SYMLINK_NOFOLLOW) == 0 && same_file(after, opened)) {
            ::unlinkat(folder, entry->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(listing);
}

tl::expected<Replacement, Failure> Replacement::begin(const fs::path& path, const Options& options) {
    fs::path target = path;
    if (options.links == Links::Follow) {
        auto resolved = final_target(path);
        if (!resolved) return tl::make_unexpected(std::move(resolved.error()));
        target = std::move(*resolved);
    }
    const fs::path parent = target.parent_path();
    const fs::path folder_path = parent.empty() ? fs::path(".") : parent;
    const int folder = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return failure("open the folder of " + target.string(), errno);
    Options at = options;
    if (at.links == Links::Follow) at.links = Links::Replace;
    auto replacement = begin_in(folder, target.filename().native(), target, at);
    ::close(folder);
    return replacement;
}

tl::expected<Replacement, Failure> Replacement::begin_at(int folder, std::string_view name, const Options& options) {
    return begin_in(folder, name, fs::path(name), options);
}

tl::expected<Replacement, Failure> Replacement::begin_in(int folder, std::string_view name, fs::path shown,
                                                         const Options& options) {
    Replacement out;
    out.name_ = std::string(name);
    out.shown_ = std::move(shown);
    out.still_current_ = options.still_current;
    out.displaced_current_ = options.displaced_current;
    out.discarded_ = options.discarded;
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
        return failure("replace \"" + out.name_ + "\", which is not a file name", EINVAL);
    }
    out.folder_ = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (out.folder_ < 0) return failure("open the folder of " + out.shown_.string(), errno);

    struct stat existing {};
    if (::fstatat(out.folder_, out.name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(existing.st_mode) && options.links == Links::Refuse) {
            return failure("replace " + out.shown_.string() + ", a symbolic link", ELOOP);
        }
        out.mode_ = S_ISREG(existing.st_mode) && options.keep_mode ? static_cast<mode_t>(existing.st_mode & 07777)
                                                                   : options.new_mode;
    } else if (errno == ENOENT) {
        out.mode_ = options.new_mode;
    } else {
        return failure("inspect " + out.shown_.string(), errno);
    }

    remove_stale_temporaries(out.folder_, name, options);

    out.fd_ = ::openat(out.folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (out.fd_ >= 0) {
        // Nobody else can reach a file without a name: the lock is there before the name is.
        if (::flock(out.fd_, LOCK_EX | LOCK_NB) != 0) return failure("lock a temporary file beside " + out.shown_.string(), errno);
        return out;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return failure("create a temporary file beside " + out.shown_.string(), errno);
    }
    // No unnamed files on this file system: a name at once, locked straight away. A later writer
    // that came between the create and the lock removed it; then another name is taken.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temporary = temporary_name(name);
        const int fd = ::openat(out.folder_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return failure("create a temporary file beside " + out.shown_.string(), errno);
        }
        struct stat opened {};
        struct stat named {};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
            ::fstatat(out.folder_, temporary.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(opened, named)) {
            out.fd_ = fd;
            out.temporary_ = std::move(temporary);
            return out;
        }
        ::close(fd);
    }
    return failure("create a temporary file beside " + out.shown_.string(), EEXIST);
}

Replacement::Replacement(Replacement&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      shown_(std::move(other.shown_)),
      mode_(other.mode_),
      still_current_(std::move(other.still_current_)),
      displaced_current_(std::move(other.displaced_current_)),
      discarded_(std::move(other.discarded_)),
      placed_(std::exchange(other.placed_, std::nullopt)),
      temporary_(std::exchange(other.temporary_, std::nullopt)) {}

Replacement& Replacement::operator=(Replacement&& other) noexcept {
    if (this != &other) {
        release();
        folder_ = std::exchange(other.folder_, -1);
        fd_ = std::exchange(other.fd_, -1);
        name_ = std::move(other.name_);
        shown_ = std::move(other.shown_);
        mode_ = other.mode_;
        still_current_ = std::move(other.still_current_);
        displaced_current_ = std::move(other.displaced_current_);
        discarded_ = std::move(other.discarded_);
        placed_ = std::exchange(other.placed_, std::nullopt);
        temporary_ = std::exchange(other.temporary_, std::nullopt);
    }
    return *this;
}

Replacement::~Replacement() { release(); }

void Replacement::release() {
    if (temporary_ && folder_ >= 0) ::unlinkat(folder_, temporary_->c_str(), 0);
    temporary_.reset();
    // Closing drops the lock, after the name is gone.
    if (fd_ >= 0) ::close(fd_);
    if (folder_ >= 0) ::close(folder_);
    fd_ = -1;
    folder_ = -1;
}

tl::expected<void, Failure> Replacement::write(std::string_view bytes) {
    if (fd_ < 0) return failure("write " + shown_.string() + " after its replacement ended", EBADF);
    int error = 0;
    if (!write_all(fd_, bytes, error)) return failure("write a temporary file beside " + shown_.string(), error);
    return {};
}

tl::expected<void, Failure> Replacement::commit() { return put_in_place(false); }

tl::expected<void, Failure> Replacement::commit_new() { return put_in_place(true); }

tl::expected<void, Failure> Replacement::put_in_place(bool only_new) {
    const std::string target = shown_.string();
    if (fd_ < 0) return failure("replace " + target + " a second time", EBADF);
    // Set last, so a cleaner can open a leftover whatever the file's own bits are.
    if (::fchmod(fd_, mode_) != 0) return failure("set the permissions of a temporary file beside " + target, errno);
    if (::fsync(fd_) != 0) return failure("write a temporary file beside " + target, errno);
    if (still_current_ && !still_current_()) return failure("replace " + target + ", changed while it was written", ESTALE);
    if (only_new && !temporary_) {
        // An unnamed file linked straight at the name never replaces what is there.
        if (!link_unnamed(fd_, folder_, name_)) return failure("create " + target, errno);
    } else {
        for (int attempt = 0; !temporary_ && attempt < 100; ++attempt) {
            std::string temporary = temporary_name(name_);
            if (link_unnamed(fd_, folder_, temporary)) {
                temporary_ = std::move(temporary);
            } else if (errno != EEXIST) {
                return failure("name a temporary file beside " + target, errno);
            }
        }
        if (!temporary_) return failure("name a temporary file beside " + target, EEXIST);
        bool placed = false;
        if (!only_new && displaced_current_) {
            auto exchanged = exchange_in_place(target);
            if (!exchanged) return tl::make_unexpected(std::move(exchanged.error()));
            placed = *exchanged;
        }
        if (!placed) {
            const int renamed = only_new
                                    ? ::renameat2(folder_, temporary_->c_str(), folder_, name_.c_str(), RENAME_NOREPLACE)
                                    : ::renameat(folder_, temporary_->c_str(), folder_, name_.c_str());
            if (renamed != 0) return failure((only_new ? "create " : "replace ") + target, errno);
            temporary_.reset();
        }
    }
    struct stat now {};
    if (::fstat(fd_, &now) == 0) placed_ = now;
    // The rename is durable once the folder is; a file system that cannot sync a folder still
    // has the file in place, so that is no failure of the replacement.
    ::fsync(folder_);
    release();
    return {};
}

// A rename cannot compare and swap: a save that lands between the caller's last look and the
// rename would be gone. An exchange of the two names moves what was there aside in the same step
// that puts ours in, so it can still be looked at, and put back when it is someone else's save.
tl::expected<bool, Failure> Replacement::exchange_in_place(const std::string& target) {
    // Nothing of ours stays once the caller is to read the file again.
    const auto changed = [&] {
        release();
        return failure("replace " + target + ", changed while it was written", ESTALE);
    };
    if (::renameat2(folder_, temporary_->c_str(), folder_, name_.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return false;  // no exchange here
        if (errno != ENOENT) return failure("replace " + target, errno);
        // Nothing at the name: put in only while the caller found nothing there either.
        if (!displaced_current_(Displaced{})) return changed();
        if (::renameat2(folder_, temporary_->c_str(), folder_, name_.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) return changed();
            return failure("create " + target, errno);
        }
        temporary_.reset();
        return true;
    }
    // Ours is at the name; what was there is at the temporary's name.
    const int old = ::openat(folder_, temporary_->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const bool current = displaced_current_(Displaced{true, old, folder_, *temporary_});
    if (current) {
        // Unless the caller moved it to a name of its own to keep it.
        struct stat kept {};
        struct stat named {};
        if (old < 0 || (::fstat(old, &kept) == 0 &&
                        ::fstatat(folder_, temporary_->c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                        same_file(kept, named))) {
            ::unlinkat(folder_, temporary_->c_str(), 0);
        }
        if (old >= 0) ::close(old);
        temporary_.reset();
        return true;
    }
    if (old >= 0) ::close(old);
    put_back();
    if (discarded_) hand_over_ours();
    return changed();
}

void Replacement::hand_over_ours() {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    const int ours = ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (ours < 0) return;
    std::string name;
    struct stat mine {};
    struct stat named {};
    if (temporary_ && ::fstat(ours, &mine) == 0 &&
        ::fstatat(folder_, temporary_->c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(mine, named)) {
        name = *temporary_;
    }
    // Closed first, so that the caller finds only others writing into it.
    ::close(fd_);
    fd_ = -1;
    discarded_(Displaced{true, ours, folder_, name});
    ::close(ours);
}

// Puts what the exchange moved aside back at the name; ours ends at the temporary's name, which
// release() removes. A save made at the name since the exchange is newer still and stays: then the
// one moved aside goes. Each exchange back is checked by what it brought out: what we put at the
// name just before means nothing came between; anything else landed at the name since, is newer
// than what just went in, and goes back in its turn. So a save landing between a look and an
// exchange is never the one removed.
void Replacement::put_back() {
    struct stat ours {};
    struct stat named {};
    struct stat put {};
    if (::fstat(fd_, &ours) != 0 || ::fstatat(folder_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(named, ours) || ::fstatat(folder_, temporary_->c_str(), &put, AT_SYMLINK_NOFOLLOW) != 0) {
        return;  // a later save (or a removal) holds the name: the one moved aside goes
    }
    struct stat last_put = ours;
    for (int round = 0; round < 100; ++round) {
        if (::renameat2(folder_, temporary_->c_str(), folder_, name_.c_str(), RENAME_EXCHANGE) != 0) {
            if (errno != ENOENT) break;
            // The name was removed meanwhile: what is held goes back only into the empty place.
            if (::renameat2(folder_, temporary_->c_str(), folder_, name_.c_str(), RENAME_NOREPLACE) == 0) {
                temporary_.reset();
                return;
            }
            if (errno == EEXIST) continue;
            break;
        }
        struct stat out {};
        if (::fstatat(folder_, temporary_->c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0) break;
        if (same_file(out, last_put)) return;  // ours, or an older save: it goes with release()
        last_put = put;
        put = out;
    }
    // What the temporary's name holds is not known to be superseded: it stays there.
    temporary_.reset();
}

tl::expected<void, Failure> replace(const fs::path& path, std::string_view bytes, const Options& options) {
    auto replacement = Replacement::begin(path, options);
    if (!replacement) return tl::make_unexpected(std::move(replacement.error()));
    if (auto written = replacement->write(bytes); !written) return written;
    return replacement->commit();
}

}  // namespace orvane::support::replace_file
