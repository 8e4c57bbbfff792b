// The OpenCode connection: URL rules, identities, and the bounded request procedure against a
// real HTTP server on 127.0.0.1.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "opencode/connection.hpp"
#include "http_server.hpp"

namespace orvane::opencode {
namespace {

using opencode_testing::HttpServer;
using opencode_testing::Request;
using opencode_testing::Response;
using namespace std::chrono_literals;

constexpr std::string_view RULES = "OpenCode URL must be HTTP(S), without credentials, query or fragment";

TEST(OpenCodeUrl, AcceptsOnlyPlainHttpBaseUrls) {
    struct Case {
        std::string url;
        std::optional<std::string> error;  // none: accepted
    };
    const Case cases[] = {
        {"http://127.0.0.1:4096", std::nullopt},
        {"https://example.test/oc", std::nullopt},
        {"HTTP://LocalHost:80/", std::nullopt},
        {"http://127.0.0.1:4096/?limit=1", std::string(RULES)},
        {"http://127.0.0.1:4096/?", std::string(RULES)},
        {"http://127.0.0.1:4096/#", std::string(RULES)},
        {"http://127.0.0.1:4096/#top", std::string(RULES)},
        {"http://user@127.0.0.1:4096", std::string(RULES)},
        {"http://user:secret@127.0.0.1:4096", std::string(RULES)},
        {"http://:secret@127.0.0.1:4096", std::string(RULES)},
        {"ftp://127.0.0.1/", std::string(RULES)},
        {"file:///tmp/x", std::string(RULES)},
        {"mailto:someone", std::string(RULES)},
        {"http://", "Invalid OpenCode URL"},
        {"http://:80/", "Invalid OpenCode URL"},
        {"http:///path", std::nullopt},  // the host is "path", as browsers read it
        {"", "Invalid OpenCode URL"},
        {"127.0.0.1:4096", "Invalid OpenCode URL"},
        {"not a url", "Invalid OpenCode URL"},
        {"http://127.0.0.1:99999", "Invalid OpenCode URL"},
        {"http://127.0.0.1:4x", "Invalid OpenCode URL"},
        {"http://exa mple/", "Invalid OpenCode URL"},
    };
    for (const auto& c : cases) {
        auto connection = Connection::parse(c.url, "opencode", std::nullopt);
        if (c.error) {
            ASSERT_FALSE(connection) << c.url;
            EXPECT_EQ(connection.error(), *c.error) << c.url;
        } else {
            EXPECT_TRUE(connection) << c.url << ": " << connection.error();
        }
    }
}

TEST(OpenCodeUrl, RequestPathsGoBelowTheBasePath) {
    struct Case {
        std::string base;
        std::vector<std::string> segments;
        std::string url;
    };
    const Case cases[] = {
        {"http://127.0.0.1:4096", {"session", "status"}, "http://127.0.0.1:4096/session/status"},
        {"http://127.0.0.1:4096/", {"session", "status"}, "http://127.0.0.1:4096/session/status"},
        {"http://127.0.0.1:4096/oc", {"session", "status"}, "http://127.0.0.1:4096/oc/session/status"},
        {"http://127.0.0.1:4096/oc/", {"session", "status"}, "http://127.0.0.1:4096/oc/session/status"},
        {"http://h/a/./b/../c", {"x"}, "http://h/a/c/x"},
        {"http://h:80/", {"a/b", "50%", "ses x"}, "http://h/a%2Fb/50%25/ses%20x"},
    };
    for (const auto& c : cases) {
        auto url = parse_base_url(c.base);
        ASSERT_TRUE(url) << c.base;
        EXPECT_EQ(url->with_segments(c.segments), c.url) << c.base;
    }
}

TEST(OpenCodeIdentity, ScopedIdsRoundTripThroughSplit) {
    EXPECT_EQ(scoped_id("ses_1", "/a b"), "ses_1?directory=%2Fa+b");
    EXPECT_EQ(scoped_id("ses_1", "/work/proj"), "ses_1?directory=%2Fwork%2Fproj");
    for (const std::string directory : {"/a b", "/tmp/ü+%&=?#", "C:\\x", "*-._~"}) {
        auto split = split_id(scoped_id("ses_1", directory));
        ASSERT_TRUE(split) << directory;
        EXPECT_EQ(split->id, "ses_1");
        EXPECT_EQ(split->directory, directory);
    }
    auto bare = split_id("ses_1");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->id, "ses_1");
    EXPECT_FALSE(bare->directory);
}

TEST(OpenCodeIdentity, SplitRejectsEveryOtherQuery) {
    for (const std::string reference :
         {"?directory=%2Fa", "ses_1?", "ses_1?directory=", "ses_1?dir=%2Fa", "ses_1?directory=%2Fa&directory=%2Fb",
          "ses_1?directory=%2Fa&x=1", "ses_1?#directory=%2Fa"}) {
        auto split = split_id(reference);
        ASSERT_FALSE(split) << reference;
        EXPECT_EQ(split.error(), "Invalid OpenCode session identity");
    }
    // A number sign ends the query.
    auto hashed = split_id("ses_1?directory=%2Fa#ignored");
    ASSERT_TRUE(hashed);
    EXPECT_EQ(hashed->directory, "/a");
}

TEST(OpenCodeIdentity, FullReferencesAreSesAndTwentySixLettersOrDigits) {
    const std::string full = "ses_d9040c68cffe6RN83gSHKk6bcR";
    ASSERT_EQ(full.size(), 30u);
    struct Case {
        std::string reference;
        bool full;
    };
    const Case cases[] = {
        {full, true},
        {full + "X", true},
        {full + "?directory=%2Fwork", true},
        {full.substr(0, 29), false},
        {"ses_d9040c68cffe6RN83gSHKk6bc-", false},
        {"ses_d9040c68cffe6RN83gSHKk6bcé", false},
        {"SES_d9040c68cffe6RN83gSHKk6bcR", false},
        {full + "?dir=%2Fwork", false},
        {full + "?", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_full_session_reference(c.reference), c.full) << c.reference;
}

TEST(OpenCodeIdentity, BareReferencesMatchTheIdInAnyDirectory) {
    const std::string scoped = scoped_id("ses_1", "/work");
    EXPECT_TRUE(matches_session_reference(scoped, "ses_1"));
    EXPECT_TRUE(matches_session_reference(scoped, scoped));
    EXPECT_FALSE(matches_session_reference(scoped, scoped_id("ses_1", "/other")));
    EXPECT_FALSE(matches_session_reference(scoped, "ses_2"));
    EXPECT_FALSE(matches_session_reference("ses_1?bad=1", "ses_1"));
    EXPECT_TRUE(matches_session_reference("ses_1?bad=1", "ses_1?bad=1"));
    EXPECT_FALSE(matches_session_reference(scoped, "ses_1?"));
}

TEST(OpenCodeIdentity, TimesOutsideTheCalendarRangeAreEmpty) {
    EXPECT_EQ(rfc3339_from_millis(1797171132787), "2026-12-13T14:12:12.787+00:00");
    EXPECT_EQ(rfc3339_from_millis(1797171132000), "2026-12-13T14:12:12+00:00");
    EXPECT_EQ(rfc3339_from_millis(0), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(rfc3339_from_millis(std::numeric_limits<std::int64_t>::max()), "");
    EXPECT_EQ(rfc3339_from_millis(std::numeric_limits<std::int64_t>::min()), "");
    // The edges of the nanosecond time, and a day either side of them.
    constexpr std::int64_t last = 9'223'372'036'854;
    constexpr std::int64_t day = 86'400'000;
    EXPECT_EQ(rfc3339_from_millis(last), "2262-04-11T23:47:16.854+00:00");
    EXPECT_EQ(rfc3339_from_millis(last - day), "2262-04-10T23:47:16.854+00:00");
    EXPECT_EQ(rfc3339_from_millis(last + 1), "");
    EXPECT_EQ(rfc3339_from_millis(last + day), "");
    EXPECT_EQ(rfc3339_from_millis(-last), "1677-09-21T00:12:43.146+00:00");
    EXPECT_EQ(rfc3339_from_millis(-last + day), "1677-09-22T00:12:43.146+00:00");
    EXPECT_EQ(rfc3339_from_millis(-last - 1), "");
    EXPECT_EQ(rfc3339_from_millis(-last - day), "");
}

// ---- The request procedure ---------------------------------------------------------------------

Response delayed(Response response, std::chrono::milliseconds delay) {
    response.delay = delay;
    return response;
}
Response cut(std::string body, std::size_t sent) {
    Response response(200, std::move(body));
    response.cut_after = sent;
    return response;
}
Response raw(std::string bytes) {
    Response response;
    response.raw = std::move(bytes);
    return response;
}

struct Fetched {
    tl::expected<Page, std::string> page;
    Budget budget;
};

Fetched fetch(const HttpServer& server, std::optional<std::string> password = std::nullopt,
              std::string username = "opencode", Budget budget = Budget::start(16 << 20, 10s),
              std::string base_path = "") {
    auto connection = Connection::parse(server.url(base_path), std::move(username), std::move(password));
    if (!connection) throw std::runtime_error(connection.error());
    auto http = client();
    if (!http) throw std::runtime_error(http.error());
    auto page = connection->get_page_bounded(*http, budget, {"session", "status"}, {{"directory", "/a b"}});
    return {std::move(page), budget};
}

TEST(OpenCodeRequest, SendsPathQueryAndBasicAuthOnlyWithAPassword) {
    HttpServer server([](const Request&) { return Response(200, "{}"); });
    struct Case {
        std::optional<std::string> password;
        std::string username;
        std::optional<std::string> authorization;
    };
    const Case cases[] = {
        {std::nullopt, "opencode", std::nullopt},
        {std::nullopt, "someone", std::nullopt},
        {"secret", "opencode", "Basic b3BlbmNvZGU6c2VjcmV0"},  // opencode:secret
        {"", "opencode", "Basic b3BlbmNvZGU6"},               // opencode:
        {"pw", "", "Basic OnB3"},                              // :pw
    };
    for (const auto& c : cases) {
        server.clear_requests();
        auto fetched = fetch(server, c.password, c.username, Budget::start(16 << 20, 10s), "/oc/");
        ASSERT_TRUE(fetched.page) << fetched.page.error();
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, "/oc/session/status");
        EXPECT_EQ(requests[0].query, "directory=%2Fa+b");
        EXPECT_EQ(requests[0].authorization, c.authorization) << c.username;
    }
}

TEST(OpenCodeRequest, NoQueryPairsMeansNoQueryAtAll) {
    HttpServer server([](const Request&) { return Response(200, "{}"); });
    auto connection = Connection::parse(server.url(), "opencode", std::nullopt);
    auto http = client();
    Budget budget = Budget::start(1 << 20, 10s);
    ASSERT_TRUE(connection->get_page_bounded(*http, budget, {"global", "health"}, {}));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/global/health");
    EXPECT_FALSE(server.requests()[0].has_query);
    EXPECT_EQ(budget.bytes_left, (1u << 20) - 2);
}

TEST(OpenCodeRequest, EveryFailureHasItsText) {
    const std::string eight_mib(MAX_RESPONSE_BYTES, 'x');
    struct Case {
        std::string name;
        Response response;
        std::string error;  // empty: passes
    };
    const Case cases[] = {
        {"redirect not followed", Response(301, "{}", {{"Location", "/elsewhere"}}), "OpenCode HTTP 301"},
        {"temporary redirect", Response(307, "{}", {{"Location", "/elsewhere"}}), "OpenCode HTTP 307"},
        {"unauthorized", Response(401, "Unauthorized"), "OpenCode HTTP 401"},
        {"server error", Response(500, "{}"), "OpenCode HTTP 500"},
        {"exactly 8 MiB", Response(200, eight_mib), ""},
        {"one byte more", Response(200, eight_mib + "x"), "OpenCode response exceeds 8 MiB"},
        {"cursor with a tab", Response(200, "[]", {{"x-next-cursor", "a\tb"}}), ""},
        {"cursor of 4096 bytes", Response(200, "[]", {{"x-next-cursor", std::string(4096, 'c')}}), ""},
        {"cursor of 4097 bytes", Response(200, "[]", {{"x-next-cursor", std::string(4097, 'c')}}),
         "OpenCode pagination cursor exceeds 4096 bytes"},
        {"cursor with a control character", Response(200, "[]", {{"x-next-cursor", "a\x01z"}}),
         "Invalid OpenCode pagination cursor"},
        {"cursor with a non-ASCII byte", Response(200, "[]", {{"x-next-cursor", "caf\xc3\xa9"}}),
         "Invalid OpenCode pagination cursor"},
        {"body cut short", cut(std::string(1000, 'x'), 10), "OpenCode response read failed"},
        {"garbage instead of HTTP", raw("\x01\x02garbage\r\n\r\n"),
         "OpenCode connection failed or timed out"},
        {"closed without an answer", raw(""), "OpenCode connection failed or timed out"},
    };
    for (const auto& c : cases) {
        HttpServer server([&](const Request&) { return c.response; });
        auto fetched = fetch(server);
        if (c.error.empty()) {
            EXPECT_TRUE(fetched.page) << c.name << ": " << fetched.page.error();
        } else {
            ASSERT_FALSE(fetched.page) << c.name;
            EXPECT_EQ(fetched.page.error(), c.error) << c.name;
        }
    }
}

TEST(OpenCodeRequest, TheCursorComesBackAsSent) {
    HttpServer server([](const Request&) { return Response(200, "[]", {{"X-Next-Cursor", "  eyJpZCI6Im1zZ18 "}}); });
    auto fetched = fetch(server);
    ASSERT_TRUE(fetched.page);
    EXPECT_EQ(fetched.page->cursor, "eyJpZCI6Im1zZ18");
    HttpServer none([](const Request&) { return Response(200, "[]"); });
    auto without = fetch(none);
    ASSERT_TRUE(without.page);
    EXPECT_FALSE(without.page->cursor);
}

TEST(OpenCodeRequest, TheBudgetBoundsBytesAndTime) {
    HttpServer server([](const Request&) { return Response(200, std::string(100, 'x')); });
    auto exact = fetch(server, std::nullopt, "opencode", Budget::start(100, 10s));
    ASSERT_TRUE(exact.page);
    EXPECT_EQ(exact.budget.bytes_left, 0u);
    auto over = fetch(server, std::nullopt, "opencode", Budget::start(99, 10s));
    ASSERT_FALSE(over.page);
    EXPECT_EQ(over.page.error(), "OpenCode operation exceeds total response byte limit");

    auto spent = fetch(server, std::nullopt, "opencode", Budget{1000, Clock::now() - 1ms});
    ASSERT_FALSE(spent.page);
    EXPECT_EQ(spent.page.error(), "OpenCode operation timed out");
    EXPECT_EQ(server.request_count(), 2u);  // no request once the time is spent

    HttpServer slow([](const Request&) { return delayed(Response(200, "{}"), 5s); });
    auto late = fetch(slow, std::nullopt, "opencode", Budget::start(1000, 200ms));
    ASSERT_FALSE(late.page);
    EXPECT_EQ(late.page.error(), "OpenCode connection failed or timed out");
}

TEST(OpenCodeRequest, AChangedConnectionFailsEveryRequest) {
    HttpServer server([](const Request&) { return Response(200, "{}"); });
    auto connection = Connection::parse(server.url(), "opencode", std::nullopt);
    auto copy = *connection;
    connection->disconnected()->store(true);
    auto http = client();
    Budget budget = Budget::start(1000, 10s);
    auto page = copy.get_page_bounded(*http, budget, {"global", "health"}, {});
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), "OpenCode connection changed or disconnected");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(OpenCodeRequest, ErrorsNeverCarryThePassword) {
    HttpServer server([](const Request&) { return Response(401, "no"); });
    auto fetched = fetch(server, "hunter2-secret");
    ASSERT_FALSE(fetched.page);
    EXPECT_EQ(fetched.page.error().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace orvane::opencode
