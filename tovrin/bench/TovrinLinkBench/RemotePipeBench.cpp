// Sealed round trips computer → relay → phone → relay → computer through the
// relay program on 127.0.0.1, plain and TLS, the memory one connected pipe
// takes, and a paired phone's command answered by the computer's host.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinLink/PhoneLinkHost.hpp"
#include "TovrinLink/PhoneRemote.hpp"
#include "TovrinLink/RemotePipe.hpp"

namespace tovrin {
namespace {

// Measures the phone link from outside, against a relay running as a child process so that its
// work and memory stay out of this process's figures. Each benchmark makes sure a Qt application
// exists, starts `RelayProgram`, connects its ends to the port the child prints, and drives both
// from one thread by pumping events in `waitFor`. Round trips are timed by hand from send to the
// answer's arrival, then sorted for median and 99th percentile. Memory figures are differences
// between two readings of this process's resident size.
void ensureApplication()
{
    if (QCoreApplication::instance() != nullptr) return;
    // `QCoreApplication` keeps references to `argc` and `argv` for its whole life, so they are
    // static like the object itself, which is never deleted.
    static int argc = 1;
    static char name[] = "tovrin_link_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
}

// The condition is tested before the deadline, so one that has just come true still counts when
// time is up. Callbacks of both ends run inside this call, which is why the callers need no locks.
bool waitFor(const std::function<bool()>& done, int milliseconds = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

double residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // In "VmRSS:   51234 kB" the text after the label is parsed by `stod`, which skips the
        // leading spaces and stops at the unit, giving 51234. Without such a line the result is 0.
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
    }
    return 0;
}

// The relay program as a child, listening on a free port.
struct RelayProgram {
    // Declared before `process` and so destroyed after it: the child has ended by the time its
    // certificate folder is removed.
    QTemporaryDir folder;
    QProcess process;
    quint16 port = 0;
    // Stays empty for a plain relay; with TLS it holds the authority the pipes must accept.
    QList<QSslCertificate> authorities;

    // Returns true once the port is known and, with TLS, the authority is loaded. `port` and
    // `authorities` must not be read earlier.
    bool start(bool tls)
    {
        QStringList arguments;
        if (tls) arguments << "--tls" << folder.path();
        process.start(QStringLiteral(TOVRIN_TEST_RELAY_BINARY), arguments);
        // Waiting for a whole line avoids parsing half a port number.
        if (!process.waitForStarted() || !waitFor([&] { return process.canReadLine(); })) return false;
        // "40123\n" becomes 40123. Text that is no number becomes 0, which the last line of
        // `start` turns into a failure.
        port = static_cast<quint16>(process.readLine().trimmed().toUInt());
        if (tls) {
            // Read after the port line, so the child must have written the file before it
            // announces its port.
            QFile file(folder.filePath("ca.pem"));
            if (!file.open(QIODevice::ReadOnly)) return false;
            authorities = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
        }
        return port != 0;
    }
    QUrl origin(bool tls) const { return QUrl(QStringLiteral("%1://127.0.0.1:%2").arg(tls ? "https" : "http").arg(port)); }
    ~RelayProgram()
    {
        // `kill` just sends the signal; waiting makes sure the child is gone before the members
        // are destroyed.
        process.kill();
        process.waitForFinished();
    }
};

// A fixed pattern, so both ends share the key and runs are comparable. The cast keeps the low
// byte: index 23 gives 258, stored as 2.
Bytes benchKey()
{
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 11 + 5);
    return key;
}

// Sends one request at a time and waits for its reply, so the result is latency and not
// throughput.
void roundTrip(benchmark::State& state, bool tls)
{
    ensureApplication();
    RelayProgram relay;
    if (!relay.start(tls)) {
        state.SkipWithError("the relay program did not start");
        return;
    }
    BootClock clock;
    // Built after `start`, which fills in the authorities; copied earlier, the list would be
    // empty.
    const RelayTrust trust{false, relay.authorities};
    const Bytes key = benchKey();
    RemotePipe mac(relay.origin(tls), key, LinkRole::mac, clock, trust);
    RemotePipe phone(relay.origin(tls), key, LinkRole::phone, clock, trust);
    int macReady = 0, phoneReady = 0;
    mac.onReady = [&] { ++macReady; };
    phone.onReady = [&] { ++phoneReady; };
    // The phone answers every request with a reply of the same sequence.
    phone.onMessage = [&](const LinkMessage& message) {
        if (const auto* request = message.as<LinkMessage::Request>()) {
            phone.send(LinkMessage::Reply{request->client, request->session, request->sequence,
                                          ComputerStatus(ReferenceClock::now()), std::nullopt},
                       false);
        }
    };
    std::uint64_t answered = 0;
    mac.onMessage = [&](const LinkMessage& message) {
        // The sequence is the sole link between a reply and its request, and the timed loop waits
        // on it.
        if (const auto* reply = message.as<LinkMessage::Reply>()) answered = reply->sequence;
    };
    mac.start();
    phone.start();
    // A lone pipe can report ready once, so two reports on each side are awaited before anything
    // is sent.
    if (!waitFor([&] { return macReady >= 2 && phoneReady >= 2; })) {
        state.SkipWithError("the pipes did not meet");
        return;
    }

    LinkMessage::Request request{Uuid::random(), Uuid::random(), 0, ReferenceClock::now(), RemoteCommand::wake("")};
    // Pads the message to 300 bytes: if it encodes to 180 with an empty text, 120 letters are
    // added. A plain letter takes one byte and needs no escaping.
    request.command = RemoteCommand::wake(std::string(300 - encodeLinkMessage(request).size(), 'a'));
    std::vector<double> milliseconds;
    for (auto _ : state) {
        // Raised before sending because `answered` starts at 0: a first request numbered 0 would
        // look answered at once.
        ++request.sequence;
        QElapsedTimer timer;
        timer.start();
        mac.send(request, false);
        if (!waitFor([&] { return answered == request.sequence; })) {
            state.SkipWithError("a round trip got lost");
            break;
        }
        const double elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        milliseconds.push_back(elapsed);
        // The library expects seconds, so 1.5 ms is passed as 0.0015.
        state.SetIterationTime(elapsed / 1e3);
    }
    // A failure in the first round leaves no samples, and the indexing below would then be out of
    // range.
    if (!milliseconds.empty()) {
        std::sort(milliseconds.begin(), milliseconds.end());
        state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
        // With 2000 samples this is index 1980 of the sorted list; `min` keeps the index within
        // the list.
        state.counters["p99_ms"] = milliseconds[std::min(milliseconds.size() - 1, milliseconds.size() * 99 / 100)];
    }
    mac.stop();
    phone.stop();
}

void BM_RelayRoundTripPlain(benchmark::State& state)
{
    roundTrip(state, false);
}
// The fixed count gives the percentiles a known number of samples and avoids trial runs, each of
// which would start another relay.
BENCHMARK(BM_RelayRoundTripPlain)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

void BM_RelayRoundTripTls(benchmark::State& state)
{
    roundTrip(state, true);
}
BENCHMARK(BM_RelayRoundTripTls)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

// Resident memory one connected TLS pipe adds, the relay being another process.
void BM_ConnectedPipeMemory(benchmark::State& state)
{
    ensureApplication();
    RelayProgram relay;
    if (!relay.start(true)) {
        state.SkipWithError("the relay program did not start");
        return;
    }
    BootClock clock;
    const Bytes key = benchKey();
    // The first pipe also loads Qt's TLS and WebSocket machinery; the next one
    // shows what a pipe itself takes.
    const double start = residentKiB();
    double first = 0;
    {
        RemotePipe warm(relay.origin(true), key, LinkRole::phone, clock, RelayTrust{false, relay.authorities});
        int ready = 0;
        warm.onReady = [&] { ++ready; };
        warm.start();
        waitFor([&] { return ready >= 1; });
        // Read while the pipe is still open, so it holds the pipe's own memory as well as what the
        // libraries loaded.
        first = residentKiB() - start;
        warm.stop();
        // The condition never holds, so this just pumps events for 200 ms and lets the closing
        // connection finish before the next baseline is read.
        waitFor([] { return false; }, 200);
    }
    for (auto _ : state) {
        // Taken after the warm-up, so `pipe_KiB` leaves out libraries that are loaded once per
        // process.
        const double before = residentKiB();
        RemotePipe pipe(relay.origin(true), key, LinkRole::mac, clock, RelayTrust{false, relay.authorities});
        int ready = 0;
        pipe.onReady = [&] { ++ready; };
        pipe.start();
        if (!waitFor([&] { return ready >= 1; })) {
            state.SkipWithError("the pipe did not connect");
            break;
        }
        state.counters["pipe_KiB"] = residentKiB() - before;
        state.counters["first_pipe_KiB"] = first;
        state.counters["process_KiB"] = residentKiB();
        pipe.stop();
    }
}
// One pass is enough: the counters are overwritten each time, and a later pipe could reuse memory
// freed by the one before and appear smaller.
BENCHMARK(BM_ConnectedPipeMemory)->Iterations(1);

// A paired phone's command (`submit` to the computer's reply) through the TLS
// relay, and the resident memory the host adds once paired, with no direct
// channel: what switching "devices" on costs the application.
void BM_PhoneCommandRoundTripTls(benchmark::State& state)
{
    ensureApplication();
    RelayProgram relay;
    if (!relay.start(true)) {
        state.SkipWithError("the relay program did not start");
        return;
    }
    const RelayTrust trust{false, relay.authorities};
    auto clock = std::make_shared<BootClock>();
    // The baseline comes after the relay and the clock but before the host, so both host figures
    // start from here.
    const double before = residentKiB();
    PhoneLinkHost host("paired-phone", PhoneLinkHost::Environment{std::make_shared<InMemorySecretStore>(), clock, trust, {}});
    std::string awake = "off";
    // Stores the command's text and finishes without suspending. `snapshot` reads the same string,
    // so the status sent to the phone shows the latest command.
    host.apply = [&awake](RemoteCommand command, PhoneLinkHost::StillValid) -> QCoro::Task<std::optional<std::string>> {
        awake = command.text();
        co_return std::nullopt;
    };
    host.snapshot = [clock, &awake] {
        ComputerStatus status(clock->now());
        status.awake = awake;
        return status;
    };
    host.invite(relay.origin(true).toString().toStdString(), "Desk");
    // The invitation arrives through events, and `host.qr()` is dereferenced for pairing once this
    // wait has succeeded.
    if (!waitFor([&] { return host.qr().has_value(); })) {
        state.SkipWithError("no invitation");
        return;
    }
    // Read before the phone's side exists, so it covers the host with its open invitation alone.
    const double hostKiB = residentKiB() - before;
    PhoneRemote phone(std::make_shared<InMemorySecretStore>(), "phone-simulator", clock, trust);
    // A refused pairing skips the wait. Otherwise the phone must be online and past confirmation,
    // so the first timed command does not include pairing.
    if (!phone.pair(*host.qr(), "Pixel") || !waitFor([&] { return phone.online() && !phone.confirming(); })) {
        state.SkipWithError("pairing failed");
        return;
    }
    std::vector<double> milliseconds;
    const char* modes[] = {"agentOnly", "off"};
    int i = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // Starts with "agentOnly" while the host holds "off" and then alternates, so each command
        // changes the state and none repeats the current value.
        phone.submit(RemoteCommand::wake(modes[i++ % 2]));
        // The wait also ends when the phone gives up with an error, so `error` is checked before
        // the time is kept as a sample.
        if (!waitFor([&] { return !phone.working(); }) || phone.error()) {
            state.SkipWithError("no reply");
            break;
        }
        const double elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        milliseconds.push_back(elapsed);
        state.SetIterationTime(elapsed / 1000);
    }
    if (!milliseconds.empty()) {
        std::sort(milliseconds.begin(), milliseconds.end());
        state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
        state.counters["p99_ms"] = milliseconds[std::min(milliseconds.size() - 1, milliseconds.size() * 99 / 100)];
    }
    state.counters["host_invite_KiB"] = hostKiB;
    // Uses the same baseline as `host_invite_KiB`, but by now the phone's side lives in this
    // process too and is part of the figure.
    state.counters["host_paired_KiB"] = residentKiB() - before;
    phone.stop();
    host.stop();
}
// With 200 samples the 99th percentile is index 198, the second slowest command.
BENCHMARK(BM_PhoneCommandRoundTripTls)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovrin
