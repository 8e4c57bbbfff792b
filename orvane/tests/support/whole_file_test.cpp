// Files read whole into memory: a size bound judged before reading, so a huge or sparse file is
// refused at once, and again while reading one that grows.

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/cache.hpp"
#include "testing/fixture.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::support::cache::read_regular_file;
using orvane::support::cache::WHOLE_FILE_LIMIT;
using orvane::testing::TempDir;
using orvane::testing::write_file;

TEST(ReadRegularFile, TakesAFileUpToItsBoundAndRefusesOneByteMore) {
    TempDir dir;
    struct Case {
        std::size_t size;
        std::size_t limit;
        bool read;
    };
    for (const Case& c : {Case{0, 0, true}, Case{10, 10, true}, Case{11, 10, false}, Case{4096, 4095, false},
                          Case{100'000, 200'000, true}}) {
        const fs::path path = dir / "file.json";
        write_file(path, std::string(c.size, 'x'));
        const auto bytes = read_regular_file(path, c.limit);
        EXPECT_EQ(bytes.has_value(), c.read) << c.size << " bytes, bound " << c.limit;
        if (bytes) {
            EXPECT_EQ(bytes->size(), c.size);
        }
    }
}

TEST(ReadRegularFile, ASparseFourGigabyteFileIsRefusedWithoutBeingRead) {
    TempDir dir;
    const fs::path path = dir / "huge.json";
    write_file(path, "{\"pid\": 1, \"cwd\": \"");
    ASSERT_EQ(::truncate(path.c_str(), 4LL * 1024 * 1024 * 1024), 0);
    EXPECT_FALSE(read_regular_file(path));
    // Just past the default bound is refused too; just under it is read.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(WHOLE_FILE_LIMIT) + 1), 0);
    EXPECT_FALSE(read_regular_file(path));
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(WHOLE_FILE_LIMIT)), 0);
    EXPECT_EQ(read_regular_file(path).value().size(), WHOLE_FILE_LIMIT);
}

}  // namespace
