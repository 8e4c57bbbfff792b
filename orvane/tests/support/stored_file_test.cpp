// Files that hold what exists nowhere else: read whole whatever their size, and moved aside under a
// name of their own, never over another file, and only the very file that was read.

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/stored_file.hpp"
#include "testing/fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace stored_file = orvane::support::stored_file;
using Found = stored_file::Contents::Found;
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;

// The length is passed explicitly, so a zero byte in the content does not end the comparison
// early.
std::string text_of(const stored_file::Contents& contents) {
    return std::string(contents.bytes.data(), contents.bytes.size());
}

// Device and inode number together name a file whatever path leads to it. stat follows links, so
// the key of a link is the key of its target. A failed stat is reported but does not stop the
// test, and the key is then {0, 0}.
orvane::support::cache::FileKey key_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

TEST(StoredFile, ReadsWhateverIsThereOrSaysWhyNot) {
    TempDir dir;
    // Far over the bound files that are read whole for a glance have (16 MiB).
    const std::string large(40u << 20, 'x');
    write_file(dir / "large.json", large);
    write_file(dir / "target.json", "through a link");
    fs::create_symlink(dir / "target.json", dir / "link.json");
    fs::create_directory(dir / "folder.json");
    // Nothing ever opens the pipe for writing. A plain blocking open for reading would wait for a
    // writer, so the read below has to return without one or the test hangs.
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    write_file(dir / "sparse.json", "{");
    // Growing the file with truncate gives it a length one byte over READ_LIMIT without writing
    // that many bytes.
    ASSERT_EQ(::truncate((dir / "sparse.json").c_str(), static_cast<off_t>(stored_file::READ_LIMIT) + 1), 0);
    write_file(dir / "empty.json", "");

    struct Case {
        std::string name;
        Found found;
        std::string text;
    };
    for (const Case& c : {Case{"large.json", Found::Read, large}, Case{"link.json", Found::Read, "through a link"},
                          Case{"empty.json", Found::Read, ""}, Case{"missing.json", Found::Missing, ""},
                          Case{"folder.json", Found::Unreadable, ""}, Case{"pipe.json", Found::Unreadable, ""},
                          Case{"sparse.json", Found::Unreadable, ""}}) {
        SCOPED_TRACE(c.name);
        const auto contents = stored_file::read(dir / c.name);
        EXPECT_EQ(contents.found, c.found);
        EXPECT_EQ(text_of(contents), c.text);
        // A problem text comes with Unreadable and with nothing else: a missing file is an
        // ordinary answer and leaves it empty.
        EXPECT_EQ(contents.problem.empty(), c.found != Found::Unreadable);
    }
    // A bound of the caller's own is kept to the byte.
    EXPECT_EQ(stored_file::read(dir / "target.json", 14).found, Found::Read);
    // The content is 14 bytes long, so a bound of 14 still reads it. At 13 the answer is
    // Unreadable, not a Read of the first 13 bytes.
    EXPECT_EQ(stored_file::read(dir / "target.json", 13).found, Found::Unreadable);
    // The read file is named by what it is, not by the link.
    EXPECT_EQ(stored_file::read(dir / "link.json").file, key_of(dir / "target.json"));
}

TEST(StoredFile, AFileWithoutReadPermissionIsUnreadableNotMissing) {
    TempDir dir;
    write_file(dir / "closed.json", "{}");
    ASSERT_EQ(::chmod((dir / "closed.json").c_str(), 0200), 0);
    // The result is 0 for success and 1 for failure, so the same check can run directly or be
    // handed to as_nobody. It looks for the system's wording of the error, which tells a refused
    // open from other causes of Unreadable.
    const auto reader = [&] {
        const auto contents = stored_file::read(dir / "closed.json");
        return contents.found == Found::Unreadable && contents.problem.find("Permission denied") != std::string::npos
                   ? 0
                   : 1;
    };
    // Root can read a file whatever its mode bits, so the direct check means something only for
    // another user.
    if (::geteuid() != 0) {
        EXPECT_EQ(reader(), 0);
        return;
    }
    // The other user must be able to pass through the directory. If it stayed closed to them, the
    // lookup itself would fail with the same "Permission denied" and the test would pass without
    // the file's own mode playing a part.
    fs::permissions(dir.path(), fs::perms(0755));
    EXPECT_EQ(orvane::testing::as_nobody(reader), 0);
}

TEST(StoredFile, KeptAsideUnderTheFirstFreeNameAndNeverOverAnother) {
    TempDir dir;
    const fs::path path = dir / "cost-cache.json";
    write_file(dir / "cost-cache.json.unreadable", "kept earlier");
    write_file(dir / "cost-cache.json.unreadable.2", "kept earlier too");

    write_file(path, "damaged");
    // The bare suffix and .2 are taken, so the search has to go on to .3. There is no .1:
    // numbering starts at the second name.
    const auto aside = stored_file::keep_aside(path, key_of(path));
    ASSERT_TRUE(aside) << aside.error();
    EXPECT_EQ(*aside, dir / "cost-cache.json.unreadable.3");
    EXPECT_EQ(read_file(*aside), "damaged");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_file(dir / "cost-cache.json.unreadable"), "kept earlier");
    EXPECT_EQ(read_file(dir / "cost-cache.json.unreadable.2"), "kept earlier too");

    // Another file at the path (another run replaced the one read): it stays where it is.
    write_file(path, "read");
    // The key is taken before the swap. The replacement is written while the first file still
    // exists, so the two cannot share an inode number; removing the first and then creating the
    // second could reuse it and make the keys equal.
    const auto read_one = key_of(path);
    write_file(dir / "other.json", "written by another run");
    fs::rename(dir / "other.json", path);
    EXPECT_FALSE(stored_file::keep_aside(path, read_one));
    EXPECT_EQ(read_file(path), "written by another run");
    EXPECT_FALSE(fs::exists(dir / "cost-cache.json.unreadable.4"));
    // Nothing at the path: nothing moved.
    fs::remove(path);
    EXPECT_FALSE(stored_file::keep_aside(path, read_one));

    // Every name taken: the file stays.
    write_file(path, "last");
    // The bare name, .2 and .3 are in use from the steps above, so filling 4 up to and including
    // ASIDE_NAMES leaves no candidate free.
    for (int n = 4; n <= stored_file::ASIDE_NAMES; ++n) {
        write_file(dir / ("cost-cache.json.unreadable." + std::to_string(n)), "taken");
    }
    const auto full = stored_file::keep_aside(path, key_of(path));
    ASSERT_FALSE(full);
    EXPECT_NE(full.error().find("taken"), std::string::npos) << full.error();
    EXPECT_EQ(read_file(path), "last");
}

TEST(StoredFile, ALinkIsMovedAsideItselfAndWhatItPointsToStays) {
    TempDir dir;
    write_file(dir / "dotfiles" / "cost-cache.json", "damaged, in a dotfiles folder");
    const fs::path path = dir / "cost-cache.json";
    fs::create_symlink(dir / "dotfiles" / "cost-cache.json", path);
    const auto contents = stored_file::read(path);
    ASSERT_EQ(contents.found, Found::Read);
    // The key in contents is that of the target, since the read went through the link. It has to
    // match what the path leads to, while the move acts on the link's own directory entry.
    const auto aside = stored_file::keep_aside(path, contents.file);
    ASSERT_TRUE(aside) << aside.error();
    EXPECT_TRUE(fs::is_symlink(*aside));
    EXPECT_EQ(fs::read_symlink(*aside), dir / "dotfiles" / "cost-cache.json");
    EXPECT_EQ(read_file(dir / "dotfiles" / "cost-cache.json"), "damaged, in a dotfiles folder");
    // symlink_status looks at the entry itself, so even a dangling link left behind would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

}  // namespace
