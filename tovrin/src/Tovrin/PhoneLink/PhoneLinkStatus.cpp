#include "Tovrin/PhoneLink/PhoneLinkStatus.hpp"

#include "TovrinLink/PhoneLinkHost.hpp"

namespace tovrin {

PhoneLinkStatus::Facts PhoneLinkStatus::Facts::of(const PhoneLinkHost& host, bool codeDrawn, bool relayChosen)
{
    Facts facts;
    facts.paired = host.device().has_value();
    facts.reachable = host.reachable();
    facts.revoking = host.revoking();
    facts.keeping = host.keepingPairing();
    facts.pairingUnknown = host.pairingUnknown();
    facts.lookupFailed = host.lookupFailed();
    facts.inviting = host.inviting();
    facts.codeDrawn = codeDrawn;
    facts.storeProblem = host.storeProblem();
    facts.error = host.errorText();
    facts.relayChosen = relayChosen;
    return facts;
}

namespace {

PhoneLinkStatus::Line lineOf(const PhoneLinkStatus::Facts& facts)
{
    using Line = PhoneLinkStatus::Line;
    if (facts.paired) {
        // The phone is on its way out: whether its relay answers is moot.
        if (facts.revoking) return Line::revoking;
        return facts.reachable ? Line::none : Line::reconnecting;
    }
    if (facts.revoking) return Line::revokingLeft;
    // The code is spent: the phone that used it is paired once the store answers.
    if (facts.keeping) return Line::keeping;
    if (facts.storeProblem) return Line::storeMissing;
    // A look-up the store left unanswered says so in the error instead.
    if (facts.pairingUnknown) return facts.lookupFailed ? Line::none : Line::looking;
    if (facts.inviting) return facts.codeDrawn ? Line::code : Line::connecting;
    return Line::none;
}

bool waits(PhoneLinkStatus::Line line)
{
    using Line = PhoneLinkStatus::Line;
    return line == Line::keeping || line == Line::looking || line == Line::revokingLeft || line == Line::revoking;
}

}  // namespace

PhoneLinkStatus PhoneLinkStatus::of(const Facts& facts)
{
    PhoneLinkStatus status;
    status.line = lineOf(facts);
    // No failure beside a wait, and the store's failure once, in the note.
    status.error = !facts.error.empty() && !waits(status.line) && facts.error != facts.storeProblem;
    status.cancelEnabled = !facts.keeping;
    // No second pairing while one is being kept, nor while the store has not
    // said whether a phone is paired already.
    status.generateEnabled = facts.relayChosen && !facts.storeProblem && !facts.keeping && !facts.pairingUnknown
                             && !facts.revoking;
    status.revokeEnabled = !facts.revoking;
    return status;
}

}  // namespace tovrin
