#include "Tovrin/App/LibraryExit.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <unistd.h>

namespace {

std::atomic<bool> endsAtOnce{false};

}  // namespace

void tovrin::setLibraryExitEndsAtOnce(bool atOnce)
{
    endsAtOnce.store(atOnce);
}

// Interposes the C library's exit() for the libraries this program loads (the
// executable exports it; see CMakeLists.txt). The C library's own call after
// main returns does not come here.
extern "C" [[noreturn]] void exit(int status) noexcept
{
    if (endsAtOnce.load()) {
        std::fflush(nullptr);
        ::_exit(status);
    }
    using Exit = void (*)(int);
    static const Exit next = [] {
        void* symbol = ::dlsym(RTLD_NEXT, "exit");
        Exit function = nullptr;
        std::memcpy(&function, &symbol, sizeof function);
        return function;
    }();
    if (next != nullptr) {
        next(status);
    }
    std::fflush(nullptr);
    ::_exit(status);
}
