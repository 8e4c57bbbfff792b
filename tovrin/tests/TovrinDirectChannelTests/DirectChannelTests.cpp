// Channels on the real engine: two in one process, wired signal to signal,
// open "tovrin-v1" over lo; and what a page may say or fail to say.
#include <gtest/gtest.h>

#include <QPointer>
#include <QWebEnginePage>

#include <memory>
#include <string>
#include <vector>

#include "Common/Eventually.hpp"
#include "DirectTestSupport.hpp"
#include "TovrinDirectChannel/ChannelPage.hpp"

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using directtest::host;
using directtest::Reports;
using testing::eventually;

// Gives each test a STUN responder on the loopback interface, plus helpers for joining two
// channels and for speaking as the page.
class DirectChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TOVRIN_NEED_LOOPBACK_NAMESPACE();
        // A failed listen ends the set-up with a fatal failure, so the test body does not run
        // without its responder.
        ASSERT_TRUE(stun.listen(3478));
    }

    // Each channel's signalling texts go straight to the other.
    static void wire(WebDirectChannel& a, Reports& aHeard, WebDirectChannel& b, Reports& bHeard)
    {
        // This replaces the handler that record() installed, so it has to come after record() and
        // has to note the text itself. The handlers hold references: both channels and both
        // reports must live as long as signals can arrive.
        a.onSignal = [&b, &aHeard](const std::string& text) {
            aHeard.signalled.push_back(text);
            b.call("signal", text);
        };
        b.onSignal = [&a, &bHeard](const std::string& text) {
            bHeard.signalled.push_back(text);
            a.call("signal", text);
        };
    }

    // Runs test-made script in a loaded page, then waits until the page's
    // marker signal "end" shows that everything before it was taken.
    static bool say(WebDirectChannel& channel, Reports& heard, const QString& script)
    {
        // Cleared first so that an "end" from an earlier call cannot satisfy the wait. Signals
        // gathered before this point are lost to the caller.
        heard.signalled.clear();
        // The marker is part of the same script, so a script that throws does not reach it and
        // say() returns false once the wait runs out.
        channel.page()->runJavaScript(script + QStringLiteral(";link.post('signal','end');"));
        return eventually([&] { return !heard.signalled.empty() && heard.signalled.back() == "end"; });
    }

    StunResponder stun;
};

TEST_F(DirectChannelTest, TwoChannelsOpenAndCarryPacketsBothWays)
{
    WebDirectChannel offering, listening;
    Reports offerHeard, listenHeard;
    directtest::record(offering, offerHeard);
    directtest::record(listening, listenHeard);
    wire(offering, offerHeard, listening, listenHeard);
    offering.start(true, host);
    listening.start(false, host);
    ASSERT_TRUE(eventually([&] { return offering.connected() && listening.connected(); }, 30s));
    // Comparing the whole list shows that opening was reported exactly once, with no closed report
    // before it.
    EXPECT_EQ(offerHeard.states, std::vector<bool>{true});
    EXPECT_EQ(listenHeard.states, std::vector<bool>{true});
    // The offer came from the offering side, the answer from the other, and nothing else but candidates.
    ASSERT_FALSE(offerHeard.signalled.empty());
    EXPECT_NE(offerHeard.signalled.front().find("\"type\":\"offer\""), std::string::npos);
    int answers = 0;
    // Each comparison adds 0 or 1, so this counts the texts that hold an answer.
    for (const auto& text : listenHeard.signalled) answers += text.find("\"type\":\"answer\"") != std::string::npos;
    EXPECT_EQ(answers, 1);
    for (const auto& text : offerHeard.signalled) EXPECT_EQ(text.find("answer"), std::string::npos) << text;

    // The largest sealed frame's Base64 and a small one, each way.
    const Bytes big(49152, 0xa5);
    const Bytes small = linktest::bytesOf("tovrin");
    offering.call("send", base64Encode(small));
    offering.call("send", base64Encode(big));
    listening.call("send", base64Encode(small));
    // The small packet was sent before the big one, so the indexes checked below also show that
    // order is kept.
    ASSERT_TRUE(eventually([&] { return listenHeard.packets.size() == 2 && offerHeard.packets.size() == 1; }));
    EXPECT_EQ(listenHeard.packets[0], small);
    EXPECT_EQ(listenHeard.packets[1], big);
    EXPECT_EQ(offerHeard.packets[0], small);

    // Stopping reports nothing.
    offering.stop();
    // No events are processed between stop() and these checks, so the closed state is set by
    // stop() itself.
    EXPECT_FALSE(offering.connected());
    EXPECT_EQ(offerHeard.states, std::vector<bool>{true});
}

TEST_F(DirectChannelTest, TheBridgeWorksUnderThePagesPolicy)
{
    // The policy must stand word for word in the page's HTML. The script below then reads it back
    // from the loaded page.
    EXPECT_NE(channelPage().indexOf(QString::fromUtf8(channelPagePolicy)), -1);
    WebDirectChannel channel;
    Reports heard;
    directtest::record(channel, heard);
    channel.start(false, host);
    ASSERT_TRUE(eventually([&] { return channel.loaded(); }));
    // The first meta element has to be the one with the policy, since querySelector returns the
    // first match. Posting its content shows that script and bridge both work while the policy is
    // in force.
    ASSERT_TRUE(say(channel, heard, "link.post('signal', document.querySelector('meta').content)"));
    // The policy text and the "end" marker, nothing else. A listening channel makes no offer of
    // its own that could mix in.
    ASSERT_EQ(heard.signalled.size(), 2u);
    EXPECT_EQ(heard.signalled[0], channelPagePolicy);
    EXPECT_EQ(channel.page()->url().toString(), QStringLiteral("https://localhost/"));
}

// One case: the script the page runs, and the complete lists of state reports and decoded packets
// expected from it. An empty list means that nothing may be reported.
struct PageSays {
    const char* name;
    const char* script;
    std::vector<bool> states;
    std::vector<std::string> packets;
};

TEST_F(DirectChannelTest, WhatThePageSaysIsCheckedBeforeItIsReported)
{
    // The size limit applies to the Base64 text, not to the bytes it decodes to. "QUFB" is four
    // characters for three bytes, so 17501 repeats make 70004 characters, just over 70000, though
    // they would decode to 52503 bytes.
    const std::vector<PageSays> cases = {
        {"two opens give one report", "link.post('state','open');link.post('state','open')", {true}, {}},
        {"another state value counts as closed", "link.post('state','open');link.post('state','opening')",
         {true, false}, {}},
        {"closed while closed says nothing", "link.post('state','closed')", {}, {}},
        {"a packet that is not Base64 gives nothing", "link.post('packet','not base64!')", {}, {}},
        {"a Base64 packet gives its bytes", "link.post('packet','aGk=')", {}, {"hi"}},
        {"a packet over 70000 bytes gives nothing", "link.post('packet','QUFB'.repeat(17501))", {}, {}},
        {"values that are not texts are ignored",
         "link.post(1,'open');link.post('state',{});link.post('state',['open']);link.post('state')", {}, {}},
        {"an unknown type is ignored", "link.post('elsewhere','open')", {}, {}},
    };
    for (const auto& c : cases) {
        // A new channel for each case starts out closed, so the expected states do not depend on
        // the case before.
        WebDirectChannel channel;
        Reports heard;
        directtest::record(channel, heard);
        channel.start(false, host);
        ASSERT_TRUE(eventually([&] { return channel.loaded(); })) << c.name;
        ASSERT_TRUE(say(channel, heard, QString::fromUtf8(c.script))) << c.name;
        EXPECT_EQ(heard.states, c.states) << c.name;
        std::vector<std::string> packets;
        // Packets are bytes; they are turned into strings to compare with the table.
        for (const auto& p : heard.packets) packets.emplace_back(p.begin(), p.end());
        EXPECT_EQ(packets, c.packets) << c.name;
    }
    // Just under the limit still arrives.
    WebDirectChannel channel;
    Reports heard;
    directtest::record(channel, heard);
    channel.start(false, host);
    ASSERT_TRUE(eventually([&] { return channel.loaded(); }));
    // 17500 repeats are exactly 70000 characters, the longest text accepted, and decode to 17500 *
    // 3 = 52500 bytes.
    ASSERT_TRUE(say(channel, heard, "link.post('packet','QUFB'.repeat(17500))"));
    ASSERT_EQ(heard.packets.size(), 1u);
    EXPECT_EQ(heard.packets[0].size(), 52500u);
}

// The offering side's signals, gathered until it has its candidates.
std::vector<std::string> offerSignals(WebDirectChannel& offering, Reports& heard)
{
    offering.start(true, host);
    // A candidate message has a "candidate" key and no "sdp" key; the second test keeps the offer
    // itself from counting as one.
    const auto hasCandidate = [&] {
        for (const auto& t : heard.signalled)
            if (t.find("\"candidate\"") != std::string::npos && t.find("\"sdp\"") == std::string::npos) return true;
        return false;
    };
    // The fatal ASSERT macros need a function returning void, so a timeout here is recorded and
    // the signals heard so far are still returned.
    EXPECT_TRUE(eventually(hasCandidate));
    // Returns a copy, with the offer first. Candidates that turn up later are not in it.
    return heard.signalled;
}

TEST_F(DirectChannelTest, CallsMadeWhileLoadingRunInOrderAndTheSixtyFifthIsLost)
{
    for (const bool overflow : {false, true}) {
        WebDirectChannel offering, listening;
        Reports offerHeard, listenHeard;
        directtest::record(offering, offerHeard);
        directtest::record(listening, listenHeard);
        const auto early = offerSignals(offering, offerHeard);
        // From here on later candidates are dropped, so the listening side gets just the texts in
        // the copy.
        offering.onSignal = nullptr;
        listening.onSignal = [&](const std::string& text) {
            listenHeard.signalled.push_back(text);
            offering.call("signal", text);
        };
        listening.start(false, host);  // "listen" is the first queued call
        // Operations the page does not know take queue places and do nothing.
        for (int i = 0; i < (overflow ? 63 : 10); ++i) listening.call("nothing", "");
        for (const auto& text : early) listening.call("signal", text);
        // No events have been processed since start(), so the page cannot have finished loading
        // and the calls above were queued.
        ASSERT_FALSE(listening.loaded());
        if (!overflow) {
            // The offer reached a listening page: an answer, and the channel opens.
            ASSERT_TRUE(eventually([&] { return offering.connected() && listening.connected(); }, 30s));
        } else {
            // The queue stays at its maximum however many early texts were passed in after the
            // offer.
            EXPECT_EQ(listening.queued(), WebDirectChannel::maxQueuedCalls);
            // Waiting until the queued calls have settled gives the missing answer a meaning: the
            // page has dealt with everything it was given.
            ASSERT_TRUE(eventually([&] { return listening.loaded() && listening.unsettled() == 0; }));
            // The offer was the 65th call: no answer.
            EXPECT_TRUE(listenHeard.signalled.empty());
            EXPECT_FALSE(listening.connected());
        }
    }
}

TEST_F(DirectChannelTest, CandidatesBeforeTheDescriptionStillOpenTheChannel)
{
    WebDirectChannel offering, listening;
    Reports offerHeard, listenHeard;
    directtest::record(offering, offerHeard);
    directtest::record(listening, listenHeard);
    // Not const, because the texts are reordered below.
    auto early = offerSignals(offering, offerHeard);
    offering.onSignal = nullptr;
    listening.onSignal = [&](const std::string& text) { offering.call("signal", text); };
    listening.start(false, host);
    // Waiting for the page first keeps the queue out of this test, so the order of the calls is
    // the order in which the page gets them.
    ASSERT_TRUE(eventually([&] { return listening.loaded(); }));
    // Candidates first, the offer last.
    std::stable_partition(early.begin(), early.end(),
                          [](const std::string& t) { return t.find("\"sdp\"") == std::string::npos; });
    // Checks that the reordering really left the offer at the end; otherwise the test would pass
    // without trying the case it is for.
    ASSERT_NE(early.back().find("\"sdp\""), std::string::npos);
    for (const auto& text : early) listening.call("signal", text);
    ASSERT_TRUE(eventually([&] { return offering.connected() && listening.connected(); }, 30s));
}

TEST_F(DirectChannelTest, SendBeforeOpenSendsNothingAndFailedCallsCloseAnOpenChannel)
{
    WebDirectChannel offering, listening;
    Reports offerHeard, listenHeard;
    directtest::record(offering, offerHeard);
    directtest::record(listening, listenHeard);
    wire(offering, offerHeard, listening, listenHeard);
    offering.start(true, host);
    listening.start(false, host);
    // Made while the page is still loading, so it waits in the queue and runs before the channel
    // is open. It must be dropped, not kept for later.
    offering.call("send", base64Encode(linktest::bytesOf("early")));
    ASSERT_TRUE(eventually([&] { return offering.connected() && listening.connected(); }, 30s));
    offering.call("send", base64Encode(linktest::bytesOf("late")));
    ASSERT_TRUE(eventually([&] { return !listenHeard.packets.empty(); }));
    // Comparing the whole list shows that "early" did not arrive ahead of "late".
    EXPECT_EQ(listenHeard.packets, std::vector<Bytes>{linktest::bytesOf("late")});

    // Signalling that is not JSON fails the call: the open channel counts as closed.
    listening.call("signal", "{not json");
    ASSERT_TRUE(eventually([&] { return !listening.connected(); }));
    EXPECT_EQ(listenHeard.states, (std::vector<bool>{true, false}));
    // The page's chain goes on after the failure.
    offering.call("send", base64Encode(linktest::bytesOf("after")));
    // "late" and "after". The listening side still reports packets although its state now counts
    // as closed, since the failed call did not end the page.
    ASSERT_TRUE(eventually([&] { return listenHeard.packets.size() == 2; }));
}

TEST_F(DirectChannelTest, StartingAgainDiscardsThePageWithoutAReport)
{
    WebDirectChannel offering, listening;
    Reports offerHeard, listenHeard;
    directtest::record(offering, offerHeard);
    directtest::record(listening, listenHeard);
    wire(offering, offerHeard, listening, listenHeard);
    offering.start(true, host);
    listening.start(false, host);
    ASSERT_TRUE(eventually([&] { return offering.connected() && listening.connected(); }, 30s));
    // A QPointer turns null when its object is deleted, so the test can watch the old page go
    // without owning it.
    const QPointer<QWebEnginePage> old = listening.page();
    listening.start(false, host);
    // These checks run before any events are processed, so they show what start() does at once:
    // closed, not loaded, and with a fresh queue.
    EXPECT_FALSE(listening.connected());
    EXPECT_FALSE(listening.loaded());
    EXPECT_EQ(listening.queued(), 1u);  // the new "listen"
    EXPECT_EQ(listenHeard.states, std::vector<bool>{true});
    // The old page may be deleted later than start() returns, so its end is awaited together with
    // the loading of the new one.
    ASSERT_TRUE(eventually([&] { return old.isNull() && listening.loaded(); }));
    // Still the single opening from before: neither the restart nor the deletion of the old page
    // adds a closed report.
    EXPECT_EQ(listenHeard.states, std::vector<bool>{true});
}

TEST_F(DirectChannelTest, AKilledRendererClosesOnceAndLaterCallsReportNothing)
{
    WebDirectChannel offering, listening;
    Reports offerHeard, listenHeard;
    directtest::record(offering, offerHeard);
    directtest::record(listening, listenHeard);
    wire(offering, offerHeard, listening, listenHeard);
    offering.start(true, host);
    listening.start(false, host);
    ASSERT_TRUE(eventually([&] { return offering.connected() && listening.connected(); }, 30s));
    ASSERT_TRUE(directtest::killRenderer(offering.page()));
    // The loss of the renderer is noticed through the event loop, so it has to be awaited, unlike
    // the immediate effect of stop().
    ASSERT_TRUE(eventually([&] { return !offering.connected(); }));
    EXPECT_EQ(offerHeard.states, (std::vector<bool>{true, false}));
    offering.call("send", base64Encode(linktest::bytesOf("gone")));
    offering.call("signal", "{}");
    // Read directly after the two calls: with the renderer gone they are not counted as
    // outstanding, so nothing is left waiting for a result that cannot come.
    EXPECT_EQ(offering.unsettled(), 0u);
    EXPECT_EQ(offerHeard.states, (std::vector<bool>{true, false}));
    // A new start brings a working page back.
    offering.start(true, host);
    ASSERT_TRUE(eventually([&] { return offering.loaded(); }));
}

TEST_F(DirectChannelTest, ThePeersTextsAreNeverRunAsScript)
{
    WebDirectChannel channel;
    Reports heard;
    directtest::record(channel, heard);
    channel.start(false, host);
    // Also waits for the "listen" call to settle, so that the later wait for zero concerns the
    // calls made in the loop.
    ASSERT_TRUE(eventually([&] { return channel.loaded() && channel.unsettled() == 0; }));
    // Texts that would post a state if they were pasted into script.
    for (const char* text : {"'); link.post('state','open'); ('", "\"); link.post('state','open'); (\"",
                             "`${link.post('state','open')}`", "1;link.post('state','open')"}) {
        channel.call("signal", text);
        channel.call("send", text);
    }
    // Both operations must have finished for each text before the empty lists prove anything.
    // Calls that fail here report no state, because the channel was not open.
    ASSERT_TRUE(eventually([&] { return channel.unsettled() == 0; }));
    EXPECT_TRUE(heard.states.empty());
    EXPECT_TRUE(heard.signalled.empty());
}

TEST_F(DirectChannelTest, AnIPv6RelayHostGoesIntoTheStunAddressInBrackets)
{
    WebDirectChannel channel;
    Reports heard;
    directtest::record(channel, heard);
    // An IPv6 address contains colons itself, so a STUN address needs brackets around it to set
    // the host apart from a port. Starting as the offering side makes the page use that address at
    // once.
    channel.start(true, "::1");
    // An address the engine refused would fail "offer" before any offer is made.
    ASSERT_TRUE(eventually([&] { return !heard.signalled.empty(); }));
    EXPECT_NE(heard.signalled.front().find("\"type\":\"offer\""), std::string::npos);
}

TEST_F(DirectChannelTest, CallsWithoutAPageAreIgnored)
{
    WebDirectChannel channel;
    Reports heard;
    directtest::record(channel, heard);
    // No start() has been made, so there is no page to run this and no load to wait for. The call
    // is dropped instead of being kept for a later start.
    channel.call("send", "aGk=");
    EXPECT_EQ(channel.queued(), 0u);
    channel.start(false, host);
    channel.stop();
    // After stop() the channel is back in the same state as before its first start, even though
    // the page was probably still loading when it was stopped.
    channel.call("signal", "{}");
    EXPECT_EQ(channel.queued(), 0u);
    EXPECT_EQ(channel.page(), nullptr);
    EXPECT_TRUE(heard.states.empty());
}

}  // namespace
}  // namespace tovrin
