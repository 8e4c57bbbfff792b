#pragma once
// A NetworkManager secret agent that keeps Tovrin's own joins silent.
//
// When a handshake fails, NetworkManager asks the session's secret agents
// for a new password, and the desktop's agent answers with a dialog. An
// automatic join must never prompt. NetworkManager puts a request to the
// agent of the process that started the activation first, so Tovrin
// registers this agent before it joins: it cancels every request about the
// profiles it was told are Tovrin's own (no dialog; the activation ends as
// failed), and declines everything else, which NetworkManager then puts to
// the next agent as before. It never hands out, stores or deletes a secret.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <deque>
#include <QString>

namespace tovrin {

class NetworkManagerSecretAgent final : public QDBusVirtualObject {
public:
    static constexpr const char* identifier = "com.tovrin.app";
    static constexpr const char* objectPath = "/org/freedesktop/NetworkManager/SecretAgent";

    explicit NetworkManagerSecretAgent(QDBusConnection bus);
    ~NetworkManagerSecretAgent() override;

    // Exports the agent and gives the call that registers it with
    // NetworkManager (again, should NetworkManager have restarted since);
    // the caller sends it and awaits the answer, whatever it is (registering
    // twice is refused, and harmless).
    QDBusMessage registration();
    // Marks a profile (by its connection UUID) as one of Tovrin's own.
    void own(const QString& uuid);

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    QDBusConnection bus_;
    bool exported_ = false;
    std::deque<QString> owned_;  // the latest profiles only: older ones are long gone
};

}  // namespace tovrin
