#pragma once
// The phone's side of the phone link: pairs from a scanned code, keeps the
// pairing in the secret store, says hello to the computer, reads its status
// every 3 seconds and sends the user's commands one at a time. No phone
// application exists yet; `tovrin_phone` drives it from the command line.
// Main thread only; the store's calls wait there too, but the one made while
// the link runs (the pairing's confirmation), which runs off it.

#include <QObject>
#include <QPointer>

#ifndef Q_MOC_RUN
#include "TovrinModel/RetryDelay.hpp"
#include "TovrinModel/SecretStore.hpp"
#include "TovrinLink/DeviceVault.hpp"
#include "TovrinLink/LinkClock.hpp"
#include "TovrinLink/LinkError.hpp"
#include "TovrinLink/ComputerStatus.hpp"
#include "TovrinLink/PairInvite.hpp"
#include "TovrinLink/PairedDevice.hpp"
#include "TovrinLink/RemoteCommand.hpp"
#include "TovrinLink/RemotePipe.hpp"

#include <memory>
#include <optional>
#include <string>
#endif

namespace tovrin {

class PhoneRemote final : public QObject {
    Q_OBJECT
public:
    static constexpr double pollSeconds = 3;
    static constexpr double timeoutSeconds = 12;
    static constexpr double requestLifetimeSeconds = 20;
    // The name announced is cut to this many characters, and further to
    // what the computer takes (LinkMessage::Enroll::maxNameBytes).
    static constexpr std::size_t maxPhoneNameCharacters = 60;
    static constexpr std::string_view defaultPhoneName = "iPhone";

    static constexpr std::string_view checkingPairingError = "正在检查已有配对。如果 Mac 尚未完成配对，请重新扫码。";
    static constexpr std::string_view codeExpiredError = "配对码已过期。如未完成配对，请重新扫码。";
    static constexpr std::string_view commandTimeoutError = "Mac 尚未确认操作结果，请查看刷新后的状态。";
    static constexpr std::string_view linkLostError = "连接中断，尚未确认操作结果。重新连接后请查看 Mac 的状态。";

    // The pairing record; invite, phone key and name only until the computer has answered once.
    struct Saved {
        PairedDevice device;
        std::optional<PairInvite> invite;
        std::optional<Bytes> phoneKey;
        std::optional<std::string> phoneName;

        static Saved fromJson(linkjson::Element value);
    };

    // A failure of pair() or connect(): a fixed link error or another text.
    struct Failure {
        std::string message;
    };

    PhoneRemote(std::shared_ptr<SecretStore> store, std::string account, std::shared_ptr<LinkClock> clock,
                RelayTrust trust = {}, QObject* parent = nullptr);
    ~PhoneRemote() override;

    const std::optional<PairedDevice>& device() const { return device_; }
    const std::optional<ComputerStatus>& status() const { return status_; }
    bool online() const { return online_; }
    bool direct() const { return direct_; }
    bool working() const { return working_; }
    const std::optional<std::string>& error() const { return error_; }
    // Whether the stored record still waits for the computer's first answer.
    bool confirming() const { return saved_ && saved_->invite.has_value(); }
    const Uuid& client() const { return client_; }

    void resume();
    tl::expected<void, Failure> pair(std::string_view code, std::string_view phoneName);
    void submit(const RemoteCommand& command);
    void stop();
    void forget();

signals:
    void changed();

private:
    tl::expected<void, Failure> connect(const Saved& saved);
    void poll();
    void schedulePoll();
    void receive(const LinkMessage& message);
    void lost();
    void sendRequest(const RemoteCommand& command);
    void confirm();
    void confirmed(const Saved& cleared, tl::expected<bool, VaultFailure> replaced);
    DeviceVault vault() const { return DeviceVault(*store_, account_); }

    std::shared_ptr<SecretStore> store_;
    std::string account_;
    std::shared_ptr<LinkClock> clock_;
    RelayTrust trust_;

    std::optional<PairedDevice> device_;
    std::optional<ComputerStatus> status_;
    bool online_ = false;
    bool direct_ = false;
    bool working_ = false;
    std::optional<std::string> error_;

    std::optional<Saved> saved_;
    // The save that marks the pairing confirmed runs off the main thread, one
    // at a time; after a failed one the next waits until `confirmAgainAt_`.
    bool confirmSaving_ = false;
    RetryDelay confirmDelay_;
    std::optional<ReferenceDate> confirmAgainAt_;
    QPointer<RemotePipe> enroll_;
    QPointer<RemotePipe> link_;
    std::unique_ptr<LinkWait> timer_;
    Uuid client_ = Uuid::random();
    std::optional<Uuid> session_;
    std::uint64_t sequence_ = 0;
    std::uint64_t newest_ = 0;
    std::optional<std::uint64_t> pending_;
    ReferenceDate sentAt_ = ReferenceClock::fromSeconds(-63114076800.0);
    ReferenceDate lastReply_ = ReferenceClock::fromSeconds(-63114076800.0);
};

linkjson::Json toJson(const PairInvite& invite);
PairInvite pairInviteFromJson(linkjson::Element value);
linkjson::Json toJson(const PhoneRemote::Saved& saved);

}  // namespace tovrin
