// Loaded into a program under test (LD_PRELOAD), it makes the listing of one folder break off
// part-way, as a failing disk does: once readdir has given one entry of the folder other than
// "." and "..", its next call fails with EIO. The folder is ORVANE_BROKEN_LISTING, as
// /proc/self/fd shows it (its real path); every other folder lists as always.

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// The listings of the folder under way, and whether each has given its one entry.
struct Opened {
    DIR* listing = nullptr;
    bool gave = false;
};
std::mutex mutex;
Opened opened[64];

bool is_broken(DIR* listing) {
    const char* broken = std::getenv("ORVANE_BROKEN_LISTING");
    if (broken == nullptr) return false;
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", ::dirfd(listing));
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    return std::strcmp(target, broken) == 0;
}

bool is_dots(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// The next entry from `next`, or the failure once the folder gave one.
template <class Entry>
Entry* step(DIR* listing, Entry* (*next)(DIR*)) {
    if (!is_broken(listing)) return next(listing);
    std::lock_guard lock(mutex);
    Opened* slot = nullptr;
    for (auto& o : opened) {
        if (o.listing == listing) slot = &o;
    }
    if (slot == nullptr) {
        for (auto& o : opened) {
            if (o.listing == nullptr) {
                slot = &o;
                break;
            }
        }
        if (slot == nullptr) return next(listing);
        *slot = {listing, false};
    }
    if (slot->gave) {
        errno = EIO;
        return nullptr;
    }
    Entry* entry = next(listing);
    if (entry != nullptr && !is_dots(entry->d_name)) slot->gave = true;
    return entry;
}

template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

dirent* readdir(DIR* listing) {
    static auto* next = real<dirent* (*)(DIR*)>("readdir");
    return step(listing, next);
}

dirent64* readdir64(DIR* listing) {
    static auto* next = real<dirent64* (*)(DIR*)>("readdir64");
    return step(listing, next);
}

int closedir(DIR* listing) {
    static auto* next = real<int (*)(DIR*)>("closedir");
    {
        std::lock_guard lock(mutex);
        for (auto& o : opened) {
            if (o.listing == listing) o = {};
        }
    }
    return next(listing);
}
}
