#pragma once
// What the phone-link section says of the host: one status at a time, the one
// that is true now, and which of its buttons can be pressed. The host may be
// in several states at once (an invitation open while the phone that used it
// is being kept, a load asked again while a save waits); the section tells
// the one the person acts on. A wait the person asked for (keeping a pairing,
// revoking) shows until the store answers it, with no failure beside it: a
// call the store did not answer is no refusal. A look-up the store left
// unanswered says the store's failure instead of its wait, as it is asked
// again on its own.

#include <optional>
#include <string>

namespace tovrin {

class PhoneLinkHost;

struct PhoneLinkStatus {
    enum class Line {
        none,
        // Not paired.
        code,           // the pairing code and its hint
        connecting,     // an invitation whose relay has not answered, yet or again
        keeping,        // a phone enrolled; its pairing waits on the store
        looking,        // the store has not said whether a phone is paired
        revokingLeft,   // a revoke (one a quit left too) waits on the store
        storeMissing,   // the store cannot keep a phone, as last checked
        // Paired.
        reconnecting,   // the phone's relay does not answer
        revoking,       // a revoke waits on the store
    };

    // What the section reads of the host, and of itself.
    struct Facts {
        bool paired = false;
        bool reachable = false;
        bool revoking = false;
        bool keeping = false;
        bool pairingUnknown = false;
        bool lookupFailed = false;
        bool inviting = false;
        // The invitation's code is drawn and can be shown.
        bool codeDrawn = false;
        std::optional<std::string> storeProblem;
        std::string error;
        // A relay address is chosen.
        bool relayChosen = false;

        static Facts of(const PhoneLinkHost& host, bool codeDrawn, bool relayChosen);
    };

    Line line = Line::none;
    // The host's error shows at the end.
    bool error = false;
    bool cancelEnabled = false;
    bool generateEnabled = false;
    bool revokeEnabled = false;

    static PhoneLinkStatus of(const Facts& facts);
};

}  // namespace tovrin
