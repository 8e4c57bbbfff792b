#pragma once
// The files a process holds open, from the links in /proc/PID/fd (or a thread's, /proc/PID/task/TID/fd).

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace orvane::support::open_files {

struct OpenFilesError {
    enum class Kind : std::uint8_t {
        InvalidInput,  // a pid above the signed 32-bit range
        System,        // the descriptor folder or a link could not be read
        NotShown,      // its main thread has ended and no other thread shows its descriptors
    };
    Kind kind = Kind::System;
    std::error_code error;

    std::string message() const;
};

// Paths (raw bytes, as the kernel gives them) of the file-system objects the process holds
// open, in descriptor order. Once its main thread has ended while others run on, they are read
// through one of them (support/process.hpp); when none shows any descriptor, nothing can be said. Sockets, pipes and other objects without a path are left out; a
// descriptor closed while the folder is read is skipped. The folder of another user's process
// is not readable: that is an error, not an empty list.
tl::expected<std::vector<std::string>, OpenFilesError> open_file_paths(std::uint32_t pid);

}  // namespace orvane::support::open_files
