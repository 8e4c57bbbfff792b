// The history and search commands through the real `orvane` binary.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Common/Needs.hpp"
#include "cli/orvane_run.hpp"
#include "history_fixture.hpp"

namespace orvane::history {
namespace {

using namespace orvane::history_testing;
using nlohmann::json;

// Adds to the home a way to run the real binary against it. HOME names the temporary folder, so
// what the program lists or finds comes from the files a test wrote there first. Tests that expect
// success call out() and get the parsed document; tests of failures call run() and look at the
// code and both streams themselves.
struct Commands : Home {
    cli_testing::Ran run(const std::vector<std::string>& args) const {
        return cli_testing::run_program(ORVANE_BINARY, args,
                                        {"HOME=" + path().string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"});
    }
    // The exit code is checked with EXPECT because gtest's ASSERT macros need a function that
    // returns void. A failed run therefore still reaches the parse, and output that is not JSON
    // throws there and ends the test, with the program's error text already reported.
    json out(const std::vector<std::string>& args) const {
        const auto ran = run(args);
        EXPECT_EQ(ran.code, 0) << ran.err;
        return json::parse(ran.out);
    }
};

TEST(HistoryCommand, EntriesDatesAndLimit) {
    Commands home;
    // The reminder block is cut out of the display and "shown" is left. The time of 1500 ms gives
    // one second and a half after the epoch in the date.
    home.history_line({{"display", "<system-reminder>x</system-reminder>shown"}, {"timestamp", 1500}, {"project", "/home/u/a"},
                       {"sessionId", "s-one"}});
    // A timestamp of 0 is a real time, the epoch itself, and not a missing one: the entry is dated
    // 1970-01-01 and sorts after the one at 1500.
    home.history_line({{"display", "zero"}, {"timestamp", 0}, {"project", "/home/u/a"}, {"sessionId", "s-zero"}});
    // 150 characters is over the bound for firstPrompt, which comes out as the first 100 followed
    // by "...".
    home.transcript("-home-u-a", "s-one", claude_user(std::string(150, 'p')));
    home.transcript("-home-u-a", "s-zero", claude_user("<system-reminder>only</system-reminder>"));

    const auto all = home.out({"history"});
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["sessionId"], "s-one");
    EXPECT_EQ(all[0]["date"], "1970-01-01T00:00:01.500+00:00");
    EXPECT_EQ(all[0]["display"], "shown");
    EXPECT_EQ(all[0]["firstPrompt"], std::string(100, 'p') + "...");
    // The document is const, and nlohmann's const operator[] needs the key to exist, so these two
    // lines expect members that are present and null. That a member is absent has to be asked with
    // contains(), as for "truncated" below.
    EXPECT_EQ(all[0]["agentKind"], nullptr);
    EXPECT_EQ(all[0]["surface"], nullptr);
    EXPECT_EQ(all[0]["provider"], "claudeCode");
    EXPECT_EQ(all[0]["projectName"], "a");
    EXPECT_EQ(all[0]["timestamp"], 1500);
    EXPECT_FALSE(all[0].contains("truncated"));
    EXPECT_EQ(all[1]["date"], "1970-01-01T00:00:00+00:00");
    // A transcript prompt that cleans to nothing falls back to the display.
    EXPECT_EQ(all[1]["firstPrompt"], "zero");

    // A limit of 0 means no entries; it is not read as "no limit".
    EXPECT_EQ(home.out({"history", "--limit", "0"}), json::array());
    const auto one = home.out({"history", "-n", "1"});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["sessionId"], "s-one");

    // The byte 0xFF cannot occur in UTF-8. One such line makes the whole file unreadable: the two
    // good entries before it are not printed either, standard output stays empty and the error
    // goes to standard error as JSON.
    home.history_raw("\xff");
    const auto bad = home.run({"history"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, R"({"error":"Failed to read history.jsonl: stream did not contain valid UTF-8"})" "\n");
}

// A Codex thread or Pi session dated where the time type cannot reach is undated, exactly as one
// whose time is not a time at all: a Codex thread then counts as 0 and sorts last, a Pi session
// falls back to its file's time. Dates inside the range keep their place.
TEST(HistoryCommand, DatesOutsideTheTimeRangeAreUnknownTimes) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> ms;  // none: no time
    };
    // The years stand on both sides of what a signed 64-bit count of nanoseconds can hold, which
    // is 1677-09-21 to 2262-04-11. So 1678 and the first day of 2262 have a time, while the start
    // of 1677 and 2263 do not.
    const std::vector<Case> cases{
        {"0001-01-01T00:00:00.000Z", std::nullopt},
        {"1000-12-13T10:00:00.000Z", std::nullopt},
        {"1677-01-01T00:00:00.000Z", std::nullopt},
        {"1678-01-01T00:00:00.000Z", -9'214'560'000'000},
        {"2262-01-01T00:00:00.000Z", 9'214'646'400'000},
        {"2263-01-01T00:00:00.000Z", std::nullopt},
        {"9999-12-31T23:59:59.999Z", std::nullopt},
        {"not a time", std::nullopt},
    };
    constexpr std::int64_t NORMAL = 1'797'171'132'000;  // 2026-12-13
    // Two days before NORMAL, so a Pi session that falls back to its file's time is listed after
    // t-normal, and before a Codex thread that counts as 0.
    constexpr std::int64_t PI_FILE_TIME = 1'797'000'000'000;
    for (const Case& c : cases) {
        // A new home for each case, so that the files of the case before are not listed too.
        Commands home;
        home.rollout("t-normal", NORMAL, NORMAL, "/home/u/app", "normal prompt");
        // The path and records are put together by hand because Home::rollout takes milliseconds
        // and formats them; it could not write a text such as "not a time".
        const auto odd = home.path() / ".codex" / "sessions" / "2026" / "01" / "05" / "rollout-t-odd.jsonl";
        write_file(odd, codex_testing::session_meta(c.text, "t-odd", "/home/u/app", "codex_cli_rs", "cli") +
                            codex_testing::event(c.text, "user_message", {{"message", "odd prompt"}}) +
                            codex_testing::message(c.text, "user", "odd prompt"));
        const auto pi = home.pi_transcript("--home-u-pi--", "2026-01-05_p-odd.jsonl",
                                           pi_testing::lines({pi_testing::flat_header("/home/u/pi", c.text),
                                                              pi_testing::user("pi prompt", c.text)}));
        // Set after the file is written, since writing would move the time to now.
        set_mtime_ms(pi, PI_FILE_TIME);

        const auto all = home.out({"history"});
        std::map<std::string, json> by_id;
        std::vector<std::string> order;
        for (const auto& entry : all) {
            by_id[entry["sessionId"]] = entry;
            order.push_back(entry["sessionId"]);
        }
        // ASSERT leaves the test at the first wrong count, because the lookups by id below would
        // otherwise add null entries to the map and hide the cause.
        ASSERT_EQ(order.size(), 3u) << c.text << ": " << all.dump();
        // A thread's time is held at 0 or above. For 1678 the value is -9'214'560'000'000 and the
        // timestamp is 0, the same as for a text that is no time.
        const std::int64_t codex_ms = c.ms ? std::max<std::int64_t>(*c.ms, 0) : 0;
        EXPECT_EQ(by_id["t-odd"]["timestamp"], codex_ms) << c.text;
        // A Pi header counts only when its time is above 0. The 1678 header is readable but
        // negative, so the file's time is used, as it is for an unknown one.
        const std::int64_t pi_ms = c.ms && *c.ms > 0 ? *c.ms : PI_FILE_TIME;
        EXPECT_EQ(by_id["p-odd"]["timestamp"], pi_ms) << c.text;
        // The pairs are listed Codex before Pi and sorted stably, so equal times keep that order.
        // This matters for 2262-01-01, where both odd sessions have 9'214'646'400'000 and come
        // before t-normal.
        std::vector<std::pair<std::int64_t, std::string>> expected{
            {NORMAL, "t-normal"}, {codex_ms, "t-odd"}, {pi_ms, "p-odd"}};
        std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<std::string> expected_order;
        for (const auto& e : expected) expected_order.push_back(e.second);
        EXPECT_EQ(order, expected_order) << c.text;
    }
}

// A session whose transcript was last changed before 1970 is dated then, and listed after every
// later one: Cursor's and Pi's times come from the file, back to 1901-12-13, the earliest ext4
// keeps. The "timestamp" member stays within its documented range (not below 0); the date and
// the order carry the earlier time. Search hits over the same files carry it too.
TEST(HistoryCommand, SessionsChangedBefore1970KeepTheirDateAndPlace) {
    struct Case {
        std::string provider;
        std::string id;
        std::int64_t ms;
        std::string date;
    };
    // Newest first, as the list must come out.
    const std::vector<Case> cases{
        {"cursor", "cccccccc-0000-0000-0000-000000002001", 1'000'000'000'250, "2001-09-09T01:46:40.250+00:00"},
        {"codex", "t-1970", 1'000, "1970-01-01T00:00:01+00:00"},
        {"pi", "p-dec-1969", -500, "1969-12-31T23:59:59.500+00:00"},
        {"cursor", "cccccccc-0000-0000-0000-000000001969", -14'182'940'000, "1969-07-20T20:17:40+00:00"},
        {"pi", "p-1969", -14'182'941'000, "1969-07-20T20:17:39+00:00"},
        // Equal times: Cursor before Pi, as after 1970.
        {"cursor", "cccccccc-0000-0000-0000-000000001901", -2'147'483'648'000, "1901-12-13T20:45:52+00:00"},
        {"pi", "p-1901", -2'147'483'648'000, "1901-12-13T20:45:52+00:00"},
    };
    Commands home;
    // Files are written oldest first, the reverse of the expected list, so a listing that simply
    // followed the order of creation would fail.
    for (auto c = cases.rbegin(); c != cases.rend(); ++c) {
        const std::string prompt = "old times " + c->id;
        fs::path file;
        if (c->provider == "cursor") {
            file = home.cursor_transcript("home-u-cur", c->id, cursor_user(prompt));
        } else if (c->provider == "pi") {
            // No time in the header: the file's time dates the session.
            file = home.pi_transcript("--home-u-" + c->id + "--", "2026-01-05_" + c->id + ".jsonl",
                                      pi_testing::lines({R"({"type":"session","version":3,"id":"x","cwd":"/home/u/pi"})",
                                                         pi_testing::user(prompt)}));
        } else {
            // The rollout carries its time in its records as well, and both are 1'000 ms here: the
            // history and the search must agree on 1970-01-01T00:00:01.
            file = home.rollout(c->id, c->ms, c->ms, "/home/u/app", prompt);
        }
        // Has to come after the write above, which sets the time to now.
        pi_testing::set_mtime_ms(file, c->ms);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // tv_nsec counts forward from tv_sec even before 1970. For -500 ms the file holds -1
        // second and 500'000'000 nanoseconds, and -1000 + 500 gives -500 again. A file system that
        // cannot store the time is reported here and not as a wrong order later.
        ASSERT_EQ(std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000, c->ms)
            << c->id << ": the file system did not keep the time";
    }

    const auto all = home.out({"history"});
    std::vector<std::string> order;
    for (const auto& entry : all) order.push_back(entry["sessionId"]);
    std::vector<std::string> expected_order;
    for (const auto& c : cases) expected_order.push_back(c.id);
    EXPECT_EQ(order, expected_order) << all.dump();
    // The loop below indexes both lists with the same number, so a difference in size must stop
    // the test first.
    ASSERT_EQ(all.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& entry = all[i];
        SCOPED_TRACE(c.id);
        EXPECT_EQ(entry["provider"], c.provider);
        EXPECT_EQ(entry["date"], c.date);
        // For p-dec-1969 the time is -500, the timestamp is 0 and the date still says
        // 1969-12-31T23:59:59.500. Sorting by the printed timestamp would thus lose the order of
        // the sessions before 1970.
        EXPECT_EQ(entry["timestamp"], std::max<std::int64_t>(c.ms, 0));
    }

    // Each prompt begins with "old times", and the limit of 50 is well above the seven sessions,
    // so none is cut off.
    const auto found = home.out({"search", "old times", "--limit", "50"});
    std::map<std::string, std::string> modified;
    // Keyed by session, so the size check below counts sessions found and not hits.
    for (const auto& hit : found["hits"]) modified[hit["sessionId"]] = hit["modified"];
    ASSERT_EQ(modified.size(), cases.size()) << found.dump();
    for (const auto& c : cases) EXPECT_EQ(modified[c.id], c.date) << c.id;
}

// `history` keeps the transcripts' titles in a store file of its own across runs: whatever
// happens to a transcript, the document is the same with the store as the last run left it and
// without it.
TEST(HistoryCommand, TheSameWithAndWithoutTheTitleStore) {
    Commands home;
    const fs::path store = home.path() / ".cache" / "orvane" / "history-titles.json";
    // The line comes without its newline. The steps below add it themselves, which lets them leave
    // a last line unfinished.
    const auto ai = [](std::string_view title) {
        return R"({"type":"ai-title","aiTitle":")" + std::string(title) + R"(","sessionId":"s"})";
    };
    const auto custom = [](std::string_view title) {
        return R"({"type":"custom-title","customTitle":")" + std::string(title) + R"(","sessionId":"s"})";
    };
    const auto append = [](const fs::path& path, const std::string& bytes) { codex_testing::append_file(path, bytes); };
    // Three runs over the same transcripts: the first uses the store left by the step before, the
    // second the store the first has just brought up to date, and the third starts with none. The
    // third is the reference, since its titles can come only from the transcripts. It also leaves
    // a fresh store behind, which is what the next step's first run starts from.
    const auto document_agrees = [&](const std::string& label) {
        const auto warm = home.out({"history"});
        const auto again = home.out({"history"});
        fs::remove(store);
        const auto cold = home.out({"history"});
        EXPECT_EQ(warm, cold) << label;
        EXPECT_EQ(again, cold) << label;
        return cold;
    };
    // "-" stands for a title the entry does not have and "missing" for a session that is not
    // listed, so a failure tells the two apart.
    const auto titles_of = [](const json& document, std::string_view id) {
        for (const auto& entry : document)
            if (entry["sessionId"] == id)
                return std::pair(entry.value("aiTitle", std::string("-")), entry.value("customTitle", std::string("-")));
        return std::pair(std::string("missing"), std::string("missing"));
    };
    std::vector<fs::path> files;
    for (const char* id : {"s-a", "s-b", "s-c"}) {
        home.history_line({{"display", id}, {"timestamp", 1000}, {"project", "/home/u/a"}, {"sessionId", id}});
        files.push_back(home.transcript("-home-u-a", id, claude_user(std::string("prompt of ") + id, "/home/u/a")));
    }
    const fs::path a = files[0], b = files[1], c = files[2];
    // The content before titles were added. Steps that rewrite the file start from it, which drops
    // the titles appended since.
    const std::string base = read_file(a);
    // Done before the first step, so that "nothing changed" already has two titles to keep.
    append(a, custom("Named") + "\n" + ai("Gen") + "\n");

    // One change to a transcript, then the session to look at and the two titles it must show
    // afterwards.
    struct Step {
        std::string name;
        std::function<void()> change;
        std::string id;
        std::string ai;
        std::string custom;
    };
    // The steps build on one another and must stay in this order. B2 replaces B1 while "Bee" stays
    // from the step before. A title on a line without its newline counts at once. After the line
    // with the 0xFF byte nothing more is read, so "after" is ignored while C1 and "Half" remain.
    // "Other" is as long as "Named", so the rewritten file has the same size and the size alone
    // cannot show the change.
    const std::vector<Step> steps{
        {"nothing changed", [] {}, "s-a", "Gen", "Named"},
        {"titles appended", [&] { append(b, ai("B1") + "\n" + custom("Bee") + "\n"); }, "s-b", "B1", "Bee"},
        {"title changed", [&] { append(b, ai("B2") + "\n"); }, "s-b", "B2", "Bee"},
        {"unfinished last line", [&] { append(c, ai("C1")); }, "s-c", "C1", "-"},
        {"last line finished, another unfinished", [&] { append(c, "\n" + custom("Half")); }, "s-c", "C1", "Half"},
        {"an invalid line ends the titles", [&] { append(c, "\n{\"x\":\"\xff\"}\n" + ai("after") + "\n"); }, "s-c",
         "C1", "Half"},
        {"rewritten, same size", [&] { write_file(a, base + custom("Other") + "\n" + ai("Gen") + "\n"); }, "s-a", "Gen",
         "Other"},
        {"rewritten shorter", [&] { write_file(a, base + ai("A") + "\n"); }, "s-a", "A", "-"},
        {"replaced by a new file",
         [&] {
             // The new file is written beside the old one and renamed over it, so the path then
             // leads to a different file and not to the old one with new bytes. It holds no
             // generated title, hence the "-".
             write_file(a.string() + ".new", base + custom("New") + "\n");
             fs::rename(a.string() + ".new", a);
         },
         "s-a", "-", "New"},
    };
    for (const auto& step : steps) {
        step.change();
        const auto document = document_agrees(step.name);
        // Checked with ASSERT so that a lost session stops the run at the step that lost it; later
        // steps start from the state this one leaves.
        ASSERT_EQ(document.size(), 3u) << step.name;
        // Only the changed session is checked by value. The other two are covered by the
        // comparison of the runs with and without the store.
        EXPECT_EQ(titles_of(document, step.id), std::pair(step.ai, step.custom)) << step.name;
    }
    struct stat st {};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    // Read and write for the owner alone: the store holds titles and paths taken from private
    // sessions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The list's own store is left alone.
    EXPECT_FALSE(fs::exists(store.parent_path() / "titles.json"));

    // The store is what answers for an unchanged transcript: a title forged in it shows.
    home.out({"history"});
    // Taken after a run that found the transcripts unchanged, so the store describes them as they
    // are now.
    std::string forged = read_file(store);
    // B2 has been the title of s-b since the third step. The pattern has no space after the colon,
    // so it depends on the store being written as compact JSON.
    const std::string real = "\"ai\":\"B2\"";
    const auto at = forged.find(real);
    ASSERT_NE(at, std::string::npos) << forged;
    forged.replace(at, real.size(), "\"ai\":\"XX\"");
    // Only the store is changed and the transcript is left alone, so nothing tells the program to
    // read the title again. "XX" could not come from the transcript, while "Bee" is untouched.
    write_file(store, forged);
    EXPECT_EQ(titles_of(home.out({"history"}), "s-b"), std::pair(std::string("XX"), std::string("Bee")));

    // A transcript gone leaves the history and the store; a damaged store is ignored and replaced.
    fs::remove(b);
    // Not JSON at all. The first run of the comparison below meets this text and must give the
    // same document as the run without a store.
    write_file(store, "\x01 not a store");
    const auto without_b = document_agrees("a transcript removed");
    // s-b still has its line in history.jsonl, but without a transcript it is no longer listed.
    EXPECT_EQ(without_b.size(), 2u);
    home.out({"history"});
    // Paths are looked for in the raw text of the store: that of the removed transcript must be
    // gone, and that of a remaining one shows that the store was really written again.
    const auto kept = read_file(store);
    EXPECT_EQ(kept.find(b.string()), std::string::npos) << kept;
    EXPECT_NE(kept.find(a.string()), std::string::npos) << kept;
}

TEST(SearchCommand, DocumentLimitAndProject) {
    Commands home;
    for (int i = 1; i <= 5; ++i)
        home.transcript("-home-u-my-app", "s-" + std::to_string(i), claude_user("a match " + std::to_string(i), "/home/u/my-app"));
    // No index and no working folder in the records: the folder name is read with "/" for "-".
    home.transcript("-Users-ann-my-app", "s-6", R"({"type":"user","message":{"content":"a match 6"}})" "\n");
    // A sessions index names the project.
    home.transcript("-idx", "s-7", claude_user("a match 7", "/not/this"));
    // The transcript's own records say /not/this. The index gives /from/index for the same
    // session, and the index wins.
    write_file(home.projects() / "-idx" / "sessions-index.json",
               R"({"version":1,"entries":[{"sessionId":"s-7","fullPath":"/x","fileMtime":1,"firstPrompt":"p","messageCount":1,)"
               R"("created":"c","modified":"m","gitBranch":"","projectPath":"/from/index","isSidechain":false}]})");

    // The query comes back as it was typed, with its leading space and capitals, although the
    // matching itself ignores case by default.
    const auto all = home.out({"search", " MATCH", "--limit", "50"});
    EXPECT_EQ(all["query"], " MATCH");
    EXPECT_EQ(all["truncated"], false);
    ASSERT_EQ(all["hits"].size(), 7u);
    // Hits are checked by position below: 0 is s-1, 5 is s-6 and 6 is s-7, so the test also
    // depends on the order of the hits.
    const auto& first = all["hits"][0];
    EXPECT_EQ(first["sessionId"], "s-1");
    EXPECT_EQ(first["projectPath"], "/home/u/my-app");
    EXPECT_EQ(first["snippet"], "a match 1");
    EXPECT_EQ(first["provider"], "claudeCode");
    EXPECT_EQ(first["surface"], "claudeCode");
    EXPECT_EQ(first["agentKind"], "root");
    EXPECT_TRUE(first["modified"].get<std::string>().ends_with("+00:00"));
    // A folder name cannot tell a dash inside a name from a separator, so "-Users-ann-my-app"
    // reads as /Users/ann/my/app and not as /Users/ann/my-app.
    EXPECT_EQ(all["hits"][5]["projectPath"], "/Users/ann/my/app");
    EXPECT_EQ(all["hits"][6]["projectPath"], "/from/index");

    struct Case {
        std::vector<std::string> args;
        std::size_t hits;
        bool truncated;
    };
    // "truncated" is true as soon as the hits reach the limit, even if nothing is left over:
    // "match 1" fits one session and is truncated with a limit of 1, but not with 2. A limit of 0
    // gives no hits and is truncated too. The project "my-app" finds five sessions and not six,
    // because the path read for s-6 has "my/app" in it.
    const Case cases[] = {
        {{"search", "match", "--limit", "2"}, 2, true},
        {{"search", "match 1", "--limit", "1"}, 1, true},
        {{"search", "match 1", "--limit", "2"}, 1, false},
        {{"search", "match", "--limit", "0"}, 0, true},
        {{"search", "match", "--project", "my-app"}, 5, false},
        {{"search", "match", "--project", "/Users/ann"}, 1, false},
        {{"search", "Match", "--case-sensitive"}, 0, false},
        {{"search", "match 1", "--whole-word"}, 1, false},
        {{"search", "atch", "--whole-word"}, 0, false},
    };
    for (const auto& c : cases) {
        const auto doc = home.out(c.args);
        EXPECT_EQ(doc["hits"].size(), c.hits) << c.args[1] << " " << c.args.back();
        EXPECT_EQ(doc["truncated"], c.truncated) << c.args[1] << " " << c.args.back();
    }

    // Spaces and tabs alone count as an empty query, which is an error and not a search without
    // hits.
    const auto blank = home.run({"search", "  \t "});
    EXPECT_EQ(blank.code, 1);
    EXPECT_EQ(blank.out, "");
    EXPECT_EQ(blank.err, R"({"error":"Search query cannot be empty"})" "\n");
}

// A home whose Claude Code transcripts hold the prefilter's hard cases, and the searches run
// over it with the session ids each must find.
struct ScannerHome : Commands {
    // The ids are given in sorted order, because the test sorts what it found before comparing.
    struct Query {
        std::vector<std::string> args;
        std::vector<std::string> ids;
    };
    std::vector<Query> queries;

    // Writes the transcripts first and then the queries, whose expected ids refer to them. A
    // transcript added here must be checked against each query, since the lists of ids are
    // complete.
    ScannerHome() {
        std::vector<std::string> crossing;
        // The phrase one byte further into its line in each transcript: across every step end.
        for (int pad = 0; pad < 70; ++pad) {
            // Two digits keep the order of the text the same as that of the numbers: "s-pad-02"
            // sorts before "s-pad-10", so the list is already sorted as it is built.
            const auto id = fmt::format("s-pad-{:02}", pad);
            // Seventy paddings are more than the 64 bytes of an AVX-512 register, so the phrase
            // starts at each offset within such a step at least once.
            transcript("-p", id, claude_user("no") + claude_user(std::string(pad, ' ') + "Zebra crossing"));
            crossing.push_back(id);
        }
        // The Kelvin sign, U+212A, whose lower case is a plain "k". A search for "kelvin" must
        // find it although no byte of the text is a "k" or "K". The literal is split because the
        // "e" after it would be read as one more hex digit.
        transcript("-p", "s-kelvin", claude_user("\xe2\x84\xaa" "elvin"));
        // In a raw string the escape stays six characters in the file. The word appears only once
        // the JSON is decoded, so a scan of the raw bytes for "hello" would miss this transcript.
        transcript("-p", "s-escape", R"({"type":"user","message":{"content":"\u0048ello"}})" "\n");
        // A capital letter outside ASCII, found by its small form: the second byte is 0x89 here
        // and 0xA9 in the query, so folding ASCII letters alone is not enough. The literal is
        // split because "C" is a hex digit.
        transcript("-p", "s-ecole", claude_user("\xc3\x89" "COLE ouverte"));
        // The last record has no newline and its text ends in a brace. The query "}" must find
        // this session alone, although the JSON of the other records is full of braces too.
        transcript("-p", "s-mixed", claude_user("Say HeLLo") + R"({"type":"user","message":{"content":"end}"}})");
        // A file of no bytes, which must give no hit and no error.
        transcript("-p", "s-empty", "");
        // The limit of 500 leaves room for the 70 padded sessions. "HeLLo" with case excludes
        // s-escape, whose decoded text is "Hello". The last query is far longer than the lines it
        // is looked for in.
        queries = {
            {{"search", "zebra crossing", "--limit", "500"}, crossing},
            {{"search", "kelvin"}, {"s-kelvin"}},
            {{"search", "hello"}, {"s-escape", "s-mixed"}},
            {{"search", "HeLLo", "--case-sensitive"}, {"s-mixed"}},
            {{"search", "\xc3\xa9" "cole"}, {"s-ecole"}},
            {{"search", "}", "--case-sensitive"}, {"s-mixed"}},
            {{"search", "quagga"}, {}},
            {{"search", std::string(5000, 'q')}, {}},
        };
    }
};

TEST(SearchCommand, ScannerHardCases) {
    ScannerHome home;
    for (const auto& q : home.queries) {
        const auto doc = home.out(q.args);
        std::vector<std::string> ids;
        for (const auto& hit : doc["hits"]) ids.push_back(hit["sessionId"]);
        // Only the set of sessions is checked here, not the order in which the hits came.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, q.ids) << q.args[1];
    }
}

// The program picks its scanner from the processor it runs on. Run under an emulated processor
// without AVX-512 (and one without AVX2) it must print exactly what it prints here.
TEST(SearchCommand, SameDocumentsOnNarrowerProcessors) {
#if defined(__SANITIZE_ADDRESS__)
    // The emulator would map AddressSanitizer's shadow page by page and run out of memory.
    GTEST_SKIP() << "an AddressSanitizer build cannot run under the emulator; scripts/test runs it in build/emulated";
#else
    const std::string emulator = "/usr/bin/qemu-x86_64";
    // The text is empty when the emulator can be executed, and otherwise names what is needed and
    // how to get it.
    TOVRIN_NEED(::access(emulator.c_str(), X_OK) != 0 ? emulator + " (scripts/setup installs Debian's qemu-user)" : "");
    ScannerHome home;
    // The same three variables as in Commands::run, which the emulated run does not go through.
    // They have to stay alike, or a difference in output might come from the environment and not
    // from the scanner.
    const std::vector<std::string> env{"HOME=" + home.path().string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    // Haswell has AVX2 and no AVX-512; Nehalem has neither.
    for (const std::string cpu : {"Haswell", "Nehalem"}) {
        for (const auto& q : home.queries) {
            // prlimit caps the address space of the emulator at 8 GiB. The "--" ends prlimit's own
            // options, so that "-cpu" reaches the emulator.
            std::vector<std::string> args{"--as=8589934592", "--", emulator, "-cpu", cpu, ORVANE_BINARY};
            args.insert(args.end(), q.args.begin(), q.args.end());
            const auto emulated = cli_testing::run_program("/usr/bin/prlimit", args, env);
            const auto native = home.run(q.args);
            // The two runs are compared only with each other. That the ids are the right ones is
            // the work of ScannerHardCases, over the same queries.
            EXPECT_EQ(emulated.code, native.code) << cpu << " " << q.args[1] << ": " << emulated.err;
            EXPECT_EQ(emulated.out, native.out) << cpu << " " << q.args[1];
        }
    }
#endif
}

}  // namespace
}  // namespace orvane::history
