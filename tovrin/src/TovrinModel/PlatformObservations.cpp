#include "TovrinModel/PlatformObservations.hpp"

#include <algorithm>

#include "TovrinModel/UnicodeText.hpp"

namespace tovrin::PlatformObservations {

namespace {

using ExecutablePath = ProcessInspector::ExecutablePath;
using Appearance = ProcessInspector::Appearance;

std::string_view fileName(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The text without a UTF-8 sequence cut off at its end.
std::string_view withoutCutSequence(std::string_view text) {
    std::size_t start = text.size();
    // Step back over continuation bytes to the lead byte of the last sequence.
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80 && text.size() - start < 3) {
        --start;
    }
    if (start == 0) return text;
    const auto lead = static_cast<unsigned char>(text[start - 1]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return text.size() - (start - 1) < length ? text.substr(0, start - 1) : text;
}

// The wanted paths an unreadable process could be running, judged by what it
// shows. Names are compared after decomposition, so that a name cut inside a
// composed character still matches, and canonically equivalent spellings do.
class Resemblance {
public:
    Resemblance(int pid, const Appearance& process, ProcessInspector& inspector)
        : cut_(process.commandName.size() >= ProcessInspector::commandNameBytes) {
        if (!process.commandName.empty()) {
            commandName_ = text::nfd(cut_ ? withoutCutSequence(process.commandName) : process.commandName);
        }
        const std::string& first = process.firstArgument;
        if (first.empty()) return;
        firstFileName_ = text::nfd(fileName(first));
        // The kernel names a process after the file it started, which may be
        // a link: the first word must be that file, or the process renamed
        // itself or was given another first word, and nothing is pinned.
        if (!commandName_.empty() && !namedBy(firstFileName_)) return;
        starts_ = inspector.startedFrom(pid, first);
    }

    // It is pinned to no program: it could be running anything.
    bool anything() const { return !starts_; }

    // `resolved` is the file the path names through its links, if any.
    bool couldRun(const std::string& path, const std::optional<std::string>& resolved) const {
        for (const auto& start : *starts_) {
            if (path == start.path || (resolved && *resolved == start.program)) return true;
        }
        const std::string name = text::nfd(fileName(path));
        return namedBy(name) || name == firstFileName_;
    }

private:
    bool namedBy(const std::string& name) const {
        return !commandName_.empty() && (cut_ ? name.starts_with(commandName_) : name == commandName_);
    }

    bool cut_;
    std::string commandName_;
    std::string firstFileName_;
    std::optional<std::vector<ProcessInspector::Start>> starts_;
};

}  // namespace

std::map<std::string, bool> processes(const std::set<std::string>& paths, ProcessInspector& inspector) {
    std::map<std::string, bool> states;
    if (paths.empty()) return states;
    const auto listing = inspector.userProcesses();
    if (!listing || listing->pids.empty()) return states;

    // Wanted paths by their NFC form; canonically equivalent spellings share one.
    std::multimap<std::string, const std::string*> wanted;
    for (const auto& path : paths) wanted.emplace(text::nfc(path), &path);

    bool complete = listing->complete;
    // Paths an unreadable process could be running: never false.
    std::set<std::string> undecided;
    // The files the wanted paths name through their links, looked up once.
    std::map<std::string, std::optional<std::string>> resolvedPaths;
    for (const int pid : listing->pids) {
        if (pid <= 0) continue;
        const auto executable = inspector.executablePath(pid);
        switch (executable.status) {
        case ExecutablePath::Status::ended: break;
        case ExecutablePath::Status::unreadable: {
            const Resemblance resemblance(pid, inspector.appearance(pid), inspector);
            // It may have ended since its executable was asked for, and shown
            // less for that: then it runs nothing, as a readable process that
            // ended.
            if (inspector.executablePath(pid).status == ExecutablePath::Status::ended) break;
            if (resemblance.anything()) {
                complete = false;
                break;
            }
            for (const auto& path : paths) {
                auto known = resolvedPaths.find(path);
                if (known == resolvedPaths.end()) known = resolvedPaths.emplace(path, inspector.resolved(path)).first;
                if (resemblance.couldRun(path, known->second)) undecided.insert(path);
            }
            break;
        }
        case ExecutablePath::Status::found: {
            const auto [first, last] = wanted.equal_range(text::nfc(text::repairedUtf8(executable.path)));
            for (auto it = first; it != last; ++it) states[*it->second] = true;
            break;
        }
        }
    }
    if (complete) {
        for (const auto& path : paths) {
            if (!undecided.contains(path)) states.emplace(path, false);
        }
    }
    return states;
}

}  // namespace tovrin::PlatformObservations
