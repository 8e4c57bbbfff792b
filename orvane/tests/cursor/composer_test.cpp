/*
 * Checks how the composer rows of Cursor's SQLite database become a map of overlays, and how a
 * cache keeps that map current. A row's JSON value is parsed into an overlay, a load collects the
 * overlays by composer id, and a snapshot adds a stamp of the database's state.
 * ComposerCache::refresh compares stamps, runs the loader on another thread when they differ, and
 * returns the map it holds at that moment, which may be the old one. A finished load is taken over
 * by a later refresh, so the tests call it repeatedly. They pass in their own loaders to count,
 * delay or disturb loads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cursor/composer.hpp"
#include "cursor_fixture.hpp"

namespace orvane::cursor {
namespace {

using namespace cursor_testing;
using namespace std::chrono_literals;

// Refreshes until the held map names the composer as given (a load may outlast one wait).
bool shows(ComposerCache& cache, const fs::path& db, const std::string& id, const std::string& name,
           const RefreshRules& rules = DETECTION_RULES, const ComposerLoader& loader = load_composer_snapshot) {
    return eventually([&] {
        // The refresh belongs inside the loop: it is the call that takes over a finished load, so
        // waiting on a map fetched once would not see the new name.
        const auto map = cache.refresh(db, rules, loader);
        const auto it = map->find(id);
        return it != map->end() && it->second.name == name;
    });
}

// The plain loader, counting its loads in `loads`.
ComposerLoader counting(std::atomic<int>& loads) {
    // The counter is held by reference and raised on the loading thread. It must therefore be
    // atomic and outlive the loads that use it.
    return [&loads](const fs::path& p) {
        ++loads;
        return load_composer_snapshot(p);
    };
}

// A composer database of its own, holding S1 named "One".
struct OneComposer {
    OneComposer() { db.composer(S1, {{"name", "One"}}); }
    // Must be declared before db: the database path is made from it, and members are destroyed in
    // reverse, so the database is closed before its directory goes.
    TempDir dir;
    ComposerDb db{dir / "state.vscdb"};
};

TEST(CursorComposer, ParsesComposerData) {
    struct Case {
        std::string value;
        std::optional<ComposerOverlay> overlay;
    };
    // A null or missing field leaves the default, while a value of the wrong type, such as the
    // name 5, rejects the composer as a whole. Empty text is treated by field: the name and the
    // subagent type become nullopt, but an empty path stays an empty string. The last overlay
    // field is true just for a list with something in it.
    const std::vector<Case> cases{
        {R"({"name":"Fix it","workspaceIdentifier":{"uri":{"fsPath":"/w"}},"subagentInfo":{"subagentTypeName":"explore"},"generatingBubbleIds":["b"]})",
         ComposerOverlay{"Fix it", "/w", "explore", true}},
        {R"({"name":"","workspaceIdentifier":{"uri":{"fsPath":""}},"subagentInfo":{"subagentTypeName":""},"generatingBubbleIds":[]})",
         ComposerOverlay{std::nullopt, "", std::nullopt, false}},
        {R"({"name":null,"workspaceIdentifier":{"uri":null},"generatingBubbleIds":null,"other":1})", ComposerOverlay{}},
        {R"({"workspaceIdentifier":{}})", ComposerOverlay{}},
        {R"({"name":5})", std::nullopt},
        {R"({"generatingBubbleIds":"x"})", std::nullopt},
        {R"([1])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_composer_data(c.value), c.overlay) << c.value;
}

TEST(CursorComposer, DefaultPathFollowsXdgConfigHome) {
    testing::EnvGuard env;
    env.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(default_vscdb_path("/h"), fs::path("/h/.config/Cursor/User/globalStorage/state.vscdb"));
    env.set("XDG_CONFIG_HOME", "");
    EXPECT_EQ(default_vscdb_path("/h"), fs::path("/h/.config/Cursor/User/globalStorage/state.vscdb"));
    // The XDG rules want an absolute path here, so a relative one is ignored like an empty one.
    env.set("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(default_vscdb_path("/h"), fs::path("/h/.config/Cursor/User/globalStorage/state.vscdb"));
    env.set("XDG_CONFIG_HOME", "/x");
    EXPECT_EQ(default_vscdb_path("/h"), fs::path("/x/Cursor/User/globalStorage/state.vscdb"));
}

TEST(CursorComposer, LoadsRowsSkippingOtherCaseAndUnreadableValues) {
    OneComposer one;
    ComposerDb& db = one.db;
    // A name that is a number makes this value unreadable. The row is left out and the load goes
    // on.
    db.composer(S2, {{"name", 7}});
    // SQLite's LIKE ignores ASCII case by default, so a prefix match made with it would let this
    // key in; the size of 1 below rules that out.
    db.put(std::string("COMPOSERDATA:") + S3, R"({"name":"upper"})");
    db.put("other:1", R"({"name":"x"})");
    auto map = load_composer_map(db.path());
    ASSERT_TRUE(map) << map.error();
    ASSERT_EQ(map->size(), 1u);
    EXPECT_EQ(map->at(S1).name, "One");

    auto snapshot = load_composer_snapshot(db.path());
    ASSERT_TRUE(snapshot);
    ASSERT_TRUE(snapshot->stamp);
    EXPECT_TRUE(snapshot->stamp->wal) << "the database is in WAL mode";

    // A value stored as a blob fails the whole load, although its bytes are valid JSON. Unreadable
    // text, as in S2 above, costs no more than its own row.
    db.put_blob("composerData:" + std::string(SUB), R"({"name":"blob"})");
    EXPECT_FALSE(load_composer_map(db.path()));
}

TEST(CursorComposer, CorruptOrMissingDatabasesFail) {
    TempDir dir;
    write_file(dir / "state.vscdb", std::string(8192, 'x'));
    EXPECT_FALSE(load_composer_map(dir / "state.vscdb"));
    EXPECT_FALSE(load_composer_map(dir / "none.vscdb"));
    // Asked after the failed load, so it also shows that the attempt did not create the file.
    EXPECT_TRUE(composer_db_missing(dir / "none.vscdb"));
    EXPECT_TRUE(composer_db_missing(std::nullopt));
    EXPECT_FALSE(composer_db_missing(dir / "state.vscdb"));
}

TEST(CursorComposer, OddCharactersInThePathOpenTheRightFile) {
    TempDir dir;
    const auto odd = dir / "a b?c#d%41e";
    ComposerDb right(odd / "state.vscdb");
    // The decoys below hold the same id, so opening the wrong file shows up as a wrong name and
    // not just as an error.
    right.composer(S1, {{"name", "right"}});
    // Where a URI reader would look: "a b" with parameters, and "%41" read as "A".
    ComposerDb decoy_query(dir / "a b");
    decoy_query.composer(S1, {{"name", "decoy"}});
    ComposerDb decoy_escape(dir / "a b?c#dAe" / "state.vscdb");
    decoy_escape.composer(S1, {{"name", "decoy"}});
    // The percent sign has to be escaped as well, to %25; left as it is, "%41" would be decoded to
    // "A" and lead to another path.
    EXPECT_EQ(read_only_uri("/a b?#%41/x"), "file:/a%20b%3F%23%2541/x?mode=ro");
    auto map = load_composer_map(odd / "state.vscdb");
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(map->at(S1).name, "right");
}

TEST(CursorComposer, ALockedDatabaseGivesUp) {
    OneComposer one;
    ComposerDb& db = one.db;
    // In WAL mode a writer does not keep readers out. With a rollback journal the exclusive
    // transaction below does, and that is what this test needs.
    db.exec("PRAGMA journal_mode=DELETE");
    db.exec("BEGIN EXCLUSIVE");
    const auto started = std::chrono::steady_clock::now();
    auto map = load_composer_map(db.path());
    EXPECT_FALSE(map);
    // A generous bound: the load may wait for the lock for a while but must give up by itself,
    // since the lock is not released until afterwards.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    db.exec("COMMIT");
    EXPECT_TRUE(load_composer_map(db.path()));
}

TEST(CursorComposer, NoDatabaseStartsNoLoad) {
    ComposerCache cache;
    std::atomic<int> loads = 0;
    const auto loader = counting(loads);
    // With no file, or no path at all, refresh answers with an empty map, not a null one, and does
    // not call the loader.
    EXPECT_TRUE(cache.refresh(fs::path("/nonexistent/state.vscdb"), DETECTION_RULES, loader)->empty());
    EXPECT_TRUE(cache.refresh(std::nullopt, DETECTION_RULES, loader)->empty());
    EXPECT_FALSE(cache.load_pending());
    EXPECT_EQ(loads, 0);
}

TEST(CursorComposer, AChangedDatabaseReloadsOnce) {
    OneComposer one;
    ComposerDb& db = one.db;
    ComposerCache cache;
    std::atomic<int> loads = 0;
    const auto loader = counting(loads);
    ASSERT_TRUE(shows(cache, db.path(), S1, "One", DETECTION_RULES, loader));
    // A refresh with nothing changed must not load again, hence the count of 1 after it.
    EXPECT_EQ(cache.refresh(db.path(), DETECTION_RULES, loader)->at(S1).name, "One");
    EXPECT_EQ(loads, 1);
    db.composer(S1, {{"name", "Two"}});
    ASSERT_TRUE(shows(cache, db.path(), S1, "Two", DETECTION_RULES, loader));
    // One more call after "Two" has arrived, to catch a needless third load.
    cache.refresh(db.path(), DETECTION_RULES, loader);
    EXPECT_EQ(loads, 2);
    // Removed: an empty map and a reset state.
    fs::remove(db.path());
    EXPECT_TRUE(cache.refresh(db.path(), DETECTION_RULES, loader)->empty());
    EXPECT_FALSE(cache.stamp());
}

// When Cursor closes, SQLite folds the log into the database and removes it; the read-only open
// of the load then leaves an empty log behind, which is the same state as none.
TEST(CursorComposer, TheFirstLoadAfterCursorClosedIsKept) {
    TempDir dir;
    const fs::path path = dir / "state.vscdb";
    {
        ComposerDb db(path);
        db.composer(S1, {{"name", "One"}});
    }
    const fs::path wal = path.string() + "-wal";
    ASSERT_FALSE(fs::exists(wal)) << "closing the last connection removes the log";
    for (const RefreshRules* rules : {&DETECTION_RULES, &HISTORY_RULES}) {
        SCOPED_TRACE(rules->thread_name);
        // The round before left an empty log behind, and each round has to start with none.
        fs::remove(wal);
        ComposerCache cache;
        std::atomic<int> loads = 0;
        const auto loader = counting(loads);
        ASSERT_TRUE(eventually([&] {
            cache.refresh(path, *rules, loader);
            // The stamp is set once a load has been kept, so the loop ends there and not when a
            // load has merely run.
            return cache.stamp().has_value();
        }));
        ASSERT_TRUE(fs::exists(wal) && fs::file_size(wal) == 0) << "the read-only open left an empty log";
        // The stamps from before and after the load see no log and an empty log. If those counted
        // as different states, the load would be discarded and a second one would follow.
        EXPECT_EQ(loads, 1) << "the first load was thrown away";
        EXPECT_EQ(cache.refresh(path, *rules, loader)->at(S1).name, "One");
        EXPECT_EQ(loads, 1);
    }
    // A log that gets content is a change.
    ComposerCache cache;
    ASSERT_TRUE(shows(cache, path, S1, "One"));
    ComposerDb db(path);
    db.composer(S1, {{"name", "Two"}});
    // Makes sure the change sits in the log, so that the reload below is owed to the log gaining
    // content.
    ASSERT_GT(fs::file_size(wal), 0u);
    EXPECT_TRUE(shows(cache, path, S1, "Two"));
}

TEST(CursorComposer, ALoadRacingAChangeIsDiscarded) {
    OneComposer one;
    ComposerDb& db = one.db;
    ComposerCache cache;
    std::atomic<int> loads = 0;
    // The first load reads its snapshot and then adds S2, so its map is out of date before it is
    // handed over. Later loads leave the database alone.
    auto racing = [&](const fs::path& p) {
        auto snapshot = load_composer_snapshot(p);
        if (++loads == 1) db.composer(S2, {{"name", "late"}});
        return snapshot;
    };
    // Empty in either case: the load is still running, or it has finished and been thrown away.
    EXPECT_TRUE(cache.refresh(db.path(), DETECTION_RULES, racing)->empty());
    ASSERT_TRUE(eventually([&] {
        cache.refresh(db.path(), DETECTION_RULES, racing);
        return loads >= 1 && !cache.load_pending();
    }));
    // The first map was read before the change: discarded, so the next call loads again.
    ASSERT_TRUE(shows(cache, db.path(), S2, "late", DETECTION_RULES, racing));
    // One load discarded and one kept; a third would mean that the second had been rejected too.
    EXPECT_EQ(loads, 2);
}

TEST(CursorComposer, ASlowLoadReturnsTheOldMapAndIsCollectedLater) {
    OneComposer one;
    ComposerDb& db = one.db;
    ComposerCache cache;
    ASSERT_TRUE(shows(cache, db.path(), S1, "One"));
    db.composer(S1, {{"name", "Two"}});
    std::atomic<bool> release = false;
    std::atomic<bool> done = false;
    // Reads the database first and holds back the result, so "Two" is already loaded while the
    // cache still answers "One".
    auto slow = [&](const fs::path& p) {
        auto snapshot = load_composer_snapshot(p);
        while (!release) std::this_thread::sleep_for(5ms);
        done = true;
        return snapshot;
    };
    // The loader can't return before release is set, so this call comes back just because refresh
    // stops waiting for it.
    EXPECT_EQ(cache.refresh(db.path(), DETECTION_RULES, slow)->at(S1).name, "One");
    EXPECT_TRUE(cache.load_pending());
    // Still pending: no second load, the old map.
    EXPECT_EQ(cache.refresh(db.path(), DETECTION_RULES, slow)->at(S1).name, "One");
    release = true;
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    // done is set shortly before the loader returns, so the result may not be ready to take over
    // yet; hence another loop.
    EXPECT_TRUE(eventually([&] { return cache.refresh(db.path(), DETECTION_RULES, slow)->at(S1).name == "Two"; }));
    EXPECT_FALSE(cache.load_pending());
}

TEST(CursorComposer, AFailedLoadKeepsTheOldMap) {
    OneComposer one;
    ComposerDb& db = one.db;
    ComposerCache cache;
    ASSERT_TRUE(shows(cache, db.path(), S1, "One"));
    // The blob makes the next load fail, and the new row changes the stamp so that there is a next
    // load.
    db.put_blob("composerData:" + std::string(S2), "{}");
    EXPECT_EQ(cache.refresh(db.path(), DETECTION_RULES)->at(S1).name, "One");
    EXPECT_TRUE(eventually([&] {
        cache.refresh(db.path(), DETECTION_RULES);
        return !cache.load_pending();
    }));
    // S1 is still there and S2 is not: a failed load neither empties the map nor adds part of what
    // it read.
    EXPECT_EQ(cache.refresh(db.path(), DETECTION_RULES)->size(), 1u);
}

TEST(CursorComposer, HistoryDoesNotWaitOnAHugeDatabase) {
    OneComposer one;
    ComposerDb& db = one.db;
    {
        ComposerCache cache;
        EXPECT_TRUE(shows(cache, db.path(), S1, "One", HISTORY_RULES));
    }
    // Past 32 MiB: the load starts but nobody waits for it.
    db.exec("PRAGMA journal_mode=DELETE");
    db.put("filler", std::string(33 * 1024 * 1024, 'f'));
    ComposerCache cache;
    std::atomic<bool> release = false;
    // Blocks before it reads anything. The calls below must return while it hangs, with an empty
    // map because this cache has not loaded before.
    auto held = [&](const fs::path& p) {
        while (!release) std::this_thread::sleep_for(5ms);
        return load_composer_snapshot(p);
    };
    EXPECT_TRUE(cache.refresh(db.path(), HISTORY_RULES, held)->empty());
    EXPECT_TRUE(cache.load_pending());
    release = true;
    // Not waiting does not mean giving up: the load goes on, and a later refresh takes its map
    // over.
    EXPECT_TRUE(eventually([&] { return !cache.refresh(db.path(), HISTORY_RULES, held)->empty(); }));
}

TEST(CursorComposer, ParsedValuesReadExactlyAsThePlainReaderReadsThem) {
    // Picked for places where two JSON readers may differ: repeated keys, a number beyond 64 bits,
    // a byte order mark, half a surrogate pair, a byte that is no UTF-8, text after the object,
    // and 1,100 nested arrays, which is more than simdjson's default depth of 1,024.
    const std::vector<std::string> values{
        R"({"name":"A","workspaceIdentifier":{"uri":{"fsPath":"/w"}},"subagentInfo":{"subagentTypeName":"explore"},"generatingBubbleIds":["b"]})",
        R"({"name":"first","name":"last"})",
        R"({"name":"x","name":null})",
        R"({"name":null,"name":"x"})",
        R"({"name":3})",
        R"({"name":""})",
        R"({"workspaceIdentifier":{"uri":{"fsPath":""}}})",
        R"({"workspaceIdentifier":{"uri":{"fsPath":7}}})",
        R"({"workspaceIdentifier":{"uri":null}})",
        R"({"workspaceIdentifier":{"uri":"file:///w"}})",
        R"({"workspaceIdentifier":[]})",
        R"({"subagentInfo":{"subagentTypeName":""}})",
        R"({"subagentInfo":{"subagentTypeName":null}})",
        R"({"subagentInfo":{}})",
        R"({"generatingBubbleIds":[]})",
        R"({"generatingBubbleIds":[null]})",
        R"({"generatingBubbleIds":{}})",
        R"({"generatingBubbleIds":null})",
        R"({"name":"big","n":99999999999999999999})",
        "\xef\xbb\xbf{\"name\":\"after a byte order mark\"}",
        R"({"name":"\ud83d\ude00 \u00e9"})",
        R"({"name":"\ud800"})",
        "{\"name\":\"\xff\"}",
        R"({"name":"x"} trailing)",
        R"([{"name":"x"}])",
        R"("name")",
        "",
        "{\"deep\":" + std::string(1100, '[') + std::string(1100, ']') + ",\"name\":\"deep\"}",
    };
    // One parser serves the whole list, so a value that fails to parse must not affect the ones
    // after it.
    simdjson::dom::parser parser;
    for (const auto& value : values) {
        // The plain reader supplies the expected result, so a change to the rules has to be made
        // in both readers. The message is cut to 100 characters because of the deeply nested
        // value.
        EXPECT_EQ(parse_composer_data(value, parser), parse_composer_data_plain(value)) << value.substr(0, 100);
    }
}

}  // namespace
}  // namespace orvane::cursor
