#include "TovrinLink/PhoneLinkHost.hpp"

#include "TovrinModel/UnicodeText.hpp"
#include "TovrinLink/LinkError.hpp"
#include "TovrinLink/RelayAddress.hpp"
#include "TovrinLink/WireCipher.hpp"
#include "TovrinPlatform/ClamshellFacilities.hpp"
#include "TovrinPlatform/LibsecretStore.hpp"
#include "TovrinPlatform/OffMainThread.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace tovrin {

namespace {

// The reply with the names of its status (rule sets as people named them, agents' names) cut,
// to fewer bytes each round, until it seals into one frame: a reply that does not is never
// sent, and the phone would hear nothing at all. The rule sets keep their ids, so a choice
// still works.
LinkMessage::Reply fitted(LinkMessage::Reply reply)
{
    const auto fits = [&reply] {
        try {
            return encodeLinkMessage(reply).size() <= WireCipher::maxMessageBytes;
        } catch (const coding::EncodingError&) {
            return true;  // the seal refuses it for that reason, whatever its names
        }
    };
    for (std::size_t bytes = 1024; bytes > 0 && !fits(); bytes /= 4) {
        for (auto& set : reply.status.sets) {
            set.name = text::prefixFitting(set.name, set.name.size(), bytes);
        }
        for (auto& agent : reply.status.agents) {
            agent = text::prefixFitting(agent, agent.size(), bytes);
        }
    }
    return reply;
}

}  // namespace

// The open invitation and the private key its enrolment is answered with.
struct PhoneLinkHost::Invitation {
    PairInvite invite;
    crypto::X25519PrivateKey privateKey;
    // The pairing text, shown while both hold: the relay has taken the
    // invitation and has not been lost since, and the store has said since
    // the invitation opened that it can keep the phone.
    std::string code;
    bool relayReady = false;
    bool storeReady = false;
};

PhoneLinkHost::Environment PhoneLinkHost::Environment::application()
{
    Environment environment;
    environment.store = std::make_shared<LibsecretStore>();
    environment.clock = std::make_shared<BootClock>();
    const char* platform = std::getenv("TOVRIN_PLATFORM");
    const bool simulated = platform != nullptr && std::string_view(platform) == "sim";
    environment.trust =
        RelayTrust::forApplication(simulated ? QString::fromStdString(simulatedWorldFolder()) : QString());
    environment.directChannels = applicationDirectChannels();
    return environment;
}

PhoneLinkHost::PhoneLinkHost(std::string account, QObject* parent)
    : PhoneLinkHost(std::move(account), Environment::application(), parent)
{
}

PhoneLinkHost::PhoneLinkHost(std::string account, Environment environment, QObject* parent)
    : QObject(parent), account_(std::move(account)), environment_(std::move(environment))
{
    if (!environment_.clock) environment_.clock = std::make_shared<BootClock>();
}

PhoneLinkHost::~PhoneLinkHost()
{
    // The pipes wait on the clock, which goes with the members: end them first.
    expiry_.reset();
    retry_.reset();
    for (auto* pipe : findChildren<RemotePipe*>(Qt::FindDirectChildrenOnly)) delete pipe;
}

void PhoneLinkHost::setError(std::optional<std::string> text)
{
    error_ = std::move(text);
}

void PhoneLinkHost::checkStore()
{
    if (!environment_.store) {
        // Told as the vault tells the same failure, so one failure reads the
        // same in the section and in an error.
        storeChecked(tl::unexpected(SecretStoreError{SecretStoreStatus::notAvailable, {}}));
        return;
    }
    if (checking_) {
        checkAgain_ = true;
        return;
    }
    checking_ = true;
    checkLate_ = false;
    QPointer<PhoneLinkHost> self(this);
    offMainThread([store = environment_.store] { return store->canKeep(); },
                  [self](SecretStoreResult<void> ready) {
                      if (self) self->storeChecked(std::move(ready));
                  });
}

void PhoneLinkHost::storeChecked(SecretStoreResult<void> ready)
{
    checking_ = false;
    std::optional<std::string> problem;
    if (!ready) problem = DeviceVault::storageText(ready.error());
    storeProblem_ = std::move(problem);
    if (open_) {
        if (storeProblem_) {
            // A code whose pairing could not be kept would only fail on the phone.
            cancelInvite();
        } else {
            open_->storeReady = true;
        }
    }
    if (ready) storeAnswers();
    if (std::exchange(checkAgain_, false)) {
        checkStore();
    } else if (!ready && environment_.store && DeviceVault::lateStatus(ready.error().status)) {
        checkLate_ = true;
        askStoreLater();
    }
    emit changed();
}

void PhoneLinkHost::restore()
{
    restored_ = true;
    if (!environment_.store) {
        setError(DeviceVault::storeAbsent().message);
        emit changed();
        return;
    }
    // A revoke the store had not answered when the program last ended.
    if (defaults_ && defaults_->boolValue(revokePendingKey).value_or(false) && !revoking_) startRevoke();
    loadPairing();
    // The section shows that the pairing is being looked for.
    emit changed();
}

void PhoneLinkHost::loadPairing()
{
    loadLate_ = false;
    if (writing_ > 0) {
        // Asked once the write is done, so it reads what the write left.
        load_ = 0;
        loadAfterWrites_ = true;
        return;
    }
    loadAfterWrites_ = false;
    loadWrites_ = writes_;
    const std::uint64_t load = load_ = ++nextLoad_;
    QPointer<PhoneLinkHost> self(this);
    offMainThread(
        [store = environment_.store, account = account_] { return DeviceVault(*store, account).load<PairedDevice>(); },
        [self, load](Loaded loaded) {
            if (self) self->pairingLoaded(load, std::move(loaded));
        });
}

void PhoneLinkHost::pairingLoaded(std::uint64_t load, Loaded loaded)
{
    // A stop or a later restore has made this answer stale.
    if (load != load_) return;
    load_ = 0;
    if (writes_ != loadWrites_) {
        // A write was asked or answered meanwhile: what this load read may be
        // gone. Asked again, unless the write has opened the pairing's pipe.
        if (!control_) loadPairing();
        emit changed();
        return;
    }
    if (!loaded) {
        setError(loaded.error().message);
        loadError_ = loaded.error().message;
        if (loaded.error().storeLate()) {
            loadLate_ = true;
            askStoreLater();
        }
        emit changed();
        return;
    }
    storeAnswers();
    if (loadError_ && error_ == loadError_) error_.reset();
    loadError_.reset();
    // A phone enrolled meanwhile is the one paired now, and its pipe is open;
    // a device kept from before a stop has none, and takes the stored one.
    if (*loaded && !control_) {
        attach(**loaded);
        if (device_) cancelInvite();
    }
    if (device_) {
        // The store did keep the save it did not answer: that failure was none.
        if (saveUnanswered_ && error_ == saveUnanswered_) error_.reset();
        saveUnanswered_.reset();
        enrolled_.reset();
    } else if (enrolled_ && !saving_) {
        // The save it did not answer never reached it; the phone that
        // enrolled still waits to be welcomed, so it is saved again.
        saveEnrolment(*enrolled_);
    } else {
        saveUnanswered_.reset();
    }
    emit changed();
}

std::optional<std::string> PhoneLinkHost::qr() const
{
    // No code while the store may still hold a paired phone, nor once a
    // phone has used it.
    if (open_ && open_->relayReady && open_->storeReady && !pairingUnknown() && !enrolled_) return open_->code;
    return std::nullopt;
}

void PhoneLinkHost::askStoreLater()
{
    if (retry_) return;  // one wait serves the load and the check
    const double seconds = retryDelay_.next();
    QPointer<PhoneLinkHost> self(this);
    retry_ = environment_.clock->wait(seconds, [self] {
        if (self) self->askStoreAgain();
    });
}

void PhoneLinkHost::storeAnswers()
{
    // What waits to ask it again need not wait: a load, a check, a revoke.
    retryDelay_.reset();
    if (retry_) askStoreAgain();
    if (revokeRetry_) {
        revokeRetry_.reset();
        revokeDelay_.reset();
        askToRemove();
    }
}

void PhoneLinkHost::askStoreAgain()
{
    retry_.reset();
    if (std::exchange(loadLate_, false) && restored_ && load_ == 0 && !control_) loadPairing();
    if (std::exchange(checkLate_, false)) checkStore();
}

void PhoneLinkHost::attach(const PairedDevice& device)
{
    const auto origin = RelayAddress::validate(device.server);
    if (!origin) {
        setError(std::string(errorDescription(origin.error())));
        return;
    }
    if (control_) {
        control_->stop();
        control_->deleteLater();
    }
    auto* pipe = new RemotePipe(*origin, device.key.view(), LinkRole::mac, *environment_.clock, environment_.trust,
                                environment_.directChannels, this);
    device_ = device;
    control_ = pipe;
    gate_ = LinkSessionGate();
    directStarted_ = false;
    earlySignals_.clear();

    QPointer<PhoneLinkHost> self(this);
    QPointer<RemotePipe> weakPipe(pipe);
    pipe->onReady = [self] {
        if (!self) return;
        self->reachable_ = true;
        // A refused revoke stays said: the phone is still paired.
        if (!self->revokeRefused_ || self->error_ != self->revokeRefused_) self->error_.reset();
        emit self->changed();
    };
    pipe->onLost = [self] {
        if (!self) return;
        self->reachable_ = false;
        emit self->changed();
    };
    pipe->onMessage = [self, weakPipe](const LinkMessage& message) {
        if (!self || !weakPipe) return;
        self->controlMessage(weakPipe.data(), message);
    };
    pipe->start();
}

void PhoneLinkHost::controlMessage(RemotePipe* pipe, const LinkMessage& message)
{
    if (pipe != control_.data()) return;
    if (const auto* hello = message.as<LinkMessage::Hello>()) {
        this->hello(pipe, *hello);
    } else if (const auto* request = message.as<LinkMessage::Request>()) {
        if (!gate_.accept(request->client, request->session, request->sequence)) return;
        // Admitted and unexpired: the phone is really there, now.
        if (!directStarted_ && stillValid(QPointer<RemotePipe>(pipe), request->session, request->expires)) {
            startDirect(pipe);
        }
        // Runs on its own; the task frees itself when it ends.
        run(QPointer<RemotePipe>(pipe), *request);
    } else if (const auto* signal = message.as<LinkMessage::Signal>()) {
        if (directStarted_) {
            pipe->receiveSignal(signal->client, signal->session, signal->json);
        } else if (signal->client == gate_.client() && signal->session == gate_.session()
                   && earlySignals_.size() < maxEarlySignals && signal->json.size() <= RemotePipe::maxSignalBytes) {
            // The phone offers as soon as it is welcomed, maybe before its first request.
            earlySignals_.push_back(signal->json);
        }
    }
}

void PhoneLinkHost::hello(RemotePipe* pipe, const LinkMessage::Hello& hello)
{
    if (gate_.client() != hello.client) {
        if (!grantNewSession()) return;
        beginSession(pipe, hello.client);
    }
    pipe->send(LinkMessage::Welcome{gate_.client(), gate_.session()}, true);
}

bool PhoneLinkHost::grantNewSession()
{
    const ReferenceDate now = environment_.clock->now();
    if (allowanceAt_) {
        const double elapsed = std::max(0.0, ReferenceClock::seconds(now) - ReferenceClock::seconds(*allowanceAt_));
        sessionAllowance_ = std::min(maxNewSessionsAtOnce, sessionAllowance_ + elapsed / newSessionSeconds);
    }
    allowanceAt_ = now;
    if (sessionAllowance_ < 1) return false;
    sessionAllowance_ -= 1;
    return true;
}

void PhoneLinkHost::beginSession(RemotePipe* pipe, const Uuid& client)
{
    gate_.begin(client);
    // The old session's channel goes with it, page and all.
    pipe->stopDirect();
    directStarted_ = false;
    earlySignals_.clear();
}

void PhoneLinkHost::startDirect(RemotePipe* pipe)
{
    directStarted_ = true;
    pipe->enableDirect(gate_.client(), gate_.session());
    for (const auto& json : std::exchange(earlySignals_, {})) {
        pipe->receiveSignal(gate_.client(), gate_.session(), json);
    }
}

bool PhoneLinkHost::stillValid(const QPointer<RemotePipe>& pipe, const Uuid& session, ReferenceDate expires) const
{
    if (!pipe || pipe.data() != control_.data()) return false;
    if (gate_.session() != session) return false;
    const ReferenceDate now = environment_.clock->now();
    return expires > now && ReferenceClock::seconds(expires) - ReferenceClock::seconds(now) <= maxRequestLifetimeSeconds;
}

QCoro::Task<void> PhoneLinkHost::run(QPointer<RemotePipe> pipe, LinkMessage::Request request)
{
    QPointer<PhoneLinkHost> self(this);
    const Uuid session = request.session;
    const ReferenceDate expires = request.expires;
    StillValid check = [self, pipe, session, expires] {
        return self && self->stillValid(pipe, session, expires);
    };
    if (!check()) co_return;
    Reply reply;
    if (request.command.kind() == RemoteCommand::Kind::read) {
        reply.status = snapshot();
    } else {
        reply = co_await handle(request.command, check);
    }
    if (!check()) co_return;
    pipe->send(fitted(LinkMessage::Reply{request.client, request.session, request.sequence, std::move(reply.status),
                                         std::move(reply.error)}),
               false);
}

QCoro::Task<PhoneLinkHost::Reply> PhoneLinkHost::handle(RemoteCommand command, StillValid stillValid)
{
    QPointer<PhoneLinkHost> self(this);
    Reply reply;
    if (!apply) {
        reply.error = std::string(notReadyError);
    } else {
        auto running = (*apply)(std::move(command), std::move(stillValid));
        reply.error = co_await running;
    }
    if (self) reply.status = self->snapshot();
    co_return reply;
}

void PhoneLinkHost::invite(const std::string& server, const std::string& macName)
{
    if (device_) return;
    cancelInvite();
    // A code whose pairing could not be kept would only fail on the phone:
    // none is opened while the store is known to refuse, and the code shows
    // only once the store has said it can keep the phone (checkStore).
    if (storeProblem_ || !environment_.store) {
        checkStore();
        return;
    }
    const auto origin = RelayAddress::validate(server);
    if (!origin) {
        setError(std::string(errorDescription(origin.error())));
        emit changed();
        return;
    }
    auto privateKey = crypto::X25519PrivateKey::generate();
    if (!privateKey) {
        setError(privateKey.error().message);
        emit changed();
        return;
    }
    std::string advertised = text::prefixFitting(macName, maxAdvertisedNameCharacters, PairInvite::maxNameBytes);
    if (advertised.empty()) advertised = fallbackComputerName;
    auto invite = PairInvite::make(*origin, std::move(advertised), *privateKey, environment_.clock->now());
    if (!invite) {
        setError(invite.error().message);
        emit changed();
        return;
    }
    auto code = invite->code();
    if (!code) {
        setError(code.error().what());
        emit changed();
        return;
    }
    auto* pipe = new RemotePipe(*origin, invite->secret.view(), LinkRole::mac, *environment_.clock,
                                environment_.trust, {}, this);
    open_ = std::make_unique<Invitation>(Invitation{std::move(*invite), std::move(*privateKey), std::move(*code), false, false});
    error_.reset();
    invitation_ = pipe;

    QPointer<PhoneLinkHost> self(this);
    pipe->onReady = [self] {
        if (!self) return;
        if (self->open_) self->open_->relayReady = true;
        self->error_.reset();
        emit self->changed();
    };
    pipe->onLost = [self] {
        if (!self) return;
        if (self->open_) self->open_->relayReady = false;
        self->error_ = std::string(relayLostError);
        emit self->changed();
    };
    pipe->onMessage = [self](const LinkMessage& message) {
        if (self) self->enrolment(message);
    };
    pipe->start();

    expiry_ = environment_.clock->wait(PairInvite::lifetimeSeconds, [self] {
        if (!self) return;
        self->cancelInvite();
        // A phone that enrolled in time is being kept: the code did not expire unused.
        if (!self->enrolled_) self->error_ = std::string(errorDescription(LinkError::expired));
        emit self->changed();
    });
    checkStore();
    emit changed();
}

void PhoneLinkHost::enrolment(const LinkMessage& message)
{
    // One enrolment at a time: the next is taken only if the store refuses this one.
    if (!open_ || device_ || enrolled_) return;
    if (!(open_->invite.expires > environment_.clock->now())) return;
    const auto* enroll = message.as<LinkMessage::Enroll>();
    if (enroll == nullptr || enroll->phoneKey.size() != 32 || enroll->name.size() > maxEnrolledNameBytes) return;

    auto device = PairedDevice::make(open_->invite, enroll->name, open_->privateKey, enroll->phoneKey);
    if (!device) {
        setError(device.error().message);
        emit changed();
        return;
    }
    if (!environment_.store) {
        setError(DeviceVault::storeAbsent().message);
        emit changed();
        return;
    }
    enrolled_ = *device;
    saveEnrolment(*device);
    emit changed();
}

void PhoneLinkHost::saveEnrolment(const PairedDevice& device)
{
    saving_ = true;
    writeAsked();
    QPointer<PhoneLinkHost> self(this);
    offMainThread([store = environment_.store, account = account_,
                   device] { return DeviceVault(*store, account).save(device); },
                  [self, epoch = epoch_, device](Stored saved) {
                      if (self) self->enrolmentSaved(epoch, device, std::move(saved));
                  });
}

void PhoneLinkHost::enrolmentSaved(std::uint64_t epoch, PairedDevice device, Stored saved)
{
    saving_ = false;
    if (!saved) {
        setError(saved.error().message);
        if (saved.error().unanswered() && environment_.store) {
            // The store may still keep the phone: a later load finds out,
            // and the phone is being kept until then.
            saveUnanswered_ = saved.error().message;
            loadLate_ = true;
            askStoreLater();
        } else {
            // Refused: no pairing is kept, and the invitation stays open.
            enrolled_.reset();
            saveUnanswered_.reset();
        }
        writeAnswered();
        emit changed();
        return;
    }
    enrolled_.reset();
    if (saveUnanswered_ && error_ == saveUnanswered_) error_.reset();
    saveUnanswered_.reset();
    // The store holds this phone now, whatever was shown meanwhile.
    if (epoch != epoch_ && !restored_) {
        // Stopped since, and not restored: the phone is paired, its pipe
        // opens at the next restore.
        device_ = std::move(device);
        writeAnswered();
        emit changed();
        return;
    }
    attach(device);
    if (device_) cancelInvite();
    writeAnswered();
    storeAnswers();
    emit changed();
}

void PhoneLinkHost::writeAsked()
{
    ++writing_;
    ++writes_;
}

void PhoneLinkHost::writeAnswered()
{
    --writing_;
    ++writes_;
    if (writing_ == 0 && std::exchange(loadAfterWrites_, false) && restored_ && !control_) loadPairing();
}

void PhoneLinkHost::cancelInvite()
{
    expiry_.reset();
    if (invitation_) {
        invitation_->stop();
        invitation_->deleteLater();
    }
    invitation_ = nullptr;
    open_.reset();
    emit changed();
}

void PhoneLinkHost::revoke()
{
    if (revoking_) return;
    if (!environment_.store) {
        setError(DeviceVault::storeAbsent().message);
        emit changed();
        return;
    }
    startRevoke();
}

void PhoneLinkHost::startRevoke()
{
    revoking_ = true;
    // This attempt stands for any refused before it: that text goes while it
    // waits, and comes back only should this one be refused too.
    if (revokeRefused_ && error_ == revokeRefused_) error_.reset();
    revokeRefused_.reset();
    // Kept until the store answers: a quit meanwhile leaves the revoke to the next start.
    if (defaults_) defaults_->setBool(revokePendingKey, true);
    writeAsked();
    askToRemove();
    emit changed();
}

void PhoneLinkHost::askToRemove()
{
    QPointer<PhoneLinkHost> self(this);
    offMainThread([store = environment_.store, account = account_] { return DeviceVault(*store, account).remove(); },
                  [self](Stored removed) {
                      if (self) self->revoked(std::move(removed));
                  });
}

void PhoneLinkHost::revoked(Stored removed)
{
    if (!removed && removed.error().unanswered()) {
        // Not answered: the store may still remove the item, or never have
        // heard of the call. The revoke stands, and is asked again; removing
        // what is gone already succeeds.
        QPointer<PhoneLinkHost> self(this);
        revokeRetry_ = environment_.clock->wait(revokeDelay_.next(), [self] {
            if (!self) return;
            self->revokeRetry_.reset();
            self->askToRemove();
        });
        emit changed();
        return;
    }
    revokeDelay_.reset();
    revoking_ = false;
    if (defaults_) defaults_->remove(revokePendingKey);
    if (!removed) {
        // Refused (a locked item too): the pairing and its pipes stay, and the text says so.
        setError(removed.error().message);
        revokeRefused_ = removed.error().message;
    } else {
        closePipes();
        device_.reset();
        error_.reset();
        revokeRefused_.reset();
    }
    writeAnswered();
    storeAnswers();
    emit changed();
}

void PhoneLinkHost::stop()
{
    restored_ = false;
    // Whatever the store answers from now on is for a host that has stopped.
    ++epoch_;
    load_ = 0;
    loadLate_ = false;
    loadAfterWrites_ = false;
    checkLate_ = false;
    retry_.reset();
    closePipes();
    emit changed();
}

void PhoneLinkHost::closePipes()
{
    cancelInvite();
    if (control_) {
        control_->stop();
        control_->deleteLater();
    }
    control_ = nullptr;
    gate_ = LinkSessionGate();
    directStarted_ = false;
    earlySignals_.clear();
    reachable_ = false;
}

}  // namespace tovrin
