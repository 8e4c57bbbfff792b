#pragma once
// Opening folders and files below a path that someone else may be able to change: folder by
// folder from the root without following a symbolic link, and reading with a size bound.
// (open_regular, for a single file whose last component only must not be a link, sits in
// support/cache.hpp.)

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/cache.hpp"

namespace orvane::support::safe_open {

// Opens a directory by walking down from "/" without following a symbolic link anywhere; with
// `create`, missing directories are made with mode 0700.
tl::expected<cache::File, std::string> safe_directory(const std::filesystem::path& path, bool create);

// One pass over the sessions, on the thread that made it. While it lives, safe_directory without
// `create` opens each folder of a chain once: the folders walked stay open, a later walk goes on
// from the deepest one it shares with an earlier one, and a walk that failed fails again at once.
// Small files read in the pass (settings) are kept too, by path. Nothing outlives the pass, so
// the next one sees what changed on disk. A pass made while another lives on the thread is the
// outer one.
class FolderPass {
public:
    FolderPass();
    ~FolderPass();
    FolderPass(const FolderPass&) = delete;
    FolderPass& operator=(const FolderPass&) = delete;

    // The pass living on this thread, if any.
    static FolderPass* current();
    // Tells this pass from every other one in the process, for what others keep for a pass.
    std::uint64_t serial() const { return serial_; }

    // The bytes read earlier in the pass under `key`, or nothing.
    const tl::expected<std::string, std::string>* remembered(const std::string& key) const;
    void remember(const std::string& key, tl::expected<std::string, std::string> bytes);

private:
    friend tl::expected<cache::File, std::string> safe_directory(const std::filesystem::path& path, bool create);

    // An open folder, or why it could not be opened.
    struct Folder {
        cache::File file;
        std::string error;
    };
    // Far below the usual limit of open descriptors: beyond it folders are walked as without a pass.
    static constexpr std::size_t MAX_FOLDERS = 256;

    bool active_ = false;
    std::uint64_t serial_ = 0;
    std::map<std::string, Folder, std::less<>> folders_;
    std::map<std::string, tl::expected<std::string, std::string>, std::less<>> reads_;
};

// Opens a name in an open directory without following a link (read-only, or read-write and created
// 0600 with `create`, never truncated); it must be a regular file with exactly one link.
tl::expected<cache::File, std::string> safe_file(const cache::File& directory,
                                                std::string_view name, bool create);

// The file's bytes from its current position, refusing more than `limit`.
tl::expected<std::string, std::string> bounded_read(const cache::File& file, std::size_t limit);

}  // namespace orvane::support::safe_open
