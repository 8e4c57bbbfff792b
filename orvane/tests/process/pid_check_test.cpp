/*
 * Checks how a recorded process is matched against a live one: whether a pid is in use, which
 * start time a JSON record yields, and whether a process started at a given second can be the
 * recorded one. The pid tests look at real helper processes, once from another user. The
 * RecordedStart tests run tables of records through from_record, or fill the two times directly,
 * and compare the parsed times, the effective start and the ownership answer.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Common/Needs.hpp"
#include "helpers.hpp"
#include "claude/pid_check.hpp"
#include "support/process.hpp"

namespace orvane::claude::pid_check {
namespace {

using namespace orvane::process_testing;
using nlohmann::json;

TEST(PidIsAlive, OwnLiveEndedAndImpossiblePids) {
    TempDir dir;
    auto helper = Helper::sleeper(dir, "claude");
    const auto pid = static_cast<std::uint32_t>(helper.pid());

    // For kill, pid 0 means the caller's own process group, so a bare signal-0 probe would succeed
    // here.
    EXPECT_FALSE(pid_is_alive(0));
    EXPECT_TRUE(pid_is_alive(static_cast<std::uint32_t>(::getpid())));
    EXPECT_TRUE(pid_is_alive(pid));
    // Reaping matters: a child that is killed but not yet waited for stays as a zombie and keeps
    // its pid.
    helper.kill_and_reap();
    EXPECT_FALSE(pid_is_alive(pid));
    // As signed numbers these would address process groups or every process.
    EXPECT_FALSE(pid_is_alive(2147483648u));
    // As a pid_t this number is -1, which kill takes as every process that the caller may signal.
    EXPECT_FALSE(pid_is_alive(4294967295u));
}

TEST(PidIsAlive, AnotherUsersProcessIsAliveThoughItCannotBeSignalled) {
    if (!running_as_root()) {
        TOVRIN_NEED_MACHINE("root, to look from another user");
    }
    TempDir dir;
    auto helper = Helper::sleeper(dir, "claude");
    const auto pid = static_cast<std::uint32_t>(helper.pid());
    // A failed expectation in the forked child would not reach the parent's test result, so both
    // checks are folded into the exit code.
    const int code = run_as_nobody([pid] {
        // The signal-0 probe is refused with EPERM, which still proves the process exists.
        const bool refused = ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == EPERM;
        return refused && pid_is_alive(pid) ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

TEST(RecordedStart, ProcStartTexts) {
    constexpr std::uint64_t MON_3_MARCH_2025 = 1740992703;  // 2025-03-03 09:05:03 UTC
    struct Case {
        json value;
        std::optional<std::uint64_t> expected;
    };
    // The accepted texts for 3 March differ only in white space: blanks, tabs and line breaks
    // separate fields alike, and blanks at either end are ignored. The epoch itself gives 0, which
    // must stay distinct from none.
    const Case cases[] = {
        {"Mon Mar  3 09:05:03 2025", MON_3_MARCH_2025},
        {"  Mon Mar 3 09:05:03 2025 ", MON_3_MARCH_2025},
        {"Mon\tMar\n3   09:05:03\t2025", MON_3_MARCH_2025},
        {"Thu Jan  1 00:00:00 1970", 0},
        {"Wed Dec 31 23:59:59 1969", std::nullopt},  // before the epoch
        {"Tue Mar  3 09:05:03 2025", std::nullopt},  // weekday disagrees with the date
        {"Mon Mar 32 09:05:03 2025", std::nullopt},
        {"Mon Mar  3 24:05:03 2025", std::nullopt},
        {"Mon Mar  3 09:05 2025", std::nullopt},
        {"2025-03-03T09:05:03Z", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {1740992703, std::nullopt},  // a number, not a text
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        // The double braces build a JSON object with the single key procStart, as nlohmann reads a
        // list of pairs that begin with text as an object.
        EXPECT_EQ(RecordedStart::from_record({{"procStart", c.value}}).proc_start_secs, c.expected) << c.value.dump();
    }
}

TEST(RecordedStart, ProcStartInClockTicksSinceBootOnLinux) {
    // Claude Code on Linux writes field 22 of /proc/PID/stat as decimal text.
    const auto btime = support::process::boot_time_secs();
    ASSERT_TRUE(btime);
    const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    // The 3 extra ticks are less than a second and must be dropped. At 100 ticks a second the text
    // is 57503, which gives 575 whole seconds after boot.
    const auto start = RecordedStart::from_record({{"procStart", std::to_string(hz * 575 + 3)}});
    EXPECT_EQ(start.proc_start_secs, *btime + 575);

    // The same reading as the live process table gives for a process.
    TempDir dir;
    auto helper = Helper::sleeper(dir, "claude");
    support::process::Process p(static_cast<support::process::Pid>(helper.pid()));
    ASSERT_TRUE(p.start_secs());
    std::ifstream stat("/proc/" + std::to_string(helper.pid()) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The process name stands in parentheses and may itself hold blanks or a closing parenthesis,
    // so counting starts after the last one.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string field;
    for (int i = 0; i < 20; ++i) {
        fields >> field;  // the 20th field after the name is field 22
    }
    EXPECT_EQ(RecordedStart::from_record({{"procStart", field}}).proc_start_secs, p.start_secs());
    // Neither a signed number nor two numbers form a tick count, so both give none.
    EXPECT_FALSE(RecordedStart::from_record({{"procStart", "-5"}}).proc_start_secs);
    EXPECT_FALSE(RecordedStart::from_record({{"procStart", "12 34"}}).proc_start_secs);
}

TEST(RecordedStart, StartedAtMustBeAnIntegerInTheSigned64BitRange) {
    struct Case {
        const char* json_text;
        std::optional<std::int64_t> expected;
    };
    // The JSON number type decides, not the value: 1000.0 and 1e3 are whole, but they parse as
    // floating point and are refused. 9223372036854775808 is one more than the signed range holds.
    const Case cases[] = {
        {R"({"startedAt": 1797145739503})", 1797145739503},
        {R"({"startedAt": -5})", -5},
        {R"({"startedAt": 9223372036854775807})", INT64_MAX},
        {R"({"startedAt": 9223372036854775808})", std::nullopt},
        {R"({"startedAt": 1.5})", std::nullopt},
        {R"({"startedAt": 1000.0})", std::nullopt},
        {R"({"startedAt": 1e3})", std::nullopt},
        {R"({"startedAt": "1000"})", std::nullopt},
        {R"({"startedAt": null})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecordedStart::from_record(json::parse(c.json_text)).started_at_ms, c.expected) << c.json_text;
    }
    // A record that is not an object gives an empty result instead of an exception, even when its
    // text would be a valid procStart.
    EXPECT_EQ(RecordedStart::from_record(json::array({1, 2})), RecordedStart{});
    EXPECT_EQ(RecordedStart::from_record("Mon Mar  3 09:05:03 2025"), RecordedStart{});
}

TEST(RecordedStart, EffectiveStartAndOwnership) {
    constexpr std::uint64_t T = 1'800'000'000;
    constexpr std::int64_t T_MS = static_cast<std::int64_t>(T) * 1000 + 999;  // truncated to T
    struct Case {
        std::optional<std::uint64_t> proc;
        std::optional<std::int64_t> started_ms;
        std::optional<std::uint64_t> effective;
    };
    // procStart wins from 600 seconds before startedAt to 5 seconds after it; outside that window
    // startedAt is used. So T - 600 stands but T - 601 gives T, and T + 5 stands but T + 6 gives
    // T. A negative startedAt counts only while division by 1000 still gives 0, as for -999.
    const Case cases[] = {
        {T - 100, T_MS, T - 100},  // procStart close before startedAt anchors
        {T - 600, T_MS, T - 600},
        {T - 601, T_MS, T},
        {T - 700, T_MS, T},
        {T + 5, T_MS, T + 5},
        {T + 6, T_MS, T},
        {std::nullopt, T_MS, T},
        {T, std::nullopt, T},
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, -5, 0},          // truncated towards zero
        {std::nullopt, -999, 0},
        {T, -1000, T},                  // at or below -1000 startedAt is ignored
        {std::nullopt, -1000, std::nullopt},
        {std::nullopt, -5000, std::nullopt},
    };
    for (const auto& c : cases) {
        const RecordedStart start{c.proc, c.started_ms};
        EXPECT_EQ(start.effective_start_secs(), c.effective)
            << "proc " << c.proc.value_or(0) << " started " << c.started_ms.value_or(0);
    }

    const RecordedStart anchored{std::nullopt, T_MS};
    // The live process may have started up to 5 seconds after the recorded time, or long before
    // it. A later start means that the pid now belongs to another process.
    EXPECT_TRUE(anchored.owned_by(T + 5));
    EXPECT_FALSE(anchored.owned_by(T + 6));
    EXPECT_TRUE(anchored.owned_by(T - 100000));
    // With no recorded time there is nothing to compare, so even the largest start time is
    // accepted.
    EXPECT_TRUE(RecordedStart{}.owned_by(UINT64_MAX));
    // Adding the 5 seconds of tolerance to UINT64_MAX would wrap round to 4 and make an equal
    // start time look too late.
    EXPECT_TRUE((RecordedStart{UINT64_MAX, std::nullopt}).owned_by(UINT64_MAX));
}

}  // namespace
}  // namespace orvane::claude::pid_check
