#pragma once
// Real files for the fuzz targets whose readers take a path: one private folder per process
// (below TMPDIR, which scripts/fuzz points into its scratch folder), whose files each run writes
// afresh. Only standard headers here: scripts/fuzz-sources follows the library's includes alone.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace orvane::fuzzing {

namespace fs = std::filesystem;

class Scratch {
public:
    Scratch() {
        std::error_code ec;
        fs::path parent = fs::temp_directory_path(ec);
        if (ec) parent = "/tmp";
        std::string pattern = (parent / "orvane-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const fs::path& root() const { return root_; }

    // Replaces the file at `relative` (its folders made) with exactly `bytes`.
    fs::path write(const fs::path& relative, std::string_view bytes) const { return put(relative, bytes, O_TRUNC); }
    // Adds `bytes` at the end of the file, which keeps its identity (a file that grows).
    fs::path append(const fs::path& relative, std::string_view bytes) const { return put(relative, bytes, O_APPEND); }

private:
    fs::path put(const fs::path& relative, std::string_view bytes, int mode) const {
        const fs::path path = root_ / relative;
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0600);
        if (fd < 0) std::abort();
        for (std::string_view rest = bytes; !rest.empty();) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n <= 0) std::abort();
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd);
        return path;
    }

    fs::path root_;
};

// The process's folder, made on first use.
inline const Scratch& scratch() {
    static const Scratch folder;
    return folder;
}

}  // namespace orvane::fuzzing
