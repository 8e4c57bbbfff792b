/*
 * Opens directories and files relative to already open descriptors, and reads a file up to a size
 * limit. safe_directory() walks from the root one component at a time, and the descriptor it
 * returns is what safe_file() opens a name in; bounded_read() then takes the contents. Failures
 * come back as short texts, without the errno value.
 */
#include "support/safe_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/text.hpp"

namespace orvane::support::safe_open {

namespace {

namespace fs = std::filesystem;
using cache::File;

tl::unexpected<std::string> fail(std::string_view message) { return tl::make_unexpected(std::string(message)); }

// The system calls take C strings, so a name such as "a\0b" would otherwise be cut and open "a".
bool contains_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

tl::expected<File, std::string> safe_directory(const fs::path& path, bool create) {
    std::string full = path.native();
    if (!path.is_absolute()) {
        std::error_code error;
        const fs::path cwd = fs::current_path(error);
        if (error) return fail("Cannot locate hook directory");
        full = (cwd / path).native();
    }
    File current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.is_open()) return fail("Cannot open root directory");

    // O_NOFOLLOW together with O_DIRECTORY makes the open fail when the component itself is a
    // link.
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    for (const auto& component : text::path_components(full)) {
        switch (component.kind) {
            case text::ComponentKind::RootDir:
            case text::ComponentKind::CurDir:
                continue;
            case text::ComponentKind::ParentDir:
                // A ".." is refused rather than resolved, so the walk only goes down.
                return fail("Invalid directory path");
            case text::ComponentKind::Normal:
                break;
        }
        if (contains_nul(component.text)) return fail("Invalid directory component");
        const std::string name(component.text);
        int fd = ::openat(current.fd(), name.c_str(), flags);
        if (fd < 0) {
            if (!create || errno != ENOENT) return fail("Hook directory must contain no symlinks");
            // EEXIST is accepted because another process may have made the entry meanwhile; the
            // second open applies the same flags to whatever is there now.
            if (::mkdirat(current.fd(), name.c_str(), 0700) != 0 && errno != EEXIST) {
                return fail("Cannot create hook directory");
            }
            fd = ::openat(current.fd(), name.c_str(), flags);
            if (fd < 0) return fail("Hook directory must contain no symlinks");
        }
        // The next component is looked up in this descriptor, so renaming a parent directory does
        // not redirect the walk.
        current = File(fd);
    }
    return current;
}

tl::expected<File, std::string> safe_file(const File& directory, std::string_view name, bool create) {
    if (contains_nul(name)) return fail("Invalid file name");
    // O_NONBLOCK keeps the open from waiting on a FIFO; the type check below then refuses it.
    const int flags = create ? (O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)
                             : (O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    File file(::openat(directory.fd(), std::string(name).c_str(), flags, 0600));
    if (!file.is_open()) return fail("Cannot safely open hook file");
    struct stat status {};
    // Asks about the opened descriptor, not the name, so the answer is about the file that will be
    // used.
    if (::fstat(file.fd(), &status) != 0) return fail("Cannot inspect hook file");
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1) return fail("Hook file must be regular and have one link");
    return file;
}

tl::expected<std::string, std::string> bounded_read(const File& file, std::size_t limit) {
    struct stat status {};
    if (::fstat(file.fd(), &status) != 0) return fail("Cannot inspect file");
    if (status.st_size > 0 && static_cast<std::uint64_t>(status.st_size) > limit) return fail("Hook file exceeds size limit");
    std::string out;
    // One byte more than the size, so growth shows: with limit 10 and size 10 the buffer is 11,
    // and filling it means the file is too large.
    out.resize(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(status.st_size, 0)), limit) + 1);
    std::size_t used = 0;
    while (used <= limit) {
        // Leaves room for at least one byte, since a zero-length read would look like the end of
        // the file.
        if (used == out.size()) out.resize(std::min(out.size() * 2, limit + 1));
        const ssize_t n = ::read(file.fd(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("Cannot read hook file");
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > limit) return fail("Hook file exceeds size limit");
    out.resize(used);
    return out;
}

}  // namespace orvane::support::safe_open
