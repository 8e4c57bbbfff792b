#pragma once
// Small helpers shared by the link's tests.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>

#include <gtest/gtest.h>

#include <signal.h>

#include "Common/ChildRun.hpp"
#include "TovrinLink/Base64.hpp"

namespace tovrin::linktest {

inline Bytes fromHex(std::string_view hex)
{
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex");
    Bytes bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

template <class Range>
std::string toHex(const Range& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const auto b : bytes) {
        text += digits[static_cast<std::uint8_t>(b) >> 4];
        text += digits[static_cast<std::uint8_t>(b) & 15];
    }
    return text;
}

// `text` written `times` times over: long names of every kind.
inline std::string repeated(std::string_view text, std::size_t times)
{
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

inline Bytes bytesOf(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// The link key 0x00 … 0x1f.
inline Bytes countingKey()
{
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    return key;
}

// One application for every test of the binary; the QR tests need a GUI one.
inline void ensureApplication()
{
    if (QCoreApplication::instance() != nullptr) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "TovrinLinkTests";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* application = new QGuiApplication(argc, argv);
    (void)application;
}

#ifdef TOVRIN_TEST_RELAY_BINARY
// The real tovrin_phone, built beside the relay program (which only the link
// tests are told of; the direct channel's tests share this header).
inline QString phoneProgram()
{
    return QFileInfo(QStringLiteral(TOVRIN_TEST_RELAY_BINARY)).dir().filePath("tovrin_phone");
}
#endif

// Runs Node's side of the cross-check script; empty when node is missing.
struct NodeResult {
    bool ran = false;
    int exitCode = -1;
    std::string output;
};

inline NodeResult runNodeCheck(const QStringList& arguments)
{
    NodeResult result;
    const QString node = QStandardPaths::findExecutable("node");
    if (node.isEmpty()) return result;
    QProcess process;
    process.start(node, QStringList{QStringLiteral(TOVRIN_SOURCE_DIR "/tovrin/tests/TovrinLinkTests/node-cross-check.js")}
                            + arguments);
    if (!process.waitForFinished(60000)) return result;
    result.ran = true;
    result.exitCode = process.exitCode();
    result.output = process.readAllStandardOutput().trimmed().toStdString();
    return result;
}

// ctest runs the tests side by side on one private Secret Service, and the
// real Tovrin keeps its pairing under one fixed account there: two tests that
// each pair a real Tovrin would overwrite, and at their end remove, each
// other's pairing. Such a test runs again in a child process, on a Secret
// Service of its own, through TOVRIN_ON_OWN_SECRET_SERVICE().
inline constexpr const char* ownSecretServiceVariable = "TOVRIN_TEST_OWN_SECRET_SERVICE";

// Whether this process is the child that runs the current test on a Secret Service of its own.
inline bool onOwnSecretService() { return ::tovrin::testing::isChildRun(ownSecretServiceVariable); }

// Runs the current test in a child process on a Secret Service of its own and
// takes its outcome: passed, skipped, or failed with the child's output.
inline void runOnOwnSecretService()
{
    ::tovrin::testing::runInChild(ownSecretServiceVariable,
                                  QStringLiteral(TOVRIN_SOURCE_DIR "/scripts/with-secret-service"),
                                  "the test on a Secret Service of its own");
}

// The session bus's Secret Service (gnome-keyring on the private bus) stopped
// with SIGSTOP, as a locked or busy keyring behaves: its name keeps its
// owner, and every call waits for an answer that does not come. It goes on
// at resume() or when this ends, whatever the test met.
class StoppedSecretService {
public:
    StoppedSecretService()
    {
        // Never anyone's own keyring, nor the one the other tests share.
        if (!onOwnSecretService()) {
            why_ = "only a Secret Service of the test's own is stopped (TOVRIN_ON_OWN_SECRET_SERVICE)";
            return;
        }
        auto* bus = QDBusConnection::sessionBus().interface();
        if (bus == nullptr) {
            why_ = "no session bus";
            return;
        }
        const auto pid = bus->servicePid(QStringLiteral("org.freedesktop.secrets"));
        if (!pid.isValid() || pid.value() == 0) {
            why_ = "the Secret Service has no process: " + pid.error().message().toStdString();
            return;
        }
        pid_ = static_cast<pid_t>(pid.value());
        if (::kill(pid_, SIGSTOP) != 0) {
            why_ = "cannot stop the Secret Service";
            pid_ = 0;
        }
    }
    ~StoppedSecretService() { resume(); }
    StoppedSecretService(const StoppedSecretService&) = delete;
    StoppedSecretService& operator=(const StoppedSecretService&) = delete;

    // Empty once stopped, else why not.
    const std::string& unavailable() const { return why_; }
    void resume()
    {
        if (pid_ != 0) ::kill(pid_, SIGCONT);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    std::string why_;
};

}  // namespace tovrin::linktest

// The rest of the test runs in a child process on a Secret Service of its own
// (see runOnOwnSecretService); here, it only takes the child's outcome.
#define TOVRIN_ON_OWN_SECRET_SERVICE()                                   \
    do {                                                                 \
        if (!::tovrin::linktest::onOwnSecretService()) {                 \
            ::tovrin::linktest::runOnOwnSecretService();                 \
            return;                                                      \
        }                                                                \
    } while (false)
