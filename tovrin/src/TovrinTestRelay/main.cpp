// tovrin_test_relay: the phone link's relay for tests and trials on this
// machine. Listens on 127.0.0.1 only and prints its port; a port that
// cannot be written ends it with status 1 and the reason (a reader that
// closed the pipe: by SIGPIPE).
//
//   tovrin_test_relay [--port N] [--tls DIR] [--stun] [--max-connections N] [--max-per-address N]
#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <string>
#include <utility>

#include "TovrinTestRelay/StunResponder.hpp"
#include "TovrinTestRelay/TestRelay.hpp"
#include "support/environment.hpp"
#include "support/inherited_signals.hpp"
#include "support/standard_output.hpp"

namespace {

// Whether what was printed reached standard output's file: else the reason,
// and status 1.
int finishAnswer()
{
    if (const auto lost = orvane::support::standard_output::finish()) {
        std::fprintf(stderr, "tovrin_test_relay: cannot write to standard output: %s\n", lost->c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    orvane::support::take_inherited_signals({SIGTERM});
    orvane::support::hold_closed_standard_descriptors();
    orvane::support::environment::forget_unset_variables();
    QCoreApplication application(argc, argv);
    QCommandLineParser options;
    options.setApplicationDescription("WebSocket relay of the phone link, on 127.0.0.1.");
    options.addHelpOption();
    options.addOption({"port", "Port to listen on (0: any free port).", "N", "0"});
    options.addOption({"tls", "Serve TLS with a CA and certificate kept in DIR (made on first use).", "DIR"});
    options.addOption({"stun", "Also answer STUN binding requests on UDP 127.0.0.1:3478."});
    options.addOption({"max-connections", "Connections open at once, in all.", "N",
                       QString::number(tovrin::TestRelay::defaultMaxConnections)});
    options.addOption({"max-per-address", "Connections open at once from one address.", "N",
                       QString::number(tovrin::TestRelay::defaultMaxPerAddress)});
    // Parsed here rather than by process(), whose help goes out as the
    // program exits, where a write that fails is never seen.
    if (!options.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "tovrin_test_relay: %s\n", qPrintable(options.errorText()));
        return 1;
    }
    if (options.isSet("help") || options.isSet("help-all")) {
        orvane::support::standard_output::write(options.helpText().toStdString());
        return finishAnswer();
    }

    tovrin::TestRelay::Limits limits;
    for (auto [name, field] : {std::pair{"max-connections", &limits.connections},
                               std::pair{"max-per-address", &limits.perAddress}}) {
        bool ok = false;
        *field = options.value(name).toInt(&ok);
        if (!ok || *field < 1) {
            std::fprintf(stderr, "tovrin_test_relay: --%s takes a number from 1\n", name);
            return 2;
        }
    }

    bool portOk = false;
    const uint port = options.value("port").toUInt(&portOk);
    if (!portOk || port > 65535) {
        std::fprintf(stderr, "tovrin_test_relay: --port takes a number from 0 to 65535\n");
        return 2;
    }
    std::optional<QSslConfiguration> tls;
    if (options.isSet("tls")) {
        const auto certificates = tovrin::relayCertificates(options.value("tls"));
        if (!certificates) {
            std::fprintf(stderr, "tovrin_test_relay: cannot make or read the certificates in %s\n",
                         qPrintable(options.value("tls")));
            return 1;
        }
        tls = certificates->server;
    }
    tovrin::TestRelay relay(limits);
    if (!relay.listen(static_cast<quint16>(port), tls)) {
        std::fprintf(stderr, "tovrin_test_relay: cannot listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    tovrin::StunResponder stun;
    if (options.isSet("stun") && !stun.listen(3478)) {
        std::fprintf(stderr, "tovrin_test_relay: cannot listen for STUN on 127.0.0.1:3478\n");
        return 1;
    }
    orvane::support::standard_output::write(std::to_string(relay.port()) + "\n");
    if (const int status = finishAnswer(); status != 0) return status;
    return application.exec();
}
