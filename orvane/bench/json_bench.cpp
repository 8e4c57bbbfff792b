// Strict JSON reading of Claude Code transcript lines: the parse alone, the parse plus a read of
// two known keys, and the parse plus a whole conversion to an ordered value tree.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace json = orvane::support::json;

namespace {

// Measures JSON reading and writing over 512 synthetic transcript lines that the benchmarks share.
// The helpers draw from one seeded generator to fill assistant_line(), and Transcript joins the
// results into one padded buffer with a view of each line. One benchmark iteration covers all 512
// lines, which is why report() is given the size of the whole buffer. Adding or removing a draw in
// a helper shifts the random content of everything generated after it, so figures from before and
// after such a change come from different input.
std::string hex_id(std::mt19937_64& random, std::size_t length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += digits[random() % 16];
    return out;
}

std::string uuid(std::mt19937_64& random) {
    // C++ leaves the order in which these calls run open, so the digits in each group may differ
    // between compilers. The 8-4-4-4-12 layout and the total of 32 draws do not.
    return hex_id(random, 8) + "-" + hex_id(random, 4) + "-" + hex_id(random, 4) + "-" +
           hex_id(random, 4) + "-" + hex_id(random, 12);
}

std::string prose(std::mt19937_64& random, std::size_t bytes) {
    // The list mixes plain words with multi-byte UTF-8, quotes and a line feed. The quotes and the
    // line feed must be escaped in JSON, so the parser has to unescape strings and the writer has
    // to escape them.
    static const char* words[] = {"the",      "function", "returns", "an",     "error",
                                  "when",     "file",     "is",      "missing", "I'll",
                                  "update",   "test",     "to",      "cover",  "café",
                                  "→",        "`parse()`", "\"quoted\"", "line\n", "{braces}"};
    std::string out;
    // Adds whole words until the size is reached, so the result can run over: the longest entry is
    // 9 bytes plus a space, and a request for 700 gives 700 to 709 bytes, counted before escaping.
    while (out.size() < bytes) {
        out += words[random() % std::size(words)];
        out += ' ';
    }
    return out;
}

// One "assistant" record as Claude Code writes it: a text block and a tool call, with usage.
std::string assistant_line(std::mt19937_64& random) {
    json::OrderedValue line = json::OrderedValue::object();
    line["parentUuid"] = uuid(random);
    line["isSidechain"] = false;
    line["userType"] = "external";
    line["cwd"] = "/home/ann/src/orbit-service";
    line["sessionId"] = uuid(random);
    line["version"] = "2.0.14";
    line["gitBranch"] = "feature/retry-backoff";
    json::OrderedValue message = json::OrderedValue::object();
    message["id"] = "msg_01" + hex_id(random, 22);
    message["type"] = "message";
    message["role"] = "assistant";
    message["model"] = "claude-sonnet-4-5-20250929";
    json::OrderedValue text = {{"type", "text"}, {"text", prose(random, 700)}};
    json::OrderedValue input = {{"file_path", "/home/ann/src/orbit-service/src/retry/backoff.rs"},
                                {"old_string", prose(random, 260)},
                                {"new_string", prose(random, 300)}};
    json::OrderedValue tool = {{"type", "tool_use"},
                               {"id", "toolu_01" + hex_id(random, 22)},
                               {"name", "Edit"},
                               {"input", input}};
    message["content"] = json::OrderedValue::array({text, tool});
    message["stop_reason"] = "tool_use";
    message["stop_sequence"] = nullptr;
    message["usage"] = {{"input_tokens", 4},
                        {"cache_creation_input_tokens", random() % 5000},
                        {"cache_read_input_tokens", random() % 90000},
                        {"cache_creation",
                         {{"ephemeral_5m_input_tokens", random() % 5000},
                          {"ephemeral_1h_input_tokens", 0}}},
                        {"output_tokens", random() % 2000},
                        {"service_tier", "standard"}};
    line["message"] = message;
    line["requestId"] = "req_011C" + hex_id(random, 20);
    line["type"] = "assistant";
    line["uuid"] = uuid(random);
    // The last of the 12 top-level keys set here, with "type" placed after the large "message"
    // value. A lookup of these two keys that goes in this order has to pass over nearly the whole
    // record.
    line["timestamp"] = "2025-10-08T12:34:56.789Z";
    return json::write(line);
}

// Lines laid out as in a transcript buffer: each followed by a line feed, padding at the end.
struct Transcript {
    std::string buffer;
    // Views into buffer, without the line feeds; they stay valid only while buffer is neither
    // changed nor moved.
    std::vector<std::string_view> lines;
    // Size of the lines with their line feeds but without the padding, so that throughput counts
    // only real input.
    std::size_t bytes = 0;

    Transcript() {
        // The fixed seed gives the same sequence of draws on every run, which keeps runs
        // comparable.
        std::mt19937_64 random(7);
        // Offsets are collected first because buffer may reallocate as it grows, which would leave
        // views taken during the loop dangling.
        std::vector<std::size_t> offsets;
        for (int i = 0; i < 512; ++i) {
            offsets.push_back(buffer.size());
            buffer += assistant_line(random);
            buffer += '\n';
        }
        // An end mark for the last line: 513 offsets describe 512 lines.
        offsets.push_back(buffer.size());
        bytes = buffer.size();
        // simdjson may read up to SIMDJSON_PADDING bytes past the end of its input. Earlier lines
        // have later ones behind them, but the last needs these spaces. They must be added before
        // the views are made, since append can move the buffer.
        buffer.append(simdjson::SIMDJSON_PADDING, ' ');
        for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
            // The extra 1 drops the line feed: offsets 0 and 1000 give a view of 999 bytes.
            lines.emplace_back(buffer.data() + offsets[i], offsets[i + 1] - offsets[i] - 1);
        }
    }
};

const Transcript& transcript() {
    // Built in place and handed out by reference, because a copy's views would still point into
    // the original's buffer.
    static const Transcript t;
    return t;
}

void report(benchmark::State& state, std::size_t bytes_per_pass) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_pass));
    // The average length of a line, with its line feed included.
    state.counters["line_bytes"] =
        static_cast<double>(bytes_per_pass) / static_cast<double>(transcript().lines.size());
}

void BM_JsonStrictParse(benchmark::State& state) {
    const auto& t = transcript();
    // One parser serves every line and iteration, so setting it up is not part of the time.
    json::Parser parser;
    for (auto _ : state) {
        for (std::string_view line : t.lines) {
            auto root = parser.parse_padded(line);
            if (!root) state.SkipWithError(root.error().c_str());
            benchmark::DoNotOptimize(root);
        }
    }
    report(state, t.bytes);
}
BENCHMARK(BM_JsonStrictParse);

void BM_JsonStrictParseCopying(benchmark::State& state) {
    const auto& t = transcript();
    json::Parser parser;
    for (auto _ : state) {
        for (std::string_view line : t.lines) {
            // Same lines and same loop as BM_JsonStrictParse, but through parse() rather than
            // parse_padded(); the gap between the two results is the price of that entry point.
            auto root = parser.parse(line);
            if (!root) state.SkipWithError(root.error().c_str());
            benchmark::DoNotOptimize(root);
        }
    }
    report(state, t.bytes);
}
BENCHMARK(BM_JsonStrictParseCopying);

void BM_JsonParseAndReadTwoFields(benchmark::State& state) {
    const auto& t = transcript();
    json::Parser parser;
    // The order here fixes the slots read below: index 0 is "type" and index 1 is "timestamp".
    static constexpr std::array<std::string_view, 2> keys{"type", "timestamp"};
    std::size_t assistants = 0;
    for (auto _ : state) {
        for (std::string_view line : t.lines) {
            auto root = parser.parse_padded(line);
            auto object = json::get<simdjson::dom::object>(*root, "line");
            auto fields = json::find_fields(*object, keys);
            auto type = json::required<std::string_view>((*fields)[0]);
            auto timestamp = json::required<std::string_view>((*fields)[1]);
            if (!type || !timestamp) state.SkipWithError("field missing");
            // Adds 1 for each match. Every generated line is an assistant record, so the count
            // grows by 512 per iteration; handing it to DoNotOptimize after the loop keeps the
            // comparison from being dropped.
            assistants += *type == "assistant";
            benchmark::DoNotOptimize(timestamp);
        }
    }
    benchmark::DoNotOptimize(assistants);
    report(state, t.bytes);
}
BENCHMARK(BM_JsonParseAndReadTwoFields);

void BM_JsonParseToOrderedValue(benchmark::State& state) {
    const auto& t = transcript();
    json::Parser parser;
    for (auto _ : state) {
        for (std::string_view line : t.lines) {
            auto root = parser.parse_padded(line);
            // No object built by assistant_line() repeats a key, so the Fail setting should never
            // trigger on this input.
            auto value = json::to_ordered_value(*root, json::Duplicates::Fail);
            if (!value) state.SkipWithError(value.error().c_str());
            benchmark::DoNotOptimize(value);
        }
    }
    report(state, t.bytes);
}
BENCHMARK(BM_JsonParseToOrderedValue);

void BM_JsonWriteOrderedValue(benchmark::State& state) {
    const auto& t = transcript();
    std::vector<json::OrderedValue> values;
    for (std::string_view line : t.lines) {
        // The trees are built before the timed loop, which leaves only json::write to be measured.
        values.push_back(*json::parse_ordered_value(line, json::Duplicates::Fail));
    }
    for (auto _ : state) {
        for (const auto& value : values) {
            auto text = json::write(value);
            benchmark::DoNotOptimize(text);
        }
    }
    // Throughput is based on the size of the source lines, line feeds included, not on the length
    // of the text written.
    report(state, t.bytes);
}
BENCHMARK(BM_JsonWriteOrderedValue);

}  // namespace
