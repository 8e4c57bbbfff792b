// Throughput of the system-tag sanitizer on a typical user message and on a large tool output.

#include <benchmark/benchmark.h>

#include <string>

#include "support/sanitize.hpp"

namespace {

// About 4 KB: a prompt with a reminder block before it and a slash-command block in the middle.
std::string typical_message() {
    std::string text =
        "<system-reminder>\nThe user opened the file src/server/routes.ts in the IDE. This may or may not "
        "be related to the current task.\n</system-reminder>\n";
    const std::string paragraph =
        "Please look at the request handler in routes.ts: when the upstream service answers with a 503 we "
        "retry immediately, which hammers it during an outage. Add an exponential back-off with jitter, cap "
        "it at thirty seconds, and make sure the existing tests for the happy path still pass.\n\n";
    while (text.size() < 2000) {
        text += paragraph;
    }
    text += "<command-name>/review</command-name>\n<command-message>review is running…</command-message>\n"
            "<command-args>--strict</command-args>\n";
    while (text.size() < 4096) {
        text += paragraph;
    }
    return text;
}

// About 1 MB of tool output full of "<" (markup, generics) but no listed tag.
std::string tool_output() {
    std::string text;
    int line = 0;
    while (text.size() < (1 << 20)) {
        text += "  PASS  tests/unit/module_" + std::to_string(line++) +
                ".test.tsx (12.3 s) › renders <Input value={x}/> as Map<string, Row> → ok\n";
    }
    return text;
}

// The same output wrapped in one command-output block, so the whole megabyte is one match.
std::string wrapped_output() {
    return "<local-command-stdout>" + tool_output() + "</local-command-stdout>after";
}

// About 1 MB of plain output without any "<".
std::string plain_output() {
    std::string text;
    int line = 0;
    while (text.size() < (1 << 20)) {
        text += "2024-05-01T12:00:00Z INFO worker-" + std::to_string(line++ % 16) +
                " processed batch in 42 ms, queue depth 7\n";
    }
    return text;
}

void run(benchmark::State& state, const std::string& input) {
    for (auto _ : state) {
        auto out = orvane::support::sanitize::strip_system_tags(input);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(input.size()));
}

void BM_StripSystemTags_Message4K(benchmark::State& state) {
    static const std::string input = typical_message();
    run(state, input);
}

void BM_StripSystemTags_ToolOutput1M(benchmark::State& state) {
    static const std::string input = tool_output();
    run(state, input);
}

void BM_StripSystemTags_WrappedOutput1M(benchmark::State& state) {
    static const std::string input = wrapped_output();
    run(state, input);
}

void BM_StripSystemTags_PlainOutput1M(benchmark::State& state) {
    static const std::string input = plain_output();
    run(state, input);
}

}  // namespace

BENCHMARK(BM_StripSystemTags_Message4K);
BENCHMARK(BM_StripSystemTags_ToolOutput1M);
BENCHMARK(BM_StripSystemTags_WrappedOutput1M);
BENCHMARK(BM_StripSystemTags_PlainOutput1M);
