#pragma once
// The current user's processes and their executables, read from /proc.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "TovrinModel/PlatformObservations.hpp"
#include "TovrinPlatform/RegularFile.hpp"

namespace tovrin {

class LinuxProcessInspector final : public ProcessInspector {
public:
    // `procRoot` is the proc file system (another folder in tests); `user`
    // the user whose processes count, by effective user id.
    explicit LinuxProcessInspector(std::string procRoot = "/proc", uid_t user = getCurrentUser());

    std::optional<Listing> userProcesses() override;
    // The kernel's " (deleted)" mark of an executable replaced on disk is
    // dropped: the program that runs is still the one at that path.
    ExecutablePath executablePath(int pid) override;
    // Its command name and the first word of its command line, which stay
    // readable when its executable is hidden.
    Appearance appearance(int pid) override;
    // Through this process's view of the file system (its mount namespace).
    std::optional<std::string> resolved(const std::string& path) override;
    // The process's own search path and working folder are hidden by the
    // same rule as its executable, and its first word may have been rewritten
    // to another path of the same name. So it may have been started from that
    // name in any folder a search path of the user's names: ours, the
    // system's default, ~/.local/bin and the PATH of every process of the user
    // that shows its environment (a leading "~" taken as bash takes it). Each
    // such file is a start it may have had; none can be told when a bare word
    // is found in none of them, or when one of those search paths holds a
    // relative folder before every folder that holds the name (a shell with
    // it looked there first, in a working folder that cannot be read). Each
    // link on the way must be older than the process by more than
    // `linkChangeMargin`.
    std::optional<std::vector<Start>> startedFrom(int pid, const std::string& firstWord) override;

    // How much earlier than a process's recorded start a link must have been
    // changed to count as changed before it: the start is kept to a clock
    // tick and a file's change time to the kernel's coarse clock.
    static constexpr std::chrono::milliseconds linkChangeMargin{50};

private:
    static uid_t getCurrentUser();

    // The folders of every search path of the user's seen in this pass.
    struct SearchFolders {
        // Every absolute folder, without repeats, in the order first seen.
        std::vector<std::string> folders;
        // For each search path that holds a relative folder (each search path
        // once): the indexes in `folders` of the absolute folders before its
        // first relative one, where a shell with it looks first.
        std::vector<std::vector<std::size_t>> beforeRelative;
    };
    // Worked out once per pass from the processes the pass listed: a pass
    // starts with `userProcesses()`, which forgets them, and every hidden
    // process of the pass shares them.
    const SearchFolders& searchFolders();
    std::optional<SearchFolders> searchFolders_;
    class SearchFolderGathering;

    // The files of one name in those folders, as a start may have found them.
    struct Named {
        std::vector<std::string> files;
        // A shell with one of the search paths would have looked for the name
        // in a relative folder before it found any of them.
        bool behindRelative = false;
    };
    // Once per pass and name.
    const Named& named(const std::string& name);
    std::unordered_map<std::string, Named> named_;

    // The environment of a process as /proc shows it: at most
    // `environmentBytes`, read where its threads show it, into
    // `environmentRoom_` (valid until the next call), and only as far as
    // needed to hold its PATH and HOME whole. Empty when hidden or ended.
    std::string_view environmentOf(int pid);
    std::string environmentRoom_;
    // Whether the listed folder is the proc file system, whose environ files
    // need not be checked to be regular files; set by each listing.
    RegularFile::Kind procFiles_ = RegularFile::Kind::unknown;

    // The user's processes of this pass's listing.
    std::vector<int> listed_;

    // The kernel takes at most this much of arguments and environment
    // together at a start (a quarter of the largest stack it allows).
    static constexpr std::size_t environmentBytes = 6 * 1024 * 1024;

    std::string procRoot_;
    uid_t user_;
    std::array<char, 4096> pathBuffer_{};
};

}  // namespace tovrin
