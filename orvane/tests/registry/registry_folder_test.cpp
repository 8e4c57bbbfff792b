// The registry folder: where it is, reading one record, the signature and the record map.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "registry_fixture.hpp"
#include "claude/detector_cli.hpp"
#include "support/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace cli = orvane::claude::detector_cli;
using orvane::registry_testing::EnvGuard;
using orvane::registry_testing::TempDir;
using orvane::registry_testing::write_file;
using Value = orvane::support::json::Value;

// Moves a file's modification time to a chosen second, so a rewrite is seen as a change even
// when it lands within the file system's timestamp granularity.
void set_mtime(const fs::path& path, std::int64_t seconds) {
    // The first entry is the access time, the second the modification time.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // AT_SYMLINK_NOFOLLOW would change a link itself and not its target. A failed ASSERT returns
    // from this helper only, so the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// CLAUDE_CONFIG_DIR takes precedence and gets sessions appended directly, while a home folder gets
// .claude/sessions. A relative config folder is kept as it is, not made absolute.
TEST(RegistryDir, FollowsConfigDirElseHome) {
    // The home folder in the account database is the expected fallback when HOME is empty, so it
    // is looked up here and not written as a literal.
    const std::string account_home = [] {
        const passwd* pw = ::getpwuid(::getuid());
        return std::string(pw != nullptr ? pw->pw_dir : "");
    }();
    struct Case {
        // The optionals keep an unset variable apart from one that is set to an empty string; the
        // rows need both.
        std::optional<std::string> config_dir;
        std::optional<std::string> home;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"/tmp/cfg", std::nullopt, fs::path("/tmp/cfg/sessions")},
        {"/tmp/cfg", "/Users/a", fs::path("/tmp/cfg/sessions")},
        // Set but empty counts as unset: joined, it would name a folder wherever orvane runs.
        {"", "/Users/a", fs::path("/Users/a/.claude/sessions")},
        {"relative/cfg", "/Users/a", fs::path("relative/cfg/sessions")},
        {std::nullopt, "/Users/a", fs::path("/Users/a/.claude/sessions")},
        {std::nullopt, "", fs::path(account_home) / ".claude" / "sessions"},
    };
    for (const auto& c : cases) {
        // Each row sets or unsets both variables, so neither the environment of the test run nor
        // the row before can decide the result.
        EnvGuard env;
        if (c.config_dir) {
            env.set("CLAUDE_CONFIG_DIR", *c.config_dir);
        } else {
            env.unset("CLAUDE_CONFIG_DIR");
        }
        if (c.home) {
            env.set("HOME", *c.home);
        } else {
            env.unset("HOME");
        }
        EXPECT_EQ(cli::CliSessionSource::registry_dir(), c.expected)
            << "config " << c.config_dir.value_or("<unset>") << ", home " << c.home.value_or("<unset>");
    }
}

// A record may be any JSON value, not just an object; checking its shape is left to the callers.
// The whole file has to be one valid document in valid UTF-8, with nothing but white space around
// it.
TEST(ReadRecord, AnyJsonValueOrNothing) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<Value> expected;
    };
    // The null row expects a value that is JSON null, which is different from the nullopt of a
    // file that could not be read as JSON. The byte 0xe9 in the latin1 row is not valid UTF-8 at
    // that place.
    const Case cases[] = {
        {"object.json", R"({"pid": 7, "status": "busy"})", Value{{"pid", 7}, {"status", "busy"}}},
        {"array.json", "[1, 2]", Value::array({1, 2})},
        {"string.json", R"("text")", Value("text")},
        {"null.json", "null", Value(nullptr)},
        {"spaced.json", " \n {\"a\": 1} \n", Value{{"a", 1}}},
        {"trailing.json", R"({"a": 1} x)", std::nullopt},
        {"truncated.json", R"({"pid": 7, "st)", std::nullopt},
        {"latin1.json", "{\"cwd\": \"caf\xe9\"}", std::nullopt},
        {"empty.json", "", std::nullopt},
    };
    for (const auto& c : cases) {
        write_file(dir / c.name, c.bytes);
        const auto record = cli::read_record(dir / c.name);
        // Presence is compared first and ends the test on a mismatch, so the expected value is
        // dereferenced only when there is one.
        ASSERT_EQ(record.has_value(), c.expected.has_value()) << c.name;
        if (record) {
            EXPECT_TRUE(orvane::support::json::equal(*record, *c.expected)) << c.name << ": " << record->dump();
        }
    }
    EXPECT_FALSE(cli::read_record(dir / "missing.json"));
    // A named pipe or a folder under a record's name reads as nothing, without blocking.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    EXPECT_FALSE(cli::read_record(dir / "fifo.json"));
    fs::create_directory(dir / "folder.json");
    EXPECT_FALSE(cli::read_record(dir / "folder.json"));
}

// Six keys go: status, statusUpdatedAt, updatedAt, name, nameSource and nameSince. What is left
// describes the process itself and not its current state.
TEST(WithoutStatusFields, DropsOnlyTheVolatileKeysOfObjects) {
    const Value record = {{"pid", 7},          {"status", "busy"},   {"statusUpdatedAt", 1},
                          {"updatedAt", 2},    {"name", "n"},        {"nameSource", "derived"},
                          {"nameSince", 3},    {"cwd", "/w"},        {"version", "2.1.300"}};
    EXPECT_EQ(cli::without_status_fields(record),
              (Value{{"pid", 7}, {"cwd", "/w"}, {"version", "2.1.300"}}));
    // Only the top level is looked at: an array comes back unchanged, even with an object inside
    // that has a status.
    const Value array = Value::array({Value{{"status", "busy"}}});
    EXPECT_EQ(cli::without_status_fields(array), array);
}

// The signature is built from names and file metadata without parsing, so the broken 20.json is
// listed in it, while the record map leaves that file out.
TEST(RegistrySignature, ListsJsonNamesSortedWithTheirOwnMetadata) {
    TempDir dir;
    write_file(dir / "300.json", R"({"pid": 300})");
    write_file(dir / "20.json", "not json at all");
    // A name only has to end in .json in lower case: the bare .json is listed, 123.JSON and
    // 123.json.tmp are not.
    write_file(dir / ".json", "{}");
    write_file(dir / "123.JSON", "{}");
    write_file(dir / "123.json.tmp", "{}");
    write_file(dir / "123.abc.key", "");
    write_file(dir / "target", R"({"pid": 5, "status": "idle"})");
    fs::create_symlink(dir / "target", dir / "5.json");
    set_mtime(dir / "300.json", 1'700'000'000);

    const auto signature = cli::registry_signature(dir.path());
    ASSERT_TRUE(signature);
    std::vector<std::string> names;
    for (const auto& entry : *signature) {
        names.push_back(entry.name);
    }
    // The names are sorted as text, not as numbers: 300.json comes before 5.json because 3 sorts
    // before 5, and the dot of .json sorts before the digits.
    EXPECT_EQ(names, (std::vector<std::string>{".json", "20.json", "300.json", "5.json"}));

    const auto& p300 = (*signature)[2];
    ASSERT_TRUE(p300.modified);
    EXPECT_EQ(p300.modified->seconds, 1'700'000'000);
    // The text {"pid": 300} is 12 bytes long.
    EXPECT_EQ(p300.size, 12u);
    // The link is described by itself: its size is the length of the target path.
    struct stat link_stat{};
    ASSERT_EQ(::lstat((dir / "5.json").c_str(), &link_stat), 0);
    EXPECT_EQ((*signature)[3].size, static_cast<std::uint64_t>(link_stat.st_size));

    // The record map skips what does not parse and reads the link's target.
    const auto records = cli::registry_records(dir.path());
    std::vector<std::string> keys;
    for (const auto& [name, value] : records) {
        keys.push_back(name);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{".json", "300.json", "5.json"}));
    // The target also holds a status of idle; it is missing here because the map stores records
    // without their status fields.
    EXPECT_EQ(records.at("5.json"), (Value{{"pid", 5}}));

    // A missing folder gives no signature at all, whereas the record map is simply empty.
    EXPECT_FALSE(cli::registry_signature(dir / "missing"));
    EXPECT_TRUE(cli::registry_records(dir / "missing").empty());
}

// The two functions answer different questions: the signature tells whether a file was touched,
// the map whether a record changed in a way that matters beyond its status.
TEST(RegistrySignature, StatusOnlyChangeMovesTheSignatureButNotTheRecordMap) {
    TempDir dir;
    write_file(dir / "7.json", R"({"pid":7,"cwd":"/w","status":"busy","updatedAt":1000})");
    set_mtime(dir / "7.json", 1'700'000'000);
    const auto before_signature = cli::registry_signature(dir.path());
    const auto before_records = cli::registry_records(dir.path());

    write_file(dir / "7.json", R"({"pid":7,"cwd":"/w","status":"idle","updatedAt":20000})");
    // One second later than the first version, so the signature differs whatever the clock's
    // resolution. The size differs as well, since 20000 is one digit longer than 1000.
    set_mtime(dir / "7.json", 1'700'000'001);
    EXPECT_NE(cli::registry_signature(dir.path()), before_signature);
    // Only status and updatedAt differ between the two versions, and the map drops both.
    EXPECT_EQ(cli::registry_records(dir.path()), before_records);
}

}  // namespace
