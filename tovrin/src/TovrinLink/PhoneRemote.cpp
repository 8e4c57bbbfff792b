/*
 * Keeps the phone's end of a pairing: it stores the pairing record, holds a pipe to the computer
 * and turns replies into status. A code passed to pair(), or a record found by resume(), leads to
 * connect(), which opens the pipe and starts a repeating poll. The poll says hello until a welcome
 * brings a session, then asks for status; commands go out through submit(), one at a time. Losing
 * the link drops the session but keeps the pipe, so the next poll starts over. The first reply
 * after a pairing strips the invitation from the stored record.
 */
#include "TovrinLink/PhoneRemote.hpp"

#include <openssl/crypto.h>

#include "TovrinModel/UnicodeText.hpp"
#include "TovrinLink/RelayAddress.hpp"
#include "TovrinPlatform/OffMainThread.hpp"

namespace tovrin {

namespace {

double secondsBetween(ReferenceDate earlier, ReferenceDate later)
{
    return ReferenceClock::seconds(later) - ReferenceClock::seconds(earlier);
}

}  // namespace

linkjson::Json toJson(const PairInvite& invite)
{
    linkjson::Json json = linkjson::Json::object();
    json["version"] = invite.version;
    json["server"] = invite.server;
    json["name"] = invite.name;
    json["expires"] = coding::encodeDate(invite.expires);
    json["secret"] = linkjson::encodeBytes(invite.secret.view());
    json["hostPublicKey"] = linkjson::encodeBytes(invite.hostPublicKey);
    return json;
}

// Optional parts are left out rather than written as null. A freshly paired record has all four
// members; once confirm() has replaced it, only "device" remains.
linkjson::Json toJson(const PhoneRemote::Saved& saved)
{
    linkjson::Json json = linkjson::Json::object();
    json["device"] = toJson(saved.device);
    if (saved.invite) json["invite"] = toJson(*saved.invite);
    if (saved.phoneKey) json["phoneKey"] = linkjson::encodeBytes(*saved.phoneKey);
    if (saved.phoneName) json["phoneName"] = *saved.phoneName;
    return json;
}

PhoneRemote::Saved PhoneRemote::Saved::fromJson(linkjson::Element value)
{
    using namespace linkjson;
    const auto object = linkjson::object(value, "pairing record");
    Saved saved{PairedDevice::fromJson(requiredMember(object, "device")), {}, {}, {}};
    if (const auto invite = optionalMember(object, "invite")) saved.invite = pairInviteFromJson(*invite);
    if (const auto key = optionalMember(object, "phoneKey")) saved.phoneKey = bytes(*key);
    if (const auto name = optionalMember(object, "phoneName")) saved.phoneName = string(*name);
    return saved;
}

PhoneRemote::PhoneRemote(std::shared_ptr<SecretStore> store, std::string account, std::shared_ptr<LinkClock> clock,
                         RelayTrust trust, QObject* parent)
    : QObject(parent),
      store_(std::move(store)),
      account_(std::move(account)),
      clock_(std::move(clock)),
      trust_(std::move(trust))
{
}

// QObject deletes its children in its own destructor, after this class's members, clock_ among
// them, have been destroyed, so the pipes have to go here.
PhoneRemote::~PhoneRemote()
{
    // The pipes wait on the clock: end them while it is there.
    timer_.reset();
    for (auto* pipe : findChildren<RemotePipe*>(Qt::FindDirectChildrenOnly)) delete pipe;
}

// Does nothing while a link exists, so a repeated call cannot open a second pipe. An empty vault
// is no error: the object just stays unpaired.
void PhoneRemote::resume()
{
    if (link_) return;
    const auto loaded = vault().load<Saved>();
    if (!loaded) {
        error_ = loaded.error().message;
    } else if (*loaded) {
        if (auto connected = connect(**loaded); !connected) error_ = connected.error().message;
    }
    emit changed();
}

// Replaces the current pairing state without closing old pipes, so callers make sure link_ is null
// first. A bad relay address returns before any member is touched.
tl::expected<void, PhoneRemote::Failure> PhoneRemote::connect(const Saved& saved)
{
    const auto origin = RelayAddress::validate(saved.device.server);
    if (!origin) return tl::unexpected(Failure{std::string(errorDescription(origin.error()))});
    saved_ = saved;
    device_ = saved.device;
    error_.reset();
    client_ = Uuid::random();
    sequence_ = 0;
    newest_ = 0;
    confirmDelay_.reset();
    confirmAgainAt_.reset();

    auto* link = new RemotePipe(*origin, saved.device.key.view(), LinkRole::phone, *clock_, trust_, {}, this);
    link_ = link;
    QPointer<PhoneRemote> self(this);
    // Says hello whenever the pipe reports ready, without waiting for the next poll. The callbacks
    // hold a QPointer because the pipe may outlive its use here.
    link->onReady = [self] {
        if (self && self->link_) self->link_->send(LinkMessage::Hello{self->client_}, true);
    };
    link->onLost = [self] {
        if (self) self->lost();
    };
    link->onPeerLeft = [self] {
        if (self) self->lost();
    };
    link->onPath = [self](bool open) {
        if (!self) return;
        self->direct_ = open;
        emit self->changed();
    };
    link->onMessage = [self](const LinkMessage& message) {
        if (self) self->receive(message);
    };
    link->start();

    // While the invitation lives, a second pipe keyed by its secret delivers the enrolment, and
    // the main link, keyed by the device, says hello alongside it. With the invitation expired or
    // no phone key stored, only the main link can show whether the computer took the enrolment.
    if (saved.invite) {
        if (saved.invite->expires > clock_->now() && saved.phoneKey) {
            auto* enroll = new RemotePipe(*origin, saved.invite->secret.view(), LinkRole::phone, *clock_, trust_, {}, this);
            enroll_ = enroll;
            QPointer<RemotePipe> weakEnroll(enroll);
            LinkMessage::Enroll message{*saved.phoneKey, saved.phoneName.value_or(std::string(defaultPhoneName))};
            enroll->onReady = [weakEnroll, message] {
                if (weakEnroll) weakEnroll->send(message, false);
            };
            enroll->start();
        } else {
            error_ = std::string(checkingPairingError);
        }
    }
    poll();
    schedulePoll();
    return {};
}

// The wait fires once, so each round arms the next. The poll emits changed, and a slot may stop or
// destroy this object; hence the second check of self and link_ before rearming.
void PhoneRemote::schedulePoll()
{
    QPointer<PhoneRemote> self(this);
    timer_ = clock_->wait(pollSeconds, [self] {
        if (!self) return;
        self->poll();
        if (self && self->link_) self->schedulePoll();
    });
}

tl::expected<void, PhoneRemote::Failure> PhoneRemote::pair(std::string_view code, std::string_view phoneName)
{
    auto invite = PairInvite::parse(code, clock_->now());
    if (!invite) return tl::unexpected(Failure{std::string(errorDescription(invite.error()))});
    auto key = crypto::X25519PrivateKey::generate();
    if (!key) return tl::unexpected(Failure{key.error().message});
    auto device = PairedDevice::make(*invite, invite->name, *key, invite->hostPublicKey);
    if (!device) return tl::unexpected(Failure{device.error().message});
    Saved saved{std::move(*device), std::move(*invite), key->publicKey(),
                text::prefixFitting(phoneName, maxPhoneNameCharacters, LinkMessage::Enroll::maxNameBytes)};
    // Saved before the old link is stopped, so a store that refuses leaves the present pairing
    // running.
    if (auto stored = vault().save(saved); !stored) return tl::unexpected(Failure{stored.error().message});
    stop();
    status_.reset();
    return connect(saved);
}

void PhoneRemote::poll()
{
    const ReferenceDate now = clock_->now();
    // An invitation expiring exactly now counts as expired, matching the test in connect(). The
    // error is set only while offline, since being online means the computer has already answered.
    if (saved_ && saved_->invite && !(saved_->invite->expires > now) && enroll_) {
        enroll_->stop();
        enroll_->deleteLater();
        enroll_ = nullptr;
        if (!online_) error_ = std::string(codeExpiredError);
    }
    // Checked before the link's own timeout: if both have run out in this poll, working_ is
    // already false when lost() runs, and the command's timeout text stays.
    if (working_ && secondsBetween(sentAt_, now) > timeoutSeconds) {
        pending_.reset();
        working_ = false;
        error_ = std::string(commandTimeoutError);
    }
    // lost() clears session_, so the branch below says hello in this same poll under the new
    // client id.
    if (online_ && secondsBetween(lastReply_, now) > timeoutSeconds) lost();
    if (!session_) {
        if (link_) link_->send(LinkMessage::Hello{client_}, true);
    } else if (!working_) {
        sendRequest(RemoteCommand::read());
    }
    emit changed();
}

// Needs a session, as session_ is dereferenced unchecked. The number grows across sessions and
// restarts only in connect(); submit() reads it afterwards to know which reply to wait for.
void PhoneRemote::sendRequest(const RemoteCommand& command)
{
    ++sequence_;
    if (link_) {
        link_->send(LinkMessage::Request{client_, *session_, sequence_,
                                         clock_->now() + ReferenceClock::duration(requestLifetimeSeconds), command},
                    false);
    }
}

void PhoneRemote::receive(const LinkMessage& message)
{
    if (const auto* welcome = message.as<LinkMessage::Welcome>()) {
        if (welcome->client != client_) return;
        // A repeated welcome for the same session keeps the waiting command; a new session forgets
        // it and accepts reply numbers from the start again.
        if (session_ != welcome->session) {
            session_ = welcome->session;
            newest_ = 0;
            pending_.reset();
            working_ = false;
            if (link_) link_->enableDirect(client_, welcome->session);
        }
        poll();
    } else if (const auto* reply = message.as<LinkMessage::Reply>()) {
        if (reply->client != client_ || !session_ || reply->session != *session_) return;
        // Takes only replies newer than the last one and no higher than the last request. With
        // newest_ 5 and sequence_ 7, a reply 7 is taken; a late 6 is then dropped, and so is an 8.
        if (!(newest_ < reply->sequence && reply->sequence <= sequence_)) return;
        newest_ = reply->sequence;
        status_ = reply->status;
        online_ = true;
        lastReply_ = clock_->now();
        // Replies to earlier reads still refresh the status but do not end the wait for the
        // command.
        if (pending_ == reply->sequence) {
            pending_.reset();
            working_ = false;
            error_ = reply->error;
        }
        if (saved_ && saved_->invite) {
            confirm();
            if (enroll_) {
                enroll_->stop();
                enroll_->deleteLater();
                enroll_ = nullptr;
            }
        }
        emit changed();
    } else if (const auto* signal = message.as<LinkMessage::Signal>()) {
        if (signal->client == client_ && session_ && signal->session == *session_ && link_) {
            link_->receiveSignal(signal->client, signal->session, signal->json);
        }
    }
}

// Rewrites the stored record without the invitation, phone key and name. It is called at each
// reply until saved_ has lost its invitation. The worker holds its own copies of the store pointer
// and account, so it does not depend on this object still existing.
void PhoneRemote::confirm()
{
    // A store that does not answer is not asked again at every reply.
    if (confirmSaving_ || (confirmAgainAt_ && clock_->now() < *confirmAgainAt_)) return;
    confirmSaving_ = true;
    Saved cleared{saved_->device, {}, {}, {}};
    QPointer<PhoneRemote> self(this);
    offMainThread([store = store_, account = account_, cleared] { return DeviceVault(*store, account).replace(cleared); },
                  [self, cleared](tl::expected<bool, VaultFailure> replaced) {
                      if (self) self->confirmed(cleared, std::move(replaced));
                  });
}

void PhoneRemote::confirmed(const Saved& cleared, tl::expected<bool, VaultFailure> replaced)
{
    confirmSaving_ = false;
    // Paired anew or forgotten meanwhile: the record held now is another.
    if (!saved_ || !saved_->invite || !(saved_->device.key == cleared.device.key)) return;
    if (replaced) {
        // Kept, or deleted meanwhile by another run, which stands.
        saved_ = cleared;
        confirmDelay_.reset();
        error_.reset();
    } else {
        // saved_ keeps its invitation, so the first reply after the delay tries again.
        error_ = replaced.error().message;
        confirmAgainAt_ = clock_->now() + ReferenceClock::duration(confirmDelay_.next());
    }
    emit changed();
}

// Ignored without a word while offline, without a session, or while another command waits.
void PhoneRemote::submit(const RemoteCommand& command)
{
    if (!online_ || working_ || !session_ || !link_) return;
    sendRequest(command);
    pending_ = sequence_;
    working_ = true;
    sentAt_ = clock_->now();
    error_.reset();
    emit changed();
}

// The new client id makes receive() drop late welcomes and replies meant for the old one.
void PhoneRemote::lost()
{
    if (working_) error_ = std::string(linkLostError);
    online_ = false;
    direct_ = false;
    working_ = false;
    pending_.reset();
    session_.reset();
    client_ = Uuid::random();
    newest_ = 0;
    emit changed();
}

// Keeps saved_, device_ and the last status. Deletion is deferred because a slot of changed may
// call this from inside a pipe's own callback.
void PhoneRemote::stop()
{
    timer_.reset();
    for (QPointer<RemotePipe>* pipe : {&enroll_, &link_}) {
        if (*pipe) {
            (*pipe)->stop();
            (*pipe)->deleteLater();
        }
        *pipe = nullptr;
    }
    session_.reset();
    online_ = false;
    direct_ = false;
    working_ = false;
    pending_.reset();
    emit changed();
}

// The record is removed first; if the store refuses, the link and pairing stay as they were.
void PhoneRemote::forget()
{
    if (const auto removed = vault().remove(); !removed) {
        error_ = removed.error().message;
        emit changed();
        return;
    }
    stop();
    saved_.reset();
    device_.reset();
    status_.reset();
    error_.reset();
    emit changed();
}

}  // namespace tovrin
