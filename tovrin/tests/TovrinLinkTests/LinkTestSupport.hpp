#pragma once
// Small helpers shared by the link's tests.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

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

}  // namespace tovrin::linktest
