#include "Tovrin/Shell/SingleInstance.hpp"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>

#include <sys/stat.h>

namespace tovrin {

namespace {

constexpr char reopenRequest[] = "reopen\n";
// The first instance's answer when it has no display; an instance that
// answers nothing (or anything else) counts as shown.
constexpr char noDisplayAnswer[] = "no-display\n";

}  // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent) : QObject(parent), folder_(std::move(folder)) {}

QString SingleInstance::standardFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QStringLiteral("/tovrin");
}

SingleInstance::Outcome SingleInstance::claim(std::function<bool()> onReopen)
{
    if (!QDir().mkpath(folder_)) {
        error_ = QStringLiteral("cannot create ") + folder_;
        return Outcome::failed;
    }
    // Only this user may reach the socket.
    ::chmod(QFile::encodeName(folder_).constData(), 0700);
    const QString socketPath = folder_ + QStringLiteral("/instance.sock");

    lock_ = std::make_unique<QLockFile>(folder_ + QStringLiteral("/instance.lock"));
    if (!lock_->tryLock(0)) {
        if (lock_->error() != QLockFile::LockFailedError) {
            error_ = QStringLiteral("cannot create the lock file in ") + folder_;
            return Outcome::failed;
        }
        // The first instance may still be starting its server: keep asking
        // for a short while.
        const QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired()) {
            QLocalSocket socket;
            socket.connectToServer(socketPath);
            if (socket.waitForConnected(500)) {
                socket.write(reopenRequest);
                socket.waitForBytesWritten(1000);
                // A busy first instance may answer late; its silence changes only the words.
                const QDeadlineTimer answerDeadline(3000);
                while (!socket.canReadLine() && !answerDeadline.hasExpired() &&
                       socket.state() == QLocalSocket::ConnectedState) {
                    socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, answerDeadline.remainingTime())));
                }
                const bool noDisplay = socket.canReadLine() && socket.readLine() == noDisplayAnswer;
                socket.disconnectFromServer();
                return noDisplay ? Outcome::runsWithoutDisplay : Outcome::handedOver;
            }
            QThread::msleep(100);
        }
        return Outcome::unreachable;
    }

    onReopen_ = std::move(onReopen);
    QLocalServer::removeServer(socketPath);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(socketPath)) {
        // Still the one instance; only reopening from a second start is lost.
        error_ = QStringLiteral("cannot listen on ") + socketPath + QStringLiteral(": ") + server_.errorString();
        return Outcome::first;
    }
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                while (socket->canReadLine()) {
                    if (socket->readLine() == reopenRequest && onReopen_) {
                        socket->write(onReopen_() ? "shown\n" : noDisplayAnswer);
                        socket->flush();
                    }
                }
            });
        }
    });
    return Outcome::first;
}

}  // namespace tovrin
