// tovrin_replay_bench: what a relay that replays the phone's hellos costs the
// real Tovrin. Tovrin runs headless in the simulated world with a phone
// paired on the in-process TLS test relay; the relay records two hellos of
// the real tovrin_phone (passing nothing else of the phone's on), then sends
// them to the computer again, alternately, ROUNDS times. Prints Tovrin's
// resident memory and CPU time before and after, whether Qt WebEngine got
// loaded, and whether the phone is answered afterwards. Needs a private
// Secret Service:
//
//   scripts/with-secret-service build/release/tovrin_replay_bench build/release [ROUNDS]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "HostProgramWorld.hpp"

namespace {

using tovrin::linktest::HostProgramWorld;

bool waitFor(const std::function<bool()>& done, int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// VmRSS and VmHWM in KiB.
std::pair<long, long> memory(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    long rss = -1, hwm = -1;
    if (!file.open(QIODevice::ReadOnly)) return {rss, hwm};
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) rss = line.mid(6).trimmed().split(' ').first().toLong();
        if (line.startsWith("VmHWM:")) hwm = line.mid(6).trimmed().split(' ').first().toLong();
    }
    return {rss, hwm};
}

// User plus system time, in seconds.
double cpuSeconds(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return -1;
    const QByteArray stat = file.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return static_cast<double>(fields[11].toLongLong() + fields[12].toLongLong()) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Lets the program settle for `seconds` while the event loop runs.
void settle(int seconds)
{
    waitFor([] { return false; }, seconds * 1000);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: tovrin_replay_bench BUILD_DIR [ROUNDS]\n");
        return 64;
    }
    if (qEnvironmentVariable("TOVRIN_PRIVATE_SECRET_SERVICE") != QStringLiteral("1")) {
        std::fprintf(stderr, "tovrin_replay_bench: run it under scripts/with-secret-service\n");
        return 64;
    }
    const QDir build(QString::fromLocal8Bit(argv[1]));
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
    const QString phone = build.filePath("tovrin_phone");

    HostProgramWorld world;
    if (const std::string failed = world.prepare(); !failed.empty()) {
        std::fprintf(stderr, "tovrin_replay_bench: %s\n", failed.c_str());
        return 1;
    }
    world.startTovrin(build.filePath("Tovrin"));
    if (!waitFor([&] { return world.relay.connected(world.controlRoom, "mac"); }, 60000)) {
        std::fprintf(stderr, "tovrin_replay_bench: Tovrin never reached the relay\n%s", world.log.constData());
        return 1;
    }
    const qint64 pid = world.tovrin.processId();
    world.recordHellos();
    for (std::size_t connection = 1; connection <= 2; ++connection) {
        QProcess& recorded = world.startPhone(phone);
        if (!waitFor([&] { return world.hellos.size() == connection; }, 60000)) {
            std::fprintf(stderr, "tovrin_replay_bench: the phone said no hello\n");
            return 1;
        }
        recorded.kill();
        recorded.waitForFinished();
    }
    settle(10);
    const auto before = memory(pid);
    const double cpuBefore = cpuSeconds(pid);
    world.replayHellos(rounds);
    settle(20);
    const auto after = memory(pid);
    const double cpuAfter = cpuSeconds(pid);
    const bool engine = HostProgramWorld::maps(pid, QStringLiteral("libQt6WebEngineCore"));

    world.pass();
    QProcess& fresh = world.startPhone(phone);
    waitFor([&] { return fresh.state() == QProcess::NotRunning; }, 90000);
    const bool answered = fresh.exitStatus() == QProcess::NormalExit && fresh.exitCode() == 0;

    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("%d replayed hellos: VmRSS %.1f MB before, %.1f MB after (%+.1f MB), VmHWM %.1f MB; "
                "CPU %.2f s for the replays and 20 s after; Qt WebEngine loaded: %s; the phone answered "
                "afterwards: %s; load average %.1f %.1f %.1f\n",
                rounds, static_cast<double>(before.first) / 1024, static_cast<double>(after.first) / 1024,
                static_cast<double>(after.first - before.first) / 1024, static_cast<double>(after.second) / 1024,
                cpuAfter - cpuBefore, engine ? "yes" : "no", answered ? "yes" : "no", load[0], load[1], load[2]);
    return answered ? 0 : 1;
}
