// The Codex archive against real rollout files in a temporary home.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex/archive.hpp"
#include "codex/rollout_reader.hpp"
#include "codex_fixture.hpp"
#include "support/json.hpp"

namespace orvane::codex::archive {
namespace {

using namespace orvane::codex_testing;
using session::source::AgentKind;
using session::source::SessionSurface;

// A Codex folder with its sessions folder below a temporary home.
struct Home {
    TempDir dir{"orvane-archive"};
    fs::path codex() const { return dir.path() / ".codex"; }
    fs::path sessions() const { return codex() / "sessions"; }
    fs::path cache_path() const { return codex() / "orvane-archive-cache.json"; }
    // The name may hold folders of its own, as "deep/1/2/3/4/5/6/too-deep.jsonl" does further
    // down, which puts the file deeper below the date folder.
    fs::path rollout(std::string_view name) const { return sessions() / "2026/12/13" / name; }
};

// Only the id and the time differ between rollouts made with this. The originator "codex_exec"
// gives them the Exec surface.
std::string meta(std::string_view id, std::string_view ts = "2026-12-13T10:00:00Z") {
    return session_meta(ts, id, "/home/dev/project", "codex_exec", "exec");
}

std::string turn(std::string_view ts, std::string_view model) {
    return record(ts, "turn_context", {{"cwd", "/home/dev/project"}, {"model", model}});
}

// Puts n in all five counters, the total included, so all(n) is the matching expected value. The
// flag picks the key: "total_token_usage" holds a running total that is counted by its growth,
// "last_token_usage" an amount that is added as given.
std::string tokens(std::string_view ts, std::uint64_t n, bool cumulative = true) {
    nlohmann::ordered_json usage{{"input_tokens", n},
                                 {"cached_input_tokens", n},
                                 {"output_tokens", n},
                                 {"reasoning_output_tokens", n},
                                 {"total_tokens", n}};
    nlohmann::ordered_json info = cumulative ? nlohmann::ordered_json{{"total_token_usage", usage}}
                                             : nlohmann::ordered_json{{"last_token_usage", usage}};
    return event(ts, "token_count", {{"info", info}});
}

std::string user_event(std::string_view ts, std::string_view text) {
    return event(ts, "user_message", {{"message", text}});
}

CodexTokenUsage all(std::uint64_t n) { return {n, n, n, n, n}; }

// The reference points into the cache, so the cache must outlive it, and it should be fetched
// again after a refresh, which may replace the entry.
const CachedRollout& only_entry(const ArchiveCache& cache) {
    EXPECT_EQ(cache.files.size(), 1u);
    return cache.files.begin()->second;
}

// Starting from an empty cache makes the refresh read each rollout from its first byte. The tests
// use this as the yardstick: a cache that was continued, reloaded or repaired must equal it.
ArchiveCache fresh_read(const fs::path& root) {
    ArchiveCache cache;
    refresh_cache(cache, root);
    return cache;
}

// ---- the cache file ------------------------------------------------------------------------

nlohmann::ordered_json minimal_entry() {
    // Leaves out the keys that have defaults, such as "offset", "anchor", "prefixHash", "paths"
    // and "messages". The tests change or add a key at a time, so that a different outcome can be
    // put down to that key.
    return {{"fingerprint", {{"size", 40}, {"modifiedNs", 5}}},
            {"snapshot",
             {{"threadId", "t1"},
              {"cwd", "/w"},
              {"surface", "cli"},
              {"agentKind", "root"},
              {"display", "hi"},
              {"createdAtMs", 1},
              {"updatedAtMs", 2},
              {"tokenDays", nlohmann::ordered_json::array()},
              {"path", "/r/a.jsonl"}}}};
}

// The reader takes version 6 only: 5 and 7 are refused below. The table key is the same path as
// the snapshot's own "path".
nlohmann::ordered_json document(const nlohmann::ordered_json& entry, std::uint64_t version = 6) {
    return {{"version", version}, {"files", {{"/r/a.jsonl", entry}}}};
}

TEST(CodexArchiveFile, UnreadableDocumentsGiveAnEmptyCache) {
    auto desktop = minimal_entry();
    // A surface or agent kind with a name the reader does not know fails the document; it is not
    // read as Unknown or Root.
    desktop["snapshot"]["surface"] = "desktop";
    auto bad_kind = minimal_entry();
    bad_kind["snapshot"]["agentKind"] = "helper";
    auto no_thread = minimal_entry();
    no_thread["snapshot"].erase("threadId");
    auto text_size = minimal_entry();
    text_size["fingerprint"]["size"] = "40";
    // A key given twice fails anywhere in the document, inside records the reader ignores too.
    const std::string entry_text = minimal_entry().dump();
    auto with_message = minimal_entry();
    with_message["snapshot"]["messages"] = {{{"timestamp", "t"}, {"role", "user"}, {"text", "x"}}};
    const std::string message_text = with_message.dump();
    // Works on its own copy and changes the first match only. The searched text must be present,
    // since std::string::replace throws for the position find gives when there is no match.
    auto replace = [](std::string text, std::string_view from, std::string_view to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Where "{" is replaced, the first brace is the entry's own, so the extra key lands beside
    // "fingerprint" and "snapshot". The fifth document hides its repeated key inside an object in
    // an array inside an unknown key: skipping unknown keys must not skip the check for repeats.
    const std::vector<std::string> documents = {
        R"({"version":6,"files":{"/r/a.jsonl":)" + entry_text + R"(,"/r/a.jsonl":)" + entry_text + "}}",
        R"({"version":6,"files":{"/r/a.jsonl":)" + replace(message_text, R"("text":"x")", R"("text":"x","text":"y")") + "}}",
        R"({"version":6,"files":{"/r/a.jsonl":)" + replace(entry_text, R"("size":40)", R"("size":40,"size":40)") + "}}",
        R"({"version":6,"files":{"/r/a.jsonl":)" + replace(entry_text, "{", R"({"extra":1,"extra":1,)") + "}}",
        R"({"version":6,"files":{"/r/a.jsonl":)" + replace(entry_text, "{", R"({"extra":{"a":[{"b":1,"b":2}]},)") + "}}",
        R"({"version":6,"other":{"a":1,"a":1},"files":{}})",
        document(minimal_entry(), 5).dump(),
        document(minimal_entry(), 7).dump(),
        document(desktop).dump(),
        document(bad_kind).dump(),
        document(no_thread).dump(),
        document(text_size).dump(),
        document(minimal_entry()).dump() + " {}",
        R"({"version":6,"version":6,"files":{}})",
        "{\"version\":6}",
        "not json",
        "",
    };
    Home home;
    for (const auto& text : documents) {
        write_file(home.cache_path(), text);
        const auto cache = read_cache_file(home.cache_path());
        EXPECT_TRUE(cache.files.empty()) << text;
        // Holds for the documents of version 5 and 7 too: what comes back is a new empty cache of
        // the current version, not one that carries the refused number on.
        EXPECT_EQ(cache.version, 6u);
    }
    // The untouched minimal entry loads, which shows that the refusals above come from the changes
    // and not from the entry they start from.
    write_file(home.cache_path(), document(minimal_entry()).dump());
    EXPECT_EQ(read_cache_file(home.cache_path()).files.size(), 1u);
    // Keys the reader does not know are ignored when each is given once.
    write_file(home.cache_path(), R"({"version":6,"note":{"a":[1,{"b":2}]},"files":{"/r/a.jsonl":)" +
                                      replace(entry_text, "{", R"({"extra":{"a":1},"more":[{"b":1}],)") + "}}");
    EXPECT_EQ(read_cache_file(home.cache_path()).files.size(), 1u);
    // A file past the size bound (sparse) gives an empty cache without being read into memory.
    ASSERT_EQ(::truncate(home.cache_path().c_str(), static_cast<off_t>(CACHE_FILE_LIMIT) + 1), 0);
    EXPECT_TRUE(read_cache_file(home.cache_path()).files.empty());
}

TEST(CodexArchiveFile, WrittenExactlyAsTheValueTreeWouldBe) {
    // The document as nlohmann's compact dump writes it, keys in table order: the writer must
    // give the same bytes, escapes included.
    const std::string awkward = "quote\" back\\slash /\b\f\n\r\t \x01\x1f\x7f caf\xc3\xa9 \xe2\x80\xa6";
    CachedRollout entry;
    entry.fingerprint = {123, 456, 789, 42};
    entry.snapshot.thread_id = "t-1";
    entry.snapshot.cwd = awkward;
    entry.snapshot.surface = SessionSurface::Cli;
    entry.snapshot.agent_kind = AgentKind::Subagent;
    entry.snapshot.parent_thread_id = "parent";
    entry.snapshot.display = awkward;
    entry.snapshot.created_at_ms = 1;
    // The largest 64-bit unsigned value. Passing through a signed number or a double on the way to
    // the file or back would change it.
    entry.snapshot.updated_at_ms = 18446744073709551615ULL;
    entry.snapshot.token_days = {{"2026-12-13", "2026-12-13T10:00:00Z", "gpt-5", {1, 2, 3, 4, 5}}};
    entry.snapshot.path = "/r/a.jsonl";
    entry.snapshot.paths = {"/r/a.jsonl", "/r/b.jsonl"};
    entry.snapshot.messages_complete = true;
    entry.snapshot.messages = {{"t1", "user", awkward}, {"t2", "assistant", ""}};
    entry.snapshot.token_events = {{"t1", "gpt-5", {6, 7, 8, 9, 10}, true, "/r/a.jsonl"}};
    entry.offset = 99;
    entry.pending = {0, 200, 255};
    entry.current_model = "gpt-5";
    entry.indexed_message_bytes = 77;
    // The length has to be given because the first byte is zero: built from the literal alone, the
    // string would be empty. In the file these bytes stand as the numbers 0, 97 and 255.
    entry.anchor = std::string("\0a\xff", 3);
    // Above the largest signed 64-bit value, so the hash must be written and read as an unsigned
    // number.
    entry.prefix_hash = 0xcbf29ce484222325ULL;
    // An entry left at its defaults shows how absent values are written: the parent as null, the
    // lists as empty arrays, and no "pending" key.
    CachedRollout plain;
    plain.snapshot.thread_id = "t-2";
    ArchiveCache cache;
    cache.files.emplace("/r/a.jsonl", entry);
    // The awkward text serves as a table key as well, so keys must be escaped just like values.
    cache.files.emplace(awkward, plain);

    // The cache spells the counters in camel case, while the rollout's own records use snake case,
    // as in tokens(). The two forms are read by different code and must not be mixed up.
    auto usage = [](const CodexTokenUsage& u) {
        return nlohmann::ordered_json{{"inputTokens", u.input_tokens},
                                      {"cachedInputTokens", u.cached_input_tokens},
                                      {"outputTokens", u.output_tokens},
                                      {"reasoningOutputTokens", u.reasoning_output_tokens},
                                      {"totalTokens", u.total_tokens}};
    };
    // An ordered_json keeps its keys in the order they were added, so the order of these
    // assignments is part of the expected bytes. A field added to the writer has to be added here
    // at the same place.
    auto snapshot = [&](const CodexRolloutSnapshot& s) {
        nlohmann::ordered_json o;
        o["threadId"] = s.thread_id;
        o["cwd"] = s.cwd;
        o["surface"] = std::string(session::source::json_name(s.surface));
        o["agentKind"] = std::string(session::source::json_name(s.agent_kind));
        o["parentThreadId"] = s.parent_thread_id ? nlohmann::ordered_json(*s.parent_thread_id)
                                                : nlohmann::ordered_json(nullptr);
        o["display"] = s.display;
        o["createdAtMs"] = s.created_at_ms;
        o["updatedAtMs"] = s.updated_at_ms;
        o["tokenDays"] = nlohmann::ordered_json::array();
        for (const auto& d : s.token_days) {
            o["tokenDays"].push_back(
                {{"date", d.date}, {"timestamp", d.timestamp}, {"model", d.model}, {"usage", usage(d.usage)}});
        }
        o["path"] = s.path;
        o["paths"] = s.paths;
        o["messagesComplete"] = s.messages_complete;
        o["messages"] = nlohmann::ordered_json::array();
        for (const auto& m : s.messages) o["messages"].push_back({{"timestamp", m.timestamp}, {"role", m.role}, {"text", m.text}});
        o["tokenEvents"] = nlohmann::ordered_json::array();
        for (const auto& e : s.token_events) {
            o["tokenEvents"].push_back({{"timestamp", e.timestamp},
                                        {"model", e.model},
                                        {"usage", usage(e.usage)},
                                        {"cumulative", e.cumulative},
                                        {"streamId", e.stream_id}});
        }
        return o;
    };
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    for (const auto& [key, r] : cache.files) {
        nlohmann::ordered_json e;
        e["fingerprint"] = {{"size", r.fingerprint.size},
                            {"modifiedNs", r.fingerprint.modified_ns},
                            {"changedNs", r.fingerprint.changed_ns},
                            {"identity", r.fingerprint.identity}};
        e["snapshot"] = snapshot(r.snapshot);
        e["offset"] = r.offset;
        // An empty "pending" is left out altogether, whereas a missing parent thread is written as
        // null.
        if (!r.pending.empty()) e["pending"] = r.pending;
        e["currentModel"] = r.current_model;
        e["indexedMessageBytes"] = r.indexed_message_bytes;
        e["anchor"] = nlohmann::ordered_json::array();
        // The bytes go through unsigned char so that 0xff becomes 255; where char is signed it
        // would otherwise turn into a negative number.
        for (const unsigned char b : r.anchor) e["anchor"].push_back(static_cast<unsigned>(b));
        e["prefixHash"] = r.prefix_hash;
        files[key] = e;
    }
    const nlohmann::ordered_json expected{{"version", 6}, {"files", files}};
    const auto written = encode_cache(cache);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, expected.dump());
    EXPECT_EQ(decode_cache(*written), cache);

    // A text that is not UTF-8 cannot be written.
    cache.files.begin()->second.snapshot.messages[0].text = "bad \xff";
    // One bad text fails the whole document. The writer neither drops the message nor replaces the
    // byte, so a cache file is never written with altered content.
    EXPECT_FALSE(encode_cache(cache));
}

TEST(CodexArchiveFile, MissingOptionalKeysReadAsDefaults) {
    Home home;
    auto entry = minimal_entry();
    entry["snapshot"]["surface"] = {{"exec", nullptr}};  // the object form of a name
    write_file(home.cache_path(), document(entry).dump());
    const auto cache = read_cache_file(home.cache_path());
    const auto& e = only_entry(cache);
    // An offset of zero with an empty anchor and a zero hash claims nothing about the bytes of the
    // rollout, so an entry without these keys cannot pass for one that was partly read.
    EXPECT_EQ(e.offset, 0u);
    EXPECT_EQ(e.current_model, "");
    EXPECT_EQ(e.indexed_message_bytes, 0u);
    EXPECT_TRUE(e.anchor.empty());
    EXPECT_EQ(e.prefix_hash, 0u);
    EXPECT_EQ(e.fingerprint.changed_ns, 0u);
    EXPECT_EQ(e.fingerprint.identity, 0u);
    EXPECT_EQ(e.snapshot.surface, SessionSurface::Exec);
    // Without the key the messages count as incomplete, so a search goes to the rollout instead of
    // relying on the empty list.
    EXPECT_FALSE(e.snapshot.messages_complete);
    EXPECT_FALSE(e.snapshot.parent_thread_id);
    EXPECT_TRUE(e.snapshot.paths.empty());
    EXPECT_TRUE(e.snapshot.messages.empty());
    EXPECT_TRUE(e.snapshot.token_events.empty());

    // Written back: the parent as null, no "pending".
    const auto written = nlohmann::json::parse(*encode_cache(cache));
    const auto& out = written["files"]["/r/a.jsonl"];
    EXPECT_TRUE(out["snapshot"].contains("parentThreadId"));
    EXPECT_TRUE(out["snapshot"]["parentThreadId"].is_null());
    EXPECT_FALSE(out.contains("pending"));
    // The defaults must survive being written out and read back, or an entry would change merely
    // by being saved.
    EXPECT_EQ(decode_cache(*encode_cache(cache)), cache);
}

TEST(CodexArchiveFile, PendingBytesAreReadAgain) {
    struct Case {
        std::uint64_t offset;
        std::vector<int> pending;
        std::uint64_t expected;
    };
    // The offset steps back by the number of pending bytes: 10 - 3 = 7. With five pending bytes
    // and an offset of 2 the result would fall below zero, so it stops at 0 and does not wrap
    // around to a huge unsigned value.
    for (const auto& c : {Case{10, {1, 2, 3}, 7}, Case{2, {1, 2, 3, 4, 5}, 0}}) {
        Home home;
        auto entry = minimal_entry();
        entry["offset"] = c.offset;
        entry["pending"] = c.pending;
        entry["anchor"] = {1, 2};
        entry["prefixHash"] = 99;
        write_file(home.cache_path(), document(entry).dump());
        const auto cache = read_cache_file(home.cache_path());
        const auto& e = only_entry(cache);
        EXPECT_EQ(e.offset, c.expected);
        // The anchor and the hash describe the bytes up to the old offset. Once the offset has
        // moved back they no longer match it, so both are cleared with it.
        EXPECT_TRUE(e.anchor.empty());
        EXPECT_EQ(e.prefix_hash, 0u);
        EXPECT_TRUE(e.pending.empty());
    }
}

TEST(CodexArchiveFile, StreamIdsAreFilledOnLoad) {
    Home home;
    auto entry = minimal_entry();
    // The event has neither "streamId" nor "cumulative". The first is filled in with the path of
    // the rollout, the second reads as false.
    entry["snapshot"]["tokenEvents"] = {{{"timestamp", "2026-12-13T10:00:00Z"},
                                         {"model", "m"},
                                         {"usage",
                                          {{"inputTokens", 1},
                                           {"cachedInputTokens", 0},
                                           {"outputTokens", 1},
                                           {"reasoningOutputTokens", 0},
                                           {"totalTokens", 2}}}}};
    write_file(home.cache_path(), document(entry).dump());
    const auto cache = read_cache_file(home.cache_path());
    const auto& e = only_entry(cache);
    ASSERT_EQ(e.snapshot.token_events.size(), 1u);
    EXPECT_FALSE(e.snapshot.token_events[0].cumulative);
    // The stream id keeps the running totals of different rollouts apart when the days are summed.
    // Left empty, events of several files would look like one stream.
    EXPECT_EQ(e.snapshot.token_events[0].stream_id, "/r/a.jsonl");
}

TEST(CodexArchiveFile, LinkedOrForeignFilesAreNotRead) {
    Home home;
    const auto real = home.dir.path() / "elsewhere.json";
    write_file(real, document(minimal_entry()).dump());
    fs::create_directories(home.codex());
    // The target is a readable cache file, so the empty result below is due to the link and not to
    // the content.
    fs::create_symlink(real, home.cache_path());
    EXPECT_TRUE(read_cache_file(home.cache_path()).files.empty());

    // Writing replaces the link itself and leaves its target alone.
    ArchiveCache cache;
    write_cache_file(home.cache_path(), cache);
    EXPECT_FALSE(fs::is_symlink(home.cache_path()));
    EXPECT_EQ(read_file(real), document(minimal_entry()).dump());
    // The file that took the place of the link is an ordinary one and reads back, unlike the link
    // before it.
    EXPECT_EQ(read_cache_file(home.cache_path()), cache);
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(home.codex())) left.push_back(e.path());
    // No rollout was written in this test, so there is no sessions folder and the cache file must
    // be the only thing here.
    EXPECT_EQ(left, std::vector<fs::path>{home.cache_path()});  // no temporary file remains
}

TEST(CodexArchiveFile, TokenUsageFromCodexObject) {
    support::json::Parser parser;
    auto value =
        parser.parse(R"({"input_tokens": 12, "cached_input_tokens": -1, "output_tokens": 3.5, "total_tokens": 15})");
    ASSERT_TRUE(value);
    // A negative number and a fraction are not counts and read as 0, as does the missing reasoning
    // count. The total is taken as given: it stays 15 although the counters that were read add up
    // to 12.
    EXPECT_EQ(CodexTokenUsage::from_value(*value), (CodexTokenUsage{12, 0, 0, 0, 15}));
    auto other = parser.parse("[1]");
    EXPECT_EQ(CodexTokenUsage::from_value(*other), CodexTokenUsage{});
}

// ---- lists kept as stored ------------------------------------------------------------------

// A cache file written from three rollouts (one thread over two files), with awkward texts.
struct StoredHome {
    Home home;
    std::string awkward = "tab\there \"quoted\" back\\slash \x01 caf\xc3\xa9 /slash";
    // Rollouts 1 and 2 both carry thread "t", so the cache has three entries but merges into two
    // threads. The awkward text ensures that a stored list holds escapes and bytes beyond ASCII.
    StoredHome() {
        write_file(home.rollout("rollout-1.jsonl"),
                   meta("t") + turn("2026-12-13T10:00:01Z", "m") + user_event("2026-12-13T10:00:02Z", awkward) +
                       message("2026-12-13T10:00:03Z", "assistant", "first needle") + tokens("2026-12-13T10:00:04Z", 10));
        write_file(home.rollout("rollout-2.jsonl"),
                   meta("t", "2026-12-13T11:00:00Z") + turn("2026-12-13T11:00:01Z", "m") +
                       user_event("2026-12-13T11:00:02Z", "second part") + tokens("2026-12-13T11:00:03Z", 4));
        write_file(home.rollout("rollout-3.jsonl"),
                   meta("u") + user_event("2026-12-13T12:00:01Z", "other thread") + tokens("2026-12-13T12:00:02Z", 7));
        write_cache_file(home.cache_path(), fresh_read(home.sessions()));
    }
};

TEST(CodexArchiveStored, ListsAreKeptUnreadAndReadBackTheSame) {
    StoredHome h;
    const auto text = read_file(h.home.cache_path());
    const auto parsed = decode_cache(text);  // every list decoded
    ASSERT_TRUE(parsed);
    // Reading the file leaves the lists as text and decodes them when they are asked for, while
    // decode_cache above has decoded them all. The test compares the two ways of holding the same
    // data.
    const auto cache = read_cache_file(h.home.cache_path());
    ASSERT_EQ(cache.files.size(), 3u);
    for (const auto& [key, entry] : cache.files) {
        EXPECT_FALSE(entry.stored_messages.empty()) << key;
        EXPECT_FALSE(entry.stored_token_events.empty()) << key;
        EXPECT_TRUE(entry.snapshot.messages.empty()) << key;
        EXPECT_TRUE(entry.snapshot.token_events.empty()) << key;
        const auto& expected = parsed->files.at(key);
        // full_snapshot decodes the stored lists into the snapshot it returns; the entry itself
        // keeps them as text.
        EXPECT_EQ(full_snapshot(entry), expected.snapshot) << key;
        EXPECT_EQ(entry.anchor, expected.anchor) << key;
        // The size is that of the decoded texts: the tab in the awkward text is two characters in
        // the file but counts as one byte here. It has to agree with what the decoded messages add
        // up to.
        EXPECT_EQ(entry.stored_messages.text_bytes(), [&] {
            std::uint64_t bytes = 0;
            for (const auto& m : expected.snapshot.messages) bytes += m.text.size();
            return bytes;
        }()) << key;
    }
    // Written back byte for byte, untouched lists copied as found.
    EXPECT_EQ(encode_cache(cache), text);
    // Merging must give the same threads whether an entry still has its lists stored or already
    // decoded, since a refreshed cache can hold both kinds side by side.
    EXPECT_EQ(merge_all(cache), merge_all(*parsed));
    EXPECT_EQ(merge_listing(cache), merge_listing(*parsed));

    // A continued read starts from the stored lists and equals a fresh read of the whole file.
    auto continued = read_cache_file(h.home.cache_path());
    append_file(h.home.rollout("rollout-1.jsonl"),
                user_event("2026-12-13T10:30:00Z", "appended") + tokens("2026-12-13T10:30:01Z", 25));
    EXPECT_TRUE(refresh_cache(continued, h.home.sessions()));
    // Only rollout 1 grew. The entry of rollout 2 keeps its lists unread through the refresh, so
    // the cost of decoding falls on the changed file alone.
    EXPECT_FALSE(continued.files.at(h.home.rollout("rollout-2.jsonl").string()).stored_messages.empty());
    // A fresh read has its lists decoded, so the remaining stored ones are decoded first; the
    // comparison then looks at the same form on both sides.
    for (auto& [key, e] : continued.files) EXPECT_TRUE(decode_stored(e));
    EXPECT_EQ(continued, fresh_read(h.home.sessions()));
}

TEST(CodexArchiveStored, SearchAfterAWarmLoadFindsWhatItFoundBefore) {
    StoredHome h;
    // The results are sorted, so the test does not depend on the order of the merged threads. A
    // thread without a match adds nothing to them.
    auto search_all = [](const std::vector<CodexRolloutSnapshot>& threads, std::string_view phrase) {
        std::vector<std::string> found;
        for (const auto& t : threads) {
            if (auto text = search_rollout(t, phrase, false, false)) found.push_back(t.thread_id + ": " + *text);
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    const auto before = merge_all(fresh_read(h.home.sessions()));
    // This process's first load of the file: the lists stay stored until the search merges them.
    const auto warm = load_snapshots_with(h.home.sessions(), h.home.cache_path(), false);
    // The phrases cover a plain match, a match in another case ("SECOND" finds "second part"), one
    // with bytes beyond ASCII and a slash, one in the other thread, and one that is nowhere.
    for (const std::string phrase : {"needle", "SECOND", "caf\xc3\xa9 /slash", "other", "absent"}) {
        EXPECT_EQ(search_all(warm, phrase), search_all(before, phrase)) << phrase;
    }
    // A search gives back the whole message that holds the phrase, not the phrase alone.
    EXPECT_EQ(search_all(warm, "needle"), std::vector<std::string>{"t: first needle"});
    EXPECT_EQ(search_all(warm, "\"quoted\""), std::vector<std::string>{"t: " + h.awkward});
}

TEST(CodexArchiveStored, DamagedListsAreRefusedAsAParsedFileWouldBe) {
    // One entry whose lists are written by the writer; each case changes the text of the file.
    CachedRollout entry;
    entry.snapshot.thread_id = "t";
    entry.snapshot.path = "/r/a.jsonl";
    entry.snapshot.messages_complete = true;
    entry.snapshot.messages = {{"t1", "user", "alpha"}, {"t2", "assistant", "beta"}};
    entry.snapshot.token_events = {{"t1", "m", {1, 2, 3, 4, 5}, true, "/r/a.jsonl"}};
    entry.anchor = "ab";
    ArchiveCache cache;
    cache.files.emplace("/r/a.jsonl", entry);
    CachedRollout other = entry;
    other.snapshot.thread_id = "u";
    other.snapshot.path = "/r/b.jsonl";
    // Each entry's events must name its own rollout; otherwise the two files would share one
    // stream.
    other.snapshot.token_events[0].stream_id = "/r/b.jsonl";
    cache.files.emplace("/r/b.jsonl", other);
    const std::string good = *encode_cache(cache);
    // Changes the first match, which lies in the entry of "/r/a.jsonl". replace_last below reaches
    // the entry of "/r/b.jsonl", whose messages have the same text.
    auto replace = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    auto replace_last = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        text.replace(text.rfind(from), from.size(), to);
        return text;
    };
    struct Case {
        std::string text;
        bool readable;
        std::string first_text;  // of the first file's first message, when readable
    };
    // Some values stand just past a limit: 18446744073709551616 is one more than a 64-bit count
    // holds, and 256 one more than a byte. "5.0" is refused even though its value is whole. The
    // plain numbers in place of lists include 0, 1 and 2, which could be taken for a position or a
    // count by a reader that swaps lists for numbers while parsing.
    const std::vector<Case> cases = {
        {good, true, "alpha"},
        // Damage inside a list fails the whole file, as before.
        {replace("\"alpha\"", "\"al\\qpha\""), false, ""},       // an escape JSON does not know
        {replace("\"alpha\"", "\"al\tpha\""), false, ""},         // a raw control character
        {replace("\"alpha\"", "\"al\xffpha\""), false, ""},       // not UTF-8
        {replace("\"alpha\"", "\"al\\ud800pha\""), false, ""},    // a lone surrogate
        {replace("\"alpha\"}", "\"alpha\",\"text\":\"x\"}"), false, ""},  // a key twice
        {replace("\"alpha\"", "\"alpha"), false, ""},             // a string left open
        {replace("\"totalTokens\":5", "\"totalTokens\":-5"), false, ""},
        {replace("\"totalTokens\":5", "\"totalTokens\":18446744073709551616"), false, ""},
        {replace(",\"anchor\":[97,98]", ",\"anchor\":[97,256]"), false, ""},
        // A number where a list belongs never reads as one of the lists found elsewhere.
        {replace("\"messages\":[{\"timestamp\":\"t1\",\"role\":\"user\",\"text\":\"alpha\"},"
                 "{\"timestamp\":\"t2\",\"role\":\"assistant\",\"text\":\"beta\"}]",
                 "\"messages\":0"),
         false, ""},
        {replace("\"messages\":[{\"timestamp\":\"t1\",\"role\":\"user\",\"text\":\"alpha\"},"
                 "{\"timestamp\":\"t2\",\"role\":\"assistant\",\"text\":\"beta\"}]",
                 "\"messages\":1"),
         false, ""},
        {replace_last("\"messages\":[{\"timestamp\":\"t1\",\"role\":\"user\",\"text\":\"alpha\"},"
                      "{\"timestamp\":\"t2\",\"role\":\"assistant\",\"text\":\"beta\"}]",
                      "\"messages\":0"),
         false, ""},  // the number of the first file's messages, in the second file
        {replace(",\"anchor\":[97,98]", ",\"anchor\":2"), false, ""},
        {replace(",\"anchor\":[97,98]", ",\"anchor\":0"), false, ""},
        // Other valid forms are read by the parser as before.
        {replace("\"alpha\"", "\"\\u0061lpha\""), true, "alpha"},
        {replace("\"alpha\"", "\"alpha\\/\""), true, "alpha/"},
        {replace("{\"timestamp\":\"t1\"", "{ \"timestamp\" : \"t1\""), true, "alpha"},
        {replace("\"text\":\"alpha\"}", "\"text\":\"alpha\",\"note\":1}"), true, "alpha"},
        {replace("\"totalTokens\":5", "\"totalTokens\":5.0"), false, ""},
        {replace("\"streamId\":\"/r/a.jsonl\"", "\"streamId\":\"\""), true, "alpha"},
    };
    Home home;
    for (const auto& c : cases) {
        write_file(home.cache_path(), c.text);
        const auto read = read_cache_file(home.cache_path());
        // It is both entries or none: damage in one list of one file also drops the sound entry of
        // the other.
        EXPECT_EQ(read.files.size(), c.readable ? 2u : 0u) << c.text;
        // Leaving the lists stored must not make the reader more lenient. It has to accept and
        // refuse the same texts as decode_cache, which decodes everything at once, so damage is
        // noticed at load and not at the first search.
        EXPECT_EQ(decode_cache(c.text).has_value(), c.readable) << c.text;
        if (!c.readable || read.files.empty()) continue;
        const auto s = full_snapshot(read.files.at("/r/a.jsonl"));
        ASSERT_EQ(s.messages.size(), 2u) << c.text;
        EXPECT_EQ(s.messages[0].text, c.first_text);
        ASSERT_EQ(s.token_events.size(), 1u);
        EXPECT_EQ(s.token_events[0].stream_id, "/r/a.jsonl");  // an empty one filled in on load
        EXPECT_EQ(read.files.at("/r/a.jsonl").anchor, "ab");
    }
}

TEST(CodexArchiveStored, AFileChangedUnderTheProcessIsReadAgain) {
    StoredHome h;
    // This load makes the process remember the cache for this folder, which the last part of the
    // test depends on.
    const auto listing = load_snapshots_with(h.home.sessions(), h.home.cache_path(), true);
    ASSERT_EQ(listing.size(), 2u);
    // A second copy, read directly, whose lists still refer to the text of the file as it is now.
    // It is the one examined after the file has been spoiled.
    auto cache = read_cache_file(h.home.cache_path());
    // Someone rewrites the cache file in place: its lists no longer read as they were found.
    const auto text = read_file(h.home.cache_path());
    {
        // Opened without truncation and written over in place, so it stays the same file with the
        // same size. Only the bytes at the places of the stored lists are different.
        const int fd = ::open(h.home.cache_path().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string spoiled(text.size(), ' ');
        ASSERT_EQ(::pwrite(fd, spoiled.data(), spoiled.size(), 0), static_cast<ssize_t>(spoiled.size()));
        ::close(fd);
    }
    auto& entry = cache.files.begin()->second;
    // The lists are checked again when they are used. Spaces where a list was found must give no
    // list, not an empty one, so that a caller can tell lost messages from a thread that has none.
    EXPECT_FALSE(entry.stored_messages.messages());
    const auto s = full_snapshot(entry);
    EXPECT_TRUE(s.messages.empty());
    EXPECT_FALSE(s.messages_complete);  // a search reads the rollout instead
    EXPECT_FALSE(encode_cache(cache));  // never written with a list missing
    // Tried on a copy, so that whatever a failed decoding does to its entry cannot reach the
    // cache.
    auto copy = entry;
    EXPECT_FALSE(decode_stored(copy));

    // The process that loaded it drops such entries and reads their rollouts again.
    const auto snapshots = load_snapshots_with(h.home.sessions(), h.home.cache_path(), false);
    // The result has to match a read from the rollouts alone: an entry whose lists were lost must
    // not come back as a thread without messages.
    EXPECT_EQ(snapshots, merge_all(fresh_read(h.home.sessions())));
    // The load also repairs the file on disk. Both sides go through decode_cache so that they hold
    // their lists in the same form.
    EXPECT_EQ(decode_cache(read_file(h.home.cache_path())), decode_cache(*encode_cache(fresh_read(h.home.sessions()))));
}

// ---- refresh -------------------------------------------------------------------------------

TEST(CodexArchiveRefresh, ReadsAThread) {
    Home home;
    // Mixes in a line that is not JSON and, after it, a record with a time in another zone. The
    // bad line must be passed over without ending the read, or the update time below would be that
    // of the tokens.
    write_file(home.rollout("rollout-a.jsonl"),
               meta("thread-a") + turn("2026-12-13T10:00:01Z", "gpt-test") + user_event("2026-12-13T10:00:02Z", "  hi there ") +
                   message("2026-12-13T10:00:03Z", "assistant", "hello") + tokens("2026-12-13T10:00:04Z", 5) +
                   "not json\n" + record("2026-12-14T08:00:00+02:00", "world_state", {{"x", 1}}));
    ArchiveCache cache;
    EXPECT_TRUE(refresh_cache(cache, home.sessions()));
    const auto& e = only_entry(cache);
    const auto& s = e.snapshot;
    EXPECT_EQ(s.thread_id, "thread-a");
    EXPECT_EQ(s.cwd, "/home/dev/project");
    EXPECT_EQ(s.surface, SessionSurface::Exec);
    EXPECT_EQ(s.display, "hi there");
    EXPECT_EQ(s.created_at_ms, 1797156000000u);
    // 08:00 at +02:00 is 06:00 UTC on the next day, 20 hours or 72,000,000 ms after the creation
    // time. A record that adds no message or tokens still moves the update time.
    EXPECT_EQ(s.updated_at_ms, 1797228000000u);  // the offset applied
    EXPECT_TRUE(s.messages_complete);
    ASSERT_EQ(s.messages.size(), 2u);
    EXPECT_EQ(s.messages[0], (ArchivedMessage{"2026-12-13T10:00:02Z", "user", "hi there"}));
    ASSERT_EQ(s.token_events.size(), 1u);
    EXPECT_EQ(s.token_events[0].model, "gpt-test");
    EXPECT_EQ(s.token_events[0].stream_id, cache.files.begin()->first);
    EXPECT_EQ(s.token_days, (std::vector<CodexTokenDay>{{"2026-12-13", "2026-12-13T10:00:04Z", "gpt-test", all(5)}}));
    // The offset reaches the end of the file although one line was not JSON: a line that was
    // passed over counts as read and is not tried again.
    EXPECT_EQ(e.offset, fs::file_size(home.rollout("rollout-a.jsonl")));
    EXPECT_EQ(e.current_model, "gpt-test");
    // Counts the texts after trimming: "hi there" has 8 bytes and "hello" 5, which makes 13.
    EXPECT_EQ(e.indexed_message_bytes, 13u);
    // The hash runs over each byte up to the offset, passed-over lines included. A later refresh
    // can therefore compare it with the raw file without parsing anything.
    EXPECT_EQ(e.prefix_hash, fnv1a(FNV_OFFSET_BASIS, read_file(home.rollout("rollout-a.jsonl"))));

    // Nothing changed: nothing to do.
    EXPECT_FALSE(refresh_cache(cache, home.sessions()));
    // The file gone: its entry goes.
    fs::remove(home.rollout("rollout-a.jsonl"));
    EXPECT_TRUE(refresh_cache(cache, home.sessions()));
    EXPECT_TRUE(cache.files.empty());
}

TEST(CodexArchiveRefresh, GrownFileIsContinuedAndEqualsAFreshRead) {
    Home home;
    const auto path = home.rollout("rollout-a.jsonl");
    write_file(path, meta("thread-a") + user_event("2026-12-13T10:00:02Z", "first") + tokens("2026-12-13T10:00:03Z", 100));
    ArchiveCache cache;
    refresh_cache(cache, home.sessions());
    const auto created = only_entry(cache).snapshot.created_at_ms;
    // An unfinished last line waits for its end.
    const std::string tail = user_event("2026-12-13T11:00:00Z", "second");
    // Only the first 20 bytes of the record are there, with no line feed, as when another process
    // is still writing the line.
    append_file(path, tail.substr(0, 20));
    EXPECT_TRUE(refresh_cache(cache, home.sessions()));
    EXPECT_EQ(only_entry(cache).snapshot.messages.size(), 1u);
    // The offset stays before the unfinished line. Were it moved to the end of the file, the next
    // refresh would start in the middle of the record and lose it.
    EXPECT_EQ(only_entry(cache).offset, fs::file_size(path) - 20);
    append_file(path, tail.substr(20) + tokens("2026-12-13T11:00:01Z", 250));
    EXPECT_TRUE(refresh_cache(cache, home.sessions()));
    const auto& e = only_entry(cache);
    EXPECT_EQ(e.snapshot.created_at_ms, created);
    EXPECT_EQ(e.snapshot.messages.size(), 2u);
    // The display text follows the latest user message, so the continued read has to replace the
    // one from the first read.
    EXPECT_EQ(e.snapshot.display, "second");
    // The events carry running totals: 100 and then 250, which adds 150. A continued read that
    // forgot the earlier total would count 100 + 250 = 350.
    EXPECT_EQ(e.snapshot.token_days[0].usage, all(250));
    EXPECT_EQ(cache, fresh_read(home.sessions()));
}

TEST(CodexArchiveRefresh, ContinuationIsProvenOrTheFileIsReadAgain) {
    Home home;
    const auto path = home.rollout("rollout-a.jsonl");
    const std::string original = meta("thread-a") + user_event("2026-12-13T10:00:02Z", "alpha");
    write_file(path, original);
    ArchiveCache cache;
    refresh_cache(cache, home.sessions());

    // Same size, other bytes, new times: read from the start.
    std::string same_size = original;
    // The replacement has the same five letters' length, so the size alone cannot show that the
    // file has changed.
    same_size.replace(same_size.find("alpha"), 5, "omega");
    write_file(path, same_size);
    EXPECT_TRUE(refresh_cache(cache, home.sessions()));
    // One message, not two: the old list is dropped before the file is read from the start, or
    // "alpha" would remain beside "omega".
    EXPECT_EQ(only_entry(cache).snapshot.messages.size(), 1u);
    EXPECT_EQ(only_entry(cache).snapshot.messages[0].text, "omega");

    // Grown, but the bytes before the old end changed (anchor): read from the start.
    std::string rewritten = same_size;
    rewritten.replace(rewritten.find("omega"), 5, "delta");
    write_file(path, rewritten + user_event("2026-12-13T10:00:05Z", "more"));
    EXPECT_TRUE(refresh_cache(cache, home.sessions()));
    const auto& s = only_entry(cache).snapshot;
    // A read continued from the old end would keep "omega" and only add "more". The count alone
    // would be right in that case too, so the first text is checked as well.
    ASSERT_EQ(s.messages.size(), 2u);
    EXPECT_EQ(s.messages[0].text, "delta");
    EXPECT_EQ(cache, fresh_read(home.sessions()));

    // Changed inside the first bytes, the last 256 untouched (prefix hash): read from the start.
    const std::string big = meta("thread-a") + user_event("2026-12-13T10:00:02Z", "aaaa") +
                            user_event("2026-12-13T10:00:03Z", std::string(400, 'z'));
    // The last message alone has 400 bytes of text, more than the 256 compared at the old end. The
    // change from "aaaa" to "bbbb" lies before that stretch, and only the hash over the whole
    // prefix can show it.
    write_file(path, big);
    refresh_cache(cache, home.sessions());
    std::string changed_head = big;
    changed_head.replace(changed_head.find("aaaa"), 4, "bbbb");
    write_file(path, changed_head + user_event("2026-12-13T10:00:09Z", "tail"));
    refresh_cache(cache, home.sessions());
    EXPECT_EQ(only_entry(cache).snapshot.messages[0].text, "bbbb");
    EXPECT_EQ(cache, fresh_read(home.sessions()));
}

// A stamp taken while the file was shorter: bytes beyond its size came later.
std::uint64_t stamp_cut = 0;
// Stands in for a file that grew between the stamp and the read. The cut is a variable outside the
// function because a stamp function is given only the path. It can shorten the size but not raise
// it, and a file without a stamp still has none.
std::optional<FileFingerprint> stamp_before_the_last_bytes(const fs::path& path) {
    auto fp = read_fingerprint(path);
    if (fp) fp->size = std::min(fp->size, stamp_cut);
    return fp;
}

TEST(CodexArchiveRefresh, ReadingStopsAtTheStampedSize) {
    Home home;
    const auto path = home.rollout("rollout-a.jsonl");
    const std::string head = meta("thread-a") + user_event("2026-12-13T10:00:02Z", "first");
    const std::string second = user_event("2026-12-13T10:00:03Z", "second");
    write_file(path, head + second);
    struct Case {
        std::uint64_t cut;
        std::uint64_t offset;
        std::size_t messages;
    };
    // In the second case the cut falls right before the line feed. The record is complete, so its
    // message is taken and the offset stops there, leaving only the line feed for the next
    // refresh. In the first case ten bytes of the record are not enough, so the offset stays at
    // its beginning.
    const std::vector<Case> cases{
        {head.size() + 10, head.size(), 1},                // inside the line: left for later
        {head.size() + second.size() - 1, head.size() + second.size() - 1, 2},  // whole but its line feed: read
        {head.size() + second.size(), head.size() + second.size(), 2},
    };
    for (const auto& c : cases) {
        // Must be set before the refresh, which calls the stamp function that reads it.
        stamp_cut = c.cut;
        ArchiveCache cache;
        refresh_cache(cache, home.sessions(), &stamp_before_the_last_bytes);
        EXPECT_EQ(only_entry(cache).offset, c.offset) << c.cut;
        EXPECT_EQ(only_entry(cache).snapshot.messages.size(), c.messages) << c.cut;
        // The next refresh sees the whole file, continues, and ends where a fresh read ends.
        refresh_cache(cache, home.sessions());
        // Whichever way the first read ended, the second message must be there exactly once: not
        // lost after a cut inside the line, not doubled after one right before its line feed.
        EXPECT_EQ(cache, fresh_read(home.sessions())) << c.cut;
    }
}

// A file system that keeps whole seconds only: its stamps prove nothing.
std::optional<FileFingerprint> whole_second_stamp(const fs::path& path) {
    // Drops the part below one second, so a change time ending in 123,456,789 ns ends in nine
    // zeros. On such a file system two writes within one second have the same stamp.
    auto fp = read_fingerprint(path);
    if (fp) fp->changed_ns -= fp->changed_ns % 1000000000ULL;
    return fp;
}

TEST(CodexArchiveRefresh, WholeSecondStampsAreNeverTrusted) {
    Home home;
    write_file(home.rollout("rollout-a.jsonl"), meta("thread-a") + user_event("2026-12-13T10:00:02Z", "x"));
    ArchiveCache cache;
    EXPECT_TRUE(refresh_cache(cache, home.sessions(), &whole_second_stamp));
    // The file has not changed, but a stamp in whole seconds could hide a second write, so the
    // rollout is read again and the cache counts as changed.
    EXPECT_TRUE(refresh_cache(cache, home.sessions(), &whole_second_stamp));
    // Reading again replaces the entry. If it added to the old one, the message would be there
    // twice.
    EXPECT_EQ(cache, [&] {
        ArchiveCache again;
        refresh_cache(again, home.sessions(), &whole_second_stamp);
        return again;
    }());
}

TEST(CodexArchiveRefresh, SessionMetaAndSurfaces) {
    struct Case {
        nlohmann::ordered_json payload;
        std::string thread_id;
        SessionSurface surface;
        AgentKind kind;
        std::optional<std::string> parent;
    };
    // A known originator decides before the source: "codex-tui" with "vscode" is Cli, and "Claude
    // Code" with "cli" is Integration. "Claude Code" must match in case: "CLAUDE CODE" is not
    // known, so "vscode" decides and gives App. An originator that is not text is ignored. A
    // "thread_spawn" source makes a Subagent, with or without a parent id, while the plain
    // "review" makes the thread Internal.
    const std::vector<Case> cases = {
        {{{"id", "a"}, {"originator", "Claude Code"}, {"source", "cli"}}, "a", SessionSurface::Integration, AgentKind::Root, {}},
        {{{"id", "a"}, {"originator", "Claude Cowork"}}, "a", SessionSurface::Integration, AgentKind::Root, {}},
        {{{"id", "a"}, {"originator", "CLAUDE CODE"}, {"source", "vscode"}}, "a", SessionSurface::App, AgentKind::Root, {}},
        {{{"id", "a"}, {"originator", "Desktop-App"}}, "a", SessionSurface::App, AgentKind::Root, {}},
        {{{"id", "a"}, {"originator", "codex-tui"}, {"source", "vscode"}}, "a", SessionSurface::Cli, AgentKind::Root, {}},
        {{{"id", "a"}, {"originator", "codex_exec"}}, "a", SessionSurface::Exec, AgentKind::Root, {}},
        {{{"id", "a"}, {"originator", "x"}, {"source", "cli"}}, "a", SessionSurface::Cli, AgentKind::Root, {}},
        {{{"id", "a"}, {"originator", "x"}, {"source", "exec"}}, "a", SessionSurface::Exec, AgentKind::Root, {}},
        {{{"id", "a"}, {"source", "app_server"}}, "a", SessionSurface::Integration, AgentKind::Root, {}},
        {{{"id", "a"}, {"source", "appServer"}}, "a", SessionSurface::Integration, AgentKind::Root, {}},
        {{{"id", "a"}, {"originator", 3}, {"source", {{"subagent", {{"thread_spawn", {{"parent_thread_id", "p"}}}}}}}},
         "a", SessionSurface::Unknown, AgentKind::Subagent, "p"},
        {{{"id", "a"}, {"source", {{"subagent", {{"thread_spawn", {{"depth", 1}}}}}}}}, "a", SessionSurface::Unknown,
         AgentKind::Subagent, {}},
        {{{"id", "a"}, {"source", {{"subagent", "review"}}}}, "a", SessionSurface::Unknown, AgentKind::Internal, {}},
        {{{"session_id", "x"}}, "x", SessionSurface::Unknown, AgentKind::Root, {}},
    };
    for (const auto& c : cases) {
        Home home;
        write_file(home.rollout("r.jsonl"), record("2026-12-13T10:00:00Z", "session_meta", c.payload));
        // The file is named "r.jsonl" in each case, so the thread id can only come from the record
        // inside it.
        const auto cache = fresh_read(home.sessions());
        ASSERT_EQ(cache.files.size(), 1u) << c.payload.dump();
        const auto& s = cache.files.begin()->second.snapshot;
        EXPECT_EQ(s.thread_id, c.thread_id) << c.payload.dump();
        EXPECT_EQ(s.surface, c.surface) << c.payload.dump();
        EXPECT_EQ(s.agent_kind, c.kind) << c.payload.dump();
        EXPECT_EQ(s.parent_thread_id, c.parent) << c.payload.dump();
    }
    // No usable thread id, or no meta line at all: not kept.
    for (const std::string& body : {record("2026-12-13T10:00:00Z", "session_meta", {{"id", 7}, {"session_id", "x"}}),
                                    user_event("2026-12-13T10:00:00Z", "no meta")}) {
        // In the first body "id" is present but is a number. The reader does not turn to
        // "session_id" then, although the last case above shows that it uses that key when "id" is
        // missing.
        Home home;
        write_file(home.rollout("r.jsonl"), body);
        ArchiveCache cache;
        EXPECT_TRUE(refresh_cache(cache, home.sessions()));
        EXPECT_TRUE(cache.files.empty());
        // Since no entry is kept, there is no stamp to compare with, and each refresh takes the
        // file for a new one.
        EXPECT_TRUE(refresh_cache(cache, home.sessions()));  // read again every time
    }
}

TEST(CodexArchiveRefresh, MessageLimits) {
    Home home;
    const std::string long_text(20000, 'w');
    write_file(home.rollout("long.jsonl"), meta("long") + user_event("2026-12-13T10:00:01Z", long_text));
    std::string many = meta("many");
    // One message more than the limit of 20,000. The index in the time makes each message
    // different, since equal ones would be dropped as repeats and the limit would not be reached.
    for (int i = 0; i < 20001; ++i) many += message(fmt::format("2026-12-13T10:00:{:05}Z", i), "assistant", "m");
    many += message("2026-12-13T10:00:00000Z", "assistant", "m");  // a repeat
    write_file(home.rollout("many.jsonl"), many);
    std::string big = meta("big");
    for (int i = 0; i < 130; ++i) {
        // Each text is exactly as long as a stored text may be, so none of them is cut and only
        // the limit on the bytes of a thread comes into play.
        big += message(fmt::format("2026-12-13T10:{:04}Z", i), "assistant", std::string(16384, 'b'));
    }
    write_file(home.rollout("big.jsonl"), big);
    // The same time, role and text twice.
    std::string repeated = meta("repeated") + message("2026-12-13T10:00:01Z", "user", "same") +
                           message("2026-12-13T10:00:01Z", "user", "same");
    write_file(home.rollout("repeated.jsonl"), repeated);

    const auto cache = fresh_read(home.sessions());
    // Entries are found by the full path of the rollout, and the snapshot is returned as a copy.
    auto snapshot = [&](std::string_view name) { return cache.files.at(home.rollout(name).string()).snapshot; };

    const auto l = snapshot("long.jsonl");
    ASSERT_EQ(l.messages.size(), 1u);
    EXPECT_EQ(l.messages[0].text, std::string(16384, 'w') + "\u2026");
    // The display text has a smaller limit of its own, 400 characters, and gets the same mark when
    // it is cut.
    EXPECT_EQ(l.display, std::string(400, 'w') + "\u2026");
    EXPECT_FALSE(l.messages_complete);

    const auto m = snapshot("many.jsonl");
    EXPECT_EQ(m.messages.size(), 20000u);
    EXPECT_FALSE(m.messages_complete);

    const auto b = snapshot("big.jsonl");
    // 130 messages were written and the last two do not fit. They are left out whole, which also
    // makes the messages incomplete.
    EXPECT_EQ(b.messages.size(), 128u);  // 128 × 16384 bytes = 2 MiB
    EXPECT_FALSE(b.messages_complete);
    EXPECT_EQ(cache.files.at(home.rollout("big.jsonl").string()).indexed_message_bytes, 2097152u);

    const auto r = snapshot("repeated.jsonl");
    EXPECT_EQ(r.messages.size(), 1u);
    // Dropping a repeat loses nothing, so the thread still counts as complete; going over one of
    // the limits above does not.
    EXPECT_TRUE(r.messages_complete);
}

// The stored text is cut after 16384 characters (code points), and a message that was cut leaves
// the thread's messages incomplete, however many bytes its characters take: a cut text with its
// "…" can be exactly as long in bytes as the whole one.
TEST(CodexArchiveRefresh, MessageCutAtCharactersNotBytes) {
    const auto times = [](std::size_t n, std::string_view unit) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    const std::string euro = "\u20ac";     // 3 bytes
    const std::string clef = "\U0001D11E";  // 4 bytes
    const std::string ellipsis = "\u2026";
    struct Case {
        std::string name;
        std::string text;
        std::string stored;
        bool complete;
    };
    // In "a16384-euro" the whole text and the cut one both take 16,387 bytes, since the euro sign
    // and the ellipsis have three bytes each. Comparing lengths would miss that cut. In
    // "spaces-euro16384" the white space is removed before counting, so exactly 16,384 characters
    // remain and nothing is cut.
    const std::vector<Case> cases{
        {"a16384", times(16384, "a"), times(16384, "a"), true},
        {"a16384-euro", times(16384, "a") + euro, times(16384, "a") + ellipsis, false},
        {"a16383-euro", times(16383, "a") + euro, times(16383, "a") + euro, true},
        {"a16384-clef", times(16384, "a") + clef, times(16384, "a") + ellipsis, false},
        {"euro16384", times(16384, euro), times(16384, euro), true},
        {"euro16385", times(16385, euro), times(16384, euro) + ellipsis, false},
        {"euro16384-a", times(16384, euro) + "a", times(16384, euro) + ellipsis, false},
        {"euro16383-clef", times(16383, euro) + clef, times(16383, euro) + clef, true},
        {"clef16385", times(16385, clef), times(16384, clef) + ellipsis, false},
        {"spaces-euro16384", "  " + times(16384, euro) + " \n", times(16384, euro), true},
    };
    Home home;
    for (const Case& c : cases) {
        write_file(home.rollout(c.name + ".jsonl"),
                   meta(c.name) + message("2026-12-13T10:00:01Z", "assistant", c.text));
    }
    const auto cache = fresh_read(home.sessions());
    for (const Case& c : cases) {
        const auto& s = cache.files.at(home.rollout(c.name + ".jsonl").string()).snapshot;
        ASSERT_EQ(s.messages.size(), 1u) << c.name;
        // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not texts of up
        // to 65,000 bytes.
        EXPECT_TRUE(s.messages[0].text == c.stored)
            << c.name << ": stored " << s.messages[0].text.size() << " bytes, expected " << c.stored.size();
        EXPECT_EQ(s.messages_complete, c.complete) << c.name;
    }
}

TEST(CodexArchiveRefresh, TokenDays) {
    CodexRolloutSnapshot s;
    // The events share the model and have the same number in all counters, so only the time, the
    // kind and the stream decide the sums.
    auto ev = [](std::string ts, std::uint64_t n, bool cumulative, std::string stream = "s1") {
        return ArchivedTokenEvent{std::move(ts), "m", all(n), cumulative, std::move(stream)};
    };
    s.token_events = {ev("2025-05-01T10:00:00Z", 100, true), ev("2025-05-01T11:00:00+09:00", 250, true),
                      ev("2025-05-02T10:00:00Z", 90, true),  ev("2025-05-02T10:00:00Z", 90, true, "s2"),
                      ev("2025-05-02", 7, false),            ev("short", 3, false)};
    // The second day gets 90 + 7 = 97; counting the copy from stream "s2" as well would give 187.
    // Its timestamp is "2025-05-02", which sorts before the longer text of the other events of
    // that day. A time too short to hold a date goes to the day "unknown" and is still counted.
    rebuild_token_days(s);
    // 100, 150, then 90 (restart); the same event of another stream counts once; last-turn counts as given.
    EXPECT_EQ(s.token_days, (std::vector<CodexTokenDay>{{"2025-05-01", "2025-05-01T10:00:00Z", "m", all(250)},
                                                        {"2025-05-02", "2025-05-02", "m", all(97)},
                                                        {"unknown", "short", "m", all(3)}}));
}

TEST(CodexArchiveRefresh, MessageBudgetKeepsTheNewest) {
    ArchiveCache cache;
    // 40 threads of 2 MiB make 80 MiB. The expected result keeps the newest 32, which is 64 MiB,
    // and clears the eight with the lowest update times, i from 0 to 7.
    for (int i = 0; i < 40; ++i) {
        CachedRollout r;
        r.snapshot.thread_id = fmt::format("t{:02}", i);
        r.snapshot.updated_at_ms = static_cast<std::uint64_t>(1000 + i);
        r.snapshot.messages_complete = true;
        r.snapshot.messages = {{"ts", "user", std::string(2097152, 'x')}};
        r.indexed_message_bytes = 2097152;
        cache.files.emplace(fmt::format("/r/{:02}.jsonl", i), std::move(r));
    }
    EXPECT_TRUE(trim_message_cache(cache));
    for (int i = 0; i < 40; ++i) {
        const auto& r = cache.files.at(fmt::format("/r/{:02}.jsonl", i));
        EXPECT_EQ(r.snapshot.messages.empty(), i < 8) << i;
        // A cleared thread must not stay marked as complete, or a search would trust its empty
        // list and never look in the rollout.
        EXPECT_EQ(r.snapshot.messages_complete, i >= 8) << i;
        EXPECT_EQ(r.indexed_message_bytes, i < 8 ? 0u : 2097152u) << i;
    }
    // The first call has already brought the cache within the limit, so a second finds nothing to
    // clear and reports no change.
    EXPECT_FALSE(trim_message_cache(cache));

    // A large snapshot that no longer fits is cleared; an older, smaller one still fits.
    ArchiveCache mixed;
    // Leaves indexed_message_bytes at zero, so the expected result rests on the length of the
    // texts themselves and not on that count.
    auto add = [&](std::string key, std::uint64_t updated, std::size_t bytes) {
        CachedRollout r;
        r.snapshot.updated_at_ms = updated;
        r.snapshot.messages = {{"ts", "user", std::string(bytes, 'y')}};
        mixed.files.emplace(std::move(key), std::move(r));
    };
    // Taken from the newest on: 60 MiB fit, 5 more would make 65 and go over the 64, and 3 more
    // make 63 and fit again. The walk must therefore go on after the first thread that does not
    // fit.
    add("/r/a", 3, 60u << 20);
    add("/r/b", 2, 5u << 20);
    add("/r/c", 1, 3u << 20);
    EXPECT_TRUE(trim_message_cache(mixed));
    EXPECT_FALSE(mixed.files.at("/r/a").snapshot.messages.empty());
    EXPECT_TRUE(mixed.files.at("/r/b").snapshot.messages.empty());
    EXPECT_FALSE(mixed.files.at("/r/c").snapshot.messages.empty());
}

TEST(CodexArchiveRefresh, BadInputsAreSkipped) {
    Home home;
    const auto good = home.rollout("good.jsonl");
    // A payload that is not an object and a line that is not UTF-8 stand before a sound record, so
    // a bad line must cost only itself and not the rest of the rollout.
    write_file(good, meta("good") + "{\"type\":\"event_msg\",\"payload\":\"text\"}\n" + "\xff\xfe garbage\n" +
                         record("2026-12-13T10:00:02Z", "event_msg",
                                {{"type", "user_message"}, {"message", "ok"}}));
    // Opening a pipe for reading waits until someone writes to it. The load has to pass it by, or
    // this test would hang.
    ASSERT_EQ(::mkfifo((home.sessions() / "2026/12/13/fifo.jsonl").c_str(), 0600), 0);
    const auto locked = home.rollout("locked.jsonl");
    write_file(locked, meta("locked"));
    fs::permissions(locked, fs::perms::none);
    {
        std::ofstream huge(home.rollout("huge.jsonl"), std::ios::binary);
        // 100 MiB without a single line feed: one endless line that never yields a session record.
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 100; ++i) huge << block;
    }
    // Lies ten folders below the sessions folder and is not found, while "deepest" below lies five
    // folders down and is. The walk has a limit on its depth between the two.
    write_file(home.rollout("deep/1/2/3/4/5/6/too-deep.jsonl"), meta("too-deep"));
    write_file(home.sessions() / "1/2/3/4/5/deepest.jsonl", meta("deepest"));
    // A cache file cut off in the middle. The load must begin with an empty cache and read the
    // rollouts, not fail.
    write_file(home.cache_path(), "{\"version\":6,\"files\":{");

    const auto listing = load_snapshots_with(home.sessions(), home.cache_path(), true);
    std::vector<std::string> ids;
    for (const auto& s : listing) ids.push_back(s.thread_id);
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> expected{"deepest", "good"};
    if (::geteuid() == 0) expected = {"deepest", "good", "locked"};  // root reads anything
    EXPECT_EQ(ids, expected);
    // The load has replaced the damaged cache file with a sound one that holds just the rollouts
    // that could be read.
    EXPECT_EQ(read_cache_file(home.cache_path()).files.size(), expected.size());
}

// ---- merge, listing and search -------------------------------------------------------------

TEST(CodexArchiveMerge, AThreadOverTwoFiles) {
    Home home;
    write_file(home.rollout("rollout-1.jsonl"),
               session_meta("2026-12-13T09:00:00Z", "t", "/old", "codex_exec", "exec") +
                   turn("2026-12-13T09:00:01Z", "m") + user_event("2026-12-13T09:00:02Z", "one") +
                   message("2026-12-13T09:30:00Z", "assistant", "shared") + tokens("2026-12-13T09:00:03Z", 10));
    write_file(home.rollout("rollout-2.jsonl"),
               session_meta("2026-12-13T10:00:00Z", "t", "/new", "codex-tui", "vscode") +
                   turn("2026-12-13T10:00:01Z", "m") + message("2026-12-13T09:30:00Z", "assistant", "shared") +
                   user_event("2026-12-13T10:00:02Z", "two") + tokens("2026-12-13T10:00:03Z", 4));
    write_file(home.rollout("other.jsonl"), meta("u"));
    const auto snapshots = load_snapshots_with(home.sessions(), home.cache_path(), false);
    ASSERT_EQ(snapshots.size(), 2u);
    // The order of the merged threads is not taken for granted, so the one under test is looked up
    // by its id.
    const auto& s = snapshots[0].thread_id == "t" ? snapshots[0] : snapshots[1];
    EXPECT_EQ(s.paths, (std::vector<std::string>{home.rollout("rollout-1.jsonl").string(),
                                                 home.rollout("rollout-2.jsonl").string()}));
    EXPECT_EQ(s.path, home.rollout("rollout-2.jsonl").string());
    // The creation time is the earliest of the parts, 09:00:00 from the first file. The update
    // time is the latest, 10:00:03 from the tokens of the second.
    EXPECT_EQ(s.created_at_ms, 1797152400000u);
    EXPECT_EQ(s.updated_at_ms, 1797156003000u);
    // The folder and the surface come from the part updated last, so "/new" and Cli replace what
    // the first file said.
    EXPECT_EQ(s.cwd, "/new");
    EXPECT_EQ(s.surface, SessionSurface::Cli);
    std::vector<std::string> texts;
    for (const auto& m : s.messages) texts.push_back(m.text);
    // "shared" is in both files with the same time and role, as when a resumed rollout repeats
    // earlier messages, and is kept once. The merged list runs by time.
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "shared", "two"}));
    EXPECT_EQ(s.display, "two");
    ASSERT_EQ(s.token_days.size(), 1u);
    // Each file is a stream with a running total of its own, so the two are added: 10 + 4 = 14.
    EXPECT_EQ(s.token_days[0].usage, all(14));

    // The listing keeps no messages; thread paths are known once it was loaded.
    for (const auto& l : load_default_listing(home.dir.path())) {
        EXPECT_TRUE(l.messages.empty());
        EXPECT_TRUE(l.token_events.empty());
    }
    const auto paths = cached_thread_paths(home.sessions(), "t");
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->size(), 2u);
    // An unknown thread gives no value at all, so a caller can tell it from a thread with an empty
    // list of paths.
    EXPECT_FALSE(cached_thread_paths(home.sessions(), "nobody"));
    auto ids = codex_session_ids(home.dir.path(), "");
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"t", "u"}));
    EXPECT_TRUE(codex_session_ids(home.dir.path(), "zz").empty());
}

TEST(CodexArchiveMerge, NewerPartWinsTiesByPath) {
    CodexRolloutSnapshot a;
    a.thread_id = "t";
    a.path = "/r/a.jsonl";
    a.cwd = "/a";
    a.updated_at_ms = 5;
    a.display = "from a";
    a.messages_complete = true;
    // Both parts have the update time 5, so only the path can decide which counts as newer, and
    // "/r/b.jsonl" sorts after "/r/a.jsonl". Without this rule the result would depend on the
    // order in which the files were read.
    CodexRolloutSnapshot b = a;
    b.path = "/r/b.jsonl";
    b.cwd = "";
    b.display = "from b";
    b.messages_complete = false;
    merge_snapshot(a, b);
    EXPECT_EQ(a.path, "/r/b.jsonl");
    EXPECT_EQ(a.cwd, "");  // an empty cwd is taken too
    // One incomplete part makes the whole thread incomplete, even though the other one was
    // complete: the missing messages could be the ones a search is after.
    EXPECT_FALSE(a.messages_complete);
    EXPECT_EQ(a.display, "from b");
    EXPECT_EQ(a.paths, (std::vector<std::string>{"/r/a.jsonl", "/r/b.jsonl"}));
}

TEST(CodexArchiveMerge, ThreadPathsNeedALoadInThisProcess) {
    Home home;
    write_file(home.rollout("rollout-x.jsonl"), meta("x"));
    // The rollout is on disk, but the lookup answers only from what this process has loaded and
    // does not read the folder itself. The temporary folder is new, so loads made by other tests
    // cannot supply an answer.
    EXPECT_FALSE(cached_thread_paths(home.sessions(), "x"));
    EXPECT_FALSE(cached_thread_paths("/", "x"));
}

TEST(CodexArchiveMerge, ListingIsKeptWhileNothingChanges) {
    Home home;
    write_file(home.rollout("rollout-x.jsonl"), meta("x") + user_event("2026-12-13T10:00:01Z", "hello"));
    const auto first = load_snapshots_with(home.sessions(), home.cache_path(), true);
    const auto written = fs::last_write_time(home.cache_path());
    const auto cached = read_file(home.cache_path());
    EXPECT_EQ(load_snapshots_with(home.sessions(), home.cache_path(), true), first);
    // Together with the equal content below this shows that the second load left the file alone,
    // and did not just write the same bytes again.
    EXPECT_EQ(fs::last_write_time(home.cache_path()), written);  // not written again
    EXPECT_EQ(read_file(home.cache_path()), cached);
    // A new process (a fresh key here) reads the same listing back from the file alone.
    const auto decoded = decode_cache(cached);
    ASSERT_TRUE(decoded);
    std::vector<CodexRolloutSnapshot> from_file;
    // listing_snapshot reduces a merged thread to what a listing keeps. Merging first and reducing
    // afterwards must give the same as the listing that was loaded directly.
    for (const auto& s : merge_all(*decoded)) from_file.push_back(listing_snapshot(s));
    EXPECT_EQ(from_file, first);
}

TEST(CodexArchiveSearch, StoredMessagesAndRolloutFiles) {
    Home home;
    // The phrase comes after 17,000 characters, beyond the 16,384 that are stored, so the cached
    // message does not hold it and only the rollout does.
    const std::string long_text = std::string(17000, 'a') + " needle Here";
    write_file(home.rollout("rollout-s.jsonl"),
               meta("s") + user_event("2026-12-13T10:00:01Z", "Short Word") +
                   message("2026-12-13T10:00:02Z", "assistant", long_text));
    const auto snapshots = load_snapshots_with(home.sessions(), home.cache_path(), false);
    ASSERT_EQ(snapshots.size(), 1u);
    const auto& s = snapshots[0];
    ASSERT_FALSE(s.messages_complete);
    EXPECT_EQ(search_rollout(s, "needle here", false, true), long_text);  // found in the file
    // The third argument asks for the same case: "needle here" does not match "needle Here".
    EXPECT_FALSE(search_rollout(s, "needle here", true, false));
    EXPECT_EQ(search_rollout(s, "Short", true, true), "Short Word");
    // The fourth argument asks for whole words: "Wor" is only the beginning of "Word" and does not
    // count, while "Short" above does.
    EXPECT_FALSE(search_rollout(s, "Wor", false, true));

    // Complete snapshots need no file; a missing file falls back to the stored messages.
    auto complete = s;
    complete.messages_complete = true;
    // The path leads nowhere, so a match can only come from the stored messages.
    complete.paths = {"/nonexistent.jsonl"};
    complete.path = "/nonexistent.jsonl";
    EXPECT_EQ(search_rollout(complete, "short word", false, false), "Short Word");
    complete.messages_complete = false;
    EXPECT_EQ(search_rollout(complete, "short word", false, false), "Short Word");
    // The phrase was in the part that was cut off. With the rollout gone there is nothing left to
    // find it in, and the search gives no match instead of failing.
    EXPECT_FALSE(search_rollout(complete, "needle", false, false));
}

TEST(CodexArchiveConcurrency, TwoProcessesLeaveAValidCache) {
    Home home;
    for (int i = 0; i < 20; ++i) {
        write_file(home.rollout(fmt::format("rollout-{}.jsonl", i)),
                   meta(fmt::format("t{}", i)) + user_event("2026-12-13T10:00:01Z", std::string(5000, 'q')));
    }
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, which runs no destructors. A normal return would destroy
        // its copy of Home and could delete the folder that the other processes are still using,
        // and it would go on with the remaining tests.
        if (pid == 0) {
            for (int round = 0; round < 5; ++round) {
                // Each round starts from an empty cache, so both children write the full set of
                // entries again and again, and their writes are likely to overlap.
                ArchiveCache cache;
                refresh_cache(cache, home.sessions());
                write_cache_file(home.cache_path(), cache);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (const auto pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Catches a child that was ended by a signal as well as one that left with an error.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Both children write the same 20 entries, so it does not matter which one wrote last. A
    // mixture of two writes would not parse and would give an empty cache.
    EXPECT_EQ(read_cache_file(home.cache_path()).files.size(), 20u);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(home.codex())) ++entries;
    EXPECT_EQ(entries, 2u);  // the cache and the sessions folder: no temporary files left
}

TEST(CodexArchiveCaptured, RealRollouts) {
    Home home;
    write_file(home.rollout("exec-hello.jsonl"), fixture("exec-hello.jsonl"));
    write_file(home.rollout("tui-approved.jsonl"), fixture("tui-approved.jsonl"));
    auto snapshots = load_snapshots_with(home.sessions(), home.cache_path(), false);
    ASSERT_EQ(snapshots.size(), 2u);
    // Puts the rollout with the Exec surface first. The comparison is true only when exactly the
    // left one is Exec, so it stays a valid ordering for std::sort when both are equal.
    std::sort(snapshots.begin(), snapshots.end(),
              [](const auto& a, const auto& b) { return a.surface == SessionSurface::Exec && b.surface != a.surface; });
    const auto& exec = snapshots[0];
    const auto& tui = snapshots[1];
    EXPECT_EQ(exec.thread_id, "01a26f73-08e7-7993-b12d-42565d085813");
    EXPECT_EQ(exec.surface, SessionSurface::Exec);
    EXPECT_EQ(tui.thread_id, "01a26f73-ec11-7b11-b25d-dab0855631b8");
    EXPECT_EQ(tui.surface, SessionSurface::Cli);
    EXPECT_EQ(tui.agent_kind, AgentKind::Root);
    ASSERT_EQ(exec.token_days.size(), 1u);
    EXPECT_EQ(exec.token_days[0].date, "2026-12-13");
    EXPECT_EQ(exec.token_days[0].usage, (CodexTokenUsage{12, 0, 7, 0, 19}));
    ASSERT_EQ(tui.token_days.size(), 1u);
    // Three turns of the size seen in the other rollout: 12 × 3 = 36 input and 7 × 3 = 21 output
    // tokens, 57 in all.
    EXPECT_EQ(tui.token_days[0].usage, (CodexTokenUsage{36, 0, 21, 0, 57}));  // 19 + 19 + 19
    // The model must have been picked up from the rollout before its tokens were counted; tokens
    // without one would stand under "unknown".
    EXPECT_NE(tui.token_days[0].model, "unknown");
    EXPECT_FALSE(exec.display.empty());
    EXPECT_TRUE(exec.messages_complete);
}

}  // namespace
}  // namespace orvane::codex::archive
