#include "Tovrin/Shell/SingleInstance.hpp"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <sys/stat.h>

namespace tovrin {

namespace {

constexpr char reopenRequest[] = "reopen\n";

}  // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent) : QObject(parent), folder_(std::move(folder)) {}

QString SingleInstance::standardFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QStringLiteral("/tovrin");
}

SingleInstance::Outcome SingleInstance::claim(std::function<void()> onReopen)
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
                socket.disconnectFromServer();
                return Outcome::handedOver;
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
                        onReopen_();
                    }
                }
            });
        }
    });
    return Outcome::first;
}

}  // namespace tovrin
