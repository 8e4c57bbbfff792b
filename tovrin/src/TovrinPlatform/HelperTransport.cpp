/*
 * Carries one sleep request to the helper over a Unix socket and reports the outcome to a handler.
 * A socket call goes from connecting to checking the peer's user, reading the ready byte, sending
 * the request and reading the reply; its three flags record how far it has come, and each socket
 * signal resumes from there. Its outcomes all pass through finish(), which queues the handler. A
 * scripted fake plays timed answers instead and counts the calls still held.
 */
#include "TovrinPlatform/HelperTransport.hpp"

#include "TovrinPlatform/HelperInstallation.hpp"

#include <QLocalSocket>
#include <QObject>
#include <QTimer>

#include <utility>

#include <sys/socket.h>

namespace tovrin {

namespace {

namespace install = HelperInstallation;

class LocalSocketCall final : public HelperCall {
public:
    LocalSocketCall(const std::string& path, uid_t helperUid, bool disableSleep,
                    HelperTransport::ReplyHandler onReply)
        : helperUid_(helperUid), disableSleep_(disableSleep), onReply_(std::move(onReply))
    {
        QLocalSocket* socket = &socket_;
        QObject::connect(socket, &QLocalSocket::connected, socket, [this] { checkHelper(); });
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [this] { readAnswer(); });
        QObject::connect(socket, &QLocalSocket::disconnected, socket, [this] { connectionEnded(); });
        QObject::connect(socket, &QLocalSocket::errorOccurred, socket, [this] { connectionEnded(); });
        // Connected last, because a local socket may connect or fail inside this call and its
        // signals must already have their slots.
        socket_.connectToServer(QString::fromStdString(path));
    }

    ~LocalSocketCall() override
    {
        // abort() can emit disconnected, which would run connectionEnded() on an object being
        // destroyed. A result already queued is dropped with socket_, its receiver.
        QObject::disconnect(&socket_, nullptr, nullptr, nullptr);
        socket_.abort();
    }

private:
    // Nothing is sent until the helper has said it is ready: it ignores what
    // comes before.
    void checkHelper()
    {
        ucred peer{};
        socklen_t length = sizeof peer;
        auto fd = static_cast<int>(socket_.socketDescriptor());
        // On the connecting side the kernel reports the credentials held when the socket was put
        // into listening. A failed lookup is treated like a wrong user.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != helperUid_) {
            finish(std::nullopt);
            return;
        }
        helperChecked_ = true;
        // The ready byte may have arrived before the check, when readAnswer() turned it away, and
        // no further readyRead is certain to come for it.
        readAnswer();
    }

    void readAnswer()
    {
        if (!helperChecked_ || finished_ || socket_.bytesAvailable() < 1) {
            return;
        }
        if (!requestSent_) {
            char ready = 0;
            socket_.getChar(&ready);
            if (ready != install::helperReady) {
                finish(std::nullopt);
                return;
            }
            requestSent_ = true;
            const char request[2] = {disableSleep_ ? install::disableSleepRequest : install::enableSleepRequest,
                                     '\n'};
            socket_.write(request, sizeof request);
            // Usually the reply is still to come; the next readyRead then finds requestSent_ set
            // and goes straight to the reply byte.
            if (socket_.bytesAvailable() < 1) {
                return;
            }
        }
        // Only the first byte decides, and the line break after it is left unread: 'R' followed by
        // "1\n" gives true, 'R' followed by "0\n" gives false.
        char first = 0;
        socket_.getChar(&first);
        if (first == install::successReply) {
            finish(true);
        } else if (first == install::failureReply) {
            finish(false);
        } else {
            finish(std::nullopt);
        }
    }

    void connectionEnded()
    {
        // The helper closes right after replying, so its last byte may still be buffered here. If
        // that read gives a result, the empty one below is ignored.
        readAnswer();
        finish(std::nullopt);
    }

    // The first result wins; it reaches the handler from the event loop, so
    // the handler may destroy this call.
    void finish(std::optional<bool> reply)
    {
        if (finished_) {
            return;
        }
        finished_ = true;
        // The lambda holds copies of the handler and the reply, so it touches no member of this
        // call while the handler runs.
        QMetaObject::invokeMethod(
            &socket_, [handler = onReply_, reply] { handler(reply); }, Qt::QueuedConnection);
    }

    QLocalSocket socket_;
    uid_t helperUid_;
    bool disableSleep_;
    HelperTransport::ReplyHandler onReply_;
    // The peer is the helper's user.
    bool helperChecked_ = false;
    // The helper said it was ready, and the request went out.
    bool requestSent_ = false;
    bool finished_ = false;
};

class LocalSocketHelperTransport final : public HelperTransport {
public:
    LocalSocketHelperTransport(std::string socketPath, uid_t helperUid)
        : socketPath_(std::move(socketPath)), helperUid_(helperUid)
    {
    }

    std::unique_ptr<HelperCall> send(bool disableSleep, ReplyHandler onReply) override
    {
        return std::make_unique<LocalSocketCall>(socketPath_, helperUid_, disableSleep, std::move(onReply));
    }

private:
    std::string socketPath_;
    uid_t helperUid_;
};

class FakeCall final : public HelperCall {
public:
    FakeCall(std::shared_ptr<int> open, const std::vector<FakeHelperTransport::Event>& script,
             const HelperTransport::ReplyHandler& onReply)
        : open_(std::move(open))
    {
        ++*open_;
        for (const auto& event : script) {
            // Each event has its own timer, bound to context_, so destroying the call cancels
            // those still pending. Events at 0 ms and 50 ms call the handler twice, both times
            // from the event loop.
            QTimer::singleShot(event.after, &context_, [onReply, reply = event.reply] { onReply(reply); });
        }
    }
    ~FakeCall() override { --*open_; }

private:
    // Shared with the transport, so a call that outlives it can still lower the count.
    std::shared_ptr<int> open_;
    QObject context_;
};

}  // namespace

std::shared_ptr<HelperTransport> makeLocalSocketHelperTransport(std::string socketPath, uid_t helperUid)
{
    return std::make_shared<LocalSocketHelperTransport>(std::move(socketPath), helperUid);
}

std::unique_ptr<HelperCall> FakeHelperTransport::send(bool disableSleep, ReplyHandler onReply)
{
    requests.push_back(disableSleep);
    // The script is read while the call is constructed, so changing it later affects only later
    // sends.
    return std::make_unique<FakeCall>(open_, script, onReply);
}

}  // namespace tovrin
