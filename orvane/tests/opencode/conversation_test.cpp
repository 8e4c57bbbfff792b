// Reading one OpenCode conversation page by page from a server played by the test.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake_opencode.hpp"
#include "opencode/conversation.hpp"
#include "opencode/provider.hpp"
#include "testing/fixture.hpp"

namespace orvane::opencode {
namespace {

using session::MessageType;
using opencode_testing::FakeOpenCode;
using opencode_testing::query_of;
using opencode_testing::remote_session;
using opencode_testing::Request;
using opencode_testing::Response;
using namespace std::chrono_literals;

// A time in milliseconds since 1970, kept constant so that expected texts can be written out. It
// is 20,800 whole days plus 14:12:26.865, which the first test expects as
// 2026-12-13T14:12:26.865+00:00; a new value here needs a new text there.
constexpr std::int64_t T0 = 1'797'171'146'865;

// The role and time go under info and the content under parts. A step-start part precedes the text
// in each message, so tests that compare contents also check that such a part adds no rendered
// message of its own.
nlohmann::json text_message(const std::string& role, std::int64_t created, const std::string& text) {
    return {{"info", {{"role", role}, {"time", {{"created", created}}}, {"id", "msg"}}},
            {"parts", {{{"type", "step-start"}}, {{"type", "text"}, {"text", text}}}}};
}

// A server whose session "ses_1" in /w has `count` messages "m0".."m{count-1}", served newest
// first in pages of the asked size, each page oldest first; the cursor is the index to go below.
struct Paged {
    FakeOpenCode fake;
    std::size_t count = 0;
    // Read again for each detail request, so a test may change it after construction and before
    // the load.
    std::string directory = "/w";

    explicit Paged(std::size_t messages) : count(messages) {
        // The handler keeps the address of this object, so a Paged has to stay where it was built
        // for as long as its fake can be asked.
        fake.set_other([this](const Request& r) { return answer(r); });
    }

    // Serves the session detail and the message pages from count and directory alone, and keeps no
    // state between calls. Tests that install an override call it directly for the requests they
    // want answered normally.
    Response answer(const Request& r) {
        auto query = query_of(r);
        if (r.path == "/session/ses_1") return Response(200, remote_session("ses_1", directory, T0).dump());
        if (r.path != "/session/ses_1/message") return Response(404, "{}");
        // A message request has to carry a numeric limit, because std::stoul throws on text that
        // does not start with a number.
        const std::size_t limit = std::stoul(query["limit"]);
        // The cursor is exclusive and a first request has none, so it ends at count. With 40
        // messages and a limit of 20, the first page is 20 to 39 and hands out cursor 20; the next
        // one is 0 to 19.
        const std::size_t end = query.count("before") ? std::stoul(query["before"]) : count;
        // The sizes are unsigned, so end - limit would wrap to a huge index when fewer than limit
        // messages remain. The comparison makes the last, short page start at 0 instead.
        const std::size_t begin = end > limit ? end - limit : 0;
        nlohmann::json page = nlohmann::json::array();
        for (std::size_t i = begin; i < end; ++i) {
            // Even indexes are user messages and odd ones assistant messages. Each is one
            // millisecond later than the one before, so the order by time agrees with the order by
            // index.
            page.push_back(text_message(i % 2 ? "assistant" : "user", T0 + static_cast<std::int64_t>(i),
                                        "m" + std::to_string(i)));
        }
        Response response(200, page.dump());
        // The cursor is sent while older messages remain. Its absence is what tells the reader
        // that the conversation is complete.
        if (begin > 0) response.headers.emplace_back("x-next-cursor", std::to_string(begin));
        return response;
    }
};

// Without a reader argument, each call uses a new ConversationReader, so no answer remembered from
// an earlier load can hide a request that the test wants to see.
tl::expected<Conversation, std::string> load(FakeOpenCode& fake, const std::string& reference, bool tools = true,
                                             ConversationReader* reader = nullptr) {
    auto connection = Connection::parse(fake.url(), "opencode", std::nullopt);
    ConversationReader fresh;
    return (reader ? *reader : fresh).load(*connection, reference, tools);
}

// Reduces a conversation to its texts in order, so that one comparison checks count, order and
// rendering together.
std::vector<std::string> contents(const Conversation& conversation) {
    std::vector<std::string> out;
    for (const auto& m : conversation.messages) out.push_back(m.content);
    return out;
}

// Forty messages at 20 a page need two requests, and the newer half arrives first. Comparing
// against m0 to m39 therefore fails if the pages are joined in the order they came, or if the
// messages within a page are reversed.
TEST(OpenCodeConversation, PagesComeNewestFirstAndAreReorderedOldestFirst) {
    Paged server(40);
    auto conversation = load(server.fake, "ses_1");
    ASSERT_TRUE(conversation) << conversation.error();
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) expected.push_back("m" + std::to_string(i));
    EXPECT_EQ(contents(*conversation), expected);
    EXPECT_EQ(conversation->session_id, "ses_1");
    EXPECT_EQ(conversation->provider, "opencode");
    EXPECT_EQ(conversation->messages[0].messageType, MessageType::User);
    EXPECT_EQ(conversation->messages[1].messageType, MessageType::Assistant);
    EXPECT_EQ(conversation->messages[0].timestamp, "2026-12-13T14:12:26.865+00:00");

    // The bare reference: a detail without query, then pages scoped by the reported directory.
    std::vector<std::string> asked;
    // The question mark is added only when the request had a query, so the list tells a bare path
    // from one with parameters.
    for (const auto& r : server.fake.server().requests()) asked.push_back(r.path + (r.has_query ? "?" + r.query : ""));
    // The detail comes first because its directory is needed to scope the pages: /w is sent as
    // %2Fw although the reference named no directory. The second page request repeats the limit
    // and adds the cursor of the first.
    EXPECT_EQ(asked, (std::vector<std::string>{"/session/ses_1", "/session/ses_1/message?limit=20&directory=%2Fw",
                                               "/session/ses_1/message?limit=20&before=20&directory=%2Fw"}));
}

TEST(OpenCodeConversation, ScopedReferencesAreCheckedAgainstTheDetail) {
    Paged server(1);
    server.directory = "/a b";
    // In the query %2F stands for a slash and + for a blank, so this reference names /a b, the
    // directory the server reports. The identity check has to compare decoded values, since the
    // two spellings differ.
    auto scoped = load(server.fake, "ses_1?directory=%2Fa+b");
    ASSERT_TRUE(scoped) << scoped.error();
    // The conversation keeps the reference exactly as it was asked for, query included, and not
    // the bare id that the server reports.
    EXPECT_EQ(scoped->session_id, "ses_1?directory=%2Fa+b");
    // With a directory in the reference, the detail request itself is already scoped, unlike the
    // bare reference in the test above.
    EXPECT_EQ(server.fake.server().requests()[0].query, "directory=%2Fa+b");

    struct Case {
        std::string reference;
        std::string error;
    };
    // The first reference is well formed and fails once the detail reports /a b instead of /other.
    // The second has an unknown parameter and fails before any request. It has to stay last,
    // because the request count after the loop covers the last case alone.
    const Case cases[] = {
        {"ses_1?directory=%2Fother", "OpenCode session detail does not match requested identity"},
        {"ses_1?dir=%2Fa", "Invalid OpenCode session identity"},
    };
    for (const auto& c : cases) {
        // Forgets the requests of the previous load, so that the count below starts from zero for
        // each case.
        server.fake.server().clear_requests();
        auto failed = load(server.fake, c.reference);
        ASSERT_FALSE(failed) << c.reference;
        EXPECT_EQ(failed.error(), c.error);
    }
    EXPECT_EQ(server.fake.server().request_count(), 0u);  // the bad identity asked nothing

    // This server answers with the detail of ses_2 whatever is asked, so the directory gives no
    // reason to refuse and the id has to be compared as well.
    FakeOpenCode other;
    other.set_other([](const Request&) { return Response(200, remote_session("ses_2", "/w", T0).dump()); });
    auto wrong_id = load(other, "ses_1");
    ASSERT_FALSE(wrong_id);
    EXPECT_EQ(wrong_id.error(), "OpenCode session detail does not match requested identity");

    // The detail matches in id and directory and differs by its archive time. The message request
    // would succeed with an empty list, so the expected error can come only from the detail.
    FakeOpenCode archived;
    archived.set_other([](const Request& r) {
        if (r.path == "/session/ses_1") return Response(200, remote_session("ses_1", "/w", T0, {}, T0).dump());
        return Response(200, "[]");
    });
    auto gone = load(archived, "ses_1");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "OpenCode session is archived");
}

TEST(OpenCodeConversation, OversizedPagesAreAskedAgainSmaller) {
    // Pages of more than 2 messages are too large; the page size halves 20, 10, 5, 2 and stays.
    Paged server(5);
    // The override goes first for every request and passes what it does not change to
    // server.answer. An oversized reply is one byte above MAX_RESPONSE_BYTES and is all blanks, so
    // its size is refused before its content can matter.
    server.fake.set_override([&](const Request& r) {
        if (r.path == "/session/ses_1/message" && std::stoul(query_of(r)["limit"]) > 2) {
            return Response(200, std::string(MAX_RESPONSE_BYTES + 1, ' '));
        }
        return server.answer(r);
    });
    auto conversation = load(server.fake, "ses_1");
    ASSERT_TRUE(conversation) << conversation.error();
    EXPECT_EQ(contents(*conversation), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
    std::vector<std::string> limits;
    for (const auto& r : server.fake.server().requests()) {
        if (r.path == "/session/ses_1/message") limits.push_back(query_of(r)["limit"]);
    }
    // The requests for 20, 10 and 5 are refused and repeated from the same place. At a size of 2
    // the five messages take three pages: m3 and m4, then m1 and m2, then m0. The accepted size is
    // kept for the later pages instead of going back to 20.
    EXPECT_EQ(limits, (std::vector<std::string>{"20", "10", "5", "2", "2", "2"}));

    // Always too large: the total of 32 MiB runs out before the page size reaches 1.
    server.fake.set_override([&](const Request& r) {
        if (r.path == "/session/ses_1/message") return Response(200, std::string(MAX_RESPONSE_BYTES + 1, ' '));
        return server.answer(r);
    });
    // Refused replies count towards the total as well. Without that, a server that keeps sending
    // too much would be asked at every page size before the load gave up.
    auto never = load(server.fake, "ses_1");
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error(), "OpenCode operation exceeds total response byte limit");
}

// Each case breaks one rule of paging and has to end the load with its own error instead of a
// partial conversation. Case::page gets the number of message requests answered before it, counted
// from 0, and the limit asked for.
TEST(OpenCodeConversation, MisbehavingPaginationFails) {
    struct Case {
        std::string name;
        std::function<Response(std::size_t page, std::size_t limit)> page;
        std::string error;
    };
    // Builds a page body of n valid messages, so that a case fails over its count or its cursor
    // and not over the content.
    auto messages = [](std::size_t n) {
        nlohmann::json page = nlohmann::json::array();
        for (std::size_t i = 0; i < n; ++i) page.push_back(text_message("user", T0, "x"));
        return page.dump();
    };
    // Made before any request: built inside the handler, on a loaded machine, it took longer than
    // a request may wait, and the case failed on the time limit instead of the message limit.
    const std::string ten_thousand_and_one_parts = [] {
        // The limit applies to what is rendered, not to the messages the server sends: this page
        // holds a single message, but its 10,001 text parts each render as one, which is one more
        // than the 10,000 allowed.
        nlohmann::json parts = nlohmann::json::array();
        for (int i = 0; i < 10001; ++i) parts.push_back({{"type", "text"}, {"text", ""}});
        nlohmann::json one = {{"info", {{"role", "user"}, {"time", {{"created", T0}}}}}, {"parts", parts}};
        return nlohmann::json::array({one}).dump();
    }();
    const Case cases[] = {
        {"21 messages for 20", [&](std::size_t, std::size_t) { return Response(200, messages(21)); },
         "OpenCode server ignored message page limit"},
        {"empty cursor",
         [&](std::size_t, std::size_t) { return Response(200, messages(1), {{"x-next-cursor", ""}}); },
         "OpenCode returned a repeated or empty pagination cursor"},
        {"repeated cursor",
         [&](std::size_t page, std::size_t) {
             // Pages 0, 1 and 2 hand out c0, c1 and c0. The repeat is not next to its first use,
             // so comparing with the previous cursor alone would miss it; the reader has to
             // remember the ones it has seen.
             return Response(200, messages(1), {{"x-next-cursor", page < 2 ? "c" + std::to_string(page) : "c0"}});
         },
         "OpenCode returned a repeated or empty pagination cursor"},
        {"endless pages",
         [&](std::size_t page, std::size_t) {
             // Every cursor is new and every page is empty, so neither the repeat check nor the
             // message limit can end this load. That leaves the page limit.
             return Response(200, "[]", {{"x-next-cursor", "c" + std::to_string(page)}});
         },
         "OpenCode conversation exceeds 128 pages"},
        {"too many rendered messages",
         [&](std::size_t, std::size_t) { return Response(200, ten_thousand_and_one_parts); },
         "OpenCode conversation exceeds 10000 rendered messages"},
    };
    for (const auto& c : cases) {
        FakeOpenCode fake;
        // Counts message requests only, as the detail returns before the increment. It starts
        // again for each case, since the cases derive their cursors from it.
        std::size_t pages = 0;
        fake.set_other([&](const Request& r) {
            if (r.path == "/session/ses_1") return Response(200, remote_session("ses_1", "/w", T0).dump());
            return c.page(pages++, std::stoul(query_of(r)["limit"]));
        });
        auto conversation = load(fake, "ses_1");
        ASSERT_FALSE(conversation) << c.name;
        EXPECT_EQ(conversation.error(), c.error) << c.name;
        if (c.name == "endless pages") {
            // The load stops when page 128 still hands out a cursor; it does not ask for a page
            // 129 first.
            EXPECT_EQ(pages, 128u);
        }
    }

    // 128 pages that end there pass.
    FakeOpenCode fake;
    std::size_t pages = 0;
    fake.set_other([&](const Request& r) {
        if (r.path == "/session/ses_1") return Response(200, remote_session("ses_1", "/w", T0).dump());
        const std::size_t page = pages++;
        Response response(200, messages(1));
        // Pages 0 to 126 hand out a cursor and page 127 does not, so the conversation ends exactly
        // at the limit. With one message on each page, 128 messages show that no page was dropped.
        if (page < 127) response.headers.emplace_back("x-next-cursor", "c" + std::to_string(page));
        return response;
    });
    auto all = load(fake, "ses_1");
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->messages.size(), 128u);
}

TEST(OpenCodeConversation, PartsRenderAsTextsAndToolLines) {
    // One page with the part types side by side. File, reasoning and step-finish parts render
    // nothing, nor does a part whose type is a number. A tool line shows the output before the
    // error (bash), the error when there is no output (read), and a pending note under the name
    // tool when neither output nor name is given.
    const nlohmann::json page = nlohmann::json::array({
        {{"info", {{"role", "user"}, {"time", {{"created", T0}}}}},
         {"parts", {{{"type", "text"}, {"text", "do it"}}, {{"type", "file"}, {"url", "x"}}}}},
        {{"info", {{"role", "assistant"}, {"time", {{"created", T0 + 1}}}}},
         {"parts",
          {{{"type", "reasoning"}, {"text", "hmm"}},
           {{"type", "tool"}, {"tool", "bash"}, {"state", {{"output", "ok"}, {"error", "no"}}}},
           {{"type", "tool"}, {"tool", "read"}, {"state", {{"error", "denied"}}}},
           {{"type", "tool"}, {"state", {{"status", "running"}}}},
           {{"type", 7}, {"text", "skipped"}},
           {{"type", "text"}, {"text", ""}}}}},
        {{"info", {{"role", "assistant"}, {"time", {{"created", 99'999'999'999'999'999}}}}},
         {"parts", {{{"type", "step-finish"}}}}},
        {{"info", {{"role", "assistant"}, {"time", {{"created", 9'223'372'036'854'775'807}}}}},
         {"parts", {{{"type", "text"}, {"text", "far"}}}}},
    });
    FakeOpenCode fake;
    fake.set_other([&](const Request& r) {
        if (r.path == "/session/ses_1") return Response(200, remote_session("ses_1", "/w", T0).dump());
        return Response(200, page.dump());
    });
    auto with_tools = load(fake, "ses_1", true);
    ASSERT_TRUE(with_tools) << with_tools.error();
    EXPECT_EQ(contents(*with_tools),
              (std::vector<std::string>{"do it", "bash: ok", "read: denied", "tool: (pending)", "", "far"}));
    // Index 1 is the first tool line. It comes from an assistant message but gets a type of its
    // own, while the text at index 4, from the same message, stays an assistant one.
    EXPECT_EQ(with_tools->messages[1].messageType, MessageType::ToolResult);
    EXPECT_EQ(with_tools->messages[4].messageType, MessageType::Assistant);
    EXPECT_EQ(with_tools->messages[5].timestamp, "");  // outside the calendar range

    // The same page without tools loses its three tool lines and nothing else; the texts around
    // them keep their order.
    auto without = load(fake, "ses_1", false);
    ASSERT_TRUE(without);
    EXPECT_EQ(contents(*without), (std::vector<std::string>{"do it", "", "far"}));
}

// OpenCode is JavaScript, which writes whole numbers below 1e21 in plain digits: a tool's
// metadata or a message's tokens may hold an integer beyond 64 bits, which is read as a double.
TEST(OpenCodeConversation, AnIntegerBeyond64BitsAnywhereInAPageIsRead) {
    const nlohmann::json page = nlohmann::json::array({
        {{"info", {{"role", "user"}, {"time", {{"created", T0}}}}}, {"parts", {{{"type", "text"}, {"text", "pay"}}}}},
        {{"info", {{"role", "assistant"}, {"time", {{"created", T0 + 1}}}, {"tokens", {{"input", "BIG"}}}}},
         {"parts",
          {{{"type", "tool"}, {"tool", "pay"}, {"state", {{"output", "paid"}, {"metadata", {{"amount", "BIG"}}}}}},
           {{"type", "text"}, {"text", "done"}}}}},
    });
    // The first two numbers lie outside the signed and unsigned 64-bit ranges on either side, and
    // the third is just below 1e21.
    for (const std::string number : {"20000000000000000000", "-20000000000000000000", "999999999999999900000"}) {
        SCOPED_TRACE(number);
        std::string body = page.dump();
        // The numbers cannot be written as C++ integers, so the page is built with the string BIG
        // and its text is edited. The five characters replaced include both quotes, which turns
        // the string into a bare JSON number. The loop changes both places, tokens and metadata,
        // and ends because no number contains the mark.
        for (auto at = body.find("\"BIG\""); at != std::string::npos; at = body.find("\"BIG\"")) {
            body.replace(at, 5, number);
        }
        FakeOpenCode fake;
        fake.set_other([&](const Request& r) {
            if (r.path == "/session/ses_1") return Response(200, remote_session("ses_1", "/w", T0).dump());
            return Response(200, body);
        });
        auto conversation = load(fake, "ses_1", true);
        ASSERT_TRUE(conversation) << conversation.error();
        EXPECT_EQ(contents(*conversation), (std::vector<std::string>{"pay", "pay: paid", "done"}));
    }
}

// One malformed message fails the whole load instead of being left out, so a caller does not take
// a conversation with gaps for a complete one.
TEST(OpenCodeConversation, MalformedMessagesFailTheLoad) {
    struct Case {
        nlohmann::json message;
        std::string error;
    };
    // A time has to be an integer that fits in signed 64 bits: 1.5e12 is a whole number but
    // travels as a floating-point one, and 18,446,744,073,709,551,615 is the largest unsigned
    // value. Parts have to be an array, so a single part given as an object is refused too.
    const Case cases[] = {
        {{{"info", {{"role", "system"}, {"time", {{"created", T0}}}}}, {"parts", nlohmann::json::array()}},
         "Malformed OpenCode message role"},
        {{{"info", {{"time", {{"created", T0}}}}}, {"parts", nlohmann::json::array()}},
         "Malformed OpenCode message role"},
        {{{"info", {{"role", "user"}, {"time", {{"created", 1.5e12}}}}}, {"parts", nlohmann::json::array()}},
         "Malformed OpenCode message timestamp"},
        {{{"info", {{"role", "user"}, {"time", {{"created", 18'446'744'073'709'551'615ull}}}}},
          {"parts", nlohmann::json::array()}},
         "Malformed OpenCode message timestamp"},
        {{{"info", {{"role", "user"}, {"time", {{"created", "1"}}}}}, {"parts", nlohmann::json::array()}},
         "Malformed OpenCode message timestamp"},
        {{{"info", {{"role", "user"}, {"time", {{"created", T0}}}}}}, "Malformed OpenCode message parts"},
        {{{"info", {{"role", "user"}, {"time", {{"created", T0}}}}}, {"parts", {{"type", "text"}}}},
         "Malformed OpenCode message parts"},
        {{{"info", {{"role", "user"}, {"time", {{"created", T0}}}}}, {"parts", {{{"type", "text"}, {"text", 3}}}}},
         "Malformed OpenCode message text"},
    };
    for (const auto& c : cases) {
        FakeOpenCode fake;
        fake.set_other([&](const Request& r) {
            if (r.path == "/session/ses_1") return Response(200, remote_session("ses_1", "/w", T0).dump());
            return Response(200, nlohmann::json::array({c.message}).dump());
        });
        auto conversation = load(fake, "ses_1");
        ASSERT_FALSE(conversation) << c.message.dump();
        EXPECT_EQ(conversation.error(), c.error) << c.message.dump();
    }
}

// A remembered answer is used when the connection, the text of the reference and the tools flag
// are all the same. Each step below changes one of the three and watches the request count.
TEST(OpenCodeConversation, ALoadIsReusedWithinASecondForTheSameQuestionOnly) {
    Paged server(3);
    ConversationReader reader;
    auto connection = Connection::parse(server.fake.url(), "opencode", std::nullopt);
    ASSERT_TRUE(reader.load(*connection, "ses_1", true));
    // The count does not grow during the repeated load, so the equality below shows that the
    // answer came from memory. The repeat has to follow within the second for which an answer is
    // kept.
    const std::size_t first = server.fake.server().request_count();
    auto again = reader.load(*connection, "ses_1", true);
    ASSERT_TRUE(again);
    EXPECT_EQ(contents(*again), (std::vector<std::string>{"m0", "m1", "m2"}));
    EXPECT_EQ(server.fake.server().request_count(), first);

    // Another flag, another text for the same session, another connection: loaded again.
    ASSERT_TRUE(reader.load(*connection, "ses_1", false));
    EXPECT_GT(server.fake.server().request_count(), first);
    const std::size_t second = server.fake.server().request_count();
    // Both references mean the same session in /w, but memory goes by the text asked for, because
    // that text is also the session_id in the result.
    ASSERT_TRUE(reader.load(*connection, "ses_1?directory=%2Fw", false));
    EXPECT_GT(server.fake.server().request_count(), second);
    const std::size_t third = server.fake.server().request_count();
    // The second connection has the same URL and name, yet it is loaded again. What counts is the
    // connection itself and not equal settings.
    auto copy = Connection::parse(server.fake.url(), "opencode", std::nullopt);
    ASSERT_TRUE(reader.load(*copy, "ses_1?directory=%2Fw", false));
    EXPECT_GT(server.fake.server().request_count(), third);

    // A disconnected connection answers nothing, remembered or not.
    copy->disconnected()->store(true);
    // This question was answered a moment ago, so a remembered answer would be at hand. The
    // refusal shows that the disconnected flag is checked before memory is used.
    auto refused = reader.load(*copy, "ses_1?directory=%2Fw", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "OpenCode connection changed or disconnected");
}

TEST(OpenCodeConversation, TheCapturedServerAnswersRead) {
    const auto fixtures = std::filesystem::path(TOVRIN_SOURCE_DIR) / "orvane/tests/fixtures/opencode";
    const std::string session = testing::read_file(fixtures / "session.json");
    const std::string newest = testing::read_file(fixtures / "messages-newest.json");
    const std::string older = testing::read_file(fixtures / "messages-older.json");
    // The file may end in a line break, which must not become part of the header value or of the
    // cursor sent back.
    std::string cursor = testing::read_file(fixtures / "messages-newest.cursor");
    while (!cursor.empty() && (cursor.back() == '\n' || cursor.back() == '\r')) cursor.pop_back();
    const std::string id = nlohmann::json::parse(session)["id"];
    FakeOpenCode fake;
    fake.set_other([&](const Request& r) {
        if (r.path == "/session/" + id) return Response(200, session);
        // A request with a cursor gets the older page, which carries no further cursor and so ends
        // the load after two pages.
        if (query_of(r).count("before")) return Response(200, older);
        return Response(200, newest, {{"x-next-cursor", cursor}});
    });
    auto conversation = load(fake, id);
    ASSERT_TRUE(conversation) << conversation.error();
    ASSERT_EQ(conversation->messages.size(), 2u);
    EXPECT_EQ(conversation->messages[0].messageType, MessageType::User);
    EXPECT_EQ(conversation->messages[0].content, "SLOW please");
    EXPECT_EQ(conversation->messages[1].messageType, MessageType::Assistant);
}

TEST(OpenCodeConversation, ACapturedToolCallReadsAsItsResult) {
    const auto fixtures = std::filesystem::path(TOVRIN_SOURCE_DIR) / "orvane/tests/fixtures/opencode";
    const std::string page = testing::read_file(fixtures / "messages-tool.json");
    // The id is taken from the captured page, so the detail built below matches the reference by
    // construction.
    const std::string id = nlohmann::json::parse(page)[0]["info"]["sessionID"];
    FakeOpenCode fake;
    fake.set_other([&](const Request& r) {
        if (r.path == "/session/" + id) return Response(200, remote_session(id, "/tmp/o29e2e/proj", T0).dump());
        return Response(200, page);
    });
    auto conversation = load(fake, id);
    ASSERT_TRUE(conversation) << conversation.error();
    // The line break at the end of the tool's output is kept in the rendered line; nothing trims
    // it.
    EXPECT_EQ(contents(*conversation), (std::vector<std::string>{"BASH: echo hi-from-tool", "I will run it.",
                                                                 "bash: hi-from-tool\n", "Done: the command ran."}));
    EXPECT_EQ(conversation->messages[2].messageType, MessageType::ToolResult);
}

// The process-wide reader: configured from the environment on first use, one load at a time.
TEST(OpenCodeConversation, ASecondCallerIsRefusedWhileALoadRuns) {
    Paged server(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server.fake.set_override([&](const Request& r) {
        if (r.path == "/session/ses_1") {
            Response slow = server.answer(r);
            // Holding back the detail keeps the first load running for two seconds, the time in
            // which the second call has to be made.
            slow.delay = 2s;
            return slow;
        }
        return server.answer(r);
    });
    // This test is the only one in the binary that uses the process-wide settings.
    ::setenv("ORVANE_OPENCODE_URL", server.fake.url().c_str(), 1);
    // std::launch::async makes the load run on its own thread; a deferred one would not start
    // before first.get(). If an assertion below ends the test early, the destructor of the future
    // waits for the load, and it runs before the server is destroyed.
    auto first = std::async(std::launch::async, [] { return conversation("ses_1", true); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The first request at the server proves that the load has begun. Calling again without this
    // wait could let the second caller win the race and be the one that loads.
    while (server.fake.server().request_count() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(server.fake.server().request_count(), 1u);
    auto second = conversation("ses_1", true);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "OpenCode conversation load already in progress; retry shortly");
    // The refused call does not disturb the running load, which still returns both messages.
    auto loaded = first.get();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(contents(*loaded), (std::vector<std::string>{"m0", "m1"}));
    auto bad = conversation("ses_1?x=1", true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Invalid OpenCode session identity");
}

// Without a URL nothing is asked: discovery finds nothing and conversations are not configured.
// Runs in a fresh process, whose settings are read from its own environment.
TEST(OpenCodeConversationDeathTest, WithoutAUrlNothingIsConfigured) {
    // In this style the child starts the test binary afresh, so the process-wide settings have not
    // been read yet. It does inherit the environment of the parent, which is why the variable is
    // removed before the first call.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child can report only through its exit code and stderr, so the three results are printed
    // in brackets and matched by one pattern. The invalid identity is reported as such even though
    // nothing is configured, so the reference is checked first.
    EXPECT_EXIT(
        {
            ::unsetenv("ORVANE_OPENCODE_URL");
            auto missing = conversation("ses_1", true);
            auto invalid = conversation("ses_1?", true);
            std::fprintf(stderr, "[%s] [%s] [%zu]\n", missing ? "loaded" : missing.error().c_str(),
                         invalid ? "loaded" : invalid.error().c_str(), detect_once().size());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "\\[OpenCode is not configured\\] \\[Invalid OpenCode session identity\\] \\[0\\]");
}

}  // namespace
}  // namespace orvane::opencode
