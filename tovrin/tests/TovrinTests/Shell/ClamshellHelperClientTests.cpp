// The helper client against the real helper on a temporary socket, against
// a stand-in server that misbehaves, and against a scripted transport.

#include "ClamshellTestSupport.hpp"
#include "Common/Eventually.hpp"

#include "Tovrin/Shell/ClamshellHelperClient.hpp"
#include "TovrinPlatform/HelperInstallation.hpp"
#include "TovrinPlatform/HelperTransport.hpp"

#include <QCoroTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace tovrin {
namespace {

using namespace clamshelltesting;
using namespace std::chrono_literals;
using testing::eventually;

HelperCallResult call(ClamshellHelperClient& client, bool disable)
{
    auto outcome = runToEnd([&] { return client.setDisableSleep(disable); });
    EXPECT_FALSE(outcome.error);
    return outcome.value.value_or(HelperCallResult::connectionFailed);
}

// Lets the event loop run, so anything still pending gets its chance.
void settleFor(std::chrono::milliseconds time)
{
    runToEnd([&] { return QCoro::sleepFor(time); });
}

class ClientWithHelperTest : public ::testing::Test {
protected:
    ClientWithHelperTest() { writeFile(folder / "tool", fakeSleepTool(folder.path()), true); }

    fs::path socket() const { return folder / "helper.sock"; }
    std::vector<std::string> calls() const { return lines(readFile(folder / "calls")); }
    ClamshellHelperClient client(std::chrono::milliseconds timeout = 10s, uid_t helperUid = getuid())
    {
        return ClamshellHelperClient(makeLocalSocketHelperTransport(socket().string(), helperUid), timeout);
    }

    TemporaryFolder folder;
};

TEST_F(ClientWithHelperTest, TheHelpersAnswerBecomesTheResult)
{
    RunningHelper helper(socket(), selfExecutable(), folder / "tool");
    auto c = client();
    EXPECT_EQ(call(c, true), HelperCallResult::succeeded);
    writeFile(folder / "exit-code", "1");
    EXPECT_EQ(call(c, false), HelperCallResult::failed);
    EXPECT_EQ(calls(), (std::vector<std::string>{"off", "on"}));
}

TEST_F(ClientWithHelperTest, NoHelperListeningIsAConnectionFailure)
{
    auto c = client();
    EXPECT_EQ(call(c, true), HelperCallResult::connectionFailed);
}

TEST_F(ClientWithHelperTest, AHelperRunningAsAnotherUserIsNotAskedAnything)
{
    RunningHelper helper(socket(), selfExecutable(), folder / "tool");
    auto c = client(10s, getuid() + 1);
    EXPECT_EQ(call(c, true), HelperCallResult::connectionFailed);
    settleFor(100ms);
    EXPECT_FALSE(fs::exists(folder / "calls"));
}

TEST_F(ClientWithHelperTest, AHelperThatRefusesUsIsAConnectionFailure)
{
    RunningHelper helper(socket(), "/bin/sh", folder / "tool");
    auto c = client();
    EXPECT_EQ(call(c, true), HelperCallResult::connectionFailed);
}

TEST_F(ClientWithHelperTest, ASlowHelperTimesOutAndItsLateReplyIsDropped)
{
    // The switch is held until the test lets it go: the time-out comes first
    // however loaded the machine, and is long enough for the request to reach
    // the helper before it.
    writeFile(folder / "hold", "");
    RunningHelper helper(socket(), selfExecutable(), folder / "tool");
    auto c = client(5s);
    EXPECT_EQ(call(c, true), HelperCallResult::timedOut);
    // The helper still makes the change after the client gave up: the write
    // is unconfirmed, not undone. The late reply comes meanwhile, to nobody.
    EXPECT_TRUE(eventually([&] { return calls() == std::vector<std::string>{"off"}; }));
    fs::remove(folder / "hold");
    EXPECT_TRUE(eventually([&] { return lines(readFile(folder / "done")) == std::vector<std::string>{"off"}; }));
    // The next call is a fresh one.
    EXPECT_EQ(call(c, false), HelperCallResult::succeeded);
    EXPECT_EQ(calls(), (std::vector<std::string>{"off", "on"}));
}

TEST_F(ClientWithHelperTest, AReplyBeforeTheTimeOutWins)
{
    writeFile(folder / "delay", "0.3");
    RunningHelper helper(socket(), selfExecutable(), folder / "tool");
    auto c = client(1500ms);
    EXPECT_EQ(call(c, true), HelperCallResult::succeeded);
    // The time-out would have fired by now; nothing is left to run into.
    settleFor(1500ms);
}

// A server of our own that says it is ready (unless told not to), then
// answers whatever it is told to, and closes.
class StandInServer {
public:
    StandInServer(const fs::path& path, std::string answer, bool sayReady = true)
        : answer_(std::move(answer)), sayReady_(sayReady)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string text = path.string();
        std::copy(text.begin(), text.end(), address.sun_path);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
        thread_ = std::thread([this] {
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0) {
                return;
            }
            if (!sayReady_) {
                // Whatever the client sends unasked, within a while.
                pollfd waiting{client, POLLIN, 0};
                char byte = 0;
                received_ = poll(&waiting, 1, 500) > 0 && recv(client, &byte, 1, 0) == 1 ? std::string(1, byte) : "";
                close(client);
                return;
            }
            const char ready = HelperInstallation::helperReady;
            send(client, &ready, 1, MSG_NOSIGNAL);
            char request[2];
            received_ = recv(client, request, sizeof request, 0) > 0 ? std::string(request, 1) : "";
            if (!answer_.empty()) {
                send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            }
            close(client);
        });
    }
    ~StandInServer()
    {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::string received() const { return received_; }

private:
    int fd_ = -1;
    std::string answer_;
    bool sayReady_;
    std::string received_;
    std::thread thread_;
};

TEST_F(ClientWithHelperTest, AnythingButAOneOrZeroReplyIsAConnectionFailure)
{
    for (std::string answer : {"", "x\n", "2\n", "\n"}) {
        SCOPED_TRACE(::testing::PrintToString(answer));
        fs::remove(socket());
        auto c = client();
        HelperCallResult result;
        std::string received;
        {
            StandInServer server(socket(), answer);
            result = call(c, true);
            // Wait for the server's thread so the request it saw is complete.
            settleFor(50ms);
            received = server.received();
        }
        EXPECT_EQ(result, HelperCallResult::connectionFailed);
        EXPECT_EQ(received, "1");
    }
}

// The client writes nothing until the helper says it is ready.
TEST_F(ClientWithHelperTest, NothingIsSentBeforeTheHelperIsReady)
{
    auto c = client(5s);
    HelperCallResult result;
    std::string received;
    {
        // It closes after half a second of listening.
        StandInServer server(socket(), "1\n", false);
        result = call(c, true);
        settleFor(100ms);
        received = server.received();
    }
    EXPECT_EQ(result, HelperCallResult::connectionFailed);
    EXPECT_EQ(received, "");
}

TEST(ClientWithScriptTest, OnlyTheFirstOutcomeCounts)
{
    struct Case {
        const char* name;
        std::vector<FakeHelperTransport::Event> script;
        std::chrono::milliseconds timeout;
        HelperCallResult expected;
    };
    const std::vector<Case> cases = {
        {"reply then failure", {{0ms, true}, {0ms, std::nullopt}}, 1s, HelperCallResult::succeeded},
        {"failure then reply", {{0ms, std::nullopt}, {5ms, true}}, 1s, HelperCallResult::connectionFailed},
        {"false then true", {{0ms, false}, {5ms, true}}, 1s, HelperCallResult::failed},
        {"reply after the time-out", {{300ms, true}}, 50ms, HelperCallResult::timedOut},
        {"no reply at all", {}, 50ms, HelperCallResult::timedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = std::make_shared<FakeHelperTransport>();
        transport->script = c.script;
        ClamshellHelperClient client(transport, c.timeout);
        EXPECT_EQ(call(client, false), c.expected);
        // The connection is closed once the result is in.
        EXPECT_EQ(transport->openCalls(), 0);
        EXPECT_EQ(transport->requests, std::vector<bool>{false});
        settleFor(350ms);
    }
}

}  // namespace
}  // namespace tovrin
