// tovrin_direct_bench: how long two relay pipes take from enableDirect to
// onPath(true) on the real channel, and how much memory the engine holds with
// a channel open. Both ends live in this process, on the test relay and its
// STUN responder; run it through scripts/in-loopback-netns.
//
//   scripts/in-loopback-netns build/release/tovrin_direct_bench [ROUNDS]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include <unistd.h>

#include "TovrinDirectChannel/DirectChannels.hpp"
#include "TovrinDirectChannel/WebDirectChannel.hpp"
#include "TovrinLink/RemotePipe.hpp"
#include "TovrinTestRelay/StunResponder.hpp"
#include "TovrinTestRelay/TestRelay.hpp"

namespace {

using namespace tovrin;

// Opens a direct channel between two relay pipes again and again and reports the first opening
// apart from the later ones. `main` starts a relay and a STUN responder, connects both pipes, then
// enables the same session on each side and pumps Qt events through `waitFor` until both report a
// direct path. Pipe callbacks record progress in `Side`, which `main` reads between event rounds.
// After the first opening, `printMemory` adds up this process and its descendants from /proc.
bool waitFor(const std::function<bool()>& done, int milliseconds = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds) return false;
        // `processEvents` leaves deferred deletions alone when no event loop is running, as here,
        // so objects released with `deleteLater` would pile up over the rounds without this call.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Handles pending events for up to 5 ms and returns at once when there are none, so the
        // loop polls and does not sleep.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// One row of a /proc snapshot. `parent` and `rssKiB` stay 0 when the status file lacks the line,
// as kernel threads lack VmRSS.
struct Process {
    long pid;
    long parent;
    QString name;
    long rssKiB;
};

std::vector<Process> processes()
{
    std::vector<Process> all;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const long pid = entry.toLong(&number);
        // /proc also holds folders such as "sys"; those with a numeric name are processes.
        if (!number) continue;
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        // A process can end between the listing and this open, so a failure drops that entry and
        // is no error.
        if (!status.open(QIODevice::ReadOnly)) continue;
        Process p{pid, 0, {}, 0};
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("Name:")) p.name = QString::fromUtf8(line.mid(5).trimmed());
            if (line.startsWith("PPid:")) p.parent = line.mid(5).trimmed().toLong();
            // From "VmRSS:   51234 kB" the cut and trim leave "51234 kB", and the part before the
            // space gives 51234.
            if (line.startsWith("VmRSS:")) p.rssKiB = line.mid(6).trimmed().split(' ').front().toLong();
        }
        all.push_back(p);
    }
    return all;
}

// Works from a single snapshot, so the tree is walked and printed from the same set of processes
// and figures.
void printMemory()
{
    const auto all = processes();
    std::vector<long> family{static_cast<long>(getpid())};
    // The list grows while it is walked, which is how grandchildren are found: with 100 the parent
    // of 120 and 120 the parent of 130, it goes from 100 to 100, 120 and then to 100, 120, 130.
    // Indexing is needed because `push_back` may move the elements and would invalidate iterators.
    for (std::size_t i = 0; i < family.size(); ++i)
        for (const auto& p : all)
            if (p.parent == family[i]) family.push_back(p.pid);
    long total = 0;
    for (const long pid : family) {
        for (const auto& p : all) {
            if (p.pid != pid) continue;
            // Resident size includes shared pages, so a page mapped by several of these processes
            // counts several times in the total.
            std::printf("  %-20s pid %-7ld RSS %6.1f MB\n", qPrintable(p.name), p.pid, p.rssKiB / 1024.0);
            total += p.rssKiB;
        }
    }
    std::printf("  total                              %6.1f MB\n", total / 1024.0);
}

// What one end has reported so far. The callbacks hold a pointer to this object, so it must stay
// in place while its pipe runs.
struct Side {
    std::unique_ptr<RemotePipe> pipe;
    int ready = 0;
    bool signalled = false;
};

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariable("TOVRIN_LOOPBACK_NETNS") != QStringLiteral("1")) {
        std::fprintf(stderr, "tovrin_direct_bench: run through scripts/in-loopback-netns (%s)\n",
                     qPrintable(qEnvironmentVariable("TOVRIN_LOOPBACK_NETNS_UNAVAILABLE")));
        return 77;
    }
    // Qt picks its platform plugin when the application object is constructed, so this has to come
    // first. A value already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QStringList flags{QStringLiteral("--allow-loopback-in-peer-connection")};
    // Chromium refuses to start as root with its sandbox on.
    if (geteuid() == 0) flags << QStringLiteral("--no-sandbox");
    prepareDirectChannels(flags);
    QGuiApplication application(argc, argv);
    // At least two rounds are needed: the first is reported alone, and the median, `front` and
    // `back` below need one later sample. The default of 11 leaves ten; text that is no number
    // gives 0 and so 2.
    const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 11;

    TestRelay relay;
    StunResponder stun;
    // The relay takes any free port, which the pipes learn from `origin`, while the STUN responder
    // uses the fixed standard port.
    if (!relay.listen(0) || !stun.listen(3478)) {
        std::fprintf(stderr, "tovrin_direct_bench: cannot listen on 127.0.0.1\n");
        return 1;
    }
    BootClock clock;
    Bytes key(32, 7);
    Side mac, phone;
    for (auto* side : {&mac, &phone}) {
        side->pipe = std::make_unique<RemotePipe>(relay.origin(), key, side == &mac ? LinkRole::mac : LinkRole::phone,
                                                  clock, RelayTrust{}, [] { return std::make_unique<WebDirectChannel>(); });
        RemotePipe* pipe = side->pipe.get();
        pipe->onReady = [side] { ++side->ready; };
        pipe->onMessage = [side, pipe](const LinkMessage& message) {
            // The pipe hands signals to this handler and does not consume them itself, so they are
            // passed back through `receiveSignal`, where the channel set-up continues.
            if (const auto* s = std::get_if<LinkMessage::Signal>(&message.value)) {
                side->signalled = true;
                pipe->receiveSignal(s->client, s->session, s->json);
            }
        };
        pipe->start();
    }
    // A pipe alone on the relay can already report ready once, so the wait asks for a second
    // report on both sides.
    if (!waitFor([&] { return mac.ready >= 2 && phone.ready >= 2; })) return 1;

    std::vector<double> total, afterOffer;
    const Uuid client(Uuid::Bytes{1});
    for (int round = 0; round < rounds; ++round) {
        const Uuid session(Uuid::Bytes{2, static_cast<std::uint8_t>(round)});
        // Cleared before the session starts so that `offerAt` marks this round's first signal; -1
        // stands for none yet.
        mac.signalled = false;
        QElapsedTimer timer;
        timer.start();
        qint64 offerAt = -1;
        mac.pipe->enableDirect(client, session);
        phone.pipe->enableDirect(client, session);
        // The offer reaches the Mac's pipe over the relay.
        const bool open = waitFor([&] {
            // Sampled between event rounds, so the time is as fine as one round of
            // `processEvents`. It comes before the `direct` check so that an offer and an opening
            // seen in the same round still leave a time.
            if (offerAt < 0 && mac.signalled) offerAt = timer.nsecsElapsed();
            return mac.pipe->direct() && phone.pipe->direct();
        });
        if (!open) {
            std::fprintf(stderr, "tovrin_direct_bench: round %d did not open\n", round);
            return 1;
        }
        // Taken before any printing or reading of /proc. With 180 ms in total and the offer at
        // 60,000,000 ns, `afterOffer` gets 120.
        const double ms = timer.nsecsElapsed() / 1e6;
        total.push_back(ms);
        afterOffer.push_back(ms - offerAt / 1e6);
        if (round == 0) {
            std::printf("enableDirect -> onPath(true), first channel (engine start-up): %.0f ms (%.0f ms after the offer)\n",
                        total[0], afterOffer[0]);
            std::printf("memory with one open channel (both ends in this process):\n");
            printMemory();
        }
    }
    // The first round is left out because it includes starting the engine. Each list is sorted by
    // itself, so the two medians may come from different rounds. Ten samples give index 5, the
    // upper of the middle two.
    std::vector<double> later(total.begin() + 1, total.end()), laterOffer(afterOffer.begin() + 1, afterOffer.end());
    std::sort(later.begin(), later.end());
    std::sort(laterOffer.begin(), laterOffer.end());
    std::printf("enableDirect -> onPath(true), %zu later sessions: median %.0f ms, min %.0f, max %.0f\n", later.size(),
                later[later.size() / 2], later.front(), later.back());
    std::printf("offer -> onPath(true), later sessions: median %.0f ms, min %.0f, max %.0f\n",
                laterOffer[laterOffer.size() / 2], laterOffer.front(), laterOffer.back());
    mac.pipe->stop();
    phone.pipe->stop();
    // No event loop runs after this point, so deletions queued by `stop` are carried out here
    // while the application object still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
