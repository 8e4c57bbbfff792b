#include "support/stored_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::support::stored_file {

namespace fs = std::filesystem;

namespace {

Contents unreadable(std::string problem) {
    Contents out;
    out.found = Contents::Found::Unreadable;
    out.problem = std::move(problem);
    return out;
}

Contents system_failure(std::string_view what, int err) {
    return unreadable(std::string(what) + ": " + std::strerror(err));
}

// Reads exactly `size` bytes from the start; false when the file ended early or failed.
bool read_exactly(int fd, char* to, std::size_t size, int& err) {
    std::size_t have = 0;
    while (have < size) {
        const ssize_t got = ::read(fd, to + have, size - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            err = errno;
            return false;
        }
        if (got == 0) {
            err = 0;
            return false;
        }
        have += static_cast<std::size_t>(got);
    }
    return true;
}

// Whether the file ends where it was read to.
bool at_end(int fd) {
    char probe;
    for (;;) {
        const ssize_t got = ::read(fd, &probe, 1);
        if (got < 0 && errno == EINTR) continue;
        return got == 0;
    }
}

}  // namespace

Opened open(const fs::path& path, std::uint64_t limit) {
    Opened out;
    const auto unreadable_file = [&](std::string problem) {
        out.found = Contents::Found::Unreadable;
        out.problem = std::move(problem);
        out.fd.close();
        return std::move(out);
    };
    struct stat st {};
    auto opened = cache::open_regular_following(path, st);
    if (!opened) {
        const std::error_code& why = opened.error();
        if (why == std::error_code(ENOENT, std::system_category())) return out;
        // A folder opens for reading: its EISDIR is the kind of file, said as the kind is.
        const bool failed = why.category() == std::system_category() && why.value() != EISDIR;
        return unreadable_file(failed ? std::string("cannot open: ") + std::strerror(why.value()) : why.message());
    }
    out.fd = std::move(*opened);
    out.size = static_cast<std::uint64_t>(st.st_size);
    if (out.size > limit) return unreadable_file("larger than " + std::to_string(limit) + " bytes");
    out.found = Contents::Found::Read;
    out.file = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return out;
}

Contents read(const fs::path& path, std::uint64_t limit) {
    Opened opened = open(path, limit);
    if (opened.found != Contents::Found::Read) {
        Contents out;
        out.found = opened.found;
        out.problem = std::move(opened.problem);
        return out;
    }
    const int fd = opened.fd.fd();
    const auto size = opened.size;
    Contents out;
    out.found = Contents::Found::Read;
    out.file = opened.file;
    // Sized once from the metadata and read straight into the parser's buffer: the text is held
    // once, however large.
    out.bytes = simdjson::padded_string(static_cast<std::size_t>(size));
    if (out.bytes.data() == nullptr) return unreadable("not enough memory for " + std::to_string(size) + " bytes");
    int err = 0;
    // A file rewritten in place while it is read is not what any one writer wrote: it is left to
    // the next run rather than judged.
    if (!read_exactly(fd, out.bytes.data(), static_cast<std::size_t>(size), err)) {
        if (err != 0) return system_failure("cannot read", err);
        Contents shrank = unreadable("shrank while being read");
        shrank.rewritten = true;
        return shrank;
    }
    if (!at_end(fd)) {
        Contents grew = unreadable("grew while being read");
        grew.rewritten = true;
        return grew;
    }
    return out;
}

tl::expected<fs::path, std::string> keep_aside(const fs::path& path, const cache::FileKey& file) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return tl::make_unexpected(std::string("cannot inspect: ") + std::strerror(errno));
    if (static_cast<std::uint64_t>(st.st_dev) != file.device || static_cast<std::uint64_t>(st.st_ino) != file.inode) {
        return tl::make_unexpected(std::string("replaced meanwhile by another file"));
    }
    for (int n = 1; n <= ASIDE_NAMES; ++n) {
        // Appended piece by piece: a literal put before a string is what the optimiser misreads
        // as an overlapping copy.
        std::string name = path.native();
        name.append(ASIDE_SUFFIX);
        if (n > 1) {
            name.push_back('.');
            name.append(std::to_string(n));
        }
        const fs::path aside(std::move(name));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) {
            return tl::make_unexpected(std::string("cannot rename: ") + std::strerror(errno));
        }
        // A file system that cannot rename without replacing: a second name, which is never
        // given over something that exists, then the first one goes.
        if (::link(path.c_str(), aside.c_str()) != 0) {
            if (errno == EEXIST) continue;
            return tl::make_unexpected(std::string("cannot link: ") + std::strerror(errno));
        }
        ::unlink(path.c_str());
        return aside;
    }
    std::string taken = "every name up to ";
    taken.append(path.filename().native());
    taken.append(ASIDE_SUFFIX);
    taken.push_back('.');
    taken.append(std::to_string(ASIDE_NAMES));
    taken.append(" is taken");
    return tl::make_unexpected(std::move(taken));
}

}  // namespace orvane::support::stored_file
