#pragma once
// Whether a process here may make user and pid namespaces of its own. The
// kernel refuses a user namespace inside a chroot, and so do containers under
// common default profiles; a test that needs one skips there with the reason.

#include <cstdio>
#include <string>

namespace tovrin::testing {

// Why `unshare --user --pid --fork --map-root-user` fails here, or empty when
// it works. Asked once per test program.
inline const std::string& missingUserNamespace()
{
    static const std::string why = [] {
        FILE* run = ::popen("/usr/bin/unshare --user --pid --fork --map-root-user /bin/true 2>&1", "r");
        if (run == nullptr) {
            return std::string("cannot run unshare");
        }
        std::string said;
        char chunk[256];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, run)) > 0;) {
            said.append(chunk, got);
        }
        const int status = ::pclose(run);
        if (status == 0) {
            return std::string();
        }
        while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) {
            said.pop_back();
        }
        return said.empty() ? "unshare --user --pid failed (wait status " + std::to_string(status) + ")" : said;
    }();
    return why;
}

}  // namespace tovrin::testing
