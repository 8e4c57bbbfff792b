#pragma once
// The computer's side of the phone link, as the application uses it: two
// hooks (the status snapshot and the command runner), restore and stop.
// The link itself is not in this build: restore connects nothing and says
// so in `errorText`, and no phone request ever arrives except through
// `handle`, which answers exactly as the host answers a request.
// Main thread only.

#include <QObject>

// moc cannot parse the standard library's C++20 headers: it sees only Qt's.
#ifndef Q_MOC_RUN
#include "TovrinLink/MacStatus.hpp"
#include "TovrinLink/RemoteCommand.hpp"

#include <QCoroTask>

#include <functional>
#include <optional>
#include <string>
#endif

namespace tovrin {

class MobileHost final : public QObject {
    Q_OBJECT
public:
    // Answered to every command while no `apply` hook is installed.
    static constexpr std::string_view notReadyError = "Mac 未准备好。";

    using StillValid = std::function<bool()>;
    using Apply = std::function<QCoro::Task<std::optional<std::string>>(RemoteCommand, StillValid)>;

    struct Reply {
        std::optional<std::string> error;
        MacStatus status{ReferenceClock::now()};
    };

    // `account` names the keychain item of the paired phone.
    explicit MobileHost(std::string account, QObject* parent = nullptr);

    const std::string& account() const { return account_; }

    void restore();
    void stop();
    bool isRestored() const { return restored_; }
    const std::string& errorText() const { return errorText_; }

    std::function<MacStatus()> snapshot = [] { return MacStatus(ReferenceClock::now()); };
    std::optional<Apply> apply;

    // One accepted request: runs the command through `apply`, then takes a
    // fresh snapshot for the reply.
    QCoro::Task<Reply> handle(RemoteCommand command, StillValid stillValid);

signals:
    void changed();

private:
    std::string account_;
    bool restored_ = false;
    std::string errorText_;
};

}  // namespace tovrin
