// Replacing a kept file in one step: links kept or replaced as the caller chose, permissions kept,
// nothing of a writer left behind, and nothing of another live writer (or not ours) removed.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/replace_file.hpp"
#include "testing/fixture.hpp"

namespace {

// Run just before each renameat2 of this program, with its flags: another program's save can land
// in that very instant.
std::function<void(unsigned int flags)> before_renameat2;

}  // namespace

// Every renameat2 of the writer linked into this program comes here first.
extern "C" int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned int flags) noexcept {
    using Real = int (*)(int, const char*, int, const char*, unsigned int);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "renameat2"));
    if (before_renameat2) before_renameat2(flags);
    return real(from_folder, from, to_folder, to, flags);
}

namespace {

namespace fs = std::filesystem;
namespace replace_file = orvane::support::replace_file;
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;
using replace_file::Links;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A writer in another process holding the lock on a temporary of `name` in `folder`, as a writer
// does on a file system without unnamed files; killed when the test is done with it.
class HeldTemporary {
public:
    HeldTemporary(const fs::path& folder, const std::string& name) : path_(folder / name) {
        int ready[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::write(fd, "partial", 7) == 7 ? 'y' : 'n';
            (void)::write(ready[1], &ok, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char ok = 0;
        EXPECT_EQ(::read(ready[0], &ok, 1), 1);
        EXPECT_EQ(ok, 'y');
        ::close(ready[0]);
    }
    HeldTemporary(const HeldTemporary&) = delete;
    HeldTemporary& operator=(const HeldTemporary&) = delete;
    ~HeldTemporary() { kill(); }

    // Ends the writer as a crash would: its lock goes, its file stays.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    pid_t pid_ = -1;
};

TEST(ReplaceFile, FollowedLinkStaysALinkAndItsFinalTargetGetsTheBytes) {
    struct Case {
        std::string name;
        // Makes dir/home/settings.json reach dir/<target> somehow; gives the target.
        fs::path (*arrange)(const fs::path& dir);
    };
    const Case cases[] = {
        {"absolute link",
         [](const fs::path& dir) {
             write_file(dir / "home/real.json", "old");
             fs::create_symlink(dir / "home/real.json", dir / "home/settings.json");
             return dir / "home/real.json";
         }},
        {"relative link",
         [](const fs::path& dir) {
             write_file(dir / "home/real.json", "old");
             fs::create_symlink("real.json", dir / "home/settings.json");
             return dir / "home/real.json";
         }},
        {"link into another folder",
         [](const fs::path& dir) {
             write_file(dir / "dotfiles/app/settings.json", "old");
             fs::create_symlink("../dotfiles/app/settings.json", dir / "home/settings.json");
             return dir / "dotfiles/app/settings.json";
         }},
        {"chain of links across folders",
         [](const fs::path& dir) {
             write_file(dir / "dotfiles/deep/settings.json", "old");
             fs::create_symlink("deep/settings.json", dir / "dotfiles/middle.json");
             fs::create_symlink(dir / "dotfiles/middle.json", dir / "home/step.json");
             fs::create_symlink("step.json", dir / "home/settings.json");
             return dir / "dotfiles/deep/settings.json";
         }},
        {"link to a file not there yet",
         [](const fs::path& dir) {
             fs::create_directories(dir / "dotfiles");
             fs::create_symlink("../dotfiles/new.json", dir / "home/settings.json");
             return dir / "dotfiles/new.json";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "home");
        const fs::path target = c.arrange(dir.path());
        const fs::path link = dir / "home/settings.json";
        const fs::path link_text = fs::read_symlink(link);

        const auto replaced = replace_file::replace(link, "{\"new\":true}", {.links = Links::Follow});
        ASSERT_TRUE(replaced) << replaced.error().message();

        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), link_text);
        EXPECT_EQ(read_file(target), "{\"new\":true}");
        EXPECT_EQ(read_file(link), "{\"new\":true}");
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
        }
    }
}

TEST(ReplaceFile, ALinkIsReplacedOrRefusedAsTheCallerChose) {
    TempDir dir;
    write_file(dir / "real.json", "old");
    fs::create_symlink("real.json", dir / "replaced.json");
    fs::create_symlink("real.json", dir / "refused.json");

    ASSERT_TRUE(replace_file::replace(dir / "replaced.json", "new", {.links = Links::Replace}));
    EXPECT_FALSE(fs::is_symlink(dir / "replaced.json"));
    EXPECT_EQ(read_file(dir / "replaced.json"), "new");
    EXPECT_EQ(read_file(dir / "real.json"), "old");

    const auto refused = replace_file::replace(dir / "refused.json", "new", {.links = Links::Refuse});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error, ELOOP);
    EXPECT_TRUE(fs::is_symlink(dir / "refused.json"));
    EXPECT_EQ(read_file(dir / "real.json"), "old");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"real.json", "refused.json", "replaced.json"}));
}

TEST(ReplaceFile, KeepsTheOldPermissionsAndGivesANewFileItsMode) {
    TempDir dir;
    ::umask(022);
    write_file(dir / "shared.json", "old");
    ASSERT_EQ(::chmod((dir / "shared.json").c_str(), 0640), 0);
    write_file(dir / "real.json", "old");
    ASSERT_EQ(::chmod((dir / "real.json").c_str(), 0604), 0);
    fs::create_symlink("real.json", dir / "link.json");

    ASSERT_TRUE(replace_file::replace(dir / "shared.json", "new", {.new_mode = 0600}));
    EXPECT_EQ(mode_of(dir / "shared.json"), 0640U);
    ASSERT_TRUE(replace_file::replace(dir / "link.json", "new", {.links = Links::Follow}));
    EXPECT_EQ(mode_of(dir / "real.json"), 0604U);
    // Not narrowed by the umask either: the mode asked for is the mode given.
    ASSERT_TRUE(replace_file::replace(dir / "fresh.json", "new", {.new_mode = 0666}));
    EXPECT_EQ(mode_of(dir / "fresh.json"), 0666U);
    ASSERT_TRUE(replace_file::replace(dir / "private.json", "new", {}));
    EXPECT_EQ(mode_of(dir / "private.json"), 0600U);
}

TEST(ReplaceFile, ATemporaryOfALiveWriterStaysAndOneOfAKilledWriterGoes) {
    TempDir dir;
    write_file(dir / "cache.json", "v1");
    const std::string name = ".cache.json.0123456789abcdef.tmp";
    ASSERT_TRUE(replace_file::is_temporary_of(name, "cache.json"));
    HeldTemporary writer(dir.path(), name);

    ASSERT_TRUE(replace_file::replace(dir / "cache.json", "v2"));
    EXPECT_EQ(read_file(dir / "cache.json"), "v2");
    ASSERT_TRUE(fs::exists(writer.path()));
    EXPECT_EQ(read_file(writer.path()), "partial");

    writer.kill();
    ASSERT_TRUE(replace_file::replace(dir / "cache.json", "v3"));
    EXPECT_EQ(read_file(dir / "cache.json"), "v3");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cache.json"});
}

TEST(ReplaceFile, AWriterKilledWhileWritingLeavesNothingAndTheFileWhole) {
    for (const int signal : {SIGKILL, SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        TempDir dir;
        write_file(dir / "cache.json", "whole");
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto replacement = replace_file::Replacement::begin(dir / "cache.json");
            if (!replacement || !replacement->write(std::string(1 << 20, 'x'))) ::_exit(1);
            (void)::write(ready[1], "y", 1);
            for (;;) (void)replacement->write(std::string(1 << 16, 'x'));
        }
        ::close(ready[1]);
        char ok = 0;
        ASSERT_EQ(::read(ready[0], &ok, 1), 1);
        ::close(ready[0]);
        ::kill(pid, signal);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cache.json"});
        EXPECT_EQ(read_file(dir / "cache.json"), "whole");
    }
}

TEST(ReplaceFile, LeavesAloneWhatIsNotATemporaryOfOurs) {
    TempDir dir;
    write_file(dir / "cache.json", "old");
    write_file(dir / "elsewhere.json", "linked to");
    const std::vector<std::string> files = {
        ".cache.json.0123456789abcdeg.tmp",    // not hex
        ".cache.json.0123456789ABCDEF.tmp",    // not lowercase
        ".cache.json.0123456789abcde.tmp",     // one digit short
        ".cache.json.0123456789abcdef.tmpx",   // another suffix
        "cache.json.0123456789abcdef.tmp",     // no leading dot
        ".other.json.0123456789abcdef.tmp",    // another file's
        ".cache.json.XyZ012",                  // an older version's, young
    };
    for (const auto& name : files) write_file(dir / name, "someone's");
    fs::create_directory(dir / ".cache.json.00000000000000aa.tmp");
    fs::create_symlink("elsewhere.json", dir / ".cache.json.00000000000000bb.tmp");
    ASSERT_EQ(::mkfifo((dir / ".cache.json.00000000000000cc.tmp").c_str(), 0600), 0);
    const auto before = names_in(dir.path());

    const replace_file::Options options{.old_temporary = [](std::string_view name) {
        return name.starts_with(".cache.json.") && name.size() == 18;
    }};
    ASSERT_TRUE(replace_file::replace(dir / "cache.json", "new", options));

    EXPECT_EQ(names_in(dir.path()), before);
    for (const auto& name : files) EXPECT_EQ(read_file(dir / name), "someone's") << name;
    EXPECT_TRUE(fs::is_symlink(dir / ".cache.json.00000000000000bb.tmp"));
    EXPECT_EQ(read_file(dir / "elsewhere.json"), "linked to");
}

TEST(ReplaceFile, RemovesAnOlderVersionsTemporaryOnlyOnceItIsOld) {
    TempDir dir;
    write_file(dir / "cache.json", "old");
    write_file(dir / ".cache.json.Old012", "left by a killed run long ago");
    write_file(dir / ".cache.json.New345", "being written right now");
    const timespec long_ago[2] = {{::time(nullptr) - 2 * 3600, 0}, {::time(nullptr) - 2 * 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / ".cache.json.Old012").c_str(), long_ago, 0), 0);

    const replace_file::Options options{.old_temporary = [](std::string_view name) {
        return name.starts_with(".cache.json.") && name.size() == 18;
    }};
    ASSERT_TRUE(replace_file::replace(dir / "cache.json", "new", options));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".cache.json.New345", "cache.json"}));
}

TEST(ReplaceFile, CommitNewNeverReplacesAndADroppedReplacementChangesNothing) {
    TempDir dir;
    write_file(dir / "taken.json", "first");
    {
        auto replacement = replace_file::Replacement::begin(dir / "taken.json");
        ASSERT_TRUE(replacement);
        ASSERT_TRUE(replacement->write("second"));
        const auto committed = replacement->commit_new();
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error().error, EEXIST);
    }
    {
        auto replacement = replace_file::Replacement::begin(dir / "free.json");
        ASSERT_TRUE(replacement);
        ASSERT_TRUE(replacement->write("created"));
        ASSERT_TRUE(replacement->commit_new());
    }
    {
        auto replacement = replace_file::Replacement::begin(dir / "taken.json");
        ASSERT_TRUE(replacement);
        ASSERT_TRUE(replacement->write("never committed"));
    }
    EXPECT_EQ(read_file(dir / "taken.json"), "first");
    EXPECT_EQ(read_file(dir / "free.json"), "created");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"free.json", "taken.json"}));
}

// What a writer that read the file is given: the file at `path` as it is now.
replace_file::ReadBefore read_now(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), read_file(path)};
}

// A person's save landing after the writer's last look and before its rename: the new file takes
// the name in the same step that moves the old one aside, which is compared with what was read;
// someone else's save is put back whole, and nothing of the writer stays.
TEST(ReplaceFile, ASaveThatCameBetweenIsPutBackAndNothingOfTheWritersStays) {
    struct Case {
        const char* name;
        // Whether a file is there when the writer reads.
        bool before;
        // The person's save, made after the writer's last look (none: no save).
        void (*save)(const fs::path& path);
        // What the name holds at the end; empty when nothing.
        std::string after;
        bool replaced;
    };
    const auto in_place = [](const fs::path& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "hand", 4), 4);
        ::close(fd);
    };
    const auto by_rename = [](const fs::path& path) {
        write_file(path.parent_path() / "hand.tmp", "hand");
        fs::rename(path.parent_path() / "hand.tmp", path);
    };
    const auto grown = [](const fs::path& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "+hand", 5), 5);
        ::close(fd);
    };
    const auto truncated = [](const fs::path& path) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); };
    const auto removed = [](const fs::path& path) { fs::remove(path); };
    const Case cases[] = {
        {"noSave", true, nullptr, "ours", true},
        {"savedInPlace", true, in_place, "hand", false},
        {"savedByRename", true, by_rename, "hand", false},
        {"grownInPlace", true, grown, "read+hand", false},
        {"emptiedInPlace", true, truncated, "", false},
        {"removed", true, removed, "", false},
        {"createdWhereNoneWas", false, by_rename, "hand", false},
        {"noneBeforeNorAfter", false, nullptr, "ours", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "kept.json";
        if (c.before) write_file(path, "read");
        const replace_file::ReadBefore read = read_now(path);
        replace_file::Options options;
        // Asked just before the new file goes in: the person saves in that instant.
        options.still_current = [&] {
            if (c.save) c.save(path);
            return true;
        };
        options.displaced_current = [&](const replace_file::Displaced& displaced) {
            return replace_file::is_what_was_read(displaced, read);
        };
        auto replacement = replace_file::Replacement::begin(path, options);
        ASSERT_TRUE(replacement);
        ASSERT_TRUE(replacement->write("ours"));
        const auto committed = replacement->commit();
        EXPECT_EQ(committed.has_value(), c.replaced);
        if (!committed) {
            EXPECT_EQ(committed.error().error, ESTALE);
        }
        const bool gone = std::string(c.name) == "removed";
        EXPECT_EQ(fs::exists(path), !gone);
        if (!gone) {
            EXPECT_EQ(read_file(path), c.after);
        }
        EXPECT_EQ(names_in(dir.path()), gone ? std::vector<std::string>{} : std::vector<std::string>{"kept.json"});
        if (c.replaced) {
            ASSERT_TRUE(replacement->placed().has_value());
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_ino, replacement->placed()->st_ino);
        }
    }
}

// A second save while the first one that came between is looked at is newer still: it stays, and
// the first (which it replaced) goes with the writer's file.
TEST(ReplaceFile, ASecondSaveWhileTheFirstIsLookedAtStays) {
    TempDir dir;
    const fs::path path = dir / "kept.json";
    write_file(path, "read");
    const replace_file::ReadBefore read = read_now(path);
    replace_file::Options options;
    options.still_current = [&] {
        write_file(dir / "first.tmp", "first");
        fs::rename(dir / "first.tmp", path);
        return true;
    };
    options.displaced_current = [&](const replace_file::Displaced& displaced) {
        write_file(dir / "second.tmp", "second");
        fs::rename(dir / "second.tmp", path);
        return replace_file::is_what_was_read(displaced, read);
    };
    const auto replaced = replace_file::replace(path, "ours", options);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().error, ESTALE);
    EXPECT_EQ(read_file(path), "second");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kept.json"});
}

// A save that came between is put back by a second exchange of the names. A save landing at the
// name just before that exchange is the newest there is: it stays at the name, and the older one
// goes; it was the one removed, with the older left in its place.
TEST(ReplaceFile, ASaveLandingJustBeforeThePutBackIsTheOneThatStays) {
    struct Case {
        const char* name;
        // Before which exchange of the names (counted from 1) each later save by rename lands.
        std::vector<int> saves_before;
        std::string after;
    };
    const Case cases[] = {
        {"noLaterSave", {}, "save 1"},
        {"beforeThePutBack", {2}, "save 2"},
        {"beforeThePutBackAndAgainBeforeTheNext", {2, 3}, "save 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "kept.json";
        write_file(path, "read");
        const replace_file::ReadBefore read = read_now(path);
        int saves = 0;
        const auto save = [&] {
            ++saves;
            write_file(dir / "hand.tmp", "save " + std::to_string(saves));
            fs::rename(dir / "hand.tmp", path);
        };
        int exchanges = 0;
        before_renameat2 = [&](unsigned int flags) {
            if ((flags & RENAME_EXCHANGE) == 0) return;
            ++exchanges;
            if (std::find(c.saves_before.begin(), c.saves_before.end(), exchanges) != c.saves_before.end()) save();
        };
        replace_file::Options options;
        // The first save comes after the writer's last look: what the exchange moves aside.
        options.still_current = [&] {
            save();
            return true;
        };
        options.displaced_current = [&](const replace_file::Displaced& displaced) {
            return replace_file::is_what_was_read(displaced, read);
        };
        const auto replaced = replace_file::replace(path, "ours", options);
        before_renameat2 = nullptr;
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error().error, ESTALE);
        EXPECT_EQ(read_file(path), c.after);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kept.json"});
    }
}

// A caller may keep the file its new one replaced (a saver may still write into it) by moving it
// to a name of its own while it is looked at: it stays there, whatever the writer does with the
// temporary's name afterwards. One not moved goes.
TEST(ReplaceFile, TheReplacedFileStaysWhereTheCallerMovedIt) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "not kept");
        TempDir dir;
        const fs::path path = dir / "kept.json";
        write_file(path, "read");
        const replace_file::ReadBefore read = read_now(path);
        replace_file::Options options;
        options.displaced_current = [&](const replace_file::Displaced& displaced) {
            EXPECT_GE(displaced.folder, 0);
            EXPECT_TRUE(replace_file::is_temporary_of(displaced.name, "kept.json")) << displaced.name;
            if (keep) {
                EXPECT_EQ(::renameat(displaced.folder, displaced.name.c_str(), displaced.folder, "replaced"), 0);
            }
            return replace_file::is_what_was_read(displaced, read);
        };
        ASSERT_TRUE(replace_file::replace(path, "ours", options));
        EXPECT_EQ(read_file(path), "ours");
        if (keep) {
            EXPECT_EQ(read_file(dir / "replaced"), "read");
            EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"kept.json", "replaced"}));
        } else {
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kept.json"});
        }
    }
}

TEST(ReplaceFile, AFailureNamesItsStepAndTheSystemsReason) {
    TempDir dir;
    fs::create_directory(dir / "folder.json");
    fs::create_symlink("loop-b", dir / "loop-a");
    fs::create_symlink("loop-a", dir / "loop-b");
    struct Case {
        fs::path path;
        Links links;
        std::string step;
        int error;
    };
    for (const Case& c : {Case{dir / "missing/cache.json", Links::Replace, "open the folder of " + (dir / "missing/cache.json").string(), ENOENT},
                          Case{dir / "folder.json", Links::Replace, "replace " + (dir / "folder.json").string(), EISDIR},
                          Case{dir / "loop-a", Links::Follow, "follow the links at " + (dir / "loop-a").string(), ELOOP}}) {
        SCOPED_TRACE(c.path);
        const auto replaced = replace_file::replace(c.path, "new", {.links = c.links});
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error().step, c.step);
        EXPECT_EQ(replaced.error().error, c.error);
        EXPECT_EQ(replaced.error().message(), "cannot " + c.step + ": " + std::strerror(c.error));
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder.json", "loop-a", "loop-b"}));
}

}  // namespace
