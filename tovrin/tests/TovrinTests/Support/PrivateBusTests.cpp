// The tests' private buses leave nothing behind: each puts its socket in the test's own
// temporary folder, and the socket goes with the bus, which is ended so that it can remove it.

#include "Common/PrivateSystemBus.hpp"
#include "DBusTestSupport.hpp"

#include <QDir>
#include <QString>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>


namespace {

namespace fs = std::filesystem;

// The socket file a "unix:path=…,guid=…" address names; empty for any other address.
fs::path privateBusSocketOf(const std::string& address)
{
    const std::string prefix = "unix:path=";
    if (address.rfind(prefix, 0) != 0) {
        return {};
    }
    const auto end = address.find(',');
    return address.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
}

TEST(PrivateBuses, PutTheirSocketInTheTestsFolderAndRemoveItWhenTheyGo)
{
    struct Case {
        std::string name;
        // Starts a bus and answers its address; the bus goes with the holder.
        std::function<std::string(std::shared_ptr<void>&)> start;
    };
    const std::vector<Case> cases = {
        {"a bus that starts nothing on demand",
         [](std::shared_ptr<void>& holder) {
             auto bus = std::make_shared<tovrin::dbustesting::PrivateBus>(false);
             holder = bus;
             return bus->address().toStdString();
         }},
        {"the stand-in for the system bus",
         [](std::shared_ptr<void>& holder) {
             auto bus = std::make_shared<tovrin::testing::PrivateSystemBus>();
             holder = bus;
             EXPECT_TRUE(bus->start()) << bus->failure();
             return bus->address();
         }},
    };
    const fs::path folder = fs::canonical(QDir::tempPath().toStdString());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path socket;
        {
            std::shared_ptr<void> bus;
            const std::string address = c.start(bus);
            socket = privateBusSocketOf(address);
            ASSERT_FALSE(socket.empty()) << address;
            EXPECT_TRUE(fs::is_socket(socket)) << socket;
            EXPECT_EQ(fs::canonical(socket.parent_path()), folder);
        }
        EXPECT_FALSE(fs::exists(socket)) << socket << " was left behind";
    }
}

}  // namespace
