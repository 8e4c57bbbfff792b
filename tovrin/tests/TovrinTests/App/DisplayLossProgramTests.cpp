// The real Tovrin on a private X server that goes away under it. Qt ends the
// program with exit(1) when its display connection breaks; a run of the agent
// watcher that ends meanwhile is decoded on its worker thread, where the exit
// handlers would already have destroyed the JSON library's shared objects
// ("pure virtual method called").

#include "ShellTestSupport.hpp"

#include "Common/GroupProcess.hpp"
#include "Common/PrivateDisplay.hpp"
#include "Common/SimulatedHome.hpp"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <signal.h>
#include <sys/stat.h>

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
namespace fs = std::filesystem;

TEST(DisplayLossProgram, LosingTheDisplayWhileTheWatcherDecodesEndsTheProgramCleanly)
{
    testing::PrivateDisplay xvfb;
    TOVRIN_NEED_PRIVATE_DISPLAY(xvfb);
    const QString display = xvfb.display();
    // Tovrin runs the orvane beside it: a hard link of the program in a folder
    // with a stand-in that waits for the test before it prints.
    QTemporaryDir folder(QStringLiteral(TOVRIN_BINARY_DIR "/display-loss-XXXXXX"));
    ASSERT_TRUE(folder.isValid());
    const fs::path root = folder.path().toStdString();
    std::error_code linked;
    fs::create_hard_link(TOVRIN_APP_BINARY, root / "Tovrin", linked);
    if (linked) {
        fs::copy_file(TOVRIN_APP_BINARY, root / "Tovrin");
    }
    {
        std::ofstream orvane(root / "orvane");
        // The first run answers at once (the library's shared objects come
        // to be); the later ones wait for "go".
        orvane << "#!/bin/sh\n"
                  "echo run >> '" << (root / "runs").string() << "'\n"
                  "if [ \"$(wc -l < '" << (root / "runs").string() << "')\" -gt 1 ]; then\n"
                  "  while [ ! -f '" << (root / "go").string() << "' ]; do sleep 0.01; done\n"
                  "fi\n"
                  "echo '{\"activities\": []}'\n";
    }
    fs::permissions(root / "orvane", fs::perms::owner_all);
    for (const char* name : {"home", "config/tovrin", "run", "sim", "state"}) {
        fs::create_directories(root / name);
    }
    fs::permissions(root / "run", fs::perms::owner_all);
    std::ofstream(root / "config/tovrin/defaults.json") << R"({"awakeMode": "agentOnly"})";

    auto environment = testing::simulatedHomeEnvironment(QString::fromStdString(root.string()),
                                                         QString::fromStdString((root / "home").string()));
    environment.insert("DISPLAY", display);
    // Ended with all it started (a run of orvane) before the home goes.
    testing::GroupProcess tovrin;
    tovrin.setProcessEnvironment(environment);
    tovrin.setProcessChannelMode(QProcess::MergedChannels);
    tovrin.start(QString::fromStdString((root / "Tovrin").string()), {});
    ASSERT_TRUE(tovrin.waitForStarted(30000));
    QByteArray output;
    auto read = [&] {
        output += tovrin.readAll();
        return output;
    };

    // A run of the watcher is under way; the display goes.
    const auto runs = [&] {
        std::ifstream in(root / "runs");
        return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    };
    ASSERT_TRUE(eventually([&] { return runs() >= 2; }, 120s)) << read().toStdString();
    ::kill(static_cast<pid_t>(xvfb.server().processId()), SIGKILL);
    xvfb.server().waitForFinished(30000);
    // Qt says so just before it calls exit(); the run's output then comes.
    eventually([&] { return read().contains("X11 connection broke") || tovrin.state() == QProcess::NotRunning; },
               60s);
    std::ofstream(root / "go") << "";

    ASSERT_TRUE(eventually([&] { return tovrin.state() == QProcess::NotRunning; }, 120s)) << read().toStdString();
    read();
    EXPECT_EQ(tovrin.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(tovrin.exitCode(), 1) << output.toStdString();
    for (const char* fault : {"pure virtual", "terminate called", "Sanitizer", "runtime error"}) {
        EXPECT_FALSE(output.contains(fault)) << output.toStdString();
    }
}

}  // namespace
}  // namespace tovrin
