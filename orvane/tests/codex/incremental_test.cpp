// Incremental summaries: a rollout read again continues where the last read stopped, and only
// when the bytes already read are provably unchanged.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "codex/provider.hpp"
#include "codex/rollout_reader.hpp"
#include "codex_fixture.hpp"

namespace orvane::codex {
namespace {

using namespace codex_testing;
namespace cache = support::cache;

// Sets both mode flags to false: long texts are cut and tool calls are left out of the messages.
CodexSessionSource live_source(const fs::path& dir) { return CodexSessionSource(dir, nullptr, false, false); }

// The reference for the comparisons below. The source is created here with an empty cache, so the
// file is read from its first byte whatever another source remembers. The two flags must match
// those of the source under test, or the summaries differ for that reason alone.
CodexRolloutSummary fresh_summary(const fs::path& path, bool full_lines = false, bool tools = false) {
    CodexSessionSource source(path.parent_path(), nullptr, full_lines, tools);
    auto summary = source.summary_for_with_progress(path, nullptr);
    EXPECT_TRUE(summary) << (summary ? "" : summary.error().message);
    return summary ? *summary : CodexRolloutSummary{};
}

// A thread with a bit of everything, some lines longer than the 4096-byte head.
std::string busy_rollout() {
    std::string text = session_meta("2026-01-02T03:00:00.000Z", "0199a000-0000-7000-8000-000000000001", "/w/proj",
                                    "codex-tui", "vscode");
    text += record("2026-01-02T03:00:00.100Z", "turn_context", {{"model", "gpt-x"}, {"effort", "low"}});
    text += event("2026-01-02T03:00:00.200Z", "task_started");
    text += message("2026-01-02T03:00:00.300Z", "user", "first prompt");
    // The 9000-byte output and the 5000-byte answer below make lines that do not fit into the
    // head, one in a record that gives no message and one in a record that does.
    text += record("2026-01-02T03:00:00.400Z", "response_item",
                   {{"type", "function_call_output"}, {"call_id", "c"}, {"output", std::string(9000, 'o')}});
    text += message("2026-01-02T03:00:00.500Z", "assistant", std::string(5000, 'a'));
    text += event("2026-01-02T03:00:00.600Z", "task_complete");
    // The second turn is never completed, so the rollout ends with an open turn and an escalated
    // call waiting. The token usage after the call must not clear it.
    text += event("2026-01-02T03:00:01.000Z", "task_started");
    text += message("2026-01-02T03:00:01.100Z", "user", "second prompt");
    text += function_call("2026-01-02T03:00:01.200Z", "exec_command", R"({"cmd":"ls","sandbox_permissions":"require_escalated"})");
    text += token_usage("2026-01-02T03:00:01.300Z");
    return text;
}

TEST(Incremental, ResumingEqualsAFreshReadAtAnySplit) {
    TempDir dir;
    const std::string whole = busy_rollout();
    const fs::path path = dir / "rollout-x.jsonl";
    write_file(dir / "whole.jsonl", whole);
    const CodexRolloutSummary expected = fresh_summary(dir / "whole.jsonl");
    // Checks that the reference holds something. If reading failed to find the thread, the call or
    // the messages, two equally empty summaries would compare equal at each split.
    ASSERT_EQ(expected.thread_id, "0199a000-0000-7000-8000-000000000001");
    ASSERT_TRUE(expected.pending_action);
    ASSERT_EQ(expected.messages.size(), 3u);

    // The splits fall at 1, 212, 423 and so on, mostly in the middle of a line, unlike the
    // captured test that splits at line ends. That covers first reads that stop inside a short
    // record, inside a long one, or before the first line is complete.
    for (std::size_t split = 1; split < whole.size(); split += 211) {
        write_file(path, whole.substr(0, split));
        auto source = live_source(dir.path());
        ASSERT_TRUE(source.summary_for_with_progress(path, nullptr));
        const std::uint64_t first_offset = source.cache().at(path).offset;
        // The offset counts only finished lines, so it may lie before the split but never behind
        // it.
        EXPECT_LE(first_offset, split);
        append_file(path, whole.substr(split));
        auto resumed = source.summary_for_with_progress(path, nullptr);
        ASSERT_TRUE(resumed);
        EXPECT_EQ(*resumed, expected) << "split at " << split;
        EXPECT_EQ(source.cache().at(path).offset, whole.size());
        // The hash covers the bytes from the start of the file to the offset. Equality with a hash
        // over the whole text shows that resuming carried on the earlier value instead of starting
        // a new one.
        EXPECT_EQ(source.cache().at(path).hash, fnv1a(FNV_OFFSET_BASIS, whole));
    }
}

TEST(Incremental, AnUnchangedFileIsAnsweredFromTheCacheOnlyWhenItsStampCanProveIt) {
    TempDir dir;
    const fs::path path = dir / "rollout-x.jsonl";
    write_file(path, message("T1", "user", "before"));
    auto source = live_source(dir.path());
    // Taken before the rewrite and handed in by the test, so the second call presents an old stamp
    // for a file whose content has changed. That makes visible whether the answer came from the
    // cache or from the disk.
    const auto version = *cache::FileVersion::read(path);
    ASSERT_TRUE(version.trusted()) << "this test needs a file system with nanosecond stamps";
    ASSERT_EQ(source.summary_for_once(path, version, nullptr)->messages.at(0).text, "before");

    // Same length, other bytes: a trusted equal stamp answers from the cache...
    write_file(path, message("T1", "user", "after!"));
    EXPECT_EQ(source.summary_for_once(path, version, nullptr)->messages.at(0).text, "before");
    // ...a whole-second status-change time never does.
    auto coarse = version;
    // Rounds down to the whole second. Where stamps have only that precision, two writes within
    // one second look alike, so an equal stamp proves nothing and the file must be read again.
    coarse.changed_ns -= coarse.changed_ns % 1'000'000'000;
    EXPECT_EQ(source.summary_for_once(path, coarse, nullptr)->messages.at(0).text, "after!");
}

// In each case the source first reads busy_rollout(), then the file changes in a way that is not a
// plain append. Continuing from the old offset would mix records of both contents, so the result
// must equal a read by a source without a cache.
TEST(Incremental, RewrittenShrunkOrReplacedFilesAreReadAfresh) {
    const std::string prefix = busy_rollout();
    struct Case {
        std::string name;
        // Changes the file after the first read.
        std::function<void(const fs::path&)> change;
    };
    const std::vector<Case> cases{
        {"shrunk", [&](const fs::path& p) { write_file(p, prefix.substr(0, prefix.size() / 2 + 3)); }},
        {"same length", [&](const fs::path& p) {
             std::string other = prefix;
             // Both texts are 12 bytes long, so later records keep their positions and the size
             // stays the same.
             other.replace(other.find("first prompt"), 12, "other prompt");
             write_file(p, other);
         }},
        // A byte changed deep inside the prefix, outside the head and tail that the signature
        // covers, while the file grows: only the hash of the whole prefix sees it.
        {"rewritten middle", [&](const fs::path& p) {
             std::string other = prefix;
             other.replace(other.find("first prompt"), 12, "other prompt");
             write_file(p, other + event("T9", "task_complete"));
         }},
        {"new inode", [&](const fs::path& p) {
             std::string other = prefix;
             other.replace(other.find("first prompt"), 12, "other prompt");
             write_file(p.string() + ".new", other + event("T9", "task_complete"));
             // The rename puts another file at the same path. It is also longer than the old one,
             // so by size alone it would look like growth.
             fs::rename(p.string() + ".new", p);
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path path = dir / "rollout-x.jsonl";
        write_file(path, prefix);
        auto source = live_source(dir.path());
        ASSERT_TRUE(source.summary_for_with_progress(path, nullptr));
        c.change(path);
        auto again = source.summary_for_with_progress(path, nullptr);
        ASSERT_TRUE(again) << c.name;
        // The reference is read after the change, from the same path but with a cache of its own.
        EXPECT_EQ(*again, fresh_summary(path)) << c.name;
    }
}

TEST(Incremental, AnUnfinishedLastLineWaitsForItsLineFeed) {
    TempDir dir;
    const fs::path path = dir / "rollout-x.jsonl";
    const std::string complete = session_meta("T0", "t", "/w", "codex_exec") + event("T1", "task_started");
    const std::string line = message("T2", "user", "a prompt of some length");
    // Cut between "payload" and its "type": the head alone would say "no payload type".
    const std::size_t cut = line.find("\"payload\":") + 10;
    write_file(path, complete + line.substr(0, cut));
    auto source = live_source(dir.path());
    auto first = source.summary_for_with_progress(path, nullptr);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->messages.empty());
    // Still T1: not even the readable start of the unfinished line may be used.
    EXPECT_EQ(first->last_event_at, "T1");
    // The offset stays at the start of the unfinished line, so the next read gets that line from
    // its beginning. Moving it to the end of the file would leave only the second half, which is
    // no valid JSON.
    EXPECT_EQ(source.cache().at(path).offset, complete.size());

    append_file(path, line.substr(cut));
    auto second = source.summary_for_with_progress(path, nullptr);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->messages.size(), 1u);
    EXPECT_EQ(second->messages[0].text, "a prompt of some length");
}

TEST(Incremental, LongFunctionCallsAreJudgedOnlyWhileTheyAreTheLatestRecord) {
    TempDir dir;
    const fs::path path = dir / "rollout-x.jsonl";
    // The padding pushes the permission key more than 70,000 bytes into the line, so the first
    // part of the line cannot tell the two calls apart.
    const std::string padding(70'000, 'p');
    const std::string plain = function_call("2026-01-02T03:00:00Z", "exec_command", R"({"cmd":"echo )" + padding + "\"}");
    const std::string asking = function_call("2026-01-02T03:00:00Z", "exec_command",
                                             R"({"cmd":"echo )" + padding + R"(","sandbox_permissions":"require_escalated"})");
    // Keeps the test meaningful: if the padding were ever shortened, this fails instead of the
    // test quietly covering only short lines.
    ASSERT_GT(asking.size(), 65536u);

    write_file(path, session_meta("T0", "t", "/w", "codex_exec") + plain);
    auto source = live_source(dir.path());
    auto s = source.summary_for_with_progress(path, nullptr);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->pending_action);
    // The long line is fully consumed even though it leaves no pending action, so it is not read
    // again.
    EXPECT_EQ(source.cache().at(path).offset, fs::file_size(path));

    // An approval request with a long argument, then only token usage: Codex waits for the user.
    write_file(path, session_meta("T0", "t", "/w", "codex_exec") + asking + token_usage("T2"));
    // A new source, because the file was rewritten and this part is about a single read from the
    // start.
    s = live_source(dir.path()).summary_for_with_progress(path, nullptr);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->pending_action);
    EXPECT_TRUE(s->pending_action->escalation);
    // 2026-01-02T03:00:00Z in milliseconds: the time of the call itself, not that of the token
    // usage after it.
    EXPECT_EQ(s->pending_action->requested_at_ms, 1767322800000);

    // Still pending when the token usage arrives in a later read; answered by the next record.
    write_file(path, session_meta("T0", "t", "/w", "codex_exec") + asking);
    // This source is kept across three reads, so the pending action has to survive in the cached
    // state when the call is no longer among the newly read bytes.
    auto growing = live_source(dir.path());
    ASSERT_TRUE(growing.summary_for_with_progress(path, nullptr)->pending_action);
    append_file(path, token_usage("T2"));
    ASSERT_TRUE(growing.summary_for_with_progress(path, nullptr)->pending_action);
    append_file(path, event("T3", "item_completed"));
    EXPECT_FALSE(growing.summary_for_with_progress(path, nullptr)->pending_action);
}

TEST(Incremental, BadLinesAreSkippedAndStillCounted) {
    TempDir dir;
    const fs::path path = dir / "rollout-x.jsonl";
    // Four bad lines stand between the meta record and the good message: plain text, a string with
    // bytes that are not UTF-8, JSON that breaks off, and an empty line. They are written by hand
    // because the record builder cannot produce them.
    const std::string content = session_meta("T0", "t", "/w", "codex_exec") + "not json at all\n" +
                                "{\"timestamp\":\"T1\",\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\",\"message\":\"\xff\xfe\"}}\n" +
                                "{\"timestamp\":\"T2\",\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\",\"message\":\n" +
                                "\n" + event("T3", "agent_message", {{"message", "fine"}});
    write_file(path, content);
    auto source = live_source(dir.path());
    auto s = source.summary_for_with_progress(path, nullptr);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->messages.size(), 1u);
    EXPECT_EQ(s->messages[0].text, "fine");
    EXPECT_EQ(s->thread_id, "t");
    // Skipped lines still move the offset. Stopping at the first bad line would block everything
    // after it on later reads too.
    EXPECT_EQ(source.cache().at(path).offset, content.size());
}

TEST(Incremental, AHugeSingleLineIsHashedPastWithoutBeingHeld) {
    TempDir dir;
    const fs::path path = dir / "rollout-x.jsonl";
    {
        // The inner block closes the stream before the read; otherwise the end of the file could
        // still sit in its buffer.
        std::ofstream out(path, std::ios::binary);
        out << session_meta("T0", "t", "/w", "codex_exec");
        out << R"({"timestamp":"T1","type":"response_item","payload":{"type":"function_call_output","output":")";
        const std::string chunk(1 << 20, 'h');
        // 200 pieces of 1 MiB make one line of about 200 MiB. Writing it in pieces keeps the test
        // from building that string itself.
        for (int i = 0; i < 200; ++i) out << chunk;
        out << "\"}}\n";
        out << event("T2", "agent_message", {{"message", "after"}});
    }
    auto source = live_source(dir.path());
    auto s = source.summary_for_with_progress(path, nullptr);
    ASSERT_TRUE(s);
    // The record behind the huge line is reached, so the reader found the line's end and carried
    // on there.
    EXPECT_EQ(s->last_event_at, "T2");
    ASSERT_EQ(s->messages.size(), 1u);
    EXPECT_EQ(source.cache().at(path).offset, fs::file_size(path));
}

TEST(Incremental, OnlyRegularFilesAreRead) {
    TempDir dir;
    const fs::path fifo = dir / "rollout-fifo.jsonl";
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here.
    // The source must refuse it without waiting, or the test hangs.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(dir / "rollout-dir.jsonl");
    auto source = live_source(dir.path());
    EXPECT_FALSE(source.summary_for_with_progress(fifo, nullptr));
    EXPECT_FALSE(source.summary_for_with_progress(dir / "rollout-dir.jsonl", nullptr));
    EXPECT_FALSE(source.summary_for_with_progress(dir / "rollout-missing.jsonl", nullptr));
    // A failed read leaves no entry behind, so a later pass cannot take it for a known rollout.
    EXPECT_TRUE(source.cache().empty());
}

TEST(Incremental, WholeLineModeKeepsEveryMessageWholeAndReportsProgress) {
    TempDir dir;
    const fs::path path = dir / "rollout-x.jsonl";
    const std::string long_text(300, 'e');
    const std::string content = session_meta("T0", "t", "/w", "codex_exec") +
                                event("T1", "agent_message", {{"message", long_text}}) +
                                function_call("T2", "exec_command", R"({"cmd":"ls"})") + "{broken\n";
    write_file(path, content);
    // Both flags are on, so the 300-character text stays whole and the function call becomes a
    // message.
    CodexSessionSource source(dir.path(), nullptr, true, true);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    // The sink starts at 100, as if that much had been done before this file, and the total is
    // that plus the file's size. The last report must therefore be 100 + content.size() for both
    // numbers.
    ProgressSink sink{[&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); }, 100,
                      content.size(), 100 + content.size()};
    auto s = source.summary_for_with_progress(path, &sink);
    ASSERT_TRUE(s);
    // The meta record and the broken line give no message, yet both count as lines for the
    // progress reports.
    ASSERT_EQ(s->messages.size(), 2u);
    EXPECT_EQ(s->messages[0].text, long_text);
    EXPECT_EQ(s->messages[1].kind, session::MessageType::ToolUse);
    ASSERT_EQ(reports.size(), 4u);  // one per complete line
    const std::uint64_t all = 100 + content.size();
    EXPECT_EQ(reports.back().first, all);
    EXPECT_EQ(reports.back().second, all);
}

}  // namespace
}  // namespace orvane::codex
