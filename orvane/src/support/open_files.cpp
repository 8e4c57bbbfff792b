#include "support/open_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <string_view>
#include <utility>

namespace orvane::support::open_files {

std::string OpenFilesError::message() const {
    if (kind == Kind::InvalidInput) {
        return "invalid process id";
    }
    return error.message();
}

tl::expected<std::vector<std::string>, OpenFilesError> open_file_paths(std::uint32_t pid) {
    if (pid > static_cast<std::uint32_t>(INT32_MAX)) {
        return tl::make_unexpected(OpenFilesError{OpenFilesError::Kind::InvalidInput, {}});
    }
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        return tl::make_unexpected(OpenFilesError{OpenFilesError::Kind::System, {errno, std::system_category()}});
    }
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        const std::error_code error(errno, std::system_category());
        ::close(dir_fd);
        return tl::make_unexpected(OpenFilesError{OpenFilesError::Kind::System, error});
    }

    std::vector<std::pair<int, std::string>> found;
    std::string target(512, '\0');
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                const std::error_code error(errno, std::system_category());
                ::closedir(dir);
                return tl::make_unexpected(OpenFilesError{OpenFilesError::Kind::System, error});
            }
            break;
        }
        const std::string_view name(entry->d_name);
        int fd = -1;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (ec != std::errc{} || end != name.data() + name.size()) {
            continue;  // "." and ".."
        }
        ssize_t n = 0;
        for (;;) {
            n = ::readlinkat(dir_fd, entry->d_name, target.data(), target.size());
            if (n < 0 || static_cast<std::size_t>(n) < target.size()) {
                break;
            }
            target.resize(target.size() * 2);
        }
        if (n < 0) {
            if (errno == ENOENT || errno == EBADF) {
                continue;  // closed since the folder was listed
            }
            const std::error_code error(errno, std::system_category());
            ::closedir(dir);
            return tl::make_unexpected(OpenFilesError{OpenFilesError::Kind::System, error});
        }
        const std::string_view link(target.data(), static_cast<std::size_t>(n));
        // Sockets, pipes and anonymous objects read as "socket:[...]", "pipe:[...]",
        // "anon_inode:..."; only targets that are paths name file-system objects.
        if (link.starts_with('/')) {
            found.emplace_back(fd, std::string(link));
        }
    }
    ::closedir(dir);

    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> paths;
    paths.reserve(found.size());
    for (auto& [fd, path] : found) {
        paths.push_back(std::move(path));
    }
    return paths;
}

}  // namespace orvane::support::open_files
