// The cost report: totals, day, project and model rows, and their order.

#include <gtest/gtest.h>

#include "cost/report.hpp"
#include "support/json.hpp"

namespace orvane::cost {
namespace {

// Builds one record for the report. With priced false the cost argument is dropped and stored as
// 0, so an unpriced record adds nothing to a sum even when the caller passes a cost; its tokens
// stay as given.
SessionCostRecord rec(std::string session, std::string project, std::string date, std::string timestamp, double cost,
                      std::uint64_t tokens, std::string model = "claude-sonnet-4", std::string provider = "claudeCode",
                      bool priced = true) {
    SessionCostRecord r;
    r.sessionId = std::move(session);
    r.project = std::move(project);
    // The project has been moved into the record by now, so the name is cut from r.project and not
    // from the parameter. "/p/alpha" gives "alpha"; a path without a slash gives itself, since
    // npos + 1 wraps to 0.
    r.projectName = r.project.empty() ? "unknown" : r.project.substr(r.project.rfind('/') + 1);
    r.model = std::move(model);
    r.provider = std::move(provider);
    r.cost = priced ? cost : 0.0;
    r.costAvailable = priced;
    r.totalTokens = tokens;
    r.timestamp = std::move(timestamp);
    r.date = std::move(date);
    return r;
}

std::vector<std::string> sessions_of(const std::vector<SessionCostRecord>& records) {
    std::vector<std::string> out;
    // The date goes with the id because one session can have records on several days, as "a" does
    // below.
    for (const auto& r : records) out.push_back(r.sessionId + "@" + r.date);
    return out;
}

TEST(Aggregate, EmptyReport) {
    const auto data = aggregate({});
    // With no records the three lists are still written, as [], and the cost total keeps its
    // decimal point while the token totals are plain integers.
    EXPECT_EQ(support::json::write(to_ordered_json(data)),
              R"({"totalCost":0.0,"totalTokens":0,"unpricedTokens":0,"dailyCosts":[],"projectCosts":[],"modelCosts":[]})");
}

TEST(Aggregate, RowsSumsAndOrder) {
    const std::vector<SessionCostRecord> records{
        rec("a", "/p/alpha", "2026-11-30", "2026-11-30T10:00:00Z", 3.0, 100),
        rec("a", "/p/alpha", "2026-12-01", "2026-12-01T00:00:01Z", 15.0, 10, "claude-opus-4-6"),
        rec("b", "/p/beta", "unknown", "", 1.0, 1000),
        rec("c", "/p/alpha", "2026-12-01", "2026-12-01T08:00:00Z", 0.5, 5, "gpt-5.4", "codex"),
        rec("d", "/p/gamma", "2026-12-01", "2026-12-01T09:00:00Z", 0, 320, "glm-4.6", "claudeCode", false),
        rec("e", "/p/beta", "2026-12-01", "2026-12-01T08:00:00Z", 0, 7, "claude-sonnet-4", "claudeCode", false),
    };
    const auto data = aggregate(records);
    // 3 + 15 + 1 + 0.5; d and e are unpriced and add 0. Their tokens still count: 320 + 7 = 327 is
    // part of the 1442 and is given once more as unpricedTokens.
    EXPECT_DOUBLE_EQ(data.totalCost, 19.5);
    EXPECT_EQ(data.totalTokens, 1442u);
    EXPECT_EQ(data.unpricedTokens, 327u);

    // Days: newest date text first, "unknown" before every date; records newest first, ties in
    // list order (c and e share a timestamp).
    ASSERT_EQ(data.dailyCosts.size(), 3u);
    // The order is descending by text, and 'u' compares greater than a digit.
    EXPECT_EQ(data.dailyCosts[0].date, "unknown");
    EXPECT_EQ(data.dailyCosts[1].date, "2026-12-01");
    // By time this is 09:00 for d, 08:00 for c and e, and 00:00:01 for a. The other record of a
    // belongs to the day before and so to the last row.
    EXPECT_EQ(sessions_of(data.dailyCosts[1].sessions),
              (std::vector<std::string>{"d@2026-12-01", "c@2026-12-01", "e@2026-12-01", "a@2026-12-01"}));
    EXPECT_DOUBLE_EQ(data.dailyCosts[1].cost, 15.5);
    EXPECT_EQ(data.dailyCosts[2].date, "2026-11-30");

    // Projects: most expensive first; two providers in one project row, newest first.
    ASSERT_EQ(data.projectCosts.size(), 3u);
    EXPECT_EQ(data.projectCosts[0].project, "/p/alpha");
    // 3 + 15 from session a and 0.5 from c. Beta follows with 1.0, as its second record is
    // unpriced, and gamma comes last with 0.
    EXPECT_DOUBLE_EQ(data.projectCosts[0].totalCost, 18.5);
    EXPECT_EQ(sessions_of(data.projectCosts[0].sessions),
              (std::vector<std::string>{"c@2026-12-01", "a@2026-12-01", "a@2026-11-30"}));
    EXPECT_EQ(data.projectCosts[1].project, "/p/beta");
    EXPECT_EQ(data.projectCosts[2].project, "/p/gamma");
    // The rows must hold six records between them, so one lost from its project or listed twice
    // would change the count.
    std::size_t held = 0;
    for (const auto& p : data.projectCosts) held += p.sessions.size();
    EXPECT_EQ(held, records.size());

    // Models: per (provider, model), most expensive first, shares of the total.
    ASSERT_EQ(data.modelCosts.size(), 4u);
    EXPECT_EQ(data.modelCosts[0].model, "claude-opus-4-6");
    EXPECT_EQ(data.modelCosts[0].displayName, "Opus 4.6");
    // About 76.9. The share is of the whole report's 19.5, not of the 19.0 that fell to this
    // provider.
    EXPECT_DOUBLE_EQ(data.modelCosts[0].percentage, 15.0 / 19.5 * 100);
    const auto sonnet = std::find_if(data.modelCosts.begin(), data.modelCosts.end(),
                                     [](const ModelCost& m) { return m.model == "claude-sonnet-4"; });
    EXPECT_TRUE(sonnet->costAvailable);  // one priced record of two
    // 100 and 1000 from a and b, and 7 from the unpriced e: tokens without a price stay in the
    // model's count.
    EXPECT_EQ(sonnet->totalTokens, 1107u);
    const auto glm = std::find_if(data.modelCosts.begin(), data.modelCosts.end(),
                                  [](const ModelCost& m) { return m.model == "glm-4.6"; });
    EXPECT_FALSE(glm->costAvailable);
    EXPECT_EQ(glm->percentage, 0.0);
    double shares = 0;
    for (const auto& m : data.modelCosts) shares += m.percentage;
    // The shares are 15, 4 and 0.5 over 19.5, and 0 for glm. Rounding may keep their sum from
    // being exactly 100.
    EXPECT_NEAR(shares, 100.0, 1e-9);
}

TEST(Aggregate, OneModelNameUnderTwoProvidersAndNothingPriced) {
    // The provider is part of a model row's key, so "same" gives two rows. The total is 0 here,
    // and a share worked out as 0 / 0 would be NaN, which fails the comparison with 0.0 below.
    const auto data = aggregate({rec("a", "/p", "2026-12-01", "t", 0, 5, "same", "codex", false),
                                 rec("b", "/p", "2026-12-01", "t", 0, 6, "same", "pi", false)});
    ASSERT_EQ(data.modelCosts.size(), 2u);
    EXPECT_EQ(data.totalCost, 0.0);
    EXPECT_EQ(data.unpricedTokens, 11u);
    for (const auto& m : data.modelCosts) EXPECT_EQ(m.percentage, 0.0);
}

TEST(Aggregate, ProjectNameOfTheNewestRecord) {
    auto older = rec("a", "/p/x", "2026-11-30", "2026-11-30T00:00:00Z", 1, 1);
    older.projectName = "old-name";
    auto newer = rec("b", "/p/x", "2026-12-01", "2026-12-01T00:00:00Z", 1, 1);
    newer.projectName = "new-name";
    // The older record comes first in the list, so taking the name from the first record met would
    // give "old-name".
    EXPECT_EQ(aggregate({older, newer}).projectCosts[0].projectName, "new-name");
}

TEST(Aggregate, DeclaredKeyOrder) {
    auto r = rec("a", "/p/x", "2026-12-01", "2026-12-01T00:00:00Z", 1.5, 2);
    // Comparing the whole text pins the order of the keys as well as their values. The same record
    // text is expected under its day and under its project, without keys for surface and
    // agentKind, which rec leaves unset.
    const auto text = support::json::write(to_ordered_json(aggregate({r})));
    const std::string record =
        R"({"sessionId":"a","project":"/p/x","projectName":"x","model":"claude-sonnet-4","provider":"claudeCode",)"
        R"("cost":1.5,"costAvailable":true,"inputTokens":0,"cachedInputTokens":0,"outputTokens":0,)"
        R"("reasoningOutputTokens":0,"totalTokens":2,"timestamp":"2026-12-01T00:00:00Z","date":"2026-12-01","sessionName":""})";
    EXPECT_EQ(text, R"({"totalCost":1.5,"totalTokens":2,"unpricedTokens":0,"dailyCosts":[{"date":"2026-12-01","cost":1.5,)"
                    R"("sessions":[)" + record + R"(]}],"projectCosts":[{"project":"/p/x","projectName":"x","totalCost":1.5,)"
                    R"("sessions":[)" + record + R"(]}],"modelCosts":[{"model":"claude-sonnet-4","displayName":"Sonnet 4.6",)"
                    R"("provider":"claudeCode","cost":1.5,"percentage":100.0,"totalTokens":2,"costAvailable":true}]})");
}

}  // namespace
}  // namespace orvane::cost
