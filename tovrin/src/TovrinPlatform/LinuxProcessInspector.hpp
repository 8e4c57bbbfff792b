#pragma once
// The current user's processes and their executables, read from /proc.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "TovrinModel/PlatformObservations.hpp"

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
    // that shows its environment. Each such file is a start it may have had;
    // none can be told when a bare word is found in none of them, or when one
    // of those search paths holds a relative folder. Each link on the way must
    // be older than the process by more than `linkChangeMargin`.
    std::optional<std::vector<Start>> startedFrom(int pid, const std::string& firstWord) override;

    // How much earlier than a process's recorded start a link must have been
    // changed to count as changed before it: the start is kept to a clock
    // tick and a file's change time to the kernel's coarse clock.
    static constexpr std::chrono::milliseconds linkChangeMargin{50};

private:
    static uid_t getCurrentUser();

    // The absolute folders of every search path seen, without repeats.
    struct SearchFolders {
        std::vector<std::string> folders;
        bool relative = false;
    };
    // Worked out once per pass: a pass starts with `userProcesses()`, which
    // forgets them, and every hidden process of the pass shares them.
    const SearchFolders& searchFolders();
    std::optional<SearchFolders> searchFolders_;

    // Far above any environment a program is started with.
    static constexpr std::size_t environmentBytes = 4 * 1024 * 1024;

    std::string procRoot_;
    uid_t user_;
    std::array<char, 4096> pathBuffer_{};
};

}  // namespace tovrin
