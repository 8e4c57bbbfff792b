// OpenCode over loopback: one discovery pass of 512 sessions in 32 folders, and one conversation
// of 128 pages of 20 messages, against a server played in this process.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "../tests/opencode/fake_opencode.hpp"
#include "opencode/conversation.hpp"
#include "opencode/discovery.hpp"

namespace {

using namespace orvane;
using opencode_testing::FakeOpenCode;
using opencode_testing::Request;
using opencode_testing::Response;

// Measures the OpenCode client code against a fake server whose data is all prepared before timing
// starts. The discovery benchmark registers a session list and per-folder statuses, then takes a
// full snapshot in each iteration. The conversation benchmark installs a request handler that
// serves pages linked by a cursor, and loads the whole chain each time. Both compare the result
// with the generated count, so the sizes in the loops and in the checks must change together.
void BM_OpenCodeDiscovery512Sessions32Folders(benchmark::State& state) {
    FakeOpenCode fake;
    const std::int64_t now = opencode_testing::now_ms();
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 512; ++i) {
        const std::string directory = "/work/project-" + std::to_string(i % 32);
        list.push_back(opencode_testing::remote_session("ses_" + std::to_string(i), directory, now - 1000));
    }
    fake.set_sessions(list);
    for (int d = 0; d < 32; ++d) {
        nlohmann::json statuses = nlohmann::json::object();
        // Steps of 64 stay within folder d, since 64 is a multiple of 32: d = 3 gives 3, 67, up to
        // 451. That marks 8 of each folder's 16 sessions as busy.
        for (int i = d; i < 512; i += 64) statuses["ses_" + std::to_string(i)] = {{"type", "busy"}};
        fake.set_status("/work/project-" + std::to_string(d), statuses);
    }
    auto connection = opencode::Connection::parse(fake.url(), "opencode", std::string("pw"));
    for (auto _ : state) {
        // A new client for each iteration, so its creation is timed and no client state carries
        // over.
        auto http = opencode::client();
        auto found = opencode::snapshot(*connection, *http);
        if (!found || found->size() != 512) state.SkipWithError("discovery failed");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_OpenCodeDiscovery512Sessions32Folders)->Unit(benchmark::kMillisecond);

void BM_OpenCodeConversation128PagesOf20(benchmark::State& state) {
    FakeOpenCode fake;
    std::vector<std::string> pages;
    for (int page = 0; page < 128; ++page) {
        nlohmann::json messages = nlohmann::json::array();
        for (int i = 0; i < 20; ++i) {
            messages.push_back({{"info", {{"role", i % 2 ? "assistant" : "user"}, {"time", {{"created", 1'797'171'146'865 + i}}}}},
                                {"parts",
                                 {{{"type", "text"}, {"text", std::string(200, 'a' + (i % 26))}},
                                  {{"type", "tool"}, {"tool", "bash"}, {"state", {{"output", std::string(300, 'o')}}}}}}});
        }
        pages.push_back(messages.dump());
    }
    const std::string detail = opencode_testing::remote_session("ses_1", "/w", 1'797'171'146'865).dump();
    fake.set_other([&](const Request& r) {
        if (r.path == "/session/ses_1") return Response(200, detail);
        const auto query = opencode_testing::query_of(r);
        // The cursor is simply the index of the next page. A request without "before" gets page 0,
        // whose header names 1, and so on; page 127 sends no header, which marks the end.
        const std::size_t page = query.count("before") ? std::stoul(query.at("before")) : 0;
        Response response(200, pages[page]);
        if (page + 1 < pages.size()) response.headers.emplace_back("x-next-cursor", std::to_string(page + 1));
        return response;
    });
    auto connection = opencode::Connection::parse(fake.url(), "opencode", std::nullopt);
    for (auto _ : state) {
        opencode::ConversationReader reader;  // a fresh reader: nothing remembered
        auto conversation = reader.load(*connection, "ses_1", true);
        // Each message has a text part and a tool part, and the reader is expected to return one
        // entry for each: 20 messages make 40 entries a page, 5,120 in all.
        if (!conversation || conversation->messages.size() != 128 * 40) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(conversation);
    }
}
BENCHMARK(BM_OpenCodeConversation128PagesOf20)->Unit(benchmark::kMillisecond);

}  // namespace
