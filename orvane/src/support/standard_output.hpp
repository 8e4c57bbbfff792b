#pragma once
// The one way a program's answer reaches standard output, and the check at its end that all of
// it did: `orvane`'s printing, and the programs of the application that print an answer
// (`tovrin_phone`, `tovrin-wifi`, `Tovrin --help`, the test relay's port).
//
// A write that fails (a full disk, a closed descriptor) is kept: nothing more is written, since
// what follows a lost piece is worth nothing to its reader, and the program's way out reports
// it with the system's reason and a failure status. A reader that closed the pipe is not
// reported: the program ends by SIGPIPE, as a write into such a pipe ends every program that
// leaves SIGPIPE at its default. A program that ignores it (Qt does, for its sockets) sees EPIPE
// here and ends the same way.

#include <optional>
#include <string>
#include <string_view>

namespace orvane::support::standard_output {

// Writes all of `bytes` after whatever C stdio still holds for standard output. False once
// standard output has failed, by this write or an earlier one; nothing is written then.
bool write(std::string_view bytes);

// A failure found without a write: a poll that finds standard output closed (EBADF).
void fail(int error);

// The system's reason of the first failure so far, if any.
std::optional<std::string> failure();

// Ends the answer: flushes C stdio and, when anything was written, closes a copy of the
// descriptor, which is when some file systems report a write they could not do after all. The
// system's reason of the first failure, or nothing when all that was written went out.
std::optional<std::string> finish();

}  // namespace orvane::support::standard_output
