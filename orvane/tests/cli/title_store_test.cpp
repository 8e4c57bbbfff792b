// The titles kept across runs of `orvane list`: every document is the same with the store file
// and without it, whatever happened to the transcript in between; a store file that is not ours
// or not one is ignored and replaced; the file is never written through a link, and writers
// running at once leave a valid file.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "orvane_run.hpp"
#include "support/json.hpp"
#include "support/lines.hpp"

namespace orvane::cli::title_store_testing {
namespace {

using cli_testing::OrvaneHome;
using cli_testing::Ran;
namespace fs = std::filesystem;
namespace json = support::json;

// Names both the agent's session and its transcript file, so the fixture can find the transcript
// from it.
constexpr const char* ID = "cccccccc-0000-4000-8000-00000000000c";

// The title goes into the JSON text unescaped, so it must hold no quote, backslash or control
// character. No newline is added either: callers append it, or leave it out to make an unfinished
// last line.
std::string ai_title(std::string_view title) {
    return R"({"type":"ai-title","aiTitle":")" + std::string(title) + R"(","sessionId":"s"})";
}
std::string custom_title(std::string_view title) {
    return R"({"type":"custom-title","customTitle":")" + std::string(title) + R"(","sessionId":"s"})";
}

// ASSERT needs a void function and returns only from this helper, so a test goes on after a failed
// open, though it is marked as failed.
void append(const fs::path& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "ab");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

std::string read_all(const fs::path& path) { return detection_testing::read_file(path); }

// Gives each test one idle agent with a transcript that has no title lines yet. A test changes the
// transcript, calls settle(), then runs the program and looks at the document or at the store
// file.
class TitleStoreFile : public ::testing::Test {
protected:
    // The transcript is read here, before a test touches it, so that base_ can later serve as the
    // start of a rewritten file.
    TitleStoreFile() : agent_(home_.start_agent(ID, "work-c", "name the thing", "Named.")) {
        home_.list_agents({"idle"});
        transcript_ = home_.project_folder(agent_.cwd) / (std::string(ID) + ".jsonl");
        base_ = read_all(transcript_);
    }

    fs::path store() const { return home_.path() / ".cache" / "orvane" / "titles.json"; }

    // Uses EXPECT because a function that returns a value cannot use ASSERT. After a failure the
    // caller gets a null value, which session_of turns into "no session". Anything on standard
    // error fails the test, and so does a repeated key in the document.
    json::Value run(const std::vector<std::string>& args) const {
        const Ran ran = home_.run(args);
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        auto document = json::parse_value(ran.out, json::Duplicates::Fail);
        EXPECT_TRUE(document.has_value()) << ran.out;
        return document ? *document : json::Value();
    }

    // The result refers into the document passed in, so that document must be a named variable
    // that outlives it. The static null value gives the failure case something lasting to refer
    // to.
    const json::Value& session_of(const json::Value& document) const {
        static const json::Value none;
        if (!document.contains("sessions") || document["sessions"].size() != 1) return none;
        return document["sessions"][0];
    }

    // Both documents with the store file as the last run left it, then both without it: they
    // must be the same. Returns the full document.
    json::Value documents_agree(const std::string& label) const {
        // The warm runs must come first, as removing the store destroys what they are meant to
        // test.
        const auto warm_compact = run({"list", "--compact"});
        const auto warm_full = run({"list"});
        fs::remove(store());
        const auto cold_compact = run({"list", "--compact"});
        // Removed a second time because the compact run just before may have written a new store,
        // which would make the full run a warm one.
        fs::remove(store());
        // This run leaves a store that describes the transcript as it is now. After the next
        // change to the transcript, the warm runs therefore start from an outdated store, which is
        // the case under test.
        const auto cold_full = run({"list"});
        EXPECT_EQ(warm_compact, cold_compact) << label;
        EXPECT_EQ(warm_full, cold_full) << label;
        return cold_full;
    }

    // The transcript is old again after a change, so that no run sees it as being written.
    void settle() const { detection_testing::set_age(transcript_, 600); }

    // Must stay declared before agent_, whose initialiser calls start_agent on it; members are
    // initialised in order of declaration.
    OrvaneHome home_;
    OrvaneHome::Agent& agent_;
    fs::path transcript_;
    std::string base_;
};

TEST_F(TitleStoreFile, DocumentsAreTheSameWithAndWithoutTheStoreAsTheTranscriptChanges) {
    // The two titles are what the document must show after the change; nullopt means the key must
    // be absent, not empty.
    struct Step {
        std::string name;
        std::function<void()> change;
        std::optional<std::string> ai;
        std::optional<std::string> custom;
    };
    const fs::path path = transcript_;
    const std::string base = base_;
    // A title line too long to be a record is skipped, counted or not, warm or cold.
    const std::string runaway = R"({"type":"ai-title","aiTitle":"Huge","pad":")" +
                                std::string(support::lines::MAX_LINE_BYTES, 'p') + "\"}";
    // Steps build on each other, so their order matters. An unfinished last line already counts,
    // as A3 shows. After the invalid UTF-8 line the title "after" is not picked up, so A3 and Half
    // stay. Rewriting from base drops every earlier title, which is why custom goes back to
    // nullopt at B1.
    const std::vector<Step> steps{
        {"lines of every kind, then a runaway title line",
         [&] {
             // Adds a CRLF line ending, a line of nothing but white space, a command record and a
             // record with a repeated key. The runaway line follows L1, so if it were read the
             // title would be "Huge".
             append(path, R"({"type":"user","message":{"role":"user","content":"crlf"}})" "\r\n"
                          " \t\n\xe3\x80\x80\n"
                          R"({"type":"user","message":{"role":"user","content":"<command-name>/clear</command-name>"}})" "\n"
                          R"({"type":"user","type":"assistant","message":{"content":[]}})" "\n" +
                              ai_title("L1") + "\n" + runaway + "\n");
         },
         "L1", std::nullopt},
        {"titles appended", [&] { append(path, custom_title("First") + "\n" + ai_title("A1") + "\n"); }, "A1", "First"},
        {"title changed", [&] { append(path, ai_title("A2") + "\n"); }, "A2", "First"},
        {"unfinished last line", [&] { append(path, ai_title("A3")); }, "A3", "First"},
        {"last line finished, another unfinished", [&] { append(path, "\n" + custom_title("Half")); }, "A3", "Half"},
        {"invalid UTF-8 line ends the titles", [&] { append(path, "\n{\"x\":\"\xff\xfe\"}\n" + ai_title("after") + "\n"); },
         "A3", "Half"},
        {"rewritten shorter", [&] { detection_testing::write_file(path, base + ai_title("B1") + "\n"); }, "B1", std::nullopt},
        {"replaced by a new file",
         [&] {
             // Renaming a finished sibling file over the path puts a different file there in one
             // step, unlike the rewrite before it, which goes through the path itself.
             const fs::path next = path.string() + ".new";
             detection_testing::write_file(next, base + custom_title("Second") + "\n" + ai_title("C1") + "\n");
             fs::rename(next, path);
         },
         "C1", "Second"},
    };
    // Covers the transcript without titles and leaves the store that the first step's warm runs
    // start from.
    documents_agree("before any title");
    for (const auto& step : steps) {
        step.change();
        // Has to follow the change, since writing to the file makes it new again.
        settle();
        const auto full = documents_agree(step.name);
        const auto& session = session_of(full);
        ASSERT_TRUE(session.is_object()) << step.name << ": " << full.dump();
        EXPECT_EQ(session.contains("aiTitle") ? std::optional(session["aiTitle"].get<std::string>()) : std::nullopt,
                  step.ai)
            << step.name;
        EXPECT_EQ(session.contains("customTitle") ? std::optional(session["customTitle"].get<std::string>())
                                                  : std::nullopt,
                  step.custom)
            << step.name;
    }
    struct stat st {};
    ASSERT_EQ(::stat(store().c_str(), &st), 0);
    // Read and write for the owner and nothing for others: the store repeats titles from private
    // transcripts.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A store entry that matches the transcript's stamp is believed; so a forged title shows only
// when the file is one we may trust.
TEST_F(TitleStoreFile, AForeignOrDamagedStoreIsIgnoredAndReplaced) {
    append(transcript_, ai_title("real") + "\n");
    settle();
    run({"list", "--compact"});
    const std::string valid = read_all(store());
    // The forging below searches for this exact spelling; if the store wrote it differently,
    // nothing would be replaced and the cases would prove nothing.
    ASSERT_NE(valid.find("\"ai\":\"real\""), std::string::npos) << valid;
    std::string forged = valid;
    // Both strings are 6 bytes with their quotes, so the file keeps its length. The loop ends
    // because the new text does not contain the old one.
    for (std::size_t at; (at = forged.find("\"real\"")) != std::string::npos;) forged.replace(at, 6, "\"FAKE\"");

    struct Case {
        std::string name;
        std::string bytes;
        bool foreign;
        std::string title;
    };
    // The first two cases have the same bytes and differ only in owner. The first one showing FAKE
    // proves that the forged entry still matches the transcript, so "real" in the second comes
    // from refusing the file and not from an outdated entry.
    const std::vector<Case> cases{
        {"our own file is believed", forged, false, "FAKE"},
        {"another user's file", forged, true, "real"},
        {"not JSON", "\x01garbage", false, "real"},
        {"cut short", forged.substr(0, forged.size() / 2), false, "real"},
        {"another format", R"({"format":"orvane-titles-0","entries":[]})", false, "real"},
        {"a damaged entry", R"({"format":"orvane-titles-1","entries":[{"path":1}]})", false, "real"},
    };
    for (const auto& c : cases) {
        // Reported as a failure rather than skipped, so a run without root cannot pass with this
        // case left out.
        if (c.foreign && ::geteuid() != 0) {
            ADD_FAILURE() << "giving a file to another user needs root; case not run: " << c.name;
            continue;
        }
        // Starts from a new file, so that neither the owner nor the mode left by the case before
        // carries over.
        fs::remove(store());
        detection_testing::write_file(store(), c.bytes);
        // The same 0600 that the program gives its own store, so the mode is not what decides a
        // case.
        fs::permissions(store(), fs::perms::owner_read | fs::perms::owner_write);
        if (c.foreign) {
            ASSERT_EQ(::chown(store().c_str(), 65534, 65534), 0);
        }
        const auto document = run({"list", "--compact"});
        EXPECT_EQ(session_of(document).value("aiTitle", ""), c.title) << c.name;
        struct stat st {};
        // lstat looks at the store path itself and would not follow a link there.
        ASSERT_EQ(::lstat(store().c_str(), &st), 0) << c.name;
        // Only a refused store has to be replaced: the new file belongs to the user running the
        // test and holds the title read from the transcript.
        if (c.title == "real") {
            EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
            EXPECT_NE(read_all(store()).find("\"ai\":\"real\""), std::string::npos) << c.name;
        }
    }
}

TEST_F(TitleStoreFile, ALinkAtTheStorePathIsReplacedNotWrittenThrough) {
    // The link is placed by hand, so its folder must exist first; the call does no harm if it
    // already does.
    fs::create_directories(store().parent_path());
    const fs::path target = home_.path() / "elsewhere.json";
    detection_testing::write_file(target, "keep");
    fs::create_symlink(target, store());
    append(transcript_, ai_title("linked") + "\n");
    settle();
    const auto document = run({"list", "--compact"});
    EXPECT_EQ(session_of(document).value("aiTitle", ""), "linked");
    // Writing through the link would have changed this file.
    EXPECT_EQ(read_all(target), "keep");
    // symlink_status does not follow links, so a link left at the path would fail here even though
    // its target is a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(store())));
}

TEST_F(TitleStoreFile, WritersAtOnceLeaveAValidFile) {
    append(transcript_, ai_title("together") + "\n");
    settle();
    for (int round = 0; round < 3; ++round) {
        // No run of this round may find the store of the round before.
        fs::remove(store());
        std::vector<std::thread> runs;
        // Sized before the threads start, so each one writes to its own element and the vector
        // never moves. The index is captured by value because the loop goes on changing it.
        std::vector<Ran> results(4);
        for (std::size_t i = 0; i < results.size(); ++i) {
            runs.emplace_back([&, i] { results[i] = home_.run({"list", "--compact"}); });
        }
        // All runs must be over before the results, the store and its folder are looked at.
        for (auto& t : runs) t.join();
        for (const auto& r : results) EXPECT_EQ(r.code, 0) << r.err;
        const std::string bytes = read_all(store());
        EXPECT_TRUE(json::parse_value(bytes, json::Duplicates::Fail).has_value()) << bytes;
        EXPECT_NE(bytes.find("\"ai\":\"together\""), std::string::npos) << bytes;
        for (const auto& entry : fs::directory_iterator(store().parent_path())) {
            EXPECT_EQ(entry.path().filename(), "titles.json") << "a temporary file was left";
        }
    }
}

// The store's entries: transcript path to the time of its last whole read.
std::map<std::string, std::int64_t> checked_at(const fs::path& store) {
    std::map<std::string, std::int64_t> out;
    const auto document = json::parse_value(read_all(store), json::Duplicates::Fail);
    // A store that does not parse gives an empty map, which the size checks of the caller then
    // report.
    if (!document) return out;
    for (const auto& entry : (*document)["entries"]) out[entry["path"]] = entry["checkedAt"];
    return out;
}

// A compact run killed part-way (the application kills one that takes too long) leaves the titles
// of the transcripts it finished in the store, and the next run uses them instead of starting over.
TEST(TitleStoreKilledRun, LeavesWhatItReadToTheNextRun) {
    OrvaneHome home;
    constexpr int SESSIONS = 16;
    // Transcripts of some megabytes each, so that a run without its store reads for a while.
    std::string filler;
    // Each record is a little over 2000 bytes, so reaching 12 MiB takes about six thousand of
    // them.
    for (int i = 0; filler.size() < 12 * 1024 * 1024; ++i) {
        filler += json::write(json::Value{{"type", "assistant"},
                                          {"uuid", "a" + std::to_string(i)},
                                          {"message", {{"role", "assistant"}, {"content", std::string(2000, 'x')}}}}) +
                  "\n";
    }
    for (int i = 0; i < SESSIONS; ++i) {
        // The number is padded to 12 digits to complete the id: 3 gives a last group of
        // 000000000003.
        const std::string id = fmt::format("dddddddd-0000-4000-8000-{:012}", i);
        auto& agent = home.start_agent(id, fmt::format("work-{}", i), "prompt", "answer");
        const fs::path transcript = home.project_folder(agent.cwd) / (id + ".jsonl");
        // The title stands after the filler, at the very end of the transcript. The age is set
        // afterwards because appending makes the file new.
        append(transcript, filler + ai_title(fmt::format("title {}", i)) + "\n");
        detection_testing::set_age(transcript, 600);
    }
    home.list_agents(std::vector<std::string>(SESSIONS, "idle"));
    const fs::path store = home.path() / ".cache" / "orvane" / "titles.json";

    // Killed as soon as the store file first appears.
    const std::vector<std::string> argv_text{ORVANE_BINARY, "list", "--compact"};
    const auto argv = orvane::testing::c_strings(argv_text);
    const auto env = home.env();
    const auto envp = orvane::testing::c_strings(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Started directly instead of through home.run, which returns only with a finished result,
    // while this test needs the pid of a run still at work.
    const int spawned = orvane::testing::spawn_in_group(&pid, ORVANE_BINARY, &actions, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    bool ended = false;
    while (!fs::exists(store) && std::chrono::steady_clock::now() < deadline) {
        // WNOHANG keeps the loop polling while still noticing a run that ends by itself. Such a
        // run is reaped here, so ended must prevent a later kill of a pid that may already belong
        // to another process.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Also reached when the deadline passes without a store. The blocking wait reaps the run and
    // fills in the status checked below.
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // With all it started: nothing of the run writes into the store from now on.
    orvane::testing::end_group(pid);
    // If the run finishes between the last poll and the kill, the signal has no effect and the
    // status shows a normal exit, which is reported here rather than taken for a killed run.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it could be killed";

    // Taken after the whole group is gone and before the next run, which may write the store
    // again.
    const auto kept = checked_at(store);
    ASSERT_GT(kept.size(), 0u);
    // With all 16 entries present there would be nothing left for the next run to finish.
    EXPECT_LT(kept.size(), static_cast<std::size_t>(SESSIONS)) << "the run was not cut short";

    const Ran ran = home.run({"list", "--compact"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto after = checked_at(store);
    // The second run adds the transcripts the first one did not reach.
    EXPECT_EQ(after.size(), static_cast<std::size_t>(SESSIONS));
    // What the killed run read was not read again.
    for (const auto& [path, when] : kept) {
        ASSERT_TRUE(after.contains(path)) << path;
        // An unchanged time means the entry was taken over as it was; another whole read would
        // have recorded its own time.
        EXPECT_EQ(after.at(path), when) << path;
    }
    EXPECT_NE(read_all(store).find("\"ai\":\"title 3\""), std::string::npos);
}

}  // namespace
}  // namespace orvane::cli::title_store_testing
