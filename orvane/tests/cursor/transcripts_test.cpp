/*
 * Checks the transcript code from its small parts up: name shapes, folder listing, project keys
 * and request texts, then reads of whole files, resumed reads, and the equality of two ways to
 * parse and two ways to keep messages. A read gives a summary, the offset after the last complete
 * line and, if asked, a hash of the consumed bytes. A resumed read takes the offset and the
 * summary of the read before it, so the two must be passed on together. Expected values are mostly
 * worked out from the same lines that were written.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cursor/transcripts.hpp"
#include "support/lines.hpp"
#include "cursor_fixture.hpp"

namespace orvane::cursor {
namespace {

using namespace cursor_testing;
using session::MessageType;

TranscriptRef own_ref(const fs::path& path, const std::string& id) { return {path, id, "key", std::nullopt, false}; }
TranscriptRef sub_ref(const fs::path& path, const std::string& id, const std::string& parent) {
    return {path, id, "key", parent, true};
}

// Only the shape counts, not the digits: the row of z's passes although they are not hexadecimal,
// while 35 or 37 bytes are refused.
TEST(CursorTranscripts, UuidShape) {
    const std::vector<std::pair<std::string, bool>> cases{
        {S1, true},
        {"zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz", true},
        {"11111111-1111-1111-1111-11111111111", false},    // 35 bytes
        {"11111111-1111-1111-1111-1111111111111", false},  // 37 bytes
        {"111111111111-1111-1111-111111111111", false},   // dash missing at 8
        {"11111111-11111111-1111-111111111111", false},   // at 13
        {"11111111-1111-11111111-111111111111", false},   // at 18
        {"11111111-1111-1111-11111111111111111", false},   // at 23
    };
    for (const auto& [name, shaped] : cases) EXPECT_EQ(is_uuid_shaped(name), shaped) << name;
}

TEST(CursorTranscripts, ListsOwnAndSubagentTranscriptsAndSkipsOddNames) {
    TempDir home;
    CursorHome cursor(home.path());
    cursor.transcript("proj", S1, user("hi"));
    cursor.subagent("proj", S1, SUB, user("explore"));
    // A session folder without its own transcript still yields its sub-agents.
    cursor.subagent("proj", S2, S3, user("x"));
    // These three are left out: a folder whose name is not shaped like a UUID, a sub-agent file
    // whose name is not, and a file that ends in something other than .jsonl. Of six files
    // written, three are listed.
    write_file(cursor.projects() / "proj" / "agent-transcripts" / "not-a-uuid" / "not-a-uuid.jsonl", user("x"));
    write_file(cursor.projects() / "proj" / "agent-transcripts" / S1 / "subagents" / "short.jsonl", user("x"));
    write_file(cursor.projects() / "proj" / "agent-transcripts" / S1 / "subagents" / (std::string(S2) + ".txt"), "x");

    auto refs = collect_transcript_refs(cursor.projects());
    // The listing order is left open here, so the references are sorted first. The indices below
    // rest on S1, S3 and SUB sorting in that order.
    std::sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
    ASSERT_EQ(refs.size(), 3u);
    EXPECT_EQ(refs[0].session_id, S1);
    EXPECT_FALSE(refs[0].is_subagent);
    EXPECT_FALSE(refs[0].parent_session_id);
    EXPECT_EQ(refs[0].project_key, "proj");
    EXPECT_EQ(refs[1].session_id, S3);
    EXPECT_EQ(refs[1].parent_session_id, S2);
    EXPECT_EQ(refs[2].session_id, SUB);
    EXPECT_TRUE(refs[2].is_subagent);
    EXPECT_EQ(refs[2].parent_session_id, S1);
    EXPECT_TRUE(collect_transcript_refs(home / "missing").empty());
}

// A key is a path with its slashes turned into dashes, so a dash in it may be a separator or part
// of a name, and only the folders on disk tell the two apart.
TEST(CursorTranscripts, DecodesProjectKeysAgainstTheDisk) {
    TempDir root;
    fs::create_directories(root / "me" / "my-app");
    const auto base = root.path().string();
    // The leading slash is dropped before the others are replaced: /tmp/x becomes tmp-x.
    std::string key = base.substr(1);
    std::replace(key.begin(), key.end(), '/', '-');
    // Below me there is a folder my-app but none called my, so the last dash stays in the name.
    EXPECT_EQ(decode_cursor_project_key(key + "-me-my-app"), root / "me" / "my-app");
    // Nothing below me matches here, so the rest is kept as one name, other-thing, and not split
    // into other and thing.
    EXPECT_EQ(decode_cursor_project_key(key + "-me-other-thing"), root / "me" / "other-thing");
    EXPECT_EQ(decode_cursor_project_key("Nowhere-me-my-app"), fs::path("/Nowhere-me-my-app"));
    EXPECT_EQ(decode_cursor_project_key(""), fs::path("/"));
}

// A user_query tag wins over the text around it and runs to the end of the text when its closing
// tag is missing. Without the tag, a leading timestamp is dropped. What remains is trimmed, so a
// blank text gives an empty request.
TEST(CursorTranscripts, ExtractsTheUserQuery) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"\n<user_query>   fix the build  </user_query> and more", "fix the build"},
        {"<user_query>no closing tag  ", "no closing tag"},
        {"<timestamp>Mon</timestamp>\n  after stamp ", "after stamp"},
        {"  plain  ", "plain"},
        {"<timestamp>x</timestamp><user_query>q</user_query>", "q"},
        {"   ", ""},
    };
    for (const auto& [text, query] : cases) EXPECT_EQ(extract_user_query(text), query) << text;
}

// Matching ignores case, and general-purpose loses its dash. A text that mentions subagent_type
// gives no role even with a role's name in it, as the row with explore shows.
TEST(CursorTranscripts, InfersSubagentRoles) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"Please EXPLORE the tree", "explore"},
        {"You are a General-Purpose agent", "generalpurpose"},
        {"generalpurpose helper", "generalpurpose"},
        {"run bugbot now", "bugbot"},
        {"subagent_type: explore", std::nullopt},
        {"SubAgent_Type general-purpose", std::nullopt},
        {"nothing here", std::nullopt},
    };
    for (const auto& [text, role] : cases) EXPECT_EQ(infer_subagent_role(text), role) << text;
}

// The text parts of a record become one message, joined by a line feed and placed ahead of its
// tool calls, even when a text comes after the first call. One user line and one record of two
// texts and two calls therefore give 1 + 1 + 2 = 4 messages.
TEST(CursorTranscripts, ReadsAssistantTextsAndToolUses) {
    TempDir dir;
    const auto path = dir / "t.jsonl";
    const nlohmann::json line{{"role", "assistant"},
                              {"message",
                               {{"content",
                                 {{{"type", "text"}, {"text", "one"}},
                                  {{"type", "tool_use"}, {"name", "Task"}, {"input", {{"z", 1}, {"a", "b"}}}},
                                  {{"type", "text"}, {"text", "two"}},
                                  {{"type", "tool_use"}}}}}}};
    write_file(path, user("<user_query>go</user_query>") + line.dump() + "\n");
    auto read = parse_transcript_range(path, own_ref(path, S1), true, 0, std::nullopt);
    ASSERT_TRUE(read);
    const auto& m = read->summary.messages;
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].role, "user");
    EXPECT_EQ(m[0].text, "go");
    EXPECT_EQ(m[1].kind, MessageType::Assistant);
    EXPECT_EQ(m[1].text, "one\ntwo");
    EXPECT_EQ(m[2].kind, MessageType::ToolUse);
    // The tool's name, a space, then its input as compact JSON with the keys in sorted order. The
    // call below, with neither name nor input, reads "tool null".
    EXPECT_EQ(m[2].text, R"(Task {"a":"b","z":1})");
    EXPECT_EQ(m[3].text, "tool null");
    // The records carry no time of their own, so a message is stamped with the file's modification
    // time.
    EXPECT_EQ(m[1].timestamp, read->summary.modified_at);
    EXPECT_TRUE(read->summary.modified_at.ends_with("+00:00"));
    EXPECT_FALSE(read->summary.turn_ended);
    EXPECT_FALSE(read->summary.no_messages);
    EXPECT_EQ(read->summary.root_session_id, S1);
    EXPECT_EQ(read->offset, fs::file_size(path));
}

TEST(CursorTranscripts, SubagentRoleFromTaskOrFromTheRequest) {
    TempDir dir;
    const auto a = dir / "a.jsonl";
    write_file(a, task_call("explore") + task_call("bugbot"));
    auto read = parse_transcript_range(a, sub_ref(a, SUB, S1), true, 0, std::nullopt);
    ASSERT_TRUE(read);
    // The first Task call decides, and the later bugbot call changes nothing. For a sub-agent the
    // parent also becomes the root session.
    EXPECT_EQ(read->summary.agent_role, "explore");
    EXPECT_EQ(read->summary.root_session_id, S1);
    EXPECT_EQ(read->summary.parent_session_id, S1);

    const auto b = dir / "b.jsonl";
    write_file(b, user("You are a general-purpose agent"));
    read = parse_transcript_range(b, sub_ref(b, SUB, S1), true, 0, std::nullopt);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->summary.agent_role, "generalpurpose");
    // An own transcript infers no role.
    read = parse_transcript_range(b, own_ref(b, S1), true, 0, std::nullopt);
    EXPECT_FALSE(read->summary.agent_role);
}

TEST(CursorTranscripts, CutsMessagesAt200Characters) {
    TempDir dir;
    const auto path = dir / "t.jsonl";
    std::string long_text;
    for (int i = 0; i < 300; ++i) long_text += "é";
    const std::string exact(200, 'x');
    write_file(path, assistant(long_text) + assistant(exact));
    auto cut = parse_transcript_range(path, own_ref(path, S1), true, 0, std::nullopt);
    ASSERT_TRUE(cut);
    // The cut counts characters, not bytes: 200 of the 300 é's at two bytes each make 400 bytes. A
    // text of exactly 200 characters is left as it is, with nothing added.
    EXPECT_EQ(cut->summary.messages[0].text, long_text.substr(0, 400));
    EXPECT_EQ(cut->summary.messages[1].text, exact);
    auto whole = parse_transcript_range(path, own_ref(path, S1), false, 0, std::nullopt);
    EXPECT_EQ(whole->summary.messages[0].text, long_text);
}

TEST(CursorTranscripts, AnUnfinishedLineIsReadOnceWhenComplete) {
    TempDir dir;
    const auto path = dir / "t.jsonl";
    const auto first = user("one");
    auto second = assistant("two");
    // Without its line feed the record is complete JSON but still counts as unfinished, since only
    // the line feed shows that the writer is done with it.
    second.pop_back();
    write_file(path, first + second);
    auto read = parse_transcript_range(path, own_ref(path, S1), true, 0, std::nullopt);
    ASSERT_TRUE(read);
    // The offset stays before the open line. Had it moved past it, the resumed read would begin
    // after the record's text and the message would be lost.
    EXPECT_EQ(read->offset, first.size());
    EXPECT_EQ(read->summary.messages.size(), 1u);
    write_file(path, first + second + "\n" + turn_ended());
    auto next = parse_transcript_range(path, own_ref(path, S1), true, read->offset, read->summary);
    ASSERT_TRUE(next);
    ASSERT_EQ(next->summary.messages.size(), 2u);
    EXPECT_EQ(next->summary.messages[1].text, "two");
    EXPECT_TRUE(next->summary.turn_ended);
    EXPECT_EQ(next->offset, fs::file_size(path));
}

TEST(CursorTranscripts, BadLinesAreSkippedButConsumed) {
    TempDir dir;
    const auto path = dir / "t.jsonl";
    // In order: no JSON, bytes that are not UTF-8, a blank line, a role that is no string, an
    // array, and an object without role or type. Each one moves the offset on; otherwise a resumed
    // read would stop at the same line again.
    const std::string body = std::string("not json\n") + "\xff\xfe{}\n" + "   \n" + "{\"role\":5}\n" + "[1,2]\n" +
                             "{\"other\":true}\n";
    write_file(path, body);
    auto read = parse_transcript_range(path, own_ref(path, S1), true, 0, std::nullopt);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->offset, body.size());
    EXPECT_TRUE(read->summary.no_messages);
    // Nothing recognisable in a new transcript is not a finished turn.
    EXPECT_FALSE(read->summary.turn_ended);

    write_file(path, body + turn_ended());
    read = parse_transcript_range(path, own_ref(path, S1), true, 0, std::nullopt);
    EXPECT_TRUE(read->summary.turn_ended);
    EXPECT_TRUE(read->summary.no_messages);
}

TEST(CursorTranscripts, MissingFilesAndPipesFailWithoutBlocking) {
    TempDir dir;
    auto missing = parse_transcript_range(dir / "none.jsonl", own_ref(dir / "none.jsonl", S1), true, 0, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().display().starts_with("Failed to read directory: "));
    // Opening a pipe in the ordinary way waits for a writer, and none comes here, so the read has
    // to turn it down instead of blocking.
    const auto fifo = dir / (std::string(SUB) + ".jsonl");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(parse_transcript_range(fifo, sub_ref(fifo, SUB, S1), true, 0, std::nullopt));
}

TEST(CursorTranscripts, StartTimeIsKeptAcrossReads) {
    TempDir dir;
    const auto path = dir / "t.jsonl";
    write_file(path, user("a"));
    auto read = parse_transcript_range(path, own_ref(path, S1), true, 0, std::nullopt);
    ASSERT_TRUE(read && read->summary.started_at_ms);
    auto copy = read->summary;
    // 42 ms after 1970 cannot be the start of a file written just now, so finding it again shows
    // that it came from the summary passed in and not from the file.
    copy.started_at_ms = 42;
    write_file(path, user("a") + user("b"));
    auto next = parse_transcript_range(path, own_ref(path, S1), true, read->offset, copy);
    EXPECT_EQ(next->summary.started_at_ms, 42);
}

// Lines that tell simdjson's and nlohmann's readings apart if the fast path strays: repeated keys,
// key order, escapes, numbers, text cut inside a multi-byte character, lines simdjson refuses.
std::vector<std::string> tricky_lines() {
    // 198 x's, then characters of two, three and four bytes: é is the 199th and € the 200th, so
    // the cut falls after 198 + 2 + 3 = 203 bytes, just before the four-byte character.
    const std::string cut_zone = std::string(198, 'x') + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" + std::string(900, 'y');
    const std::string wide = [] {
        std::string text;
        for (int i = 0; i < 300; ++i) text += "\xf0\x9f\x98\x80";
        return text;
    }();
    // For a repeated key nlohmann keeps the last value: type turn_ended followed by type other
    // does not end a turn, while the reverse does. Some numbers sit on the edges of 64 bits,
    // 18446744073709551615 being the largest unsigned value and -9223372036854775808 the smallest
    // signed one; 99999999999999999999 and -9223372036854775809 lie just outside or well past
    // them.
    std::vector<std::string> lines{
        R"({"type":"turn_ended"})",
        R"({"type":"turn_ended","type":"other"})",
        R"({"type":"other","type":"turn_ended"})",
        R"({"role":"user","role":"assistant","message":{"content":[{"type":"text","text":"last role wins"}]}})",
        R"({"role":"assistant","message":{"content":[{"type":"text","text":"a"}]},"message":{"content":[{"type":"text","text":"b"}]}})",
        R"({"role":"assistant","message":{"content":[{"type":"text","text":""},{"type":"text","text":""}]}})",
        R"({"role":"assistant","message":{"content":[{"type":"text"},{"text":"no type"},{"type":"text","text":1},"x",3]}})",
        R"({"role":"assistant","message":{"content":{"type":"text","text":"not an array"}}})",
        R"({"role":"assistant","message":[]})",
        R"({"role":7,"message":{"content":[{"type":"text","text":"role not a string"}]}})",
        R"({"role":"system","message":{"content":[{"type":"text","text":"other role"}]}})",
        R"({"role":"assistant","message":{"content":[{"type":"tool_use","name":"Edit","input":{"z":1,"a":{"y":[1,2.5,-0,-0.0,1e-400,1E2,18446744073709551615,-9223372036854775808],"b":null},"m":true,"a":"dup"}}]}})",
        R"({"role":"assistant","message":{"content":[{"type":"tool_use","name":"Shell","input":{"command":"printf \"\t\n\r\b\f\u0001\u001f\u007f\\ \/ \u00e9 \ud83d\ude00\"","raw":"\\t"}}]}})",
        R"({"role":"assistant","message":{"content":[{"type":"tool_use","input":"plain string"},{"type":"tool_use","name":5},{"type":"tool_use","name":"N","input":[]},{"type":"tool_use","name":"O","input":{}}]}})",
        R"({"role":"assistant","message":{"content":[{"type":"tool_use","name":"Task","input":{"subagent_type":"explore","subagent_type":"bugbot"}}]}})",
        R"({"role":"assistant","message":{"content":[{"type":"tool_use","name":"Task","input":{"subagent_type":3}}]}})",
        R"({"role":"assistant","message":{"content":[{"type":"tool_use","name":"Write","input":{"contents":")" + std::string(5000, 'c') + R"(","a":1}}]}})",
        R"({"role":"assistant","message":{"content":[{"type":"tool_use","name":"Write","input":{"b":")" + wide + R"("}}]}})",
        R"({"role":"assistant","message":{"content":[{"type":"text","text":")" + cut_zone + R"("}]}})",
        R"({"role":"assistant","message":{"content":[{"type":"text","text":")" + wide + R"("},{"type":"text","text":"more"}]}})",
        R"({"role":"user","message":{"content":[{"type":"text","text":")" + cut_zone + R"(<user_query> q </user_query>"}]}})",
        R"({"role":"user","message":{"content":[{"type":"text","text":"<timestamp>t</timestamp>"},{"type":"text","text":" You are an Explore agent "}]}})",
        R"({"role":"user","message":{"content":[{"type":"text","text":"   "}]}})",
        R"({"role":"assistant","message":{"content":[{"type":"text","text":"big int"}],"n":99999999999999999999}})",
        R"({"role":"assistant","message":{"content":[{"type":"tool_use","name":"T","input":{"n":99999999999999999999,"m":-9223372036854775809}}]}})",
        "\xef\xbb\xbf{\"role\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"after a byte order mark\"}]}}",
        " \t{\"role\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"padded\"}]}}\r",
        "\xc2\xa0{\"role\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"no-break space\"}]}}\xe2\x80\xa8",
        "\f{\"type\":\"turn_ended\"}\v",
        R"({"role":"assistant","message":{"content":[{"type":"text","text":"bad escape \x"}]}})",
        R"({"role":"assistant","message":{"content":[{"type":"text","text":"lone \ud800"}]}})",
        "{\"role\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"bad \xff utf-8\"}]}}",
        "{\"role\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"raw \x01 control\"}]}}",
        R"({"role":"assistant"} trailing)",
        R"({"role":"assistant","n":1e400})",
        R"([{"role":"assistant"}])",
        R"("role")",
        "",
        "   ",
        "{",
    };
    // Deeper than simdjson's limit, which nlohmann's reader still takes.
    lines.push_back(R"({"role":"assistant","message":{"content":[{"type":"tool_use","name":"D","input":)" +
                    std::string(1100, '[') + std::string(1100, ']') + "}]}}");
    // No line holds a raw line feed, only escaped ones. The whole-file test joins the lines with
    // line feeds, and a raw one would split a line there that the single-line test reads as one.
    return lines;
}

// Runs each line through both readers in all four settings, since truncation decides how much of a
// text is kept and the sub-agent flag whether a role is inferred. Fresh summaries for each line
// keep one line's role or turn end from hiding a difference in the next.
TEST(CursorTranscripts, ParsedLinesReadExactlyAsThePlainReaderReadsThem) {
    for (const auto& line : tricky_lines()) {
        for (const bool truncate : {true, false}) {
            for (const bool subagent : {true, false}) {
                CursorTranscriptSummary fast, plain;
                // Messages take their timestamp from modified_at, so it is set before reading and
                // alike in both.
                fast.modified_at = plain.modified_at = "2026-01-01T00:00:00+00:00";
                const bool fast_record = read_transcript_line(fast, subagent, truncate, line);
                const bool plain_record = read_transcript_line_plain(plain, subagent, truncate, line);
                EXPECT_EQ(fast_record, plain_record) << line.substr(0, 200);
                EXPECT_EQ(fast.turn_ended, plain.turn_ended) << line.substr(0, 200);
                EXPECT_EQ(fast.agent_role, plain.agent_role) << line.substr(0, 200);
                // Stops here on a difference, because the loop indexes both lists up to the size
                // of the first.
                ASSERT_EQ(fast.messages.size(), plain.messages.size()) << line.substr(0, 200);
                for (std::size_t i = 0; i < fast.messages.size(); ++i) {
                    EXPECT_EQ(fast.messages[i].text, plain.messages[i].text) << line.substr(0, 200);
                    EXPECT_EQ(fast.messages[i].role, plain.messages[i].role);
                    EXPECT_EQ(fast.messages[i].kind, plain.messages[i].kind);
                    EXPECT_EQ(fast.messages[i].timestamp, plain.messages[i].timestamp);
                }
            }
        }
    }
}

// One summary takes all the lines here, so what a line leaves behind for later ones, such as a
// role that is already set, is compared as well.
TEST(CursorTranscripts, AWholeFileOfTrickyLinesReadsAsLineByLine) {
    TempDir dir;
    const auto path = dir / "t.jsonl";
    std::string body;
    for (const auto& line : tricky_lines()) body += line + "\n";
    write_file(path, body);
    auto read = parse_transcript_range(path, sub_ref(path, SUB, S1), true, 0, std::nullopt);
    ASSERT_TRUE(read);
    CursorTranscriptSummary plain;
    // Set before the lines are read, since each message copies it as its timestamp and whole
    // messages are compared below.
    plain.modified_at = read->summary.modified_at;
    for (const auto& line : tricky_lines()) read_transcript_line_plain(plain, true, true, line);
    ASSERT_EQ(read->summary.messages.size(), plain.messages.size());
    for (std::size_t i = 0; i < plain.messages.size(); ++i) EXPECT_EQ(read->summary.messages[i], plain.messages[i]);
    EXPECT_EQ(read->summary.agent_role, plain.agent_role);
    EXPECT_EQ(read->offset, body.size());
}

// The hash fed while reading is the hash of exactly the consumed bytes.
support::cache::ContentHash hash_of(const fs::path& path, std::uint64_t end) {
    return support::cache::hash_range(path, 0, end)->hash;
}

TEST(CursorTranscripts, LinesAcrossReadBlocksAreWholeAndHashedOnce) {
    TempDir dir;
    const auto path = dir / "t.jsonl";
    // Lines of odd lengths, so that many straddle the reader's blocks; then an unfinished one.
    std::string body;
    std::size_t count = 0;
    // n % 977 adds between 0 and 976 letters, so line ends drift across the block boundaries.
    // count ends as the number of complete lines written.
    for (std::size_t n = 0; body.size() < 3 * support::lines::READ_BLOCK; ++n, ++count)
        body += assistant(std::to_string(n) + std::string(n % 977, 'a'));
    // The open record has no line feed, so it belongs neither to the offset nor to the hash.
    write_file(path, body + R"({"role":"user","message":{"content":[{"type":"text","text":"unfini)");
    support::cache::ContentHash hash;
    // Truncation is off, since the texts run well past 200 characters and are compared whole.
    auto read = read_transcript_range(path, own_ref(path, S1), false, 0, std::nullopt, &hash,
                                      CursorMessages::Keep::Every);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->offset, body.size());
    EXPECT_TRUE(read->hashed);
    EXPECT_EQ(hash, hash_of(path, body.size()));
    ASSERT_EQ(read->summary.messages.size(), count);
    for (std::size_t n = 0; n < count; ++n)
        ASSERT_EQ(read->summary.messages[n].text, std::to_string(n) + std::string(n % 977, 'a'));

    // Continued from the offset: the finished line is read once, the hash goes on.
    write_file(path, body + user("finished") + user("next"));
    // hash goes back in as the last read left it and takes in only the new bytes. The unfinished
    // tail could be replaced by other text because its bytes had not been consumed.
    auto next = read_transcript_range(path, own_ref(path, S1), false, read->offset, read->summary, &hash,
                                      CursorMessages::Keep::Every);
    ASSERT_TRUE(next);
    ASSERT_EQ(next->summary.messages.size(), count + 2);
    EXPECT_EQ(next->summary.messages[count].text, "finished");
    // Hashing in two steps gives the same value as hashing the file once from its start, so the
    // result stands for the whole prefix and not for the last piece.
    EXPECT_EQ(hash, hash_of(path, fs::file_size(path)));
}

TEST(CursorTranscripts, AnOverLongLineIsSkippedButConsumed) {
    TempDir dir;
    const auto path = dir / "t.jsonl";
    const auto huge = assistant(std::string(support::lines::MAX_LINE_BYTES + 10, 'h'));
    write_file(path, user("before") + huge + user("after"));
    support::cache::ContentHash hash;
    auto read = read_transcript_range(path, own_ref(path, S1), true, 0, std::nullopt, &hash,
                                      CursorMessages::Keep::Every);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->summary.messages.size(), 2u);
    EXPECT_EQ(read->summary.messages[0].text, "before");
    EXPECT_EQ(read->summary.messages[1].text, "after");
    EXPECT_EQ(read->offset, fs::file_size(path));
    // The offset counts the skipped bytes but the hash lacks them, so the two no longer describe
    // the same prefix. hashed reports this, and a caller that needs the hash has to compute it
    // from the file.
    EXPECT_FALSE(read->hashed) << "the skipped line's bytes never reached the hash";
}

// A message as readable text, to compare and to show.
std::optional<std::string> shown(const CursorMessage* m) {
    // A null pointer gives nullopt, so two absent messages compare equal, and present ones compare
    // by content and not by address.
    if (!m) return std::nullopt;
    return m->timestamp + " " + m->role + " " + std::to_string(static_cast<int>(m->kind)) + " " + m->text;
}

// Written, then given one fixed modification time (messages carry the time they were read at).
void write_at_fixed_time(const fs::path& path, const std::string& body) {
    write_file(path, body);
    // Sets access and modification time alike. Without a fixed value the split reads would stamp
    // their messages with other times than the whole read did, and the comparisons through shown
    // would fail.
    const struct timespec times[2] = {{1'700'000'000, 5}, {1'700'000'000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A digest answers the session list's questions (count, first user message, newest message, reply
// after the last prompt) as the list of every message does, read whole or in any two pieces.
TEST(CursorTranscripts, ADigestAnswersAsEveryMessageDoes) {
    // 199 x's and a four-byte character make up the 200, so the cut keeps 203 bytes and drops the
    // é and the y's.
    const std::string cut = std::string(199, 'x') + "\xf0\x9f\x98\x80\xc3\xa9" + std::string(50, 'y');
    const std::string tool_only =
        R"({"role":"assistant","message":{"content":[{"type":"tool_use","name":"Shell","input":{"c":"ls"}}]}})" "\n";
    const std::string blank_answer = assistant(" \t\n\xe3\x80\x80");
    // The entries are whole lines, so each split below falls between two records and not inside
    // one.
    const std::vector<std::vector<std::string>> cases{
        {},
        {turn_ended()},
        {R"({"role":"system","message":{"content":[{"type":"text","text":"sys"}]}})" "\n"},
        {user("<timestamp>t</timestamp>  ")},                      // a prompt without a request
        {assistant("hello"), user("fix it"), assistant(cut)},
        {user("a"), assistant("answer"), tool_only, tool_only, task_call("explore")},
        {user("a"), assistant("answer"), blank_answer, tool_only},
        {user("a"), assistant("answer"), user(cut), tool_only},   // the prompt ends the reply
        {assistant("first"), blank_answer},
        {user("<user_query>  " + cut + " </user_query> rest"), assistant("b"), turn_ended(), user("c"), turn_ended()},
        {user("explore the code, general-purpose"), task_call("bugbot"), assistant("done"), "not json\n",
         "\xff\xfe\n"},
    };
    TempDir dir;
    const auto path = dir / "t.jsonl";
    for (std::size_t c = 0; c < cases.size(); ++c) {
        for (const bool subagent : {false, true}) {
            const auto ref = subagent ? sub_ref(path, SUB, S1) : own_ref(path, S1);
            std::string body;
            for (const auto& line : cases[c]) body += line;
            write_at_fixed_time(path, body);
            auto every = parse_transcript_range(path, ref, true, 0, std::nullopt);
            ASSERT_TRUE(every);
            const auto& e = every->summary;
            // Splits run from 0 to the number of lines, both included: at 0 the first read sees an
            // empty file, and at the end the second read finds nothing new. Either way the answers
            // must be those of a single read.
            for (std::size_t split = 0; split <= cases[c].size(); ++split) {
                std::string head;
                for (std::size_t i = 0; i < split; ++i) head += cases[c][i];
                write_at_fixed_time(path, head);
                auto first = read_transcript_range(path, ref, true, 0, std::nullopt, nullptr,
                                                   CursorMessages::Keep::Digest);
                ASSERT_TRUE(first);
                write_at_fixed_time(path, body);
                // Asks for Every, but the summary passed in began as a digest, and that decides.
                auto digest = read_transcript_range(path, ref, true, first->offset, first->summary, nullptr,
                                                    CursorMessages::Keep::Every);
                ASSERT_TRUE(digest);
                const auto& d = digest->summary;
                const auto at = ::testing::Message() << "case " << c << " sub-agent " << subagent << " split " << split;
                EXPECT_EQ(d.messages.keep(), CursorMessages::Keep::Digest) << at << ": a continued summary keeps its way";
                EXPECT_TRUE(d.messages.all().empty()) << at;
                EXPECT_EQ(d.messages.size(), e.messages.size()) << at;
                EXPECT_EQ(shown(d.messages.first_user()), shown(e.messages.first_user())) << at;
                EXPECT_EQ(shown(d.messages.latest()), shown(e.messages.latest())) << at;
                EXPECT_EQ(shown(d.messages.reply()), shown(e.messages.reply())) << at;
                EXPECT_EQ(d.no_messages, e.no_messages) << at;
                EXPECT_EQ(d.agent_role, e.agent_role) << at;
                EXPECT_EQ(d.turn_ended, e.turn_ended) << at;
            }
        }
    }
}

// The answers of a list of every message, by the list itself.
TEST(CursorTranscripts, EveryMessageAnswersFromItsList) {
    // The answers follow different rules: the first user message; the newest message that is no
    // tool call, even a blank one; and the newest assistant text with content since the last
    // prompt. Here they are "fix", the blank fourth message and "Fixed.", with the tool call at
    // the end passed over.
    const CursorMessages messages{{"t", "assistant", "hello", MessageType::Assistant},
                                  {"t", "user", "fix", MessageType::User},
                                  {"t", "assistant", "Fixed.", MessageType::Assistant},
                                  {"t", "assistant", "  ", MessageType::Assistant},
                                  {"t", "assistant", "Shell {}", MessageType::ToolUse}};
    EXPECT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages.first_user()->text, "fix");
    EXPECT_EQ(messages.latest()->text, "  ");
    EXPECT_EQ(messages.reply()->text, "Fixed.");
    const CursorMessages prompted{{"t", "assistant", "old", MessageType::Assistant}, {"t", "user", "new", MessageType::User}};
    // The prompt is the last message, so no reply belongs to it yet, and the older answer does not
    // count.
    EXPECT_EQ(prompted.reply(), nullptr);
    // With no messages the answer is null, so callers have to check before they read the text.
    EXPECT_EQ(CursorMessages().latest(), nullptr);
}

}  // namespace
}  // namespace orvane::cursor
