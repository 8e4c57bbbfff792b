#include "TovrinLink/PhoneLinkHost.hpp"

#include "TovrinModel/UnicodeText.hpp"
#include "TovrinLink/LinkError.hpp"
#include "TovrinLink/RelayAddress.hpp"
#include "TovrinLink/WireCipher.hpp"
#include "TovrinPlatform/ClamshellFacilities.hpp"
#include "TovrinPlatform/LibsecretStore.hpp"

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
    for (auto* pipe : findChildren<RemotePipe*>(Qt::FindDirectChildrenOnly)) delete pipe;
}

DeviceVault PhoneLinkHost::vault() const
{
    return DeviceVault(*environment_.store, account_);
}

void PhoneLinkHost::setError(std::optional<std::string> text)
{
    error_ = std::move(text);
}

void PhoneLinkHost::checkStore()
{
    std::optional<std::string> problem;
    // Told as the vault tells the same failure, so one failure reads the same
    // in the section and in an error.
    if (!environment_.store) {
        problem = DeviceVault::storeAbsent().message;
    } else if (const auto ready = environment_.store->canKeep(); !ready) {
        problem = DeviceVault::storageText(ready.error());
    }
    if (problem != storeProblem_) {
        storeProblem_ = std::move(problem);
        emit changed();
    }
}

void PhoneLinkHost::restore()
{
    restored_ = true;
    if (!environment_.store) {
        setError(DeviceVault::storeAbsent().message);
        emit changed();
        return;
    }
    auto loaded = vault().load<PairedDevice>();
    if (!loaded) {
        setError(loaded.error().message);
    } else if (*loaded) {
        attach(**loaded);
    }
    emit changed();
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
        self->error_.reset();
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
    // A code whose pairing could not be kept would only fail on the phone.
    checkStore();
    if (storeProblem_) return;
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
    open_ = std::make_unique<Invitation>(Invitation{std::move(*invite), std::move(*privateKey)});
    inviting_ = true;
    error_.reset();
    invitation_ = pipe;

    QPointer<PhoneLinkHost> self(this);
    pipe->onReady = [self, code = std::move(*code)] {
        if (!self) return;
        self->qr_ = code;
        self->error_.reset();
        emit self->changed();
    };
    pipe->onLost = [self] {
        if (!self) return;
        self->qr_.reset();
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
        self->error_ = std::string(errorDescription(LinkError::expired));
        emit self->changed();
    });
    emit changed();
}

void PhoneLinkHost::enrolment(const LinkMessage& message)
{
    if (!inviting_ || !open_ || device_) return;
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
    const auto saved = vault().save(*device);
    if (!saved) {
        setError(saved.error().message);
        emit changed();
        return;
    }
    attach(*device);
    if (!device_) {
        emit changed();
        return;
    }
    cancelInvite();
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
    qr_.reset();
    inviting_ = false;
    emit changed();
}

void PhoneLinkHost::revoke()
{
    const auto removed = environment_.store ? vault().remove()
                                            : tl::expected<void, VaultFailure>(tl::unexpected(DeviceVault::storeAbsent()));
    if (!removed) {
        setError(removed.error().message);
        emit changed();
        return;
    }
    stop();
    device_.reset();
    error_.reset();
    emit changed();
}

void PhoneLinkHost::stop()
{
    restored_ = false;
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
    emit changed();
}

}  // namespace tovrin
