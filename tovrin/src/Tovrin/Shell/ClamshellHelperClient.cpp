#include "Tovrin/Shell/ClamshellHelperClient.hpp"

#include <QCoroSignal>
#include <QObject>
#include <QTimer>

#include <utility>

namespace tovrin {

namespace {

// Lets the racing outcomes of one call resume the waiting task once: the
// first one wins and every later one is dropped. The task resumes from the
// event loop, never from inside the code that delivered the outcome.
class OnceResume : public QObject {
    Q_OBJECT

public:
    void resume(HelperCallResult result)
    {
        if (done_) {
            return;
        }
        done_ = true;
        QMetaObject::invokeMethod(this, [this, result] { emit resumed(result); }, Qt::QueuedConnection);
    }

signals:
    void resumed(tovrin::HelperCallResult result);

private:
    bool done_ = false;
};

HelperCallResult fromReply(std::optional<bool> reply)
{
    if (!reply) {
        return HelperCallResult::connectionFailed;
    }
    return *reply ? HelperCallResult::succeeded : HelperCallResult::failed;
}

}  // namespace

ClamshellHelperClient::ClamshellHelperClient(std::shared_ptr<HelperTransport> transport,
                                             std::chrono::milliseconds timeout)
    : transport_(std::move(transport)), timeout_(timeout)
{
}

QCoro::Task<HelperCallResult> ClamshellHelperClient::setDisableSleep(bool disable)
{
    OnceResume once;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &once, [&once] { once.resume(HelperCallResult::timedOut); });
    deadline.start(timeout_);

    auto call = transport_->send(disable, [&once](std::optional<bool> reply) { once.resume(fromReply(reply)); });
    const HelperCallResult result = co_await qCoro(&once, &OnceResume::resumed);
    call.reset();
    co_return result;
}

}  // namespace tovrin

#include "ClamshellHelperClient.moc"
