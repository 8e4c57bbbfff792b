// The status-line usage bridge: snapshot, status line and the settings change of its installer.

#include <gtest/gtest.h>

#include "claude/usage.hpp"
#include "hooks_fixture.hpp"

namespace orvane::claude::usage {
namespace {

using namespace orvane::hooks_testing;
namespace json = support::json;

constexpr std::int64_t NOW = 1'700'000'000;
const std::string EXE = "/opt/tools/orvane";
const std::string BRIDGE = "'/opt/tools/orvane' usage-bridge";

json::Value parse(const std::string& text) { return json::parse_value(text, json::Duplicates::Fail).value(); }

TEST(Sanitize, KeepsValidWindowsThatResetLater) {
    const auto snapshot = sanitize(parse(R"({
        "model": {"id": "x"},
        "rate_limits": {
            "five_hour": {"used_percentage": 23.5, "resets_at": 1700000100, "extra": 1},
            "seven_day": {"used_percentage": 3, "resets_at": 1700000001},
            "spend_limit": {"used_percentage": 10, "resets_at": 1700000000},
            "other": {"used_percentage": 1, "resets_at": 1800000000}
        }})"),
                                   NOW);
    EXPECT_EQ(json::write(snapshot),
              "{\"rate_limits\":{\"five_hour\":{\"resets_at\":1700000100,\"used_percentage\":23.5},"
              "\"seven_day\":{\"resets_at\":1700000001,\"used_percentage\":3.0}},\"schemaVersion\":1,"
              "\"updatedAt\":1700000000}");
}

TEST(Sanitize, DropsWindowsThatDoNotPass) {
    const std::vector<std::string> rejected{
        R"({"used_percentage": 1, "resets_at": 1700000000.0})",
        R"({"used_percentage": 1, "resets_at": 1800000000.5})",
        R"({"used_percentage": 1, "resets_at": 1.8e9})",
        R"({"used_percentage": 1, "resets_at": 9223372036854775808})",
        R"({"used_percentage": 1, "resets_at": "1800000000"})",
        R"({"used_percentage": 1})",
        R"({"used_percentage": -0.5, "resets_at": 1800000000})",
        R"({"used_percentage": "5", "resets_at": 1800000000})",
        R"({"used_percentage": null, "resets_at": 1800000000})",
        R"({"resets_at": 1800000000})",
        R"(5)",
    };
    for (const auto& window : rejected) {
        const auto snapshot = sanitize(parse("{\"rate_limits\":{\"five_hour\":" + window + "}}"), NOW);
        EXPECT_EQ(snapshot["rate_limits"], json::Value::object()) << window;
    }
    for (const std::string input : {"{}", "{\"rate_limits\":[1]}", "{\"rate_limits\":null}"}) {
        EXPECT_EQ(json::write(sanitize(parse(input), NOW)),
                  "{\"rate_limits\":{},\"schemaVersion\":1,\"updatedAt\":1700000000}")
            << input;
    }
    // Zero and negative zero pass.
    const auto zero = sanitize(parse(R"({"rate_limits":{"five_hour":{"used_percentage":-0.0,"resets_at":1800000000},
                                         "seven_day":{"used_percentage":0,"resets_at":9223372036854775807}}})"),
                               NOW);
    EXPECT_EQ(zero["rate_limits"].size(), 2u);
}

TEST(StatusLine, RoundsHalfToEvenAndJoinsInWindowOrder) {
    const auto line = [](const std::string& windows) {
        return status_line(sanitize(parse("{\"rate_limits\":{" + windows + "}}"), NOW));
    };
    EXPECT_EQ(line(R"("five_hour":{"used_percentage":23.5,"resets_at":1800000000})"), "Claude Code · 5h 24%");
    EXPECT_EQ(line(R"("five_hour":{"used_percentage":22.5,"resets_at":1800000000})"), "Claude Code · 5h 22%");
    EXPECT_EQ(line(R"("spend_limit":{"used_percentage":10,"resets_at":1800000000},
                      "seven_day":{"used_percentage":3.4,"resets_at":1800000000},
                      "five_hour":{"used_percentage":24,"resets_at":1800000000})"),
              "Claude Code · 5h 24% · 7d 3% · spend 10%");
    EXPECT_EQ(line(R"("five_hour":{"used_percentage":-0.0,"resets_at":1800000000})"), "Claude Code · 5h 0%");
    EXPECT_EQ(line(""), "Claude Code · usage unavailable");
}

class UsageRecordTest : public ConfigTest {
protected:
    fs::path snapshot = config / "orvane" / "subscription-usage.json";
};

TEST_F(UsageRecordTest, WritesTheSnapshotAtomically) {
    const auto recorded =
        record(R"({"rate_limits":{"seven_day":{"used_percentage":50,"resets_at":1800000000}}})", snapshot, NOW);
    ASSERT_TRUE(recorded.has_value()) << recorded.error();
    EXPECT_EQ(read_file(snapshot),
              "{\"rate_limits\":{\"seven_day\":{\"resets_at\":1800000000,\"used_percentage\":50.0}},"
              "\"schemaVersion\":1,\"updatedAt\":1700000000}");
    EXPECT_EQ(mode_of(snapshot), 0600u);

    EXPECT_EQ(record("{", snapshot, NOW).error(), "Invalid status-line JSON");
    EXPECT_EQ(record("[1]", snapshot, NOW).error(), "Expected status-line object");
    // A failed recording leaves the previous snapshot.
    EXPECT_NE(read_file(snapshot).find("seven_day"), std::string::npos);
}

TEST(UsageConfigured, SetsOrWrapsTheStatusLine) {
    EXPECT_TRUE(json::equal(configured(json::Value::object(), EXE).value(),
                            json::Value{{"statusLine", {{"command", BRIDGE}, {"type", "command"}}}}));
    EXPECT_TRUE(json::equal(configured(json::Value{{"statusLine", nullptr}}, EXE).value(),
                            json::Value{{"statusLine", {{"command", BRIDGE}, {"type", "command"}}}}));

    const json::Value existing{{"statusLine", {{"type", "command"}, {"command", "~/bin/line.sh"}, {"padding", 1}}}};
    const auto wrapped = configured(existing, EXE).value();
    const std::string wrapped_command = BRIDGE + " --passthrough | (\n~/bin/line.sh\n)";
    EXPECT_EQ(wrapped["statusLine"]["command"], wrapped_command);
    EXPECT_EQ(wrapped["statusLine"]["padding"], 1);
    EXPECT_TRUE(json::equal(configured(wrapped, EXE).value(), wrapped));

    // Only the running executable counts as ours: an old copy's bridge is wrapped again.
    const json::Value old{{"statusLine", {{"type", "command"}, {"command", "'/old/orvane' usage-bridge"}}}};
    EXPECT_EQ(configured(old, EXE).value()["statusLine"]["command"],
              BRIDGE + " --passthrough | (\n'/old/orvane' usage-bridge\n)");
}

TEST(UsageConfigured, Refusals) {
    EXPECT_EQ(configured(json::Value::array(), EXE).error(), "Claude settings must be a JSON object");
    EXPECT_EQ(configured(json::Value::object(), "/x/\xFF").error(), "Invalid executable path");
    for (const json::Value& line : {json::Value("cmd"), json::Value{{"type", "static"}, {"command", "x"}},
                                    json::Value{{"command", "x"}}, json::Value::array()}) {
        EXPECT_EQ(configured(json::Value{{"statusLine", line}}, EXE).error(),
                  "Unsupported status line type; configure bridge manually")
            << json::write(line);
    }
    EXPECT_EQ(configured(json::Value{{"statusLine", {{"type", "command"}}}}, EXE).error(), "Invalid status line command");
    EXPECT_EQ(configured(json::Value{{"statusLine", {{"type", "command"}, {"command", 5}}}}, EXE).error(),
              "Invalid status line command");
}

using UsageInstallTest = ConfigTest;

TEST_F(UsageInstallTest, InstallMessages) {
    EXPECT_EQ(install(config, EXE).value(), "Claude usage bridge enabled. No previous settings file existed.");
    EXPECT_EQ(install(config, EXE).value(), "Claude usage bridge is already enabled");
    const auto moved = install(config, "/new/place/orvane");
    ASSERT_TRUE(moved.has_value());
    EXPECT_TRUE(moved->starts_with("Claude usage bridge enabled. Previous settings backup: " + config.string() +
                                   "/settings.orvane-backup-"))
        << *moved;
}

}  // namespace
}  // namespace orvane::claude::usage
