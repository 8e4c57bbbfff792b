/*
 * Runs the session source over transcripts written beneath a temporary home, with the process
 * probe replaced by a fake. The fixture takes the clock once as `now_`; `transcript` dates both
 * the records and the file relative to it, and `detect_at(now_)` is judged against that same
 * instant, so limits can be tested to the second. The fake probe shares its state with the
 * fixture, which lets a test set the verdict and count scans after the source has taken the probe
 * over. Some tests also swap the version reader, to control when a cached summary may be reused.
 */
#include "pi/provider.hpp"

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "pi_fixture.hpp"

namespace orvane::pi {
namespace {

using namespace pi_testing;
namespace source = session::source;

// A probe whose verdict the test sets, counting its scans.
struct ProbeState {
    // Stays empty unless a test sets it. The tests that leave it empty still expect their sessions
    // to be listed, so no verdict is different from a map that lacks the session's folder.
    std::optional<PiProcessMap> verdict;
    int scans = 0;
};
// `make` moves the probe into the source, out of the test's reach. The shared state is what the
// two still have in common.
class FakeProbe final : public PiProcessProbe {
public:
    explicit FakeProbe(std::shared_ptr<ProbeState> state) : state_(std::move(state)) {}
    std::optional<PiProcessMap> scan() override {
        ++state_->scans;
        return state_->verdict;
    }

private:
    std::shared_ptr<ProbeState> state_;
};

// A bare integer is read as milliseconds, while one with a decimal point would be read as seconds
// (see PiTimestamp in transcript_test.cpp).
std::string at(std::int64_t ms) { return std::to_string(ms); }

// The folder goes into the JSON unescaped, so it must hold no quote or backslash; the same goes
// for the role and text given to `said`.
std::string header(std::string_view cwd, std::int64_t ms) {
    return R"({"type":"session","version":3,"id":"x","timestamp":)" + at(ms) + R"(,"cwd":")" + std::string(cwd) + "\"}";
}
std::string said(std::string_view role, std::string_view text, std::int64_t ms) {
    return R"({"type":"message","timestamp":)" + at(ms) + R"(,"message":{"role":")" + std::string(role) +
           R"(","content":")" + std::string(text) + "\"}}";
}

class PiSource : public ::testing::Test {
protected:
    PiSource() : probe_(std::make_shared<ProbeState>()) {}

    fs::path root() const { return home_ / ".pi/agent/sessions"; }

    // A transcript last written `age_ms` before now, whose last message is `role`'s at that time.
    fs::path transcript(std::string_view folder, std::string_view name, std::int64_t age_ms,
                        std::string_view role = "assistant", std::string_view cwd = "/home/dev/app") {
        const auto path = root() / folder / name;
        const std::int64_t when = now_ms_ - age_ms;
        // With an age of 60'000 the header is dated 65 s before now, the prompt 61 s and the last
        // message 60 s.
        write_file(path, lines({header(cwd, when - 5'000), said("user", "prompt", when - 1'000), said(role, "text", when)}));
        // Must follow the write, which would otherwise leave the present moment as the
        // modification time.
        set_mtime_ms(path, when);
        return path;
    }

    // Sources made in one test share `probe_`, so their scans add up in one counter.
    PiSessionSource make(PiSessionSource::VersionReader reader = support::cache::FileVersion::read) {
        return PiSessionSource(root(), std::make_unique<FakeProbe>(probe_), std::move(reader));
    }

    // A set makes the comparison independent of listing order. A session without an id shows up as
    // "?" and fails the comparison instead of vanishing from it.
    std::set<std::string> ids(const source::Detection& d) {
        std::set<std::string> out;
        for (const auto& s : d.sessions) out.insert(s.session_id.value_or("?"));
        return out;
    }

    TempDir home_{"orvane-pi"};
    support::time::Timestamp now_ = support::time::now();
    // Derived from `now_`, so it has to stay declared after it: members are initialised in
    // declaration order.
    std::int64_t now_ms_ = support::time::to_unix_millis(now_);
    std::shared_ptr<ProbeState> probe_;
};

TEST_F(PiSource, ReportsLiveSessionsWithTheirSummary) {
    transcript("--home-dev-app--", "2026-01-01T10-00-00-000Z_abc.jsonl", 60'000);
    // The root folder has no last component to take a name from, hence the "unknown" expected
    // below.
    transcript("--x--", "root_r.jsonl", 60'000, "assistant", "/");
    auto source = make();
    const auto found = source.detect_at(now_);
    ASSERT_EQ(found.sessions.size(), 2U);
    for (const auto& s : found.sessions) {
        EXPECT_EQ(s.provider, source::SessionProvider::Pi);
        EXPECT_EQ(s.surface, source::SessionSurface::Cli);
        EXPECT_EQ(s.pid, 0U);
        ASSERT_TRUE(s.pi_summary);
        EXPECT_EQ(s.session_id, s.pi_summary->session_id);
        if (s.session_id == "abc") {
            EXPECT_EQ(s.cwd, "/home/dev/app");
            EXPECT_EQ(s.session_name, "app");
            EXPECT_FALSE(s.pi_summary->waiting_for_input);  // quiet for one minute only
        } else {
            EXPECT_EQ(s.cwd, "/");
            EXPECT_EQ(s.session_name, "unknown");
        }
    }
    // Two minutes later the same cached summary waits for input.
    const auto later = source.detect_at(now_ + std::chrono::seconds(60));
    ASSERT_EQ(later.sessions.size(), 2U);
    EXPECT_TRUE(later.sessions[0].pi_summary->waiting_for_input);
}

// Both windows exclude their far end: 14'399 s is listed and 14'400 s is not, and likewise 1'799 s
// and 1'800 s. The longer window goes to sessions whose last word is the user's, the shorter one
// to finished turns.
TEST_F(PiSource, FourHourAndHalfHourWindows) {
    const std::int64_t s = 1000;
    transcript("--a--", "t_busy-14399.jsonl", 14'399 * s, "user");
    transcript("--a--", "t_busy-14400.jsonl", 14'400 * s, "user");
    // A negative age dates the file 60 s after `now_`; such a session is not listed.
    transcript("--a--", "t_future.jsonl", -60 * s, "user");
    transcript("--a--", "t_waiting-1799.jsonl", 1'799 * s);
    transcript("--a--", "t_waiting-1800.jsonl", 1'800 * s);
    // At 3'000 s this is past the half hour but inside the four hours, so the tool call appended
    // below decides whether it is listed.
    transcript("--a--", "t_open-tool.jsonl", 3'000 * s, "assistant");
    // An open tool call keeps a session listed past half an hour.
    const auto open = root() / "--a--" / "t_open-tool.jsonl";
    write_file(open, read_file(open) + R"({"type":"message","message":{"role":"assistant","content":[{"type":"toolCall","id":"c","name":"bash"}]}})" "\n");
    // Appending moved the modification time to the present; without this the session would not be
    // tested at its intended age.
    set_mtime_ms(open, now_ms_ - 3'000 * s);

    auto source = make();
    EXPECT_EQ(ids(source.detect_at(now_)), (std::set<std::string>{"busy-14399", "waiting-1799", "open-tool"}));
}

TEST_F(PiSource, SessionIdsFromFileNames) {
    transcript("--a--", "plain.jsonl", 1'000);
    // Nothing follows the last underscore, so there is no id and the session is left out.
    transcript("--a--", "ends-with_.jsonl", 1'000);
    transcript("--a--", "a_b_c.jsonl", 1'000);
    transcript("--a--", "notes.txt", 1'000);
    auto source = make();
    EXPECT_EQ(ids(source.detect_at(now_)), (std::set<std::string>{"plain", "c"}));
}

TEST_F(PiSource, AsksTheProbeOnlyWhenSomethingQualifies) {
    auto source = make();
    EXPECT_TRUE(source.detect_at(now_).sessions.empty());  // no root at all
    transcript("--a--", "t_old.jsonl", 5 * 3600 * 1000);
    EXPECT_TRUE(source.detect_at(now_).sessions.empty());
    EXPECT_EQ(probe_->scans, 0);

    transcript("--home-dev-app--", "t_matched.jsonl", 60'000);
    // Ten minutes old, so it qualifies by age; it drops out because the verdict has no process for
    // its folder.
    transcript("--home-dev-other--", "t_gone.jsonl", 600'000, "assistant", "/home/dev/other");
    // Started 5 s after its transcript's last write: the process serves it.
    probe_->verdict = PiProcessMap{{"/home/dev/app", {now_ms_ - 55'000}}};
    EXPECT_EQ(ids(source.detect_at(now_)), (std::set<std::string>{"matched"}));
    // One scan serves the whole detection, though two transcripts qualified.
    EXPECT_EQ(probe_->scans, 1);
}

TEST_F(PiSource, CacheFollowsTheTranscripts) {
    const auto a = transcript("--a--", "t_a.jsonl", 1'000);
    const auto b = transcript("--a--", "t_b.jsonl", 1'000);
    auto source = make();
    source.detect_at(now_);
    EXPECT_EQ(source.cache().size(), 2U);

    // A transcript that grows is read again.
    write_file(a, read_file(a) + said("user", "again", now_ms_) + "\n");
    set_mtime_ms(a, now_ms_ - 500);
    auto found = source.detect_at(now_);
    for (const auto& s : found.sessions) {
        if (s.session_id == "a") {
            EXPECT_EQ(s.pi_summary->last_message, "again");
        }
    }

    // Out of the four-hour window or gone: out of the cache.
    set_mtime_ms(b, now_ms_ - 14'400'000);
    source.detect_at(now_);
    EXPECT_EQ(source.cache().size(), 1U);
    EXPECT_TRUE(source.cache().contains(a.string()));
    fs::remove_all(root());
    source.detect_at(now_);
    EXPECT_TRUE(source.cache().empty());
}

TEST_F(PiSource, CacheHoldsAtMost128DroppingTheOldest) {
    // Ages run from 60 s to 187 s, so all 128 are inside the half hour and t_127 is the oldest.
    for (int n = 0; n < 128; ++n) transcript("--a--", "t_" + std::to_string(n) + ".jsonl", 60'000 + n * 1'000);
    auto source = make();
    source.detect_at(now_);
    ASSERT_EQ(source.cache().size(), 128U);
    const auto newest = transcript("--a--", "t_new.jsonl", 1'000);
    source.detect_at(now_);
    EXPECT_EQ(source.cache().size(), 128U);
    EXPECT_TRUE(source.cache().contains(newest.string()));
    // The oldest one gave way (or, when it was read again after that, the next oldest).
    const bool oldest_gone = !source.cache().contains((root() / "--a--" / "t_127.jsonl").string());
    const bool next_gone = !source.cache().contains((root() / "--a--" / "t_126.jsonl").string());
    EXPECT_TRUE(oldest_gone || next_gone);
}

TEST_F(PiSource, CoarseStampsAreNeverTrusted) {
    const auto path = transcript("--a--", "t_a.jsonl", 1'000, "user");
    // Stamps that never change, as on a file system too coarse to show a rewrite.
    for (const bool whole_seconds : {false, true}) {
        auto version = support::cache::FileVersion::read(path);
        ASSERT_TRUE(version);
        // Drops the part below a second, then adds 1 ns or nothing: 5'300'000'000 becomes
        // 5'000'000'001 in the first round and 5'000'000'000 in the second.
        version->changed_ns = (version->changed_ns / 1'000'000'000) * 1'000'000'000 + (whole_seconds ? 0 : 1);
        auto source = make([&](const fs::path&) -> support::cache::Result<support::cache::FileVersion> { return *version; });
        write_file(path, lines({header("/a", now_ms_), said("user", "first", now_ms_)}));
        set_mtime_ms(path, now_ms_ - 500);
        EXPECT_EQ(source.detect_at(now_).sessions.at(0).pi_summary->last_message, "first");
        write_file(path, lines({header("/a", now_ms_), said("user", "second", now_ms_)}));
        set_mtime_ms(path, now_ms_ - 500);
        // The reader reports the same version after the rewrite. A stamp with a fraction lets the
        // cached "first" stand; one on a whole second may come from a coarse clock, so the file is
        // read again.
        EXPECT_EQ(source.detect_at(now_).sessions.at(0).pi_summary->last_message, whole_seconds ? "second" : "first")
            << "whole seconds: " << whole_seconds;
    }
}

TEST_F(PiSource, AFileChangingWhileReadIsSkipped) {
    transcript("--a--", "t_a.jsonl", 1'000);
    int reads = 0;
    auto source = make([&](const fs::path& path) -> support::cache::Result<support::cache::FileVersion> {
        auto version = support::cache::FileVersion::read(path);
        // The length grows by a different amount at each reading, so the readings before and after
        // a parse cannot agree.
        if (version) version->len += static_cast<std::uint64_t>(++reads);
        return version;
    });
    EXPECT_TRUE(source.detect_at(now_).sessions.empty());
    EXPECT_EQ(reads, 6);  // three tries of two readings
}

}  // namespace
}  // namespace orvane::pi
