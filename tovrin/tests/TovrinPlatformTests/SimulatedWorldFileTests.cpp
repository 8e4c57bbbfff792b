// world.json of the simulated world in the place of something that is not a
// file: refused at once, with the real reason.

#include "TovrinPlatform/SimulatedWorldFile.hpp"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovrin {
namespace {

// Puts something unusable where world.json should be and checks that SimulatedWorldFile refuses it
// with a precise reason. One test creates a folder, pipe or socket at the path and reads it on a
// second thread, so a blocking read becomes a failure instead of a hang. The other writes JSON
// nested just within and beyond the limit, then calls read and replace and compares the file
// afterwards.
enum class NotAFile { Folder, Pipe, Socket };

bool make(NotAFile kind, const std::string& path)
{
    switch (kind) {
    case NotAFile::Folder:
        return std::filesystem::create_directory(path);
    case NotAFile::Pipe:
        return ::mkfifo(path.c_str(), 0600) == 0;
    case NotAFile::Socket: {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The path must fit in sun_path with its closing NUL, which is why an equal length is
        // refused too and the copy below takes size() + 1 bytes.
        if (fd < 0 || path.size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        // The node that bind made in the file system outlives the closed descriptor; opening it as
        // a file fails with ENXIO, the reason the test expects.
        return bound;
    }
    }
    return false;
}

TEST(SimulatedWorldFile, SomethingThatIsNotAFileIsRefusedWithItsRealReason)
{
    // The folder and socket reasons are the system's error texts. A pipe can be opened and gives
    // no such error, so its reason is worded by the code.
    const std::pair<NotAFile, std::string> cases[] = {
        {NotAFile::Folder, "Is a directory"},
        {NotAFile::Pipe, "not a regular file"},
        {NotAFile::Socket, "No such device or address"},
    };
    for (const auto& [kind, reason] : cases) {
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const SimulatedWorldFile world(folder.path().toStdString());
        ASSERT_TRUE(make(kind, world.path())) << world.path();
        // Opening a pipe for reading normally blocks until a writer comes, hence a thread of its
        // own and a time limit.
        auto read = std::async(std::launch::async, [&world] { return world.read(); });
        if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // Waiting for a writer: give it one, so the test ends.
            const int writer = ::open(world.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            // With O_NONBLOCK the open fails when no reader is there, so the descriptor may be
            // negative.
            if (writer >= 0) ::close(writer);
            // The thread uses `world` by reference and must end before this round's objects do.
            read.wait();
            ADD_FAILURE() << "the read waited on " << reason;
            continue;
        }
        const auto world_read = read.get();
        ASSERT_FALSE(world_read) << reason;
        EXPECT_EQ(world_read.error(), world.path() + ": " + reason);
    }
}

// A world nested deeper than 127 levels is refused as one that is not a world,
// and never written over; 127 levels are read and kept as they are.
TEST(SimulatedWorldFile, AWorldNestedBeyond127LevelsIsRefusedAndLeftAsItIs)
{
    // 127 is the last depth accepted and 128 the first refused; 100,000 would strain anything that
    // recurses once per level.
    const std::pair<int, bool> cases[] = {{127, true}, {128, false}, {100'000, false}};
    for (const auto& [levels, readable] : cases) {
        SCOPED_TRACE(levels);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const SimulatedWorldFile world(folder.path().toStdString());
        // The world is the first level; "deep" holds the rest.
        const std::size_t inner = static_cast<std::size_t>(levels - 1);
        // For 127 levels, inner is 126: 126 brackets plus the outer object.
        const std::string deep = std::string(inner, '[') + "1" + std::string(inner, ']');
        const std::string text = "{\"deep\": " + deep + "}";
        // The temporary stream closes at the end of this statement, so the text is on file before
        // read() runs.
        std::ofstream(world.path(), std::ios::binary) << text;

        const auto read = world.read();
        ASSERT_EQ(read.has_value(), readable);
        const auto replaced = world.replace("location", nlohmann::json::object());
        EXPECT_EQ(replaced.has_value(), readable);
        std::ifstream in(world.path(), std::ios::binary);
        const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (readable) {
            // Compared as parsed values, so the layout may change but only "location" may be
            // added.
            auto expected = nlohmann::json::parse(text);
            expected["location"] = nlohmann::json::object();
            EXPECT_EQ(nlohmann::json::parse(after), expected);
        } else {
            EXPECT_NE(read.error().find("nested more than 127 levels deep"), std::string::npos) << read.error();
            EXPECT_EQ(after, text);
        }
    }
}

}  // namespace
}  // namespace tovrin
