#pragma once
// How commands print JSON: one document per command, or one compact line per event; and how a
// command ends once it has printed.
//
// Everything goes through support::standard_output: after a write that failed nothing more is
// written, and the way out (`finish_status`) turns the failure into the error document and
// status 1. A reader that closed the pipe ends the program by SIGPIPE instead.

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/json.hpp"

namespace orvane::cli {

// One value and a newline in one write, pretty (two-space) or compact. Fails with the text of
// `lost_output` when standard output fails.
tl::expected<void, std::string> print_json(const support::json::Value& value, bool pretty);
tl::expected<void, std::string> print_json(const support::json::OrderedValue& value, bool pretty);

// A document already written as JSON text, and a newline, in one write.
tl::expected<void, std::string> print_written(std::string text);

// Text as it is, in one write (a piece of a document written in parts). False once standard
// output has failed.
bool print_raw(std::string_view text);

// One compact value and a newline, in one write. False once standard output has failed: a
// stream of events stops there.
bool print_line(const support::json::Value& value);

// The error text of a failed write: "Failed to write output: " and the system's reason.
std::string lost_output(std::string_view reason);

// The error document {"error": text} and a newline, on standard error.
void print_error(std::string_view text);

// The status a command that ends with `status` ends with: `status` when all it wrote reached
// standard output's file, else 1 once the error document of the failure is on standard error.
int finish_status(int status);

// Ends the process with finish_status(status), whatever other threads do (a detection pass in
// flight is not waited for).
[[noreturn]] void end_process(int status);

}  // namespace orvane::cli
