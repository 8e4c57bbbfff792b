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

#include "support/process.hpp"

namespace orvane::support::open_files {

std::string OpenFilesError::message() const {
    if (kind == Kind::InvalidInput) {
        return "invalid process id";
    }
    if (kind == Kind::NotShown) {
        return "no thread of the process shows its open files";
    }
    return error.message();
}

namespace {

using Found = std::vector<std::pair<int, std::string>>;

OpenFilesError system_error(int error) { return OpenFilesError{OpenFilesError::Kind::System, {error, std::system_category()}}; }

// The descriptors in one "fd" folder below /proc that name file-system objects; `entries`
// counts every descriptor listed, paths or not.
tl::expected<Found, OpenFilesError> list_folder(const std::string& folder, std::size_t& entries) {
    entries = 0;
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        return tl::make_unexpected(system_error(errno));
    }
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        const int error = errno;
        ::close(dir_fd);
        return tl::make_unexpected(system_error(error));
    }

    Found found;
    std::string target(512, '\0');
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                const int error = errno;
                ::closedir(dir);
                return tl::make_unexpected(system_error(error));
            }
            break;
        }
        const std::string_view name(entry->d_name);
        int fd = -1;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (ec != std::errc{} || end != name.data() + name.size()) {
            continue;  // "." and ".."
        }
        ++entries;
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
            const int error = errno;
            ::closedir(dir);
            return tl::make_unexpected(system_error(error));
        }
        const std::string_view link(target.data(), static_cast<std::size_t>(n));
        // Sockets, pipes and anonymous objects read as "socket:[...]", "pipe:[...]",
        // "anon_inode:..."; only targets that are paths name file-system objects.
        if (link.starts_with('/')) {
            found.emplace_back(fd, std::string(link));
        }
    }
    ::closedir(dir);
    return found;
}

// The descriptors of a process whose main thread has ended, from the first of its other
// threads that shows any: a thread that is ending shows none, or is gone.
tl::expected<Found, OpenFilesError> through_threads(process::Process& process) {
    for (const auto& folder : process.fact_folders()) {
        std::size_t entries = 0;
        auto found = list_folder("/proc/" + folder + "/fd", entries);
        if (!found && found.error().error != std::errc::no_such_file_or_directory &&
            found.error().error != std::errc::no_such_process) {
            return found;
        }
        if (found && entries > 0) {
            return found;
        }
    }
    return tl::make_unexpected(OpenFilesError{OpenFilesError::Kind::NotShown, {}});
}

}  // namespace

tl::expected<std::vector<std::string>, OpenFilesError> open_file_paths(std::uint32_t pid) {
    if (pid > static_cast<std::uint32_t>(INT32_MAX)) {
        return tl::make_unexpected(OpenFilesError{OpenFilesError::Kind::InvalidInput, {}});
    }
    process::Process process(pid);
    tl::expected<Found, OpenFilesError> found = Found{};
    if (process.leader_ended()) {
        found = through_threads(process);
    } else {
        std::size_t entries = 0;
        found = list_folder("/proc/" + std::to_string(pid) + "/fd", entries);
        // The folder of a main thread that ended after stat was read is empty too.
        if (found && entries == 0) {
            process::Process again(pid);
            if (again.leader_ended()) {
                found = through_threads(again);
            }
        }
    }
    if (!found) {
        return tl::make_unexpected(found.error());
    }

    std::sort(found->begin(), found->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> paths;
    paths.reserve(found->size());
    for (auto& [fd, path] : *found) {
        paths.push_back(std::move(path));
    }
    return paths;
}

}  // namespace orvane::support::open_files
