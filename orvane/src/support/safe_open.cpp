/*
 * Opens folders and files without following a symbolic link at any step, and reads files up to a
 * size limit. A path is walked from the root one component at a time, each opened relative to the
 * descriptor of the one before; the folder reached is then what a file is opened in, and that
 * file's descriptor is what gets read. Failures come back as message strings. While a pass is
 * active on the thread, non-creating walks share the folders it has opened and the refusals it has
 * met, so a later walk sees the folders as they were when first reached.
 */
#include "support/safe_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "support/text.hpp"

namespace orvane::support::safe_open {

namespace {

namespace fs = std::filesystem;
using cache::File;

tl::unexpected<std::string> fail(std::string_view message) { return tl::make_unexpected(std::string(message)); }

// A name goes to the system as a C string, which ends at its first NUL: "a\0b" would open "a".
bool contains_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// One per thread, so a walk uses only the pass begun on its own thread.
thread_local FolderPass* current_pass = nullptr;

}  // namespace

// A pass begun inside another stays inactive: the outer one remains current and its serial is the
// one in use. Serials of active passes start at 1 and come from a counter all threads share.
FolderPass::FolderPass() {
    if (current_pass != nullptr) return;
    static std::atomic<std::uint64_t> passes{0};
    current_pass = this;
    active_ = true;
    serial_ = ++passes;
}

FolderPass::~FolderPass() {
    if (active_) current_pass = nullptr;
}

FolderPass* FolderPass::current() { return current_pass; }

// The pointer leads into `reads_`, which a creating walk clears; copy the result before calling
// safe_directory with `create`.
const tl::expected<std::string, std::string>* FolderPass::remembered(const std::string& key) const {
    const auto found = reads_.find(key);
    return found == reads_.end() ? nullptr : &found->second;
}

// Failed reads are kept as well as bytes, and a second result for the same key replaces the first.
void FolderPass::remember(const std::string& key, tl::expected<std::string, std::string> bytes) {
    reads_.insert_or_assign(key, std::move(bytes));
}

tl::expected<File, std::string> safe_directory(const fs::path& path, bool create) {
    std::string full = path.native();
    if (!path.is_absolute()) {
        std::error_code error;
        const fs::path cwd = fs::current_path(error);
        if (error) return fail("Cannot locate hook directory");
        full = (cwd / path).native();
    }
    // A walk that may create folders sees the disk as it is, and what it creates is seen after it.
    FolderPass* pass = FolderPass::current();
    // Dropping `pass` also keeps this walk's own folders out of it; the next non-creating walk
    // opens them again.
    if (pass != nullptr && create) {
        pass->folders_.clear();
        pass->reads_.clear();
        pass = nullptr;
    }

    // The folder reached so far: held by the pass (`current` only) or by this walk (`owned`).
    File owned;
    int current = -1;
    std::string reached = "/";
    if (pass != nullptr) {
        if (auto found = pass->folders_.find(reached); found != pass->folders_.end()) current = found->second.file.fd();
    }
    if (current < 0) {
        owned = File(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!owned.is_open()) return fail("Cannot open root directory");
        current = owned.fd();
        // Once the pass is full nothing is evicted, since that could close the folder `current`
        // refers to; further folders are held by the walk alone.
        if (pass != nullptr && pass->folders_.size() < FolderPass::MAX_FOLDERS) {
            current = pass->folders_.insert_or_assign(reached, FolderPass::Folder{std::move(owned), {}}).first->second.file.fd();
        }
    }

    // O_NOFOLLOW guards only the last component of a path, which is why each one is opened by
    // itself.
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    for (const auto& component : text::path_components(full)) {
        switch (component.kind) {
            case text::ComponentKind::RootDir:
            case text::ComponentKind::CurDir:
                continue;
            case text::ComponentKind::ParentDir:
                return fail("Invalid directory path");
            case text::ComponentKind::Normal:
                break;
        }
        if (contains_nul(component.text)) return fail("Invalid directory component");
        const std::string name(component.text);
        // The root already ends in a slash: "/" becomes "/a", then "/a/b", so one folder has one
        // key.
        if (reached.size() > 1) reached += '/';
        reached += name;
        if (pass != nullptr) {
            if (auto found = pass->folders_.find(reached); found != pass->folders_.end()) {
                // An entry without an open file is a remembered refusal, answered again without
                // asking the system.
                if (!found->second.file.is_open()) return fail(found->second.error);
                current = found->second.file.fd();
                // Left open, an earlier folder of this walk would be returned at the end instead
                // of the one reached.
                owned.close();
                continue;
            }
        }
        int fd = ::openat(current, name.c_str(), flags);
        if (fd < 0) {
            if (!create || errno != ENOENT) {
                // A link (or what is no folder) on the way is refused as such; anything else the
                // system refused is said with its reason.
                const int error = errno;
                const std::string message = error == ELOOP || error == ENOTDIR || error == ENOENT
                                                ? std::string("Hook directory must contain no symlinks")
                                                : "Cannot open hook directory " + reached + ": " + std::strerror(error);
                if (pass != nullptr && pass->folders_.size() < FolderPass::MAX_FOLDERS) {
                    pass->folders_.insert_or_assign(reached, FolderPass::Folder{File(), std::string(message)});
                }
                return fail(message);
            }
            // EEXIST means someone else made the name since the failed open; the open below, with
            // the same flags, still refuses it if it is a link.
            if (::mkdirat(current, name.c_str(), 0700) != 0 && errno != EEXIST) {
                return fail("Cannot create hook directory");
            }
            fd = ::openat(current, name.c_str(), flags);
            if (fd < 0) return fail("Hook directory must contain no symlinks");
        }
        owned = File(fd);
        current = fd;
        if (pass != nullptr && pass->folders_.size() < FolderPass::MAX_FOLDERS) {
            current = pass->folders_.insert_or_assign(reached, FolderPass::Folder{std::move(owned), {}}).first->second.file.fd();
        }
    }
    // Still open here means the pass does not hold this folder, so it can be handed over without
    // duplicating.
    if (owned.is_open()) return owned;
    // The pass keeps its folder; the caller gets a descriptor of its own.
    File copy(::fcntl(current, F_DUPFD_CLOEXEC, 0));
    if (!copy.is_open()) return fail("Cannot open hook directory");
    return copy;
}

// With `create` an existing file is opened too, its contents untouched. O_NONBLOCK keeps the open
// from waiting on a FIFO before its type can be checked.
tl::expected<File, std::string> safe_file(const File& directory, std::string_view name, bool create) {
    if (contains_nul(name)) return fail("Invalid file name");
    const int flags = create ? (O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC)
                             : (O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    File file(::openat(directory.fd(), std::string(name).c_str(), flags, 0600));
    // The system's reason follows: a link there is "Too many levels of symbolic links".
    if (!file.is_open()) return fail(std::string("Cannot safely open hook file: ") + std::strerror(errno));
    struct stat status {};
    if (::fstat(file.fd(), &status) != 0) return fail(std::string("Cannot inspect hook file: ") + std::strerror(errno));
    // Checked on the open descriptor, so a rename cannot swap the file afterwards. A second hard
    // link would let the same contents be changed under another name.
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1) return fail("Hook file must be regular and have one link");
    return file;
}

tl::expected<std::string, std::string> bounded_read(const File& file, std::size_t limit) {
    struct stat status {};
    if (::fstat(file.fd(), &status) != 0) return fail("Cannot inspect file");
    if (status.st_size > 0 && static_cast<std::uint64_t>(status.st_size) > limit) return fail("Hook file exceeds size limit");
    std::string out;
    // The extra byte lets end of file show without growing: 10 bytes under a limit of 100 get a
    // buffer of 11, and the second read returns 0.
    out.resize(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(status.st_size, 0)), limit) + 1);
    std::size_t used = 0;
    while (used <= limit) {
        // The file may have grown or reported size 0, so the buffer doubles up to limit + 1. It
        // must have room before each read, as a read of zero bytes would look like the end.
        if (used == out.size()) out.resize(std::min(out.size() * 2, limit + 1));
        const ssize_t n = ::read(file.fd(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::string("Cannot read hook file: ") + std::strerror(errno));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    // With a limit of 100, a 101st byte ends the loop and is refused here, whatever size fstat
    // gave.
    if (used > limit) return fail("Hook file exceeds size limit");
    out.resize(used);
    return out;
}

}  // namespace orvane::support::safe_open
