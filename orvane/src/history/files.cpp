/*
 * Opens a path for reading and hands it on only when it turns out to be a regular file.
 */
#include "history/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace orvane::history {

tl::expected<support::cache::File, std::error_code> open_regular_following(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return tl::make_unexpected(std::error_code(errno, std::system_category()));
    support::cache::File file(fd);
    struct stat st {};
    // The type is asked of the open descriptor, so the file tested is the file later read.
    if (::fstat(fd, &st) != 0) return tl::make_unexpected(std::error_code(errno, std::system_category()));
    if (!S_ISREG(st.st_mode)) return tl::make_unexpected(support::cache::not_regular_error(st.st_mode));
    return file;
}

}  // namespace orvane::history
