#include "cli/print.hpp"

#include <unistd.h>

#include <cstdio>

#include "support/cache.hpp"

namespace orvane::cli {
namespace {

// Writes all of it; a closed pipe or another error ends the attempt quietly.
void write_all(std::string_view text) {
    std::fflush(stdout);
    support::cache::write_all(STDOUT_FILENO, text);
}

template <class V>
tl::expected<void, std::string> print(const V& value, bool pretty) {
    // The writer replaces invalid UTF-8 and never throws, so there is no serialisation failure left
    // to report here.
    auto text = support::json::write(value, pretty ? support::json::Layout::Pretty : support::json::Layout::Compact);
    text += '\n';
    write_all(text);
    return {};
}

}  // namespace

tl::expected<void, std::string> print_json(const support::json::Value& value, bool pretty) {
    return print(value, pretty);
}

tl::expected<void, std::string> print_json(const support::json::OrderedValue& value, bool pretty) {
    return print(value, pretty);
}

void print_written(std::string text) {
    text += '\n';
    write_all(text);
}

void print_raw(std::string_view text) { write_all(text); }

void print_line(const support::json::Value& value) {
    write_all(support::json::write(value) + "\n");
}

}  // namespace orvane::cli
