#pragma once
// Which of the wanted executables a process of the current user runs. A path
// is reported as not running only when no process of the user could be
// running it. A process whose executable cannot be read (Linux hides it for a
// non-dumpable one, such as ssh-agent) is judged by what it still shows: when
// the first word of its command line names the file its command name agrees
// with, it was started from a file of that name, as far as can be seen where
// a search path of the user's leads (the word itself when absolute, that name
// in each folder of those search paths: its own search path is hidden, and
// its first word may have been rewritten); it could then be running any of
// those files once their links are followed, or any path of its names.
// Anything less (no first word, a relative one, a renamed process, a bare
// word found in none of those folders, a link on the way that was changed
// since the process started) pins nothing, and every path not found running
// stays unknown. A process that ends during the pass runs nothing, hidden or
// not, whatever it showed before it ended.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tovrin {

// The kernel's process information, as far as the observation needs it.
class ProcessInspector {
public:
    struct Listing {
        std::vector<int> pids;
        // False when the listing may have missed processes.
        bool complete = true;
    };

    struct ExecutablePath {
        enum class Status {
            found,       // `path` holds the executable's path as the kernel reports it
            ended,       // the process is gone (or has no executable): ignore it
            unreadable,  // the process exists but its path cannot be read
        };
        Status status = Status::ended;
        std::string path;
    };

    // What a process shows of itself besides its executable; each empty when
    // nothing can be read.
    struct Appearance {
        // The file name it was started by, cut by the kernel to
        // `commandNameBytes` bytes (the process may rename it).
        std::string commandName;
        // The first word of its command line (the process may rewrite it).
        std::string firstArgument;
    };

    // The kernel keeps at most this many bytes of a command name.
    static constexpr std::size_t commandNameBytes = 15;

    virtual ~ProcessInspector() = default;

    // The current user's processes; none when they cannot be listed.
    virtual std::optional<Listing> userProcesses() = 0;
    virtual ExecutablePath executablePath(int pid) = 0;
    // Asked only of a process whose executable is unreadable. Showing
    // nothing, it could be running anything.
    virtual Appearance appearance(int /*pid*/) { return {}; }
    // The file an absolute path names once every link in it is followed;
    // none when it names nothing that can be seen from here.
    virtual std::optional<std::string> resolved(const std::string& path) { return path; }

    // Where a process was started from, judged by its first word.
    struct Start {
        // The absolute path it was started by.
        std::string path;
        // The file that path named, every link followed.
        std::string program;
    };
    // Asked only of a process whose executable is unreadable, after the
    // listing of the pass: every start it may have had. None when it cannot be told now: a relative word (from a
    // folder we cannot read), a word that names nothing, or a link on the way
    // changed since the process started (it may have named another file then).
    virtual std::optional<std::vector<Start>> startedFrom(int /*pid*/, const std::string& firstWord) {
        if (firstWord.empty() || firstWord.front() != '/') return std::nullopt;
        auto program = resolved(firstWord);
        if (!program) return std::nullopt;
        return std::vector<Start>{Start{firstWord, std::move(*program)}};
    }
};

namespace PlatformObservations {

// Keys are always members of `paths`: true when a process of the user runs
// that executable, false when the listing was complete and no process of the
// user could be running it: none was seen, and every unreadable process was
// pinned to programs (above) none of which is the path, nor the file the path
// names through its links, nor a path whose file name its names could be.
// Paths are compared as exact text, canonically equivalent sequences being
// equal; no case folding, and a process whose executable is read counts for
// that path alone, its links unresolved. Never fails.
std::map<std::string, bool> processes(const std::set<std::string>& paths, ProcessInspector& inspector);

}  // namespace PlatformObservations

}  // namespace tovrin
