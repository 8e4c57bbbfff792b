// Where the direct channel's module is opened from: a copied tree in a
// temporary folder (this program as bin/probe, a module in lib/tovrin whose
// constructor leaves a marker file), the probe run as a user other than root
// asking for a channel twice. A module that another account could have put
// there is never opened, and the log says why once.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>

#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Common/Needs.hpp"
#include "TovrinDirectChannel/DirectChannels.hpp"

namespace tovrin {
namespace {

namespace fs = std::filesystem;

// Compiles this source into a shared library and puts it, with a copy of the running test program,
// into a small install tree. A case starts from a fresh tree, changes an owner or a mode, and runs
// the copy under another user id. Two traces are then compared: the marker file, which exists only
// if the library was loaded, and the log, which must name the reason for a refusal. The whole
// needs root, since it gives files away and changes user.
constexpr const char* plantedSource = R"(
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
__attribute__((constructor)) static void planted(void)
{
    const char* marker = getenv("TOVRIN_PLANTED_MARKER");
    int fd = marker ? open(marker, O_WRONLY | O_CREAT, 0644) : -1;
    if (fd >= 0) close(fd);
}
)";

// Owns a folder for the length of one test and deletes it with everything in it, whoever owns the
// files by then.
class TemporaryFolder {
public:
    TemporaryFolder()
    {
        // A string of its own, because mkdtemp writes the chosen name over the X characters in
        // place.
        std::string pattern = (fs::temp_directory_path() / "tovrin-module-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        // mkdtemp leaves the folder open to its owner alone. The probe runs as another user and
        // has to pass through it to reach the program, the module and the marker.
        fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    }
    ~TemporaryFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The user the probe runs as: not root, whose program is never offered the
// channel; another one owns what a case says is someone else's.
constexpr uid_t prober = 30000;
// Neither root nor the prober, so a file given to it belongs to a third party from the probe's
// point of view. Only the number matters; lchown looks up no account.
constexpr uid_t someoneElse = 30001;

class ModuleTrustTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TOVRIN_NEED_MACHINE(::geteuid() != 0
                                ? "root, to run the probe as another user and give files to a third"
                                : "");
        // The unnamed stream closes at the end of this statement, so the source is fully written
        // before the compiler reads it.
        std::ofstream(folder.path() / "planted.c") << plantedSource;
        const std::string compile = "cc -shared -fPIC -o '" + (folder.path() / "planted.so").string() + "' '" +
                                    (folder.path() / "planted.c").string() + "'";
        ASSERT_EQ(std::system(compile.c_str()), 0) << compile;
        fs::create_directory(out());
        // The probe creates its marker here as an ordinary user, so the folder is open to all. It
        // lies beside the tree, not in it, so this mode is not part of what a case sets up.
        fs::permissions(out(), fs::perms::all);
    }

    fs::path out() const { return folder.path() / "out"; }
    fs::path tree() const { return folder.path() / "tree"; }
    // The file name comes from the code under test, so the planted library keeps to whatever name
    // is looked for.
    fs::path module() const { return tree() / "lib/tovrin" / directChannelModuleName; }

    // A tree as an install leaves it: root's, written by root alone.
    void makeTree()
    {
        // Owners, modes and the marker left by the case before would otherwise decide the next
        // one. A stale marker in particular would look like an opened module.
        fs::remove_all(tree());
        fs::remove(out() / "marker");
        fs::create_directories(tree() / "bin");
        fs::create_directories(tree() / "lib/tovrin");
        // The link is resolved first, so the program file itself is copied.
        fs::copy_file(fs::read_symlink("/proc/self/exe"), tree() / "bin/probe");
        fs::copy_file(folder.path() / "planted.so", module());
        // Modes are set outright so that the umask does not matter: folders and the program get
        // 0755, the module 0644. The iterator does not visit the tree's top folder, which keeps
        // the mode it was created with.
        for (const auto& entry : fs::recursive_directory_iterator(tree())) {
            fs::permissions(entry.path(), entry.is_directory() || entry.path().filename() == "probe"
                                              ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                    fs::perms::others_read | fs::perms::others_exec
                                              : fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
        }
    }

    // Runs the probe as `prober`; what it logged.
    std::string probe()
    {
        QProcess process;
        process.setProgram(QString::fromStdString((tree() / "bin/probe").string()));
        process.setArguments({QStringLiteral("--open-direct-channel-module")});
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TOVRIN_PLANTED_MARKER"), QString::fromStdString((out() / "marker").string()));
        // Replaces any inherited value, so a leak report can alter neither the exit code nor the
        // log.
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        process.setProcessEnvironment(environment);
        // Runs in the child between fork and exec. The user id goes last, because without root the
        // groups could no longer be changed. If a step fails the child ends with 99, so the probe
        // never runs as root and the exit code check below reports it.
        process.setChildProcessModifier([] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(prober) != 0 || ::setuid(prober) != 0) ::_exit(99);
        });
        process.start();
        EXPECT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), 0);
        // Both streams are joined, so the checks do not depend on which one the log uses.
        return (process.readAllStandardError() + process.readAllStandardOutput()).toStdString();
    }

    TemporaryFolder folder;
};

// The search resumes one character on, so overlapping finds count too: "aa" occurs twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST_F(ModuleTrustTest, OpensOnlyAModuleNoOtherAccountCanHavePutThere)
{
    namespace P = std::filesystem;
    struct Case {
        std::string name;
        std::function<void(const fs::path& tree, const fs::path& module)> change;
        // Empty when the module is opened; else what the log says of it.
        std::string refusal;
    };
    // The user id serves as the group id as well. A failed assertion leaves only this lambda; the
    // case runs on, but the test is marked as failed.
    const auto chown = [](const fs::path& path, uid_t user) { ASSERT_EQ(::lchown(path.c_str(), user, user), 0); };
    // The expected texts are built once, which works because makeTree() recreates the tree under
    // the same paths.
    const std::vector<Case> cases = {
        {"an installed tree", [](const fs::path&, const fs::path&) {}, ""},
        {"the running user's own tree",
         [&](const fs::path& tree, const fs::path&) {
             // The top folder is changed separately, since the iterator yields only what lies
             // below it.
             chown(tree, prober);
             for (const auto& entry : fs::recursive_directory_iterator(tree)) chown(entry.path(), prober);
         },
         ""},
        {"the module's folder may be written by anyone",
         [](const fs::path& tree, const fs::path&) { fs::permissions(tree / "lib/tovrin", P::perms::all); },
         "the folder " + (tree() / "lib/tovrin").string() + " may be changed by other users"},
        {"the module's folder may be written by its group",
         [](const fs::path& tree, const fs::path&) {
             // Adds one bit to the mode from makeTree(), so 0755 becomes 0775. Write access for
             // the group alone must be enough for a refusal.
             fs::permissions(tree / "lib/tovrin", P::perms::group_write, P::perm_options::add);
         },
         "the folder " + (tree() / "lib/tovrin").string() + " may be changed by other users"},
        {"a folder above may be written by anyone",
         [](const fs::path& tree, const fs::path&) { fs::permissions(tree / "lib", P::perms::all); },
         "the folder " + (tree() / "lib").string() + " may be changed by other users"},
        {"a folder above belongs to another user",
         [&](const fs::path& tree, const fs::path&) { chown(tree / "lib", someoneElse); },
         "the folder " + (tree() / "lib").string() + " belongs to another user"},
        {"the module belongs to another user",
         [&](const fs::path&, const fs::path& module) { chown(module, someoneElse); },
         module().string() + " belongs to another user"},
        {"the module may be written by others",
         [](const fs::path&, const fs::path& module) {
             // 0644 becomes 0646; the folders around the module stay as installed.
             fs::permissions(module, P::perms::others_write, P::perm_options::add);
         },
         module().string() + " may be changed by other users"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeTree();
        c.change(tree(), module());
        const std::string log = probe();
        // The probe asks for a channel twice, yet one line is expected, for an opened module as
        // well as for a refused one.
        EXPECT_EQ(occurrences(log, "direct channel:"), 1u) << log;
        if (c.refusal.empty()) {
            EXPECT_TRUE(fs::exists(out() / "marker")) << log;
        } else {
            // The marker is the real evidence here: a log that speaks of a refusal would not show
            // that the constructor had not run.
            EXPECT_FALSE(fs::exists(out() / "marker")) << "the module ran: " << log;
            EXPECT_NE(log.find("not opened, " + c.refusal), std::string::npos) << log;
            EXPECT_NE(log.find("the phone link stays on the relay"), std::string::npos) << log;
        }
    }
}

}  // namespace
}  // namespace tovrin
