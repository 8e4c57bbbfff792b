// Agents written in JavaScript write every whole number below 1e21 in plain digits, so any line
// of theirs may hold an integer beyond 64 bits (an amount in an MCP tool's result, say). Every
// reader of agents' files must keep such a line: the same home with a small number in those
// places and with a big one gives the same documents, command by command.

#include <cctype>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/agents_home.hpp"
#include "cli/orvane_run.hpp"
#include "support/json.hpp"

namespace orvane::cli_testing::big_numbers {
namespace {

namespace json = support::json;
using detection_testing::iso_time;

constexpr const char* LIVE_ID = "11111111-2222-4333-8444-555555555555";

// A number as a line holds it, and as orvane writes it back where a document shows it.
struct Number {
    std::string raw;
    std::string written;
};
const Number SMALL{"123456789", "123456789"};
// Numbers as Node writes them: beyond 64 bits both ways, and the largest it writes in digits.
const std::vector<Number> BIG_NUMBERS{{"20000000000000000000", "2e19"},
                                      {"-20000000000000000000", "-2e19"},
                                      {"999999999999999900000", "9.999999999999999e20"}};

// Every line that is an object gets a member holding `number` at its start.
std::string with_number(const std::string& body, const std::string& number) {
    std::string out;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        std::string line = body.substr(start, end - start);
        if (line.starts_with("{") && line != "{}") line = "{\"orvaneNumber\":" + number + "," + line.substr(1);
        out += line;
        if (end < body.size()) out += '\n';
        start = end + 1;
    }
    return out;
}

void write_with_number(const fs::path& path, const std::string& body, const std::string& number) {
    testing::write_file(path, with_number(body, number));
}

// All files keep one modification time, so two homes differ only in the number.
void fix_times(const fs::path& root) {
    const struct timespec when[2] = {{1'765'000'000, 0}, {1'765'000'000, 0}};
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && !entry.is_symlink()) ::utimensat(AT_FDCWD, entry.path().c_str(), when, 0);
    }
}

// A live Claude Code session that called an MCP tool whose result holds the number (in the result
// block's text, in "toolUseResult", and in a progress line, a type no reader models), stored
// sessions of every agent, Claude Code's history and settings, each line holding the number.
class NumberedHome {
public:
    explicit NumberedHome(const Number& given) : number_(given) {
        const std::string& number = given.raw;
        auto& agent = home_.start_agent(LIVE_ID, "work", "check the balance", "unused");
        // Fixed times, so two homes differ in nothing else.
        const std::int64_t t = 1'765'000'000'000;
        const std::string result_line =
            fmt::format(R"({{"type":"user","uuid":"u2","timestamp":"{}","message":{{"role":"user","content":[)"
                        R"({{"type":"tool_result","tool_use_id":"toolu_1","content":"balance fetched"}}]}},)"
                        R"("toolUseResult":{{"amount":{}}}}})",
                        iso_time(t + 2000), number);
        const std::string progress =
            fmt::format(R"({{"type":"progress","timestamp":"{}","data":{{"amount":{}}}}})", iso_time(t + 2500), number);
        const std::string usage_line = fmt::format(
            R"({{"type":"assistant","uuid":"a1","requestId":"r1","sessionId":"{}","timestamp":"{}","message":{{)"
            R"("model":"claude-sonnet-4-5-20250929","id":"m1","role":"assistant","stop_reason":"tool_use",)"
            R"("usage":{{"input_tokens":1000,"output_tokens":1000}},"content":[{{"type":"tool_use","id":"toolu_1",)"
            R"("name":"mcp__bank__balance","input":{{"limit":{}}}}}]}}}})",
            LIVE_ID, iso_time(t + 1000), number);
        const std::string answer = fmt::format(
            R"({{"type":"assistant","uuid":"a2","requestId":"r2","sessionId":"{}","timestamp":"{}","message":{{)"
            R"("model":"claude-sonnet-4-5-20250929","id":"m2","role":"assistant","stop_reason":"tool_use",)"
            R"("usage":{{"input_tokens":1000,"output_tokens":1000}},"content":[{{"type":"text","text":"Reading it."}}]}}}})",
            LIVE_ID, iso_time(t + 3000));
        live_transcript_ = home_.project_folder(agent.cwd) / (std::string(LIVE_ID) + ".jsonl");
        write_with_number(live_transcript_,
                          detection_testing::user_line("check the balance", t) + usage_line + "\n" + progress + "\n" +
                              result_line + "\n" + answer + "\n",
                          number);
        const fs::path record = home_.claude_dir() / "sessions" / fmt::format("{}.json", agent.pid());
        write_with_number(record, testing::read_file(record), number);
        // The agents listing of `claude agents --json`, holding the number too.
        home_.claude().set_listing(fmt::format(
            R"([{{"orvaneNumber":{},"pid":{},"cwd":"{}","kind":"interactive","startedAt":{},"sessionId":"{}",)"
            R"("name":"work","status":"busy"}}])",
            number, agent.pid(), agent.cwd.string(), agent.started_ms, LIVE_ID));

        const fs::path& claude = home_.claude_dir();
        claude_transcript(claude, "-home-dev-project", CLAUDE_ID, with_number(ten_message_transcript(), number));
        write_with_number(claude / "history.jsonl",
                          fmt::format(R"({{"display":"prompt 0","timestamp":1765000000000,"project":"/home/dev/project",)"
                                      R"("sessionId":"{}","pastedContents":{{}}}})"
                                      "\n",
                                      CLAUDE_ID),
                          number);
        write_with_number(claude / "settings.json", R"json({"permissions":{"allow":["Bash(ls:*)"]}})json", number);
        write_with_number(claude / "tasks" / LIVE_ID / "1.json",
                          R"({"id":"1","subject":"Fetch the balance","status":"in_progress","blocks":[]})", number);
        const fs::path home = home_.path();
        codex_rollout(home, CODEX_ID, with_number(testing::read_file(captured_fixture("codex/exec-hello.jsonl")), number));
        pi_transcript(home, PI_ID, with_number(testing::read_file(captured_fixture("pi/print-tool-run.jsonl")), number));
        cursor_transcript(home, CURSOR_ID,
                          with_number(cursor_line("user", "cursor question") + cursor_line("assistant", "cursor answer"),
                                      number));
        fix_times(home);
        fix_times(claude);
        pid_ = std::to_string(agent.pid());
        cwd_ = agent.cwd.string();
        // A search hit without an index names its project by the folder's name, "-" read as "/".
        folder_path_ = home_.project_folder(agent.cwd).filename().string();
        std::replace(folder_path_.begin(), folder_path_.end(), '-', '/');
    }

    // The document with this home's own paths and process id written as placeholders.
    std::string run(const std::vector<std::string>& args) const {
        const Ran ran = home_.run(args);
        std::string text = fmt::format("exit {}\n{}\n{}", ran.code, ran.out, ran.err);
        replace_all(text, cwd_, "HOME/work");
        replace_all(text, folder_path_, "HOME/work");
        replace_all(text, home_.path().string(), "HOME");
        replace_number(text, pid_, "PID");
        replace_all(text, number_.raw, "NUMBER");
        replace_all(text, number_.written, "NUMBER");
        return text;
    }

    const OrvaneHome& home() const { return home_; }

private:
    static void replace_all(std::string& text, const std::string& from, const std::string& to) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }

    // The process id as a number of its own, never the same digits inside an id.
    static void replace_number(std::string& text, const std::string& from, const std::string& to) {
        const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; };
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
            const bool alone = (at == 0 || !word(text[at - 1])) &&
                               (at + from.size() == text.size() || !word(text[at + from.size()]));
            if (alone) text.replace(at, from.size(), to);
        }
    }

    Number number_;
    OrvaneHome home_;
    fs::path live_transcript_;
    std::string pid_;
    std::string cwd_;
    std::string folder_path_;
};

const std::vector<std::vector<std::string>> COMMANDS{
    {"list"},
    {"list", "--compact"},
    {"status"},
    {"view", LIVE_ID},
    {"view", CLAUDE_ID},
    {"view", CODEX_ID},
    {"view", PI_ID},
    {"view", std::string("cursor:") + CURSOR_ID},
    {"tasks", LIVE_ID},
    {"history"},
    {"search", "prompt"},
    {"search", "balance"},
    {"search", "hello"},
    {"cost"},
    {"cost", "--daily"},
    {"cost", "--session", LIVE_ID},
    {"cost", "--session", CODEX_ID},
    {"cost", "--session", PI_ID},
};

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

TEST(BigNumbers, EveryReaderKeepsALineHoldingAnIntegerBeyond64Bits) {
    const NumberedHome small(SMALL);
    std::vector<std::string> expected;
    for (const auto& args : COMMANDS) expected.push_back(small.run(args));

    // What the small home shows, so that the comparison below compares something.
    const Ran list = small.home().run({"list"});
    ASSERT_EQ(list.code, 0) << list.err;
    const auto document = json::parse_value(list.out, json::Duplicates::Fail).value();
    ASSERT_EQ(document["sessions"].size(), 1u) << list.out;
    const auto& session = document["sessions"][0];
    EXPECT_EQ(session["messageCount"], 4) << list.out;
    EXPECT_EQ(session["status"], "Working") << list.out;
    EXPECT_EQ(session["latestMessage"], "Reading it.") << list.out;
    const Ran cost = small.home().run({"cost", "--session", LIVE_ID});
    ASSERT_EQ(cost.code, 0) << cost.err;
    EXPECT_NE(cost.out.find("\"totalTokens\":4000"), std::string::npos) << cost.out;
    for (std::size_t i = 0; i < COMMANDS.size(); ++i) {
        EXPECT_TRUE(expected[i].starts_with("exit 0\n")) << joined(COMMANDS[i]) << ": " << expected[i];
    }
    EXPECT_NE(small.run({"tasks", LIVE_ID}).find("Fetch the balance"), std::string::npos);

    for (const auto& number : BIG_NUMBERS) {
        SCOPED_TRACE(number.raw);
        const NumberedHome big(number);
        for (std::size_t i = 0; i < COMMANDS.size(); ++i) {
            EXPECT_EQ(big.run(COMMANDS[i]), expected[i]) << joined(COMMANDS[i]);
        }
    }
}

// Where the number is a token count, the cost scan reads it as it reads any count that is not an
// integer of 64 bits (as none), and the rest of the line counts.
TEST(BigNumbers, ATokenCountBeyond64BitsLeavesTheRestOfItsLineCounted) {
    for (const auto& number : BIG_NUMBERS) {
        SCOPED_TRACE(number.raw);
        OrvaneHome home;
        const auto line = [&](const char* id, const std::string& input, int output) {
            return fmt::format(
                R"({{"type":"assistant","uuid":"{0}","requestId":"r-{0}","sessionId":"{1}","timestamp":"2025-12-06T05:46:40.000Z",)"
                R"("cwd":"/home/dev/bank","message":{{"model":"claude-sonnet-4-5-20250929","id":"m-{0}","role":"assistant",)"
                R"("stop_reason":"end_turn","usage":{{"input_tokens":{2},"output_tokens":{3}}},)"
                R"("content":[{{"type":"text","text":"done"}}]}}}})"
                "\n",
                id, LIVE_ID, input, output);
        };
        claude_transcript(home.claude_dir(), "-home-dev-bank", LIVE_ID,
                          line("a1", number.raw, 1000) + line("a2", "1000", 1000));
        const Ran ran = home.run({"cost", "--session", LIVE_ID});
        ASSERT_EQ(ran.code, 0) << ran.err;
        const auto document = json::parse_value(ran.out, json::Duplicates::Fail).value();
        EXPECT_EQ(document["totalTokens"], 3000) << ran.out;
    }
}

}  // namespace
}  // namespace orvane::cli_testing::big_numbers
