/*
 * Checks the exact bytes that print_json and print_line put on standard output. The tests build
 * JSON values in memory and hand the printing call to captured as a lambda; it points the output
 * descriptor at a temporary file while the call runs and returns what the file then holds.
 */
#include "cli/print.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "detection/detection_fixture.hpp"

namespace orvane::cli {
namespace {

using support::json::OrderedValue;
using support::json::Value;

// What the call writes to standard output.
std::string captured(const std::function<void()>& call) {
    detection_testing::TempDir dir;
    const auto path = dir / "out";
    // Text already buffered must leave before the descriptor is swapped, or it would end up in the
    // captured file.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
    call();
    // Flushed while the descriptor still names the file; after the restore, buffered text would go
    // to the real output.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    return detection_testing::read_file(path);
}

TEST(Printing, OneDocumentAndANewlineCompactOrPretty) {
    Value document = Value::object();
    document["sessions"] = Value::array();
    // The byte 0xff can't occur in UTF-8 and is printed as U+FFFD (ef bf bd), while the valid
    // two-byte é stays.
    document["name"] = std::string("caf\xc3\xa9 \xff");
    document["diagnostics"] = Value::object();
    EXPECT_EQ(captured([&] { EXPECT_TRUE(print_json(document, false)); }),
              "{\"diagnostics\":{},\"name\":\"caf\xc3\xa9 \xef\xbf\xbd\",\"sessions\":[]}\n");
    EXPECT_EQ(captured([&] { EXPECT_TRUE(print_json(document, true)); }),
              "{\n  \"diagnostics\": {},\n  \"name\": \"caf\xc3\xa9 \xef\xbf\xbd\",\n  \"sessions\": []\n}\n");

    // A record with declared fields keeps their order.
    OrderedValue record = OrderedValue::object();
    record["sessionId"] = "s";
    record["provider"] = "codex";
    record["messages"] = OrderedValue::array();
    EXPECT_EQ(captured([&] { EXPECT_TRUE(print_json(record, false)); }),
              "{\"sessionId\":\"s\",\"provider\":\"codex\",\"messages\":[]}\n");
}

TEST(Printing, EventLinesAreCompactEvenForNestedValues) {
    const Value event = Value{{"schema", 1}, {"event", "started"}, {"session", Value{{"b", Value::array()}, {"a", 1.0}}}};
    EXPECT_EQ(captured([&] {
                  print_line(event);
                  print_line(Value("second"));
              }),
              "{\"event\":\"started\",\"schema\":1,\"session\":{\"a\":1.0,\"b\":[]}}\n\"second\"\n");
}

}  // namespace
}  // namespace orvane::cli
