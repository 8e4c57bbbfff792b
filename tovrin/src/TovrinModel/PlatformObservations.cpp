#include "TovrinModel/PlatformObservations.hpp"

#include "TovrinModel/UnicodeText.hpp"

namespace tovrin::PlatformObservations {

std::map<std::string, bool> processes(const std::set<std::string>& paths, ProcessInspector& inspector) {
    std::map<std::string, bool> states;
    if (paths.empty()) return states;
    const auto listing = inspector.userProcesses();
    if (!listing || listing->pids.empty()) return states;

    // Wanted paths by their NFC form; canonically equivalent spellings share one.
    std::multimap<std::string, const std::string*> wanted;
    for (const auto& path : paths) wanted.emplace(text::nfc(path), &path);

    bool complete = listing->complete;
    for (const int pid : listing->pids) {
        if (pid <= 0) continue;
        const auto executable = inspector.executablePath(pid);
        switch (executable.status) {
        case ProcessInspector::ExecutablePath::Status::ended: break;
        case ProcessInspector::ExecutablePath::Status::unreadable: complete = false; break;
        case ProcessInspector::ExecutablePath::Status::found: {
            const auto [first, last] = wanted.equal_range(text::nfc(text::repairedUtf8(executable.path)));
            for (auto it = first; it != last; ++it) states[*it->second] = true;
            break;
        }
        }
    }
    if (complete) {
        for (const auto& path : paths) states.emplace(path, false);
    }
    return states;
}

}  // namespace tovrin::PlatformObservations
