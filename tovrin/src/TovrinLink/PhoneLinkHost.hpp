#pragma once
// The computer's side of the phone link. It pairs one phone through a
// time-limited invitation shown as a QR code, keeps the paired device in the
// secret store, holds a control pipe to the phone's relay room while the
// "devices" feature is on, and answers every admitted request with the
// computer's status, after running its command through the `apply` hook.
//
// Failures show only in `error()`. Whatever breaks a rule (a request the gate
// does not admit, one that is no longer valid, an enrolment out of place, a
// message of a pipe that is no longer current) gets no answer at all.
//
// A hello carries no freshness, so a relay can replay an old one and reset
// the session. What that may cost is bounded: new sessions are rationed
// (`maxNewSessionsAtOnce`, then one per `newSessionSeconds`; a hello past the
// ration gets no welcome, and the phone says hello again), and the direct
// channel, the link's one costly part, starts only once the session has
// admitted a fresh request, which no replay can make. A new session tears the
// old one's channel down at once, so at most one runs.
//
// Every call to the secret store (restoring, the store check, enrolment's
// save, revoking) runs off the main thread and lands on it later, since the
// Secret Service can keep a caller waiting for 25 seconds. A load or check
// that met a late or absent store (no answer, no service, a locked keyring)
// is asked again, sooner at first and then at most every `maxRetrySeconds`,
// until it answers; the error it left then goes. A check that finds the store
// ready asks a waiting load at once.
//
// The store's answers are applied only to the state they were asked for. A
// save or a removal (a write) reads as one step: no load runs while one is
// under way, and a load whose answer a write has overtaken is asked again
// once the writes are done, so the phone shown and served is the one stored.
// A save that lands after a stop and a new restore opens its pipe; one that
// lands while stopped leaves the phone paired for the next restore. A phone
// whose enrolment was taken is kept until the store answers: a save it did
// not answer is followed by a load, and saved again should the load find it
// never reached the store; its code is not shown again meanwhile. A removal
// not answered before the program ends is remembered in the settings (when
// given) and done first at the next restore.
// Main thread only.

#include <QObject>
#include <QPointer>

// moc cannot parse the standard library's C++20 headers: it sees only Qt's.
#ifndef Q_MOC_RUN
#include "TovrinModel/RetryDelay.hpp"
#include "TovrinModel/SecretStore.hpp"
#include "TovrinModel/UserDefaults.hpp"
#include "TovrinLink/DeviceVault.hpp"
#include "TovrinLink/LinkClock.hpp"
#include "TovrinLink/LinkCrypto.hpp"
#include "TovrinLink/LinkSessionGate.hpp"
#include "TovrinLink/ComputerStatus.hpp"
#include "TovrinLink/PairInvite.hpp"
#include "TovrinLink/PairedDevice.hpp"
#include "TovrinLink/RemoteCommand.hpp"
#include "TovrinLink/RemotePipe.hpp"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#endif

namespace tovrin {

class PhoneLinkHost final : public QObject {
    Q_OBJECT
public:
    // Answered to every command while no `apply` hook is installed.
    static constexpr std::string_view notReadyError = "Mac 未准备好。";
    // Shown while the invitation pipe has lost its relay.
    static constexpr std::string_view relayLostError = "连接服务失败，正在重试。";
    // The computer's name in an invitation is cut to this many characters,
    // and further to what a phone accepts (PairInvite::maxNameBytes).
    static constexpr std::size_t maxAdvertisedNameCharacters = 60;
    // Advertised for a computer whose name is empty, which no phone accepts.
    static constexpr std::string_view fallbackComputerName = "Mac";
    static constexpr std::size_t maxEnrolledNameBytes = LinkMessage::Enroll::maxNameBytes;
    // How far ahead a request may say it expires.
    static constexpr double maxRequestLifetimeSeconds = 60;
    // New sessions granted back to back, and the wait that earns one more.
    static constexpr double maxNewSessionsAtOnce = 4;
    static constexpr double newSessionSeconds = 2;
    // Signalling texts of the current session kept until its channel starts.
    static constexpr std::size_t maxEarlySignals = 64;
    // The waits before asking a late secret store again: doubling from the first.
    static constexpr double firstRetrySeconds = RetryDelay::firstSeconds;
    static constexpr double maxRetrySeconds = RetryDelay::maxSeconds;
    // Set while a revoke waits on the store, and until it has been answered
    // across a quit.
    static constexpr std::string_view revokePendingKey = "mobile.revokePending";

    using StillValid = std::function<bool()>;
    using Apply = std::function<QCoro::Task<std::optional<std::string>>(RemoteCommand, StillValid)>;

    struct Reply {
        std::optional<std::string> error;
        ComputerStatus status{ReferenceClock::now()};
    };

    // What the host talks to; the application's by default.
    struct Environment {
        std::shared_ptr<SecretStore> store;
        std::shared_ptr<LinkClock> clock;
        RelayTrust trust;
        DirectChannelFactory directChannels;

        // The user's secret store, the boot clock, and the relay trust of the
        // application (with the simulated world's relay-ca.pem when simulated).
        static Environment application();
    };

    // `account` names the secret-store item of the paired phone.
    explicit PhoneLinkHost(std::string account, QObject* parent = nullptr);
    PhoneLinkHost(std::string account, Environment environment, QObject* parent = nullptr);
    ~PhoneLinkHost() override;

    const std::string& account() const { return account_; }

    // What the settings section and the card observe; `changed` follows every change.
    const std::optional<PairedDevice>& device() const { return device_; }
    // The pairing text, once the open invitation's relay and store are both ready.
    std::optional<std::string> qr() const;
    bool inviting() const { return open_ != nullptr; }
    bool reachable() const { return reachable_; }
    const std::optional<std::string>& error() const { return error_; }
    // The error, or empty.
    std::string errorText() const { return error_.value_or(std::string()); }
    // Whether restore() ran since the last stop().
    bool isRestored() const { return restored_; }
    // Why the secret store cannot keep a paired phone now, as last checked;
    // none while it can. No invitation is opened while there is a reason,
    // and an invitation's code shows only once a check has found none.
    const std::optional<std::string>& storeProblem() const { return storeProblem_; }
    // Asks the store again (it may have been set up since); the answer comes
    // later. Asked while a check runs, one more follows it.
    void checkStore();
    // Whether a call to the secret store is under way.
    bool waitingOnStore() const { return load_ != 0 || checking_ || saving_ || revoking_; }
    // A revoke waits on the store.
    bool revoking() const { return revoking_; }
    // An accepted enrolment's save waits on the store.
    bool saving() const { return saving_; }
    // A phone has enrolled and its pairing is being kept: from the enrolment
    // until the store has kept it or refused, through a save it did not
    // answer and the load and save that follow. Its code is spent meanwhile.
    bool keepingPairing() const { return enrolled_.has_value(); }
    // The last load of the pairing failed (its text is the error), and is
    // asked again while the store is late.
    bool lookupFailed() const { return loadError_.has_value(); }
    // Restored, but the store has not yet said whether a phone is paired
    // (its load is under way, waits for a write, or waits to be asked again).
    bool pairingUnknown() const { return restored_ && !device_ && (load_ != 0 || loadLate_ || loadAfterWrites_); }
    // Where a revoke not yet answered is remembered across a quit.
    void rememberRevokesIn(std::shared_ptr<UserDefaults> defaults) { defaults_ = std::move(defaults); }

    std::function<ComputerStatus()> snapshot = [] { return ComputerStatus(ReferenceClock::now()); };
    std::optional<Apply> apply;

    // Loads the paired device, if any, and opens its control pipe, once the
    // store has answered.
    void restore();
    // Opens a pairing invitation on the relay at `server`, advertising `macName`.
    void invite(const std::string& server, const std::string& macName);
    void cancelInvite();
    // Forgets the paired phone, once the store has removed it.
    void revoke();
    // Closes every pipe; the paired device stays.
    void stop();

    // Runs one admitted command: `apply` (never for read), then a fresh snapshot.
    QCoro::Task<Reply> handle(RemoteCommand command, StillValid stillValid);

    // For tests: the pipes and the current session.
    RemotePipe* invitationPipe() const { return invitation_; }
    RemotePipe* controlPipe() const { return control_; }
    const LinkSessionGate& gate() const { return gate_; }
    // Whether the current session's direct channel was started.
    bool directStarted() const { return directStarted_; }
    LinkClock& clock() const { return *environment_.clock; }

signals:
    void changed();

private:
    struct Invitation;

    using Loaded = tl::expected<std::optional<PairedDevice>, VaultFailure>;
    using Stored = tl::expected<void, VaultFailure>;

    void loadPairing();
    void pairingLoaded(std::uint64_t load, Loaded loaded);
    void storeChecked(SecretStoreResult<void> ready);
    void saveEnrolment(const PairedDevice& device);
    void enrolmentSaved(std::uint64_t epoch, PairedDevice device, Stored saved);
    void startRevoke();
    void askToRemove();
    void revoked(Stored removed);
    void writeAsked();
    void writeAnswered();
    void closePipes();
    void askStoreLater();
    void storeAnswers();
    void askStoreAgain();
    void attach(const PairedDevice& device);
    void controlMessage(RemotePipe* pipe, const LinkMessage& message);
    void hello(RemotePipe* pipe, const LinkMessage::Hello& hello);
    bool grantNewSession();
    void beginSession(RemotePipe* pipe, const Uuid& client);
    void startDirect(RemotePipe* pipe);
    void enrolment(const LinkMessage& message);
    QCoro::Task<void> run(QPointer<RemotePipe> pipe, LinkMessage::Request request);
    bool stillValid(const QPointer<RemotePipe>& pipe, const Uuid& session, ReferenceDate expires) const;
    void setError(std::optional<std::string> text);

    std::string account_;
    Environment environment_;
    bool restored_ = false;

    std::optional<PairedDevice> device_;
    bool reachable_ = false;
    std::optional<std::string> error_;
    std::optional<std::string> storeProblem_;

    // The secret store's calls under way. `load_` numbers the restore's load
    // (0: none), so an answer that a stop or a later restore made stale is
    // dropped. `writes_` counts the writes asked and answered and `loadWrites_`
    // is its value when the load was asked: a load that a write overtook is
    // stale too, and asked again (`loadAfterWrites_`) once `writing_` is 0.
    std::uint64_t nextLoad_ = 0;
    std::uint64_t load_ = 0;
    std::uint64_t writes_ = 0;
    // The stops so far: a save that lands after a stop opens its pipe only
    // once the host has been restored again.
    std::uint64_t epoch_ = 0;
    std::uint64_t loadWrites_ = 0;
    int writing_ = 0;
    bool loadAfterWrites_ = false;
    std::shared_ptr<UserDefaults> defaults_;
    bool checking_ = false;
    bool checkAgain_ = false;
    bool saving_ = false;
    bool revoking_ = false;
    // The phone whose enrolment was taken, until the store has kept it or refused.
    std::optional<PairedDevice> enrolled_;
    // What met a late store and is asked again when `retry_` ends.
    bool loadLate_ = false;
    bool checkLate_ = false;
    std::unique_ptr<LinkWait> retry_;
    RetryDelay retryDelay_;
    // A revoke the store did not answer is asked again when `revokeRetry_`
    // ends; a stop does not end it, as the revoke was asked for all the same.
    std::unique_ptr<LinkWait> revokeRetry_;
    RetryDelay revokeDelay_;
    // The text the last failed load left in `error_`, which goes once a load succeeds.
    std::optional<std::string> loadError_;
    // The text of an enrolment's save the store did not answer, which goes
    // should a later load find the phone kept after all.
    std::optional<std::string> saveUnanswered_;
    // The text of the last refused revoke, which a relay's answer does not clear.
    std::optional<std::string> revokeRefused_;

    QPointer<RemotePipe> invitation_;
    QPointer<RemotePipe> control_;
    std::unique_ptr<LinkWait> expiry_;
    std::unique_ptr<Invitation> open_;
    LinkSessionGate gate_;
    // The ration of new sessions: how many may begin now, as of when.
    double sessionAllowance_ = maxNewSessionsAtOnce;
    std::optional<ReferenceDate> allowanceAt_;
    bool directStarted_ = false;
    std::vector<std::string> earlySignals_;
};

}  // namespace tovrin
