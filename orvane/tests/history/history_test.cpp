// The merged history over a home holding all four agents' sessions.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "claude/parser.hpp"
#include "history/history.hpp"
#include "support/cache.hpp"
#include "support/stored_file.hpp"
#include "history_fixture.hpp"
#include "pi/transcript.hpp"

namespace orvane::history {
namespace {

using namespace orvane::history_testing;

constexpr const char* CURSOR_ID = "cccccccc-0000-0000-0000-000000000001";

TEST(ParseHistoryJsonl, OneEntryPerSession) {
    // For s1 the display comes from the newest line (300) and the project from the oldest (100),
    // wherever they stand in the file. For s2, with equal times, the later line gives the display
    // and the first one the project. Both lines of s3 are dropped, since a time must be a whole
    // number that is not negative. So are those of s5, for a repeated key, a display that is a
    // number and text after the object. A line ending in "\r\n" is accepted.
    const std::string text =
        R"({"display":"two hundred","timestamp":200,"project":"/p/late","sessionId":"s1"})" "\n"
        R"({"display":"one hundred","timestamp":100,"project":"/p/early","sessionId":"s1"})" "\n"
        R"({"display":"three hundred","timestamp":300,"project":"/p/latest","sessionId":"s1"})" "\r\n"
        R"({"display":"first","timestamp":50,"project":"/p/one","sessionId":"s2"})" "\n"
        R"({"display":"second","timestamp":50,"project":"/p/two","sessionId":"s2"})" "\n"
        R"({"display":"negative","timestamp":-5,"project":"/p","sessionId":"s3"})" "\n"
        R"({"display":"fraction","timestamp":1.5,"project":"/p","sessionId":"s3"})" "\n"
        R"({"display":"no id","timestamp":900})" "\n"
        R"({"display":"empty id","timestamp":900,"sessionId":""})" "\n"
        R"({"display":"twice","display":"again","timestamp":900,"sessionId":"s5"})" "\n"
        R"({"display":7,"timestamp":900,"sessionId":"s5"})" "\n"
        R"({"display":"trailing","timestamp":900,"sessionId":"s5"} x)" "\n"
        "   \n"
        R"({"sessionId":"s4","other":[1,2]})" "\n";
    const auto entries = parse_history_jsonl(text);
    // Three sessions are left, newest first: s1 at 300, s2 at 50 and s4 at 0. The lines with a
    // time of 900 would have come first had they counted.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].session_id, "s1");
    EXPECT_EQ(entries[0].display, "three hundred");
    EXPECT_EQ(entries[0].project, "/p/early");
    EXPECT_EQ(entries[0].project_name, "early");
    EXPECT_EQ(entries[0].timestamp, 300);
    EXPECT_EQ(entries[0].provider, "claudeCode");
    // Claude Code's own lines say nothing of these two, so they stay unset; the command prints
    // them as null.
    EXPECT_FALSE(entries[0].surface);
    EXPECT_FALSE(entries[0].agent_kind);
    EXPECT_EQ(entries[1].session_id, "s2");
    EXPECT_EQ(entries[1].display, "second");
    EXPECT_EQ(entries[1].project, "/p/one");
    // An id alone is enough for an entry: the time is then 0, the display empty and the project's
    // name "unknown". The member "other" is ignored.
    EXPECT_EQ(entries[2].session_id, "s4");
    EXPECT_EQ(entries[2].timestamp, 0);
    EXPECT_EQ(entries[2].display, "");
    EXPECT_EQ(entries[2].project_name, "unknown");
}

// Claude Code's history lines and the Codex archive hold unsigned times: one beyond the entry's
// signed range is its largest time, never wrapped round to a time before 1970.
TEST(HistoryTimes, UnsignedTimesBeyondTheRangeAreTheLargest) {
    // The largest unsigned value, then one more than the largest signed value, then that value
    // itself. A plain conversion would turn the first into -1 and the second into the smallest
    // time there is, and both sessions would sort last.
    const std::string text =
        R"({"display":"max","timestamp":18446744073709551615,"sessionId":"s-max"})" "\n"
        R"({"display":"just over","timestamp":9223372036854775808,"sessionId":"s-over"})" "\n"
        R"({"display":"largest","timestamp":9223372036854775807,"sessionId":"s-largest"})" "\n"
        R"({"display":"small","timestamp":300,"sessionId":"s-small"})" "\n";
    const auto entries = parse_history_jsonl(text);
    ASSERT_EQ(entries.size(), 4u);
    // The three share one time, so the fourth entry, at 300, has to be the last.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(entries[i].timestamp, INT64_MAX) << entries[i].session_id;
    EXPECT_EQ(entries[3].session_id, "s-small");
    EXPECT_EQ(entries[3].timestamp, 300);

    codex::archive::CodexRolloutSnapshot thread;
    thread.thread_id = "t-max";
    // The two times differ widely, so the check below also shows that the entry takes the time of
    // the last update and not of the creation.
    thread.created_at_ms = 5;
    thread.updated_at_ms = UINT64_MAX;
    const auto codex = codex_history_entries({thread});
    ASSERT_EQ(codex.size(), 1u);
    EXPECT_EQ(codex[0].timestamp, INT64_MAX);
}

TEST(ProjectName, LastComponent) {
    // A slash at the end is ignored, so "/a/b/" gives "b". The root, an empty path, a final ".."
    // and a name that is not UTF-8 have no usable last part and give "unknown". A relative path is
    // accepted.
    const std::pair<std::string, std::string> cases[] = {
        {"/Users/me/my.app", "my.app"}, {"/", "unknown"}, {"", "unknown"}, {"/a/b/", "b"},
        {"/a/..", "unknown"}, {"/a/\xff", "unknown"}, {"rel", "rel"},
    };
    for (const auto& [project, name] : cases) EXPECT_EQ(project_name_of(project), name) << project;
}

TEST(GetHistory, EveryAgentNewestFirstWithTies) {
    Home home;
    constexpr std::int64_t TIE = 1'767'600'000'000;  // 2026-01-05

    // Claude Code: s-app (three lines, project with a dot), s-root, s-tie, and one without transcript.
    home.history_line({{"display", "later"}, {"timestamp", TIE - 3000}, {"project", "/elsewhere"}, {"sessionId", "s-app"}});
    // The second line of s-app in the file, but the older one: it gives the project, while the
    // line at TIE - 3000 gives the display and the place in the list.
    home.history_line({{"display", "early"}, {"timestamp", TIE - 9000}, {"project", "/Users/me/my.app"}, {"sessionId", "s-app"}});
    home.history_line({{"display", "root"}, {"timestamp", TIE - 7000}, {"project", "/"}, {"sessionId", "s-root"}});
    home.history_line({{"display", "tie"}, {"timestamp", TIE}, {"project", "/home/u/t\u00e9st"}, {"sessionId", "s-tie"}});
    // Newer than the tied sessions, so it would stand at the head of the list if a session without
    // a transcript were kept.
    home.history_line({{"display", "gone"}, {"timestamp", TIE + 9000}, {"project", "/home/u/x"}, {"sessionId", "s-gone"}});
    // An id with a path in it must not lead to the transcript of another session; no entry comes
    // of it.
    home.history_line({{"display", "escape"}, {"timestamp", TIE + 9000}, {"project", "/home/u/x"}, {"sessionId", "../s-app"}});
    home.transcript("-Users-me-my-app", "s-app",
                    claude_user("early") + R"({"type":"custom-title","customTitle":"Named","sessionId":"s-app"})" "\n" +
                        R"({"type":"ai-title","aiTitle":"Generated","sessionId":"s-app"})" "\n");
    home.transcript("-", "s-root", claude_user("root"));
    home.transcript("-home-u-t-st", "s-tie", claude_user("tie"));

    // Codex: a thread from TIE - 4000 to TIE, an internal one, one from 1000 to 5000.
    home.rollout("t-tie", TIE - 4000, TIE, "/home/u/codex", "codex prompt");
    // The newest time of them all, yet a thread started by a subagent is not listed.
    home.rollout("t-internal", TIE - 4000, TIE + 50000, "/home/u/codex", "internal", {{"subagent", "review"}});
    home.rollout("t-old", 1000, 5000, "/home/u/old", "old prompt");

    // Cursor: one transcript modified at TIE.
    const auto cursor = home.cursor_transcript("home-u-cur", CURSOR_ID, cursor_user("cursor prompt"));
    // The Cursor line holds no time, so the file's own time is what puts this session into the
    // tie.
    set_mtime_ms(cursor, TIE);

    // Pi: a header at TIE; a header at 0 (the file's time counts); a 500-character first prompt
    // after a user message of blanks.
    home.pi_transcript("--home-u-pi--", "2026-01-05_p-tie.jsonl",
                       pi_testing::lines({pi_testing::flat_header("/home/u/pi", iso(TIE)), pi_testing::user("pi prompt")}));
    const auto zero = home.pi_transcript(
        "--home-u-pi--", "2026-01-05_p-zero.jsonl",
        pi_testing::lines({R"({"type":"session","timestamp":0,"cwd":"/home/u/pi"})", pi_testing::user("   "),
                           pi_testing::user(std::string(500, 'x'))}));
    // Decides the place of p-zero, because a header time of 0 does not count: between s-app at TIE
    // - 3000 and s-root at TIE - 7000.
    set_mtime_ms(zero, TIE - 5000);

    auto history = get_history_in(home.path());
    ASSERT_TRUE(history) << history.error();
    std::vector<std::pair<std::string, std::string>> order;
    for (const auto& e : *history) order.emplace_back(e.provider, e.session_id);
    // The first four share the time TIE and show the order of the agents within a tie: Claude
    // Code, Codex, Cursor, Pi. The rest go by time, down to t-old at 5000. Four sessions are
    // written and then missing here on purpose of the rules above: s-gone, "../s-app" and
    // t-internal have no place in the list, and no other entry may stand in for them.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"claudeCode", "s-tie"}, {"codex", "t-tie"},  {"cursor", CURSOR_ID},      {"pi", "p-tie"},
        {"claudeCode", "s-app"}, {"pi", "p-zero"},    {"claudeCode", "s-root"}, {"codex", "t-old"},
    };
    EXPECT_EQ(order, expected);

    // Returns a reference into the history, so it is valid as long as that is unchanged. An id
    // that is not there throws, which ends the test with the id in the message.
    const auto find = [&](std::string_view id) -> const HistoryEntry& {
        for (const auto& e : *history)
            if (e.session_id == id) return e;
        throw std::runtime_error("no entry " + std::string(id));
    };
    const auto& app = find("s-app");
    EXPECT_EQ(app.display, "later");
    EXPECT_EQ(app.project, "/Users/me/my.app");
    EXPECT_EQ(app.project_name, "my.app");
    EXPECT_EQ(app.custom_title, "Named");
    EXPECT_EQ(app.ai_title, "Generated");
    EXPECT_EQ(find("s-root").project_name, "unknown");
    EXPECT_EQ(find("s-tie").project_name, "t\u00e9st");

    const auto& codex = find("t-old");
    // The thread ran from 1000 to 5000, and its end is what counts.
    EXPECT_EQ(codex.timestamp, 5000);
    EXPECT_EQ(codex.project, "/home/u/old");
    EXPECT_EQ(codex.surface, "cli");
    EXPECT_EQ(codex.agent_kind, "root");

    const auto& pi_zero = find("p-zero");
    EXPECT_EQ(pi_zero.timestamp, TIE - 5000);
    // The message of blanks is passed over, and the 500 characters of the next one are cut to 400,
    // with no dots added.
    EXPECT_EQ(pi_zero.display, std::string(400, 'x'));
    EXPECT_EQ(pi_zero.project, "/home/u/pi");
    EXPECT_EQ(pi_zero.surface, "cli");
    EXPECT_EQ(pi_zero.agent_kind, "root");
    EXPECT_EQ(find("p-tie").display, "pi prompt");
    EXPECT_EQ(find(CURSOR_ID).surface, "cursor");
}

TEST(GetHistory, EmptyHomeAndUnreadableHistory) {
    {
        // None of the agents' folders exists here. That is an empty history and not an error.
        Home home;
        auto history = get_history_in(home.path());
        ASSERT_TRUE(history);
        EXPECT_TRUE(history->empty());
    }
    {
        Home home;
        // The bad byte stands inside a line that is otherwise well formed. The read as a whole
        // fails; the line is not just skipped.
        home.history_raw("{\"display\":\"\xff\",\"sessionId\":\"s\"}");
        auto history = get_history_in(home.path());
        ASSERT_FALSE(history);
        EXPECT_EQ(history.error(), "Failed to read history.jsonl: stream did not contain valid UTF-8");
    }
    {
        // Something that is not a file, in the history's place: refused without blocking.
        Home home;
        // mkfifo does not create the folders above the pipe.
        fs::create_directories(home.claude());
        // Opening a pipe for reading normally waits until someone opens it for writing. Nobody
        // does here, so a reader that opened it in the plain way would hang the test.
        ASSERT_EQ(::mkfifo((home.claude() / "history.jsonl").c_str(), 0600), 0);
        auto history = get_history_in(home.path());
        ASSERT_FALSE(history);
        EXPECT_EQ(history.error(), "Failed to read history.jsonl: not a regular file");
    }
}

// Each reader that takes only regular files, or files up to a size, names the real reason it
// refused one: a folder is "Is a directory" where the text is the system's own (the sessions
// index keeps "not a regular file" for any kind, as its open does); a pipe, which has no error
// number of its own, is "not a regular file"; a socket cannot be opened at all and says so; a
// file over a bound names the bound.
enum class Kind { Folder, Pipe, Socket, TooBig };

// Puts something of the given kind at the path, with the folders above it. The ASSERTs return only
// from this function: the caller goes on, and its own check then fails as well.
void make(Kind kind, const fs::path& path, std::uint64_t big) {
    fs::create_directories(path.parent_path());
    switch (kind) {
        case Kind::Folder:
            fs::create_directories(path);
            return;
        case Kind::Pipe:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            return;
        case Kind::Socket: {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // Strictly less, because the copy below takes one byte more than the path has, for the
            // closing zero.
            ASSERT_LT(path.native().size(), sizeof address.sun_path);
            std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
            // bind() is what creates the socket's entry in the file system. The entry stays when
            // the descriptor is closed, so the reader finds a socket that nobody is listening on.
            ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            ::close(fd);
            return;
        }
        case Kind::TooBig: {
            // Sparse: the size is there, the disk is not used.
            { std::ofstream touch(path); }
            // One byte over the bound: with a bound of 64 the file has 65 bytes.
            fs::resize_file(path, big + 1);
            return;
        }
    }
}

TEST(FileKinds, EachReaderNamesTheRealReasonForAFileItRefuses) {
    // How to reach one reader: where its file lies in a home, and a call that returns its error,
    // or "read" if it accepted the file. A wrongly accepted file thus shows up as a difference in
    // text.
    struct Reader {
        std::string name;
        std::uint64_t bound;  // what TooBig goes past
        std::function<fs::path(const fs::path& home)> place;
        std::function<std::string(const fs::path& home, const fs::path& file)> read;
    };
    const Reader readers[] = {
        {"history", 0, [](const fs::path& home) { return home / ".claude" / "history.jsonl"; },
         [](const fs::path& home, const fs::path&) {
             // This reader is given the home and finds the file itself; the other two are given
             // the file's path.
             auto history = get_history_in(home);
             return history ? std::string("read") : history.error();
         }},
        {"sessions index", support::cache::WHOLE_FILE_LIMIT,
         [](const fs::path& home) { return home / ".claude" / "projects" / "-p" / "sessions-index.json"; },
         [](const fs::path&, const fs::path& file) {
             auto index = claude::parser::parse_sessions_index(file);
             return index ? std::string("read") : index.error();
         }},
        {"stored file", 64, [](const fs::path& home) { return home / ".claude" / "cost-cache.json"; },
         [](const fs::path&, const fs::path& file) {
             // The limit has to be the same 64 as the bound in this row, or the file made for
             // TooBig would not be the size the test means.
             auto contents = support::stored_file::read(file, 64);
             // Whatever is not Unreadable counts as "read", so a file reported as absent would
             // fail the comparison too.
             return contents.found == support::stored_file::Contents::Found::Unreadable ? contents.problem
                                                                                         : std::string("read");
         }},
    };
    struct Expected {
        std::string reader;
        Kind kind;
        std::string error;
    };
    // The number in the text for the sessions index is 16 MiB and has to follow WHOLE_FILE_LIMIT
    // if that changes. "No such device or address" is the system's answer to opening a socket as a
    // file. The history has no row for TooBig, so its bound of 0 is not used.
    const Expected expected[] = {
        {"history", Kind::Folder, "Failed to read history.jsonl: Is a directory"},
        {"history", Kind::Pipe, "Failed to read history.jsonl: not a regular file"},
        {"history", Kind::Socket, "Failed to read history.jsonl: No such device or address"},
        {"sessions index", Kind::Folder, "Failed to open sessions-index.json: not a regular file"},
        {"sessions index", Kind::Pipe, "Failed to open sessions-index.json: not a regular file"},
        {"sessions index", Kind::Socket, "Failed to open sessions-index.json: No such device or address"},
        {"sessions index", Kind::TooBig, "Failed to parse sessions-index.json: larger than 16777216 bytes"},
        {"stored file", Kind::Folder, "Is a directory"},
        {"stored file", Kind::Pipe, "not a regular file"},
        {"stored file", Kind::Socket, "cannot open: No such device or address"},
        {"stored file", Kind::TooBig, "larger than 64 bytes"},
    };
    for (const auto& e : expected) {
        const auto reader = std::find_if(std::begin(readers), std::end(readers),
                                         [&](const Reader& r) { return r.name == e.reader; });
        // A name in the table above that matches no reader stops the test before the iterator is
        // used.
        ASSERT_NE(reader, std::end(readers));
        // A new home for each row, because several rows put a different kind of thing at the same
        // path.
        Home home;
        const fs::path file = reader->place(home.path());
        make(e.kind, file, reader->bound);
        EXPECT_EQ(reader->read(home.path(), file), e.error) << e.reader << " kind " << static_cast<int>(e.kind);
    }
}

TEST(GetHistory, PiTranscriptThatIsNotUtf8BeforeItsPromptIsLeftOut) {
    Home home;
    // The invalid bytes come between the header and the prompt, so no prompt is reached and the
    // session is left out.
    home.pi_transcript("--a--", "1_p-bad.jsonl",
                       pi_testing::lines({pi_testing::flat_header("/a"), "\xff\xfe", pi_testing::user("hi")}));
    // The same bytes after the prompt do no harm: the entry has what it needs by then. Only the
    // place of the line differs between the two files.
    home.pi_transcript("--a--", "1_p-late.jsonl",
                       pi_testing::lines({pi_testing::flat_header("/a"), pi_testing::user("hi"), "\xff\xfe"}));
    auto history = get_history_in(home.path());
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ((*history)[0].session_id, "p-late");
}

TEST(GetHistory, APiPromptLongerThanTheLineBoundIsTheEntrysText) {
    // What `pi -p` wrote for a 9 MiB prompt on its standard input: the prompt whole on one line.
    std::string giant;
    // 9 MiB in pieces of 16 bytes: 589,824 rounds give 9,437,184 characters.
    for (std::size_t i = 0; i < (9u << 20) / 16; ++i) giant += "0123456789abcdef";
    // Within this namespace "testing" is orvane::testing, the fixture's, and not gtest's.
    std::string text = testing::read_file(pi_testing::captured("print-oversized-prompt.jsonl"));
    // The 10 is the length of the placeholder. If the captured file did not hold it, find() would
    // give npos and replace() would throw.
    text.replace(text.find("GIANT-TEXT"), 10, giant);
    Home home;
    home.pi_transcript("--home-dev-project-a--", "2026-12-14T12-59-08-788Z_01a274a2-b073-7622-a177-e3f465cc1fda.jsonl",
                       text);
    auto history = get_history_in(home.path());
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 1u);
    // The expected text goes through the same cut as the entry's, so it follows PROMPT_CHARS if
    // that changes. The words before the pasted part come from the captured prompt and must be
    // kept at the start.
    EXPECT_EQ((*history)[0].display, pi::truncate_chars("SLOW giant paste " + giant, pi::PROMPT_CHARS));
    EXPECT_EQ((*history)[0].project, "/home/dev/project-a");
}

}  // namespace
}  // namespace orvane::history
