// The status decision, the pending tool name and input, over transcript records read from JSON
// lines, at a fixed "now" so the 20 s and 30 s rules are checked at their edges.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "claude/status.hpp"
#include "status_fixtures.hpp"

namespace {

using namespace status_test;
using orvane::claude::permissions::parse_allow_rule;
using orvane::claude::permissions::PermissionChecker;
using orvane::session::SessionStatus;
namespace status = orvane::claude::status;
namespace json = orvane::support::json;

// No rule of the test checker covers this command, so a call with it is pending. The same text
// serves as the call's input and as the expected pending input.
const std::string kBashUnapproved = R"({"command":"rm -rf build"})";
// Starts with the prefix that the checker's rule allows, so an open call with this input counts as
// approved and keeps the session working, even 600 seconds later.
const std::string kBashApproved = R"({"command":"git status --short"})";

// One allow rule for Bash commands starting with "git status", and an empty second list. Read
// needs no rule to pass in the cases below, while Edit is held as unapproved. The parsed rule is
// dereferenced directly, so its text must stay valid.
PermissionChecker git_status_checker() { return PermissionChecker({*parse_allow_rule("Bash(git status:*)")}, {}); }

// One row of the decision table: the transcript that goes in and the three answers expected from
// it. Adding a case means adding a row, with no change to the test body.
struct StatusCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest requires.
    std::string name;
    // Records in transcript order, oldest first; the rules look for the latest entry of a kind, so
    // swapping two lines can change the result.
    std::vector<std::string> lines;
    SessionStatus status;
    // Either a tool's name or the fixed word "Question" for a turn whose text ends by asking
    // something. It can be set while the status is Working, because the two are worked out from
    // different entries.
    std::optional<std::string> pending_name;
    // Stays empty for a question, whether asked in text or through AskUserQuestion. When an
    // unapproved Bash call follows AskUserQuestion, the name is AskUserQuestion but the input is
    // Bash's, so name and input need not describe the same call.
    std::optional<std::string> pending_input;  // JSON text
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StatusCase. Without it, a failing case would be printed as raw bytes and not by name.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusDecision : public ::testing::TestWithParam<StatusCase> {};

// Runs all three queries on the same records and checker. Only the status query takes the time, so
// the pending name and input cannot change as an entry ages: the text question is named "Question"
// at 19 seconds and at 20, while its status moves from WaitingForInput to NeedsAttention.
TEST_P(StatusDecision, StatusPendingNameAndInput) {
    const StatusCase& c = GetParam();
    // A line that does not parse throws here, so the case fails before any expectation is checked.
    const auto records = entries(c.lines);
    const auto checker = git_status_checker();
    EXPECT_EQ(status::determine_status_with(records, checker, test_now()), c.status);
    EXPECT_EQ(status::get_pending_tool_name_with(records, checker), c.pending_name);
    const auto input = status::get_pending_tool_input_with(records, checker);
    if (c.pending_input) {
        // Must be an ASSERT, since the next check dereferences the input and may not run without
        // one.
        ASSERT_TRUE(input.has_value());
        // Both sides are compared as JSON values, so the spacing of the expected text does not
        // matter. That text is parsed with duplicate keys refused and dereferenced at once, so
        // each row needs valid JSON.
        EXPECT_TRUE(json::equal(*input, *json::parse_value(*c.pending_input, json::Duplicates::Fail))) << input->dump();
    } else {
        // The message is built only when the expectation fails, which is when the input does hold
        // a value, so the dereference is sound.
        EXPECT_FALSE(input.has_value()) << input->dump();
    }
}

// A content array with a single question, shared by cases that vary the age and the stop reason.
// With "end_turn" it is a pending question; with "max_tokens" the same text gives no pending name
// and plain WaitingForInput.
const std::string kQuestion = "[" + text_block("Shall I go on?") + "]";

// The time cases sit on both sides of each limit. At 29,999 ms a user entry still counts as 29
// whole seconds and is Working; at 30 s it is WaitingForInput. UserOffsetHonoured uses
// 13:59:30+02:00, which is 11:59:30 UTC and so exactly 30 s old; with the offset ignored it would
// lie in the future and wrongly give Working. An empty or malformed timestamp counts as old, a
// future one as recent. The closing lambda names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusDecision,
    ::testing::Values(
        StatusCase{"EmptyIsConnecting", {}, SessionStatus::Connecting, std::nullopt, std::nullopt},
        StatusCase{"OnlyOtherRecordsIsConnecting",
                   {R"({"type":"summary","summary":"s","leafUuid":"l"})",
                    R"({"type":"custom-title","customTitle":"t","sessionId":"s"})",
                    R"({"type":"file-history-snapshot","messageId":"m","snapshot":{},"isSnapshotUpdate":false})",
                    R"({"type":"progress","data":1})"},
                   SessionStatus::Connecting, std::nullopt, std::nullopt},

        // A user entry: working for 30 whole seconds.
        StatusCase{"User29s", {user_line(ago(29), R"("do it")")}, SessionStatus::Working, std::nullopt, std::nullopt},
        StatusCase{"UserJustUnder30s", {user_line(ago_ms(29'999), R"("do it")")}, SessionStatus::Working,
                   std::nullopt, std::nullopt},
        StatusCase{"User30s", {user_line(ago(30), R"("do it")")}, SessionStatus::WaitingForInput, std::nullopt,
                   std::nullopt},
        StatusCase{"UserInFuture", {user_line(ago(-3600), R"("do it")")}, SessionStatus::Working, std::nullopt,
                   std::nullopt},
        StatusCase{"UserEmptyTimestamp", {user_line("", R"("do it")")}, SessionStatus::WaitingForInput,
                   std::nullopt, std::nullopt},
        StatusCase{"UserMalformedTimestamp", {user_line("yesterday", R"("do it")")},
                   SessionStatus::WaitingForInput, std::nullopt, std::nullopt},
        StatusCase{"UserOffsetHonoured", {user_line("2025-06-01T13:59:30+02:00", R"("do it")")},
                   SessionStatus::WaitingForInput, std::nullopt, std::nullopt},
        StatusCase{"UserToolResult",
                   {user_line(ago(10), "[" + tool_result("t1") + "]")},
                   SessionStatus::Working, std::nullopt, std::nullopt},
        StatusCase{"OtherRecordsAfterUserAreSkipped",
                   {user_line(ago(5), R"("do it")"), R"({"type":"summary","summary":"s","leafUuid":"l"})"},
                   SessionStatus::Working, std::nullopt, std::nullopt},

        // An answer still being written: working for 20 seconds.
        StatusCase{"UnfinishedText19s", {assistant_line(ago(19), "[" + text_block("Looking") + "]", "null")},
                   SessionStatus::Working, std::nullopt, std::nullopt},
        StatusCase{"UnfinishedText20s", {assistant_line(ago(20), "[" + text_block("Looking") + "]", "null")},
                   SessionStatus::WaitingForInput, std::nullopt, std::nullopt},
        StatusCase{"EndTurnStatement", {assistant_line(ago(1), "[" + text_block("Done.") + "]", R"("end_turn")")},
                   SessionStatus::WaitingForInput, std::nullopt, std::nullopt},

        // A turn ending in a question: waiting for 20 seconds, then needing attention.
        StatusCase{"Question19s", {assistant_line(ago(19), kQuestion, R"("end_turn")")},
                   SessionStatus::WaitingForInput, "Question", std::nullopt},
        StatusCase{"Question20s", {assistant_line(ago(20), kQuestion, R"("end_turn")")},
                   SessionStatus::NeedsAttention, "Question", std::nullopt},
        StatusCase{"QuestionInFuture", {assistant_line(ago(-60), kQuestion, R"("end_turn")")},
                   SessionStatus::WaitingForInput, "Question", std::nullopt},
        StatusCase{"QuestionUnparsableTimestamp", {assistant_line("", kQuestion, R"("end_turn")")},
                   SessionStatus::NeedsAttention, "Question", std::nullopt},
        StatusCase{"QuestionWithParenthesis",
                   {assistant_line(ago(25), "[" + text_block("Ready (or shall I wait?)") + "]", R"("end_turn")")},
                   SessionStatus::NeedsAttention, "Question", std::nullopt},
        StatusCase{"QuestionWithTrailingWhitespace",
                   {assistant_line(ago(25), "[" + text_block("Go on?  \\n") + "]", R"("end_turn")")},
                   SessionStatus::NeedsAttention, "Question", std::nullopt},
        StatusCase{"OnlyLastTextBlockCounts",
                   {assistant_line(ago(60), "[" + text_block("Go on?") + "," + text_block("Done.") + "]",
                                   R"("end_turn")")},
                   SessionStatus::WaitingForInput, std::nullopt, std::nullopt},
        StatusCase{"QuestionNeedsEndTurn", {assistant_line(ago(60), kQuestion, R"("max_tokens")")},
                   SessionStatus::WaitingForInput, std::nullopt, std::nullopt},

        // Tool calls answered within the entry.
        StatusCase{"AnsweredToolUse19s",
                   {assistant_line(ago(19), "[" + tool_use("t1", "Bash", kBashUnapproved) + "," + tool_result("t1") + "]",
                                   R"("tool_use")")},
                   SessionStatus::Working, std::nullopt, std::nullopt},
        StatusCase{"AnsweredToolUse20s",
                   {assistant_line(ago(20), "[" + tool_use("t1", "Bash", kBashUnapproved) + "," + tool_result("t1") + "]",
                                   R"("tool_use")")},
                   SessionStatus::WaitingForInput, std::nullopt, std::nullopt},
        StatusCase{"AnsweredEndTurn",
                   {assistant_line(ago(1), "[" + tool_use("t1", "Bash", kBashUnapproved) + "," + tool_result("t1") + "," +
                                               text_block("All set.") + "]",
                                   R"("end_turn")")},
                   SessionStatus::WaitingForInput, std::nullopt, std::nullopt},
        StatusCase{"AnsweredNoStopReason",
                   {assistant_line(ago(1), "[" + tool_use("t1", "Read", "{}") + "," + tool_result("t1") + "]", "null")},
                   SessionStatus::WaitingForInput, std::nullopt, std::nullopt},

        // Unanswered tool calls and the permission rules.
        StatusCase{"UnapprovedBash",
                   {assistant_line(ago(1), "[" + tool_use("t1", "Bash", kBashUnapproved) + "]", R"("tool_use")")},
                   SessionStatus::NeedsAttention, "Bash", kBashUnapproved},
        StatusCase{"ApprovedBashStaysWorking",
                   {assistant_line(ago(600), "[" + tool_use("t1", "Bash", kBashApproved) + "]", R"("tool_use")")},
                   SessionStatus::Working, std::nullopt, std::nullopt},
        StatusCase{"ReadStaysWorking",
                   {assistant_line(ago(600), "[" + tool_use("t1", "Read", R"({"file_path":"/a"})") + "]",
                                   R"("tool_use")")},
                   SessionStatus::Working, std::nullopt, std::nullopt},
        StatusCase{"AnsweredCallDoesNotHideOpenOne",
                   {assistant_line(ago(600),
                                   "[" + tool_use("t1", "Bash", kBashUnapproved) + "," + tool_result("t1") + "," +
                                       tool_use("t2", "Read", "{}") + "]",
                                   R"("tool_use")")},
                   SessionStatus::Working, std::nullopt, std::nullopt},
        StatusCase{"FirstUnapprovedCallIsPending",
                   {assistant_line(ago(1),
                                   "[" + tool_use("t1", "Read", "{}") + "," + tool_use("t2", "Bash", kBashApproved) +
                                       "," + tool_use("t3", "Edit", R"({"file_path":"x"})") + "]",
                                   R"("tool_use")")},
                   SessionStatus::NeedsAttention, "Edit", R"({"file_path":"x"})"},
        StatusCase{"AskUserQuestion",
                   {assistant_line(ago(1), "[" + tool_use("t1", "AskUserQuestion", R"({"questions":[]})") + "]",
                                   R"("tool_use")")},
                   SessionStatus::NeedsAttention, "AskUserQuestion", std::nullopt},
        StatusCase{"AskUserQuestionOverridesApprovedCalls",
                   {assistant_line(ago(1),
                                   "[" + tool_use("t1", "Read", "{}") + "," +
                                       tool_use("t2", "AskUserQuestion", R"({"questions":[]})") + "]",
                                   R"("tool_use")")},
                   SessionStatus::NeedsAttention, "AskUserQuestion", std::nullopt},
        StatusCase{"EarlierUnapprovedCallNamedBeforeQuestionTool",
                   {assistant_line(ago(1),
                                   "[" + tool_use("t1", "Bash", kBashUnapproved) + "," +
                                       tool_use("t2", "AskUserQuestion", "{}") + "]",
                                   R"("tool_use")")},
                   SessionStatus::NeedsAttention, "Bash", kBashUnapproved},
        StatusCase{"QuestionToolNamedBeforeLaterUnapprovedCall",
                   {assistant_line(ago(1),
                                   "[" + tool_use("t1", "AskUserQuestion", "{}") + "," +
                                       tool_use("t2", "Bash", kBashUnapproved) + "]",
                                   R"("tool_use")")},
                   SessionStatus::NeedsAttention, "AskUserQuestion", kBashUnapproved},

        // The status follows the latest user entry; the pending call comes from the latest
        // assistant entry, whose answers in later entries are not consulted.
        StatusCase{"UserAfterUnapprovedCall",
                   {assistant_line(ago(40), "[" + tool_use("t1", "Bash", kBashUnapproved) + "]", R"("tool_use")"),
                    user_line(ago(10), "[" + tool_result("t1") + "]")},
                   SessionStatus::Working, "Bash", kBashUnapproved},
        StatusCase{"OldUserAfterUnapprovedCall",
                   {assistant_line(ago(90), "[" + tool_use("t1", "Bash", kBashUnapproved) + "]", R"("tool_use")"),
                    user_line(ago(30), R"("never mind")")},
                   SessionStatus::WaitingForInput, "Bash", kBashUnapproved}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

TEST(IsEntryRecent, TwentySecondEdgeFutureAndUnparsable) {
    // One millisecond short of the limit is still recent; the next check shows that 20 s exactly
    // is not, so the comparison is strict.
    EXPECT_TRUE(status::is_entry_recent(ago_ms(19'999), test_now()));
    EXPECT_FALSE(status::is_entry_recent(ago(20), test_now()));
    // An entry stamped 100 s after now has a negative age and counts as recent, so a clock that
    // runs slightly ahead does not make a fresh entry look old.
    EXPECT_TRUE(status::is_entry_recent(ago(-100), test_now()));
    // This is 11:59:40 UTC, exactly 20 s before now. Reading the clock time without its offset
    // would place it almost two hours ahead and return true.
    EXPECT_FALSE(status::is_entry_recent("2025-06-01T13:59:40+02:00", test_now()));
    // Text that is not RFC 3339 is treated as old rather than raised as an error. The decision
    // table relies on this: a question with an empty timestamp goes straight to NeedsAttention.
    EXPECT_FALSE(status::is_entry_recent("2025-06-01 noon", test_now()));
    EXPECT_FALSE(status::is_entry_recent("", test_now()));
}

TEST(CheckAllToolsCompleted, AnswersMustBeInTheSameSequence) {
    // Sends the content through the real parser, so the check sees blocks as they come from a
    // transcript. The lambda returns by value: the record is local, and a reference to its content
    // would dangle. Timestamp and stop reason are fillers, as only the content is passed on.
    auto blocks = [](const std::string& content) {
        auto record = entry(assistant_line(ago(1), content, "null"));
        return record.as<orvane::claude::parser::SessionEntry::Assistant>()->message.content;
    };
    // With no blocks there is no open call, so the answer is true. The same holds for the
    // text-only content that follows.
    EXPECT_TRUE(status::check_all_tools_completed({}));
    EXPECT_TRUE(status::check_all_tools_completed(blocks("[" + text_block("hi") + "]")));
    // Results are matched to calls by id and not by position: b is answered before a although a
    // was called first.
    EXPECT_TRUE(status::check_all_tools_completed(
        blocks("[" + tool_use("a", "Read", "{}") + "," + tool_use("b", "Read", "{}") + "," + tool_result("b") + "," +
               tool_result("a") + "]")));
    // There are as many results as calls, but the result is for b and the call is a, so a stays
    // open. Counting blocks would miss this.
    EXPECT_FALSE(status::check_all_tools_completed(
        blocks("[" + tool_use("a", "Read", "{}") + "," + tool_result("b") + "]")));
}

TEST(SessionStatusJson, NamesInBothForms) {
    // Expected spellings are written out by hand, so renaming a status in the JSON output fails
    // here even if the enum and its conversion change together.
    const std::vector<std::pair<SessionStatus, std::string>> names{
        {SessionStatus::Working, "Working"},
        {SessionStatus::NeedsAttention, "NeedsAttention"},
        {SessionStatus::WaitingForInput, "WaitingForInput"},
        {SessionStatus::Connecting, "Connecting"}};
    for (const auto& [value, name] : names) {
        EXPECT_EQ(status::json_name(value), name);
        // Checks the enum's conversion to a JSON value, a separate path from json_name. It must
        // give the name as a string; an enum written as a number would not compare equal.
        EXPECT_EQ(json::Value(value), json::Value(name));
    }
}

}  // namespace
