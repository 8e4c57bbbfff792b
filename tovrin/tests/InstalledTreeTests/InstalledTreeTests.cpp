// The programs installed into a prefix of their own, as scripts/install does
// it, and used from there: the hooks that the installed orvane writes into
// Claude Code's settings name the installed orvane, not this build.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a shell command line; its exit status and everything it printed.
std::pair<int, std::string> run(const std::string& command)
{
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return {-1, ""};
    }
    std::string output;
    char buffer[512];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, got);
    }
    int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string quoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

class InstalledTreeTest : public ::testing::Test {
protected:
    InstalledTreeTest()
    {
        std::string pattern = (fs::temp_directory_path() / "tovrin-installed-XXXXXX").string();
        root = mkdtemp(pattern.data());
    }
    ~InstalledTreeTest() override { fs::remove_all(root); }

    fs::path root;
};

TEST_F(InstalledTreeTest, TheInstalledOrvaneWritesItsOwnPathIntoTheHooks)
{
    const fs::path prefix = root / "prefix";
    auto [installed, said] = run(std::string(TOVRIN_CMAKE_COMMAND) + " --install " + quoted(TOVRIN_BINARY_DIR) +
                                 " --component programs --prefix " + quoted(prefix));
    ASSERT_EQ(installed, 0) << said;
    for (const char* file : {"bin/orvane", "bin/Tovrin", "share/applications/tovrin.desktop",
                             "share/icons/hicolor/scalable/apps/tovrin.svg"}) {
        EXPECT_TRUE(fs::exists(prefix / file)) << file;
    }
    EXPECT_FALSE(fs::exists(prefix / "libexec")) << "the helper is installed by root only";
    // The direct channel's module, where the installed Tovrin looks for it: ../lib/tovrin.
    if (fs::exists(fs::path(TOVRIN_BINARY_DIR) / "tovrin_direct_channel.so")) {
        EXPECT_TRUE(fs::exists(prefix / "lib/tovrin/tovrin_direct_channel.so"));
    }

    const fs::path home = root / "home";
    fs::create_directories(home / ".claude");
    const fs::path orvane = prefix / "bin" / "orvane";
    auto [status, output] = run("env -u CLAUDE_CONFIG_DIR HOME=" + quoted(home) + " " + quoted(orvane) +
                                " hooks --install");
    ASSERT_EQ(status, 0) << output;

    const std::string settings = readFile(home / ".claude" / "settings.json");
    // The command as JSON text holds the quoted path of the installed orvane.
    EXPECT_NE(settings.find("'" + orvane.string() + "' hooks"), std::string::npos) << settings;
    EXPECT_EQ(settings.find(std::string(TOVRIN_BINARY_DIR)), std::string::npos) << settings;

    // The installed orvane runs on its own, from another folder with a plain PATH.
    auto [hook, hookOutput] = run("cd / && env -u CLAUDE_CONFIG_DIR HOME=" + quoted(home) + " PATH=/usr/bin:/bin " +
                                  quoted(orvane) + " --version");
    EXPECT_EQ(hook, 0) << hookOutput;
}

}  // namespace
