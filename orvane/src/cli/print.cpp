/*
 * Writes documents, pieces and event lines to standard output, and settles the exit status. The
 * document printers return a failed write as an error text, while print_raw and print_line return
 * only false and leave the reason to finish_status. Errors go straight to the standard error
 * descriptor, so they do not depend on the output that failed.
 */
#include "cli/print.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cli/run.hpp"
#include "support/standard_output.hpp"

namespace orvane::cli {
namespace {

namespace output = support::standard_output;

tl::expected<void, std::string> write_document(std::string_view text) {
    if (output::write(text)) return {};
    return tl::make_unexpected(lost_output(output::failure().value_or("")));
}

template <class V>
tl::expected<void, std::string> print(const V& value, bool pretty) {
    // The writer replaces invalid UTF-8 and never throws, so there is no serialisation failure left
    // to report here.
    auto text = support::json::write(value, pretty ? support::json::Layout::Pretty : support::json::Layout::Compact);
    text += '\n';
    return write_document(text);
}

}  // namespace

tl::expected<void, std::string> print_json(const support::json::Value& value, bool pretty) {
    return print(value, pretty);
}

tl::expected<void, std::string> print_json(const support::json::OrderedValue& value, bool pretty) {
    return print(value, pretty);
}

tl::expected<void, std::string> print_written(std::string text) {
    text += '\n';
    return write_document(text);
}

bool print_raw(std::string_view text) { return output::write(text); }

bool print_line(const support::json::Value& value) { return output::write(support::json::write(value) + "\n"); }

std::string lost_output(std::string_view reason) { return "Failed to write output: " + std::string(reason); }

void print_error(std::string_view text) {
    std::string line;
    // If building the JSON throws, the bare text is written instead, so the message still gets
    // out.
    try {
        line = support::json::write(support::json::Value{{"error", std::string(text)}});
    } catch (...) {
        line = text;
    }
    line += '\n';
    // The write below bypasses stdio, so anything buffered there goes first to keep the order.
    std::fflush(stderr);
    [[maybe_unused]] const auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

int finish_status(int status) {
    const auto lost = output::finish();
    if (!lost) return status;
    print_error(lost_output(*lost));
    // A lost output replaces even a nonzero `status`.
    return EXIT_FAILURE_STATUS;
}

void end_process(int status) {
    const int ending = finish_status(status);
    // _Exit runs no static destructors, which running threads might still depend on, and may leave
    // stdio buffers unwritten, hence the flush.
    std::fflush(stderr);
    std::_Exit(ending);
}

}  // namespace orvane::cli
