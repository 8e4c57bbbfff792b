/*
 * Exercises a file cache's support code against real files in temporary directories: opening,
 * version stamps, content hashing, prefix snapshots and the check that a cached prefix still
 * holds. Expected hashes come from feeding the same bytes in memory, so results read from disk are
 * compared with an independent computation. The later groups rest on the earlier ones: a snapshot
 * combines hashes of ranges, an extension continues a snapshot's whole hash, and validation
 * compares a file with a stored snapshot. Path and open-file forms are run side by side in many
 * tests and must agree. Time is passed in as arguments, so ages such as 60 seconds are exact and
 * nothing sleeps.
 */
#include "support/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include "session_temp_dir.hpp"

namespace cache = orvane::support::cache;
using cache::ContentHash;
using cache::ErrorKind;
using cache::PrefixValidation;
using orvane::session::testing::TempDir;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * 1024;

// The generator is seeded by the caller, so the same size and seed give the same bytes on every
// run. Tests that need unrelated contents pass different seeds.
std::string random_bytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = static_cast<char>(rng() & 0xff);
    }
    return s;
}

// Feeds everything in one call to a fresh hash. The position is the offset of the first byte in
// the file, and it affects the result: the expected hash of a range that starts at 3 must be built
// with position 3, not 0.
ContentHash hash_of(std::string_view bytes, std::uint64_t position = 0) {
    ContentHash h;
    h.feed(position, {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    return h;
}

// One FNV-1a step, xor before multiply, wrapping modulo 2^64. It gives the expected lane value for
// a single byte without going through feed.
std::uint64_t fnv_step(std::uint64_t lane, unsigned char byte) { return (lane ^ byte) * ContentHash::PRIME; }

// Overwrites one byte in place, keeping the length.
void poke(const std::filesystem::path& path, std::uint64_t offset, char byte) {
    // Opened without O_TRUNC, so the rest of the file stays as it was. The inode also stays the
    // same, which matters to tests that keep a handle open across the change.
    int fd = ::open(path.c_str(), O_WRONLY);
    // A failed ASSERT returns from this helper alone, which is why it must return void; the
    // calling test carries on after recording the failure.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(offset)), 1);
    ::close(fd);
}

// Throws instead of asserting because ASSERT macros cannot be used in a function that returns a
// value. GoogleTest reports the escaping exception as a failure of the running test.
cache::File open_file(const std::filesystem::path& path) {
    auto f = cache::open_regular(path);
    if (!f) {
        throw std::runtime_error(f.error().message);
    }
    // Moves the handle out of the result, so the caller becomes the owner of the descriptor.
    return std::move(*f);
}

}  // namespace

// ---- open_regular --------------------------------------------------------------------------

TEST(OpenRegularTest, OpensRegularFileForReading) {
    TempDir dir;
    const auto path = dir.write("t.jsonl", "hello");
    auto file = cache::open_regular(path);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    // Larger than the five bytes in the file, so a count of exactly 5 also shows that nothing
    // follows them.
    char buf[8] = {};
    EXPECT_EQ(::read(file->fd(), buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(::write(file->fd(), "x", 1), -1);  // read-only
    // Close-on-exec keeps the descriptor from leaking into programs started by this process.
    EXPECT_TRUE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC);
}

// Two kinds of refusal are told apart: failures of the system call carry an errno code, while an
// object that opens but has the wrong type is reported as InvalidInput with a message.
TEST(OpenRegularTest, RefusesLinksDirectoriesAndMissingFiles) {
    TempDir dir;
    const auto target = dir.write("target", "x");
    std::filesystem::create_symlink(target, dir / "link");
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_directory_symlink(dir / "folder", dir / "folder-link");

    auto link = cache::open_regular(dir / "link");
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error().kind, ErrorKind::Os);
    // ELOOP is what Linux returns when open is told not to follow a link in the last component. A
    // link to a directory must fail the same way, before the type of its target matters.
    EXPECT_EQ(link.error().code, std::error_code(ELOOP, std::system_category()));

    auto folder_link = cache::open_regular(dir / "folder-link");
    ASSERT_FALSE(folder_link.has_value());
    EXPECT_EQ(folder_link.error().code, std::error_code(ELOOP, std::system_category()));

    // The system allows a directory to be opened read-only, so this refusal has to come from a
    // check of the file type and not from open itself.
    auto folder = cache::open_regular(dir / "folder");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(folder.error().message, "not a regular file");

    auto missing = cache::open_regular(dir / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, ErrorKind::Os);
    EXPECT_EQ(missing.error().code, std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(missing.error().message, "No such file or directory");

    // A link in an earlier component is followed; only the last one is refused.
    auto through = cache::open_regular(dir / "folder-link" / ".." / "target");
    // The link resolves to the real folder, whose parent is the temporary directory, so the path
    // ends at the regular file "target".
    EXPECT_TRUE(through.has_value());
}

// A plain read-only open of a pipe waits until some process opens it for writing. The call
// therefore has to avoid that wait and then reject the pipe by its type.
TEST(OpenRegularTest, NamedPipeFailsWithoutBlocking) {
    TempDir dir;
    const auto fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // Runs on its own thread so that a blocked open can be noticed after five seconds instead of
    // hanging the whole run.
    auto pending = std::async(std::launch::async, [&] { return cache::open_regular(fifo); });
    if (pending.wait_for(5s) != std::future_status::ready) {
        // Unblock the reader so the test can end, then fail.
        int writer = ::open(fifo.c_str(), O_WRONLY);
        // The destructor of a future from std::async waits for its task, so the reader must be
        // released before the test can return. The writer stays open until the reader has
        // finished.
        pending.wait();
        ::close(writer);
        FAIL() << "open_regular blocked on a named pipe";
    }
    auto result = pending.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(result.error().message, "not a regular file");
}

TEST(OpenRegularTest, FileClosesOnDestructionAndMoves) {
    TempDir dir;
    const auto path = dir.write("f", "x");
    int fd;
    {
        auto a = open_file(path);
        fd = a.fd();
        cache::File b = std::move(a);
        // The moved-from object must give up the descriptor; otherwise both objects would close
        // the same number.
        EXPECT_FALSE(a.is_open());
        EXPECT_EQ(b.fd(), fd);
        EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    }
    // F_GETFD fails on a closed descriptor. This must come straight after the scope ends, since a
    // later open could be given the same number and make the check pass for the wrong file.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// ---- FileVersion ---------------------------------------------------------------------------

TEST(FileVersionTest, ReadsStampOfPathFollowingLinks) {
    TempDir dir;
    const auto path = dir.write("f", "12345");
    // The first entry is the access time and the second the modification time. Only the second
    // shows up in the stamp, as 1,700,000,000 seconds times 10^9 plus 123,456,789 nanoseconds.
    const timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    std::filesystem::create_symlink(path, dir / "link");

    auto v = cache::FileVersion::read(path);
    ASSERT_TRUE(v.has_value());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(v->modified_ns, static_cast<unsigned __int128>(1'700'000'000'123'456'789ULL));
    EXPECT_EQ(v->len, 5u);
    EXPECT_EQ(v->inode, st.st_ino);
    // The kernel sets the change time itself and utimensat cannot choose it, so the expected value
    // is taken from a separate stat call.
    EXPECT_EQ(v->changed_ns, static_cast<unsigned __int128>(st.st_ctim.tv_sec) * 1'000'000'000 +
                                 static_cast<unsigned __int128>(st.st_ctim.tv_nsec));

    // Unlike open_regular, reading a version follows a link in the last component, so both paths
    // give the same stamp.
    auto through_link = cache::FileVersion::read(dir / "link");
    ASSERT_TRUE(through_link.has_value());
    EXPECT_EQ(*through_link, *v);

    auto missing = cache::FileVersion::read(dir / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, std::error_code(ENOENT, std::system_category()));
}

TEST(FileVersionTest, ModifiedBeforeEpochIsZero) {
    TempDir dir;
    const auto path = dir.write("old", "x");
    // One day before 1970, plus 500 nanoseconds for the modification time. The stamp is unsigned,
    // so such times are expected to come out as zero.
    const timespec times[2] = {{-86'400, 0}, {-86'400, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Guards the premise: if the file system had stored zero instead, the zero expected below
    // would prove nothing about the clamping.
    ASSERT_LT(st.st_mtim.tv_sec, 0) << "file system keeps no times before 1970";
    auto v = cache::FileVersion::read(path);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->modified_ns, 0u);
    // Setting the file times updates the change time to the present, so it stays positive although
    // the modification time is clamped.
    EXPECT_GT(v->changed_ns, 0u);
}

// Builds the stat structure by hand, because change times like these cannot be given to a real
// file.
TEST(FileVersionTest, ChangeTimeSaturatesAndClampsAtZero) {
    struct Case {
        std::int64_t seconds;
        long nanos;
        unsigned __int128 expected;
    };
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // Results are held between zero and the largest signed 64-bit value. One second before the
    // epoch plus 999,999,999 nanoseconds is -1 ns and gives 0. At 9,223,372,036 seconds the
    // nanoseconds push the sum to 9,223,372,036,999,999,999, past the maximum of
    // 9,223,372,036,854,775,807, so it saturates.
    const std::vector<Case> cases = {
        {1, 5, 1'000'000'005},
        {0, 0, 0},
        {-1, 999'999'999, 0},  // just before the epoch
        {max / 1'000'000'000, 999'999'999, static_cast<unsigned __int128>(max)},
        {max, 0, static_cast<unsigned __int128>(max)},
        {std::numeric_limits<std::int64_t>::min(), 0, 0},
    };
    for (const auto& c : cases) {
        struct stat st {};
        st.st_ctim.tv_sec = c.seconds;
        st.st_ctim.tv_nsec = c.nanos;
        EXPECT_TRUE(cache::FileVersion::from_stat(st).changed_ns == c.expected) << c.seconds;
    }
}

TEST(FileVersionTest, TrustedNeedsInodeAndSubsecondChangeTime) {
    struct Case {
        std::uint64_t inode;
        unsigned __int128 changed_ns;
        bool trusted;
    };
    // Trust needs a nonzero inode and a change time that is not a whole number of seconds.
    // 1,700,000,000,000,000,001 leaves a remainder of 1 and passes; the same value without the 1
    // leaves none and fails, as does zero.
    const std::vector<Case> cases = {
        {12, 1'700'000'000'000'000'001ULL, true},
        {12, 1'700'000'000'000'000'000ULL, false},
        {0, 1'700'000'000'000'000'001ULL, false},
        {12, 0, false},
        {12, 999'999'999, true},
    };
    for (const auto& c : cases) {
        cache::FileVersion v;
        v.inode = c.inode;
        v.changed_ns = c.changed_ns;
        EXPECT_EQ(v.trusted(), c.trusted) << c.inode;
    }
}

// ---- ContentHash ---------------------------------------------------------------------------

TEST(ContentHashTest, LanesFollowAbsolutePosition) {
    // A byte goes to the lane given by its absolute position modulo 8, so "abc" at position 0
    // touches lanes 0, 1 and 2 with one step each.
    const ContentHash fresh;
    EXPECT_EQ(fresh, ContentHash{});
    const auto abc = hash_of("abc");
    EXPECT_NE(abc, fresh);
    EXPECT_EQ(abc.lanes[0], fnv_step(ContentHash::OFFSET_BASIS, 'a'));
    EXPECT_EQ(abc.lanes[1], fnv_step(ContentHash::OFFSET_BASIS, 'b'));
    EXPECT_EQ(abc.lanes[2], fnv_step(ContentHash::OFFSET_BASIS, 'c'));
    // Lanes that received no byte still hold their starting value.
    for (int i = 3; i < 8; ++i) {
        EXPECT_EQ(abc.lanes[i], ContentHash::OFFSET_BASIS);
    }

    // Position 9 lands in lane 1.
    const auto at9 = hash_of("a", 9);
    EXPECT_EQ(at9.lanes[1], fnv_step(ContentHash::OFFSET_BASIS, 'a'));
    EXPECT_NE(hash_of("abc", 1), abc);

    auto unchanged = abc;
    // An empty feed is a no-op whatever position it is given.
    unchanged.feed(3, {});
    EXPECT_EQ(unchanged, abc);
}

TEST(ContentHashTest, SplitFeedsEqualOneFeed) {
    const std::string data = random_bytes(1000);
    const auto whole = hash_of(data);
    // The cut points surround the eight-lane boundary and both ends of the data. With first at
    // 1000, the second and third feeds are empty.
    for (std::size_t first : {0, 1, 3, 7, 8, 9, 500, 999, 1000}) {
        for (std::size_t second : {0, 1, 5, 16}) {
            const std::size_t a = first;
            // Clamped to the data: first 999 and second 5 give 1000 instead of 1004, which leaves
            // the last feed empty.
            const std::size_t b = std::min(data.size(), first + second);
            ContentHash h;
            h.feed(0, {reinterpret_cast<const unsigned char*>(data.data()), a});
            // Each piece is fed with its own absolute offset. Restarting at 0 would send its bytes
            // to the wrong lanes unless the offset were a multiple of 8.
            h.feed(a, {reinterpret_cast<const unsigned char*>(data.data()) + a, b - a});
            h.feed(b, {reinterpret_cast<const unsigned char*>(data.data()) + b, data.size() - b});
            EXPECT_EQ(h, whole) << a << "," << b;
        }
    }
}

// ---- hash_range and snapshots --------------------------------------------------------------

TEST(HashRangeTest, MatchesInMemoryHashForFileAndPathForms) {
    TempDir dir;
    const std::string data = random_bytes(200'000);
    const auto path = dir.write("big", data);
    auto file = open_file(path);
    struct Range {
        std::uint64_t start, end;
    };
    // Covers exactly 64 KiB, a start off the eight-byte grid with 128 KiB of data, the last byte
    // alone and an empty range.
    for (Range r : {Range{0, 10}, Range{0, 65'536}, Range{0, 200'000}, Range{3, 131'075}, Range{199'999, 200'000},
                    Range{77, 77}}) {
        SCOPED_TRACE(std::to_string(r.start) + ".." + std::to_string(r.end));
        const auto expected = hash_of(std::string_view(data).substr(r.start, r.end - r.start), r.start);
        auto by_path = cache::hash_range(path, r.start, r.end);
        // One handle serves all the ranges, some of which start before the previous one ended, so
        // the result must not depend on where an earlier read stopped.
        auto by_file = cache::hash_range(file, r.start, r.end);
        ASSERT_TRUE(by_path.has_value()) << by_path.error().message;
        ASSERT_TRUE(by_file.has_value()) << by_file.error().message;
        EXPECT_EQ(by_path->hash, expected);
        EXPECT_EQ(by_file->hash, expected);
        EXPECT_EQ(by_path->bytes_read, r.end - r.start);
        EXPECT_EQ(by_file->bytes_read, r.end - r.start);
    }
}

TEST(HashRangeTest, Errors) {
    TempDir dir;
    const auto path = dir.write("fifty", std::string(50, 'z'));
    auto file = open_file(path);
    struct Case {
        std::uint64_t start, end;
        ErrorKind kind;
        std::string message;
    };
    // An empty range is not exempt from the length check: 60..60 lies beyond the 50 bytes and
    // fails although there is nothing to read. The order check gives a different kind of error
    // from the length check.
    const std::vector<Case> cases = {
        {8, 4, ErrorKind::InvalidInput, "prefix range ends before it starts"},
        {0, 100, ErrorKind::UnexpectedEof, "file is shorter than the requested prefix range"},
        {60, 60, ErrorKind::UnexpectedEof, "file is shorter than the requested prefix range"},
        {0, 51, ErrorKind::UnexpectedEof, "file is shorter than the requested prefix range"},
    };
    for (const auto& c : cases) {
        for (bool by_path : {true, false}) {
            auto r = by_path ? cache::hash_range(path, c.start, c.end) : cache::hash_range(file, c.start, c.end);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, c.kind);
            EXPECT_EQ(r.error().message, c.message);
        }
    }
    // The end is exclusive, so 50 is accepted for a 50-byte file while 51 above is refused.
    EXPECT_TRUE(cache::hash_range(path, 0, 50).has_value());

    // The path form reads through open_regular: links and missing files are system errors.
    std::filesystem::create_symlink(path, dir / "link");
    auto via_link = cache::hash_range(dir / "link", 0, 10);
    ASSERT_FALSE(via_link.has_value());
    EXPECT_EQ(via_link.error().code, std::error_code(ELOOP, std::system_category()));
    // Even an empty range at the start needs the file to exist.
    auto missing = cache::hash_range(dir / "missing", 0, 0);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, std::error_code(ENOENT, std::system_category()));
}

// A snapshot holds three hashes: the whole prefix, its first 64 KiB and its last 64 KiB. For a
// prefix no longer than 64 KiB all three cover the same bytes.
TEST(PrefixSnapshotTest, SmallAndLargePrefixes) {
    TempDir dir;
    const std::string data = random_bytes(100'000);
    const auto small = dir.write("small", data.substr(0, 10));
    const auto large = dir.write("large", data);

    auto s = cache::hash_file_prefix_with_bytes(small, 10);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->snapshot.whole, hash_of(data.substr(0, 10)));
    EXPECT_EQ(s->snapshot.head, s->snapshot.whole);
    EXPECT_EQ(s->snapshot.tail, s->snapshot.head);
    EXPECT_EQ(s->snapshot.len, 10u);
    // Ten bytes counted twice, not three times: the tail costs no further read when it equals the
    // head.
    EXPECT_EQ(s->bytes_read, 20u);

    auto l = cache::hash_file_prefix_with_bytes(large, 100'000);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->snapshot.whole, hash_of(data));
    EXPECT_EQ(l->snapshot.head, hash_of(data.substr(0, 65'536)));
    // The tail starts at 100,000 - 65,536 = 34,464 and is hashed at that position. It overlaps the
    // head, and the shared bytes count in both reads.
    EXPECT_EQ(l->snapshot.tail, hash_of(data.substr(100'000 - 65'536), 100'000 - 65'536));
    EXPECT_NE(l->snapshot.whole, l->snapshot.head);
    EXPECT_NE(l->snapshot.head, l->snapshot.tail);
    EXPECT_EQ(l->bytes_read, 100'000u + 65'536u + 65'536u);

    // A prefix shorter than the file, and the file form, agree with the path form.
    auto file = open_file(large);
    auto p = cache::hash_file_prefix_with_bytes(file, 70'000);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->snapshot, cache::hash_file_prefix_with_bytes(large, 70'000)->snapshot);
    EXPECT_EQ(p->snapshot.whole, hash_of(data.substr(0, 70'000)));

    auto empty = cache::hash_file_prefix_with_bytes(large, 0);
    ASSERT_TRUE(empty.has_value());
    // An empty prefix equals a default-constructed snapshot and reads nothing, even from a large
    // file.
    EXPECT_EQ(empty->snapshot, cache::PrefixSnapshot{});
    EXPECT_EQ(empty->bytes_read, 0u);

    auto too_long = cache::hash_file_prefix_with_bytes(small, 11);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().message, "file is shorter than the requested prefix range");
}

// Extending from an earlier whole hash must give exactly what a fresh snapshot of the longer
// prefix gives, for the head and tail as well.
TEST(ExtendPrefixSnapshotTest, ExtensionEqualsFreshSnapshot) {
    TempDir dir;
    const std::string data = random_bytes(300'000, 11);
    const auto path = dir.write("grow", data);
    auto file = open_file(path);
    struct Step {
        std::uint64_t from, to;
    };
    // The steps include no growth, growth inside the first 64 KiB, growth across that boundary
    // from 1,000 to 70,000, and a single byte just past it. Starting from 0 amounts to a full
    // snapshot.
    for (Step s : {Step{0, 10}, Step{5, 10}, Step{10, 10}, Step{1000, 70'000}, Step{65'536, 65'537},
                   Step{100'000, 300'000}, Step{0, 300'000}}) {
        SCOPED_TRACE(std::to_string(s.from) + "->" + std::to_string(s.to));
        // Only the whole hash of the old prefix is handed over. The old head and tail are not, so
        // the extension has to work without them.
        const auto start = hash_of(data.substr(0, s.from));
        const auto expected = cache::hash_file_prefix_with_bytes(path, s.to)->snapshot;
        auto by_path = cache::extend_prefix_snapshot(path, s.from, s.to, start);
        auto by_file = cache::extend_prefix_snapshot(file, s.from, s.to, start);
        ASSERT_TRUE(by_path.has_value()) << by_path.error().message;
        ASSERT_TRUE(by_file.has_value()) << by_file.error().message;
        EXPECT_EQ(*by_path, expected);
        EXPECT_EQ(*by_file, expected);
    }

    auto reversed = cache::extend_prefix_snapshot(path, 10, 5, ContentHash{});
    ASSERT_FALSE(reversed.has_value());
    EXPECT_EQ(reversed.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(reversed.error().message, "prefix range ends before it starts");
    auto beyond = cache::extend_prefix_snapshot(file, 10, 300'001, ContentHash{});
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().kind, ErrorKind::UnexpectedEof);
    EXPECT_EQ(beyond.error().message, "file is shorter than the requested prefix range");
}

TEST(ExtendPrefixSnapshotTest, FollowsAFileThatGrows) {
    TempDir dir;
    const auto path = dir.write("log.jsonl", "{\"a\":1}\n");
    // The first line is 8 bytes long, newline included.
    auto snap = cache::hash_file_prefix_with_bytes(path, 8)->snapshot;
    std::string all = "{\"a\":1}\n";
    for (int i = 0; i < 20; ++i) {
        // Lengths run from 7,000 to 7,019, so extensions start in different lanes. The tenth
        // append takes the total from 63,044 to 70,053 bytes, past the 64 KiB head.
        const std::string more = random_bytes(7'000 + static_cast<std::size_t>(i), static_cast<unsigned>(i));
        dir.append("log.jsonl", more);
        all += more;
        // Each round continues from the result of the last, so an error in any round would carry
        // through to the comparison after the loop.
        auto next = cache::extend_prefix_snapshot(path, snap.len, all.size(), snap.whole);
        ASSERT_TRUE(next.has_value());
        snap = *next;
    }
    EXPECT_EQ(snap.whole, hash_of(all));
    EXPECT_EQ(snap, cache::hash_file_prefix_with_bytes(path, all.size())->snapshot);
}

// ---- validation ----------------------------------------------------------------------------

TEST(SamplingLimitTest, Table) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t n, limit;
    };
    // Up to 4 MiB the limit equals the length, which leaves no room for sampling. Above that the
    // cases fit a growth allowance of 1 MiB or an eighth of the length, whichever is larger: 8 MiB
    // gives 9 and 16 MiB gives 18. Near the top the sum saturates instead of wrapping.
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{4 * MiB, 4 * MiB}, Case{4 * MiB + 1, 5 * MiB + 1},
                   Case{8 * MiB, 9 * MiB}, Case{16 * MiB, 18 * MiB}, Case{max - 10, max}, Case{max, max}}) {
        EXPECT_EQ(cache::sampling_limit(c.n), c.limit) << c.n;
    }
}

// Each test gets a new fixture with its own file, so bytes changed by one test do not reach the
// next. The prefix is 5 MiB, above the 4 MiB up to which a check is always full, and the file runs
// on past it.
class ValidateCachedPrefixTest : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = random_bytes(5 * MiB, 3);
        path_ = dir_.write("t.jsonl", data_ + "appended later, not part of the prefix");
        snapshot_ = cache::hash_file_prefix_with_bytes(path_, 5 * MiB)->snapshot;
    }

    // Runs both forms and requires the same verdict and the same number of bytes read, then
    // returns the path form's result. The file must exist, because open_file throws otherwise.
    PrefixValidation validate(std::uint64_t limit, std::chrono::steady_clock::duration since_full) {
        const auto now = std::chrono::steady_clock::now();
        // One reading of the clock supplies both times, so the age is exactly since_full however
        // slow the test is. A negative value puts the last full check in the future.
        auto by_path = cache::validate_cached_prefix(path_, snapshot_, limit, now - since_full, now);
        auto file = open_file(path_);
        auto by_file = cache::validate_cached_prefix(file, snapshot_, limit, now - since_full, now);
        EXPECT_EQ(by_path.kind, by_file.kind);
        EXPECT_EQ(by_path.bytes_read, by_file.bytes_read);
        return by_path;
    }

    TempDir dir_;
    std::string data_;
    std::filesystem::path path_;
    cache::PrefixSnapshot snapshot_;
};

TEST_F(ValidateCachedPrefixTest, RecentSmallGrowthIsSampled) {
    auto v = validate(6 * MiB, 10s);
    ASSERT_EQ(v.kind, PrefixValidation::Kind::SampledMatch);
    // Just the 64 KiB head and the 64 KiB tail are read, not the 5 MiB between the prefix's ends.
    EXPECT_EQ(v.bytes_read, 128 * KiB);
    EXPECT_EQ(v.snapshot, snapshot_);

    // A change in the middle goes unseen by sampling but not by a full check.
    poke(path_, 2 * MiB, static_cast<char>(data_[2 * MiB] ^ 1));
    EXPECT_EQ(validate(6 * MiB, 10s).kind, PrefixValidation::Kind::SampledMatch);
    // At 60 seconds the whole prefix is hashed again, and the changed byte at 2 MiB comes to
    // light.
    EXPECT_EQ(validate(6 * MiB, 60s).kind, PrefixValidation::Kind::Mismatch);
}

TEST_F(ValidateCachedPrefixTest, ChangeInHeadOrTailIsSeenBySampling) {
    poke(path_, 5 * MiB - 1000, static_cast<char>(data_[5 * MiB - 1000] ^ 1));
    EXPECT_EQ(validate(6 * MiB, 10s).kind, PrefixValidation::Kind::Mismatch);
    // Putting the original byte back makes the next check match, so the verdict follows the
    // contents and not the fact that the file was written to. It also leaves the head as the sole
    // difference in the last step.
    poke(path_, 5 * MiB - 1000, data_[5 * MiB - 1000]);
    EXPECT_EQ(validate(6 * MiB, 10s).kind, PrefixValidation::Kind::SampledMatch);
    poke(path_, 100, static_cast<char>(data_[100] ^ 1));
    EXPECT_EQ(validate(6 * MiB, 10s).kind, PrefixValidation::Kind::Mismatch);
}

TEST_F(ValidateCachedPrefixTest, FullCheckWhenOldOrAtLimit) {
    // A full check reads the whole prefix and then head and tail again, as taking a snapshot does.
    const std::uint64_t full_bytes = 5 * MiB + 128 * KiB;
    struct Case {
        const char* name;
        std::uint64_t limit;
        std::chrono::steady_clock::duration since_full;
        PrefixValidation::Kind kind;
    };
    // Sampling needs an age below 60 seconds and a limit above the prefix length. Both bounds are
    // strict: exactly 60 seconds, or a limit of exactly 5 MiB, leads to a full check.
    const std::vector<Case> cases = {
        {"59.9 seconds", 6 * MiB, 59'900ms, PrefixValidation::Kind::SampledMatch},
        {"60 seconds", 6 * MiB, 60s, PrefixValidation::Kind::FullMatch},
        {"limit reached", 5 * MiB, 10s, PrefixValidation::Kind::FullMatch},
        {"limit below length", 4 * MiB, 10s, PrefixValidation::Kind::FullMatch},
        {"last check in the future counts as now", 6 * MiB, -30s, PrefixValidation::Kind::SampledMatch},
    };
    for (const auto& c : cases) {
        auto v = validate(c.limit, c.since_full);
        EXPECT_EQ(v.kind, c.kind) << c.name;
        if (c.kind == PrefixValidation::Kind::FullMatch) {
            EXPECT_EQ(v.bytes_read, full_bytes) << c.name;
            EXPECT_EQ(v.snapshot, snapshot_) << c.name;
        }
    }
}

TEST_F(ValidateCachedPrefixTest, PrefixOfExactlyFourMiBIsAlwaysFull) {
    auto snap = cache::hash_file_prefix_with_bytes(path_, 4 * MiB)->snapshot;
    const auto now = std::chrono::steady_clock::now();
    // The age of one second and the 100 MiB limit would both allow sampling, so the length alone
    // forces the full check here.
    auto v = cache::validate_cached_prefix(path_, snap, 100 * MiB, now - 1s, now);
    EXPECT_EQ(v.kind, PrefixValidation::Kind::FullMatch);
    EXPECT_EQ(v.bytes_read, 4 * MiB + 128 * KiB);
}

TEST_F(ValidateCachedPrefixTest, TruncatedOrMissingFileIsMismatch) {
    // Cuts the appended text and the last byte of the prefix. A file that is too short is reported
    // as a mismatch and not as an error, whether the check would have been sampled or full.
    ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(5 * MiB - 1)), 0);
    EXPECT_EQ(validate(6 * MiB, 10s).kind, PrefixValidation::Kind::Mismatch);
    EXPECT_EQ(validate(6 * MiB, 90s).kind, PrefixValidation::Kind::Mismatch);
    std::filesystem::remove(path_);
    const auto now = std::chrono::steady_clock::now();
    // Called directly with the path, since the fixture's helper would throw on opening the missing
    // file.
    EXPECT_EQ(cache::validate_cached_prefix(path_, snapshot_, 6 * MiB, now, now).kind,
              PrefixValidation::Kind::Mismatch);
}

TEST_F(ValidateCachedPrefixTest, SmallPrefixMismatchAndMatch) {
    TempDir dir;
    const auto small = dir.write("s", "abcdefghij");
    auto snap = cache::hash_file_prefix_with_bytes(small, 10)->snapshot;
    const auto now = std::chrono::steady_clock::now();
    auto same = cache::validate_cached_prefix(small, snap, 10, now, now);
    EXPECT_EQ(same.kind, PrefixValidation::Kind::FullMatch);
    EXPECT_EQ(same.bytes_read, 20u);
    // Only the case of the last letter differs, so the length is unchanged and the hash has to
    // reveal it.
    dir.write("s", "abcdefghiJ");
    EXPECT_EQ(cache::validate_cached_prefix(small, snap, 10, now, now).kind, PrefixValidation::Kind::Mismatch);
}

// ---- prefix checks shared between the caches of one file ------------------------------------

TEST(SharedPrefixCheckTest, AnotherCachesRecentFullCheckStandsForOne) {
    using Owner = cache::PrefixCheckOwner;
    // A check is told when its own cache last read everything, but a full check by the other cache
    // can stand in for that. The cases require two different sharing owners, the same file, the
    // same prefix and less than a minute between the checks.
    struct Case {
        const char* name;
        Owner first;
        Owner second;
        // The second check's own last full check, and when it runs after the first.
        std::chrono::steady_clock::duration second_since_full;
        std::chrono::steady_clock::duration later;
        bool other_prefix;  // the second holds the prefix one byte shorter
        bool other_file;    // the second reads a copy of the file
        PrefixValidation::Kind second_kind;
    };
    // The first two rows show that sharing works in both directions. The remaining rows break one
    // condition each, and the second check then has to read everything.
    const std::vector<Case> cases = {
        {"counts then titles", Owner::MessageCount, Owner::Titles, 90s, 0s, false, false,
         PrefixValidation::Kind::SampledMatch},
        {"titles then counts", Owner::Titles, Owner::MessageCount, 90s, 0s, false, false,
         PrefixValidation::Kind::SampledMatch},
        {"the same cache again", Owner::Titles, Owner::Titles, 90s, 0s, false, false,
         PrefixValidation::Kind::FullMatch},
        {"not shared", Owner::None, Owner::None, 90s, 0s, false, false, PrefixValidation::Kind::FullMatch},
        {"offered by a cache that does not share", Owner::None, Owner::Titles, 90s, 0s, false, false,
         PrefixValidation::Kind::FullMatch},
        {"a minute later", Owner::MessageCount, Owner::Titles, 90s, 60s, false, false,
         PrefixValidation::Kind::FullMatch},
        {"another prefix", Owner::MessageCount, Owner::Titles, 90s, 0s, true, false,
         PrefixValidation::Kind::FullMatch},
        {"another file with the same bytes", Owner::MessageCount, Owner::Titles, 90s, 0s, false, true,
         PrefixValidation::Kind::FullMatch},
    };
    unsigned seed = 100;
    for (const auto& c : cases) {
        TempDir dir;
        // New bytes for every case, so a full check remembered from an earlier case cannot stand
        // for this one.
        const std::string data = random_bytes(5 * MiB + 10, ++seed);
        const auto path = dir.write("t.jsonl", data);
        const auto copy = dir.write("copy.jsonl", data);
        const auto snapshot = cache::hash_file_prefix_with_bytes(path, 5 * MiB)->snapshot;
        const auto now = std::chrono::steady_clock::now();

        auto file = open_file(path);
        // An age of 90 seconds forces a full check, which is then on offer under the first owner.
        // Nothing returned here is passed to the second call, so what is shared is kept outside
        // the arguments.
        const auto first = cache::validate_cached_prefix(file, snapshot, 6 * MiB, now - 90s, now, c.first);
        ASSERT_EQ(first.kind, PrefixValidation::Kind::FullMatch) << c.name;

        const auto second_snapshot =
            c.other_prefix ? cache::hash_file_prefix_with_bytes(path, 5 * MiB - 1)->snapshot : snapshot;
        auto second_file = open_file(c.other_file ? copy : path);
        // Moves the second check and its own last full check together. Its own age stays 90
        // seconds, while the first cache's check becomes c.later old.
        const auto at = now + c.later;
        const auto second = cache::validate_cached_prefix(second_file, second_snapshot, 6 * MiB,
                                                          at - c.second_since_full, at, c.second);
        EXPECT_EQ(second.kind, c.second_kind) << c.name;
        // 128 KiB when sampled; otherwise the length of the second prefix is added, which is one
        // byte less in the case with another prefix.
        EXPECT_EQ(second.bytes_read, c.second_kind == PrefixValidation::Kind::SampledMatch
                                         ? 128 * KiB
                                         : second_snapshot.len + 128 * KiB)
            << c.name;
        EXPECT_EQ(second.snapshot, second_snapshot) << c.name;
    }
}

TEST(SharedPrefixCheckTest, SharedCheckStillReadsHeadAndTail) {
    using Owner = cache::PrefixCheckOwner;
    TempDir dir;
    const std::string data = random_bytes(5 * MiB + 10, 200);
    const auto path = dir.write("t.jsonl", data);
    const auto snapshot = cache::hash_file_prefix_with_bytes(path, 5 * MiB)->snapshot;
    const auto now = std::chrono::steady_clock::now();
    // The handle stays open throughout. The changes below are made in place, so it keeps referring
    // to the same file.
    auto file = open_file(path);
    ASSERT_EQ(cache::validate_cached_prefix(file, snapshot, 6 * MiB, now - 90s, now, Owner::MessageCount).kind,
              PrefixValidation::Kind::FullMatch);

    // Sampled on the strength of the other's check, so a change in the tail is seen.
    poke(path, 5 * MiB - 10, static_cast<char>(data[5 * MiB - 10] ^ 1));
    EXPECT_EQ(cache::validate_cached_prefix(file, snapshot, 6 * MiB, now - 90s, now, Owner::Titles).kind,
              PrefixValidation::Kind::Mismatch);
    poke(path, 5 * MiB - 10, data[5 * MiB - 10]);
    // With the tail restored, the first cache's check still counts: the mismatch in between did
    // not turn this into a full read.
    EXPECT_EQ(cache::validate_cached_prefix(file, snapshot, 6 * MiB, now - 90s, now, Owner::Titles).kind,
              PrefixValidation::Kind::SampledMatch);
    // A minute after the other's check the whole prefix is read again: a change in the middle
    // is seen.
    poke(path, 2 * MiB, static_cast<char>(data[2 * MiB] ^ 1));
    // At this moment the other cache's check is 61 seconds old and this cache's own is 151, so
    // neither permits sampling.
    EXPECT_EQ(cache::validate_cached_prefix(file, snapshot, 6 * MiB, now - 90s, now + 61s, Owner::Titles).kind,
              PrefixValidation::Kind::Mismatch);
}
