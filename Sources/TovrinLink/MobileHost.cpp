/*
 * Runs phone commands through the installed hooks and keeps the restored flag and error text,
 * emitting changed() after each restore or stop.
 */
#include "TovrinLink/MobileHost.hpp"

#include <QPointer>

namespace tovrin {

MobileHost::MobileHost(std::string account, QObject* parent) : QObject(parent), account_(std::move(account)) {}

void MobileHost::restore()
{
    restored_ = true;
    errorText_ = "The phone link is not part of this build.";
    emit changed();
}

void MobileHost::stop()
{
    restored_ = false;
    errorText_.clear();
    emit changed();
}

QCoro::Task<MobileHost::Reply> MobileHost::handle(RemoteCommand command, StillValid stillValid)
{
    // This object may be destroyed while the command is suspended; the pointer is then null and
    // the reply keeps its default status.
    QPointer<MobileHost> self(this);
    Reply reply;
    if (!apply) {
        reply.error = std::string(notReadyError);
    } else {
        auto run = (*apply)(std::move(command), std::move(stillValid));
        reply.error = co_await run;
    }
    if (self) {
        reply.status = self->snapshot();
    }
    co_return reply;
}

}  // namespace tovrin
