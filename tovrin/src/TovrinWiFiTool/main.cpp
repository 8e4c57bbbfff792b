// tovrin-wifi: a developer's window on the Wi-Fi radio the application uses,
// on the simulated world (TOVRIN_PLATFORM=sim) or on NetworkManager. Prints
// one JSON document; a failure prints {"error": ...} on standard error and
// exits with 1 (a document that could not be written too: {"error": "output",
// "message": the system's reason}), a wrong command line with 2. A reader that
// closed the pipe ends it by SIGPIPE. Not installed.
//
//   tovrin-wifi scan
//   tovrin-wifi current [device]
//   tovrin-wifi join <ssid>          password from the application's secret store
//   tovrin-wifi remember <ssid>      stores the password read from standard input there
//   tovrin-wifi import <ssid>        the password the system saved (printed: handle with care)
//   tovrin-wifi power

#include "TovrinPlatform/LibsecretStore.hpp"
#include "TovrinPlatform/Syslog.hpp"
#include "TovrinPlatform/WiFiRadio.hpp"
#include "TovrinPlatform/WiFiRadioFacilities.hpp"
#include "support/environment.hpp"
#include "support/inherited_signals.hpp"
#include "support/standard_output.hpp"

#include <QCoreApplication>
#include <QCoroTask>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

namespace {

using tovrin::WiFiRadio;
using nlohmann::json;

// SSIDs are raw bytes; the document shows them as text, invalid bytes replaced.
std::string dump(const json& document)
{
    return document.dump(2, ' ', false, json::error_handler_t::replace);
}

// A document that cannot be written is reported on the way out (main).
int succeed(const json& document)
{
    orvane::support::standard_output::write(dump(document) + "\n");
    return 0;
}

int fail(const json& document)
{
    std::cerr << dump(document) << std::endl;
    return 1;
}

json scanError(const WiFiRadio::ScanError& error)
{
    if (const auto* failure = std::get_if<WiFiRadio::Failure>(&error)) {
        return {{"error", *failure == WiFiRadio::Failure::poweredOff ? "poweredOff" : "unreadable"}};
    }
    const auto& platform = std::get<tovrin::WiFiPlatformError>(error);
    return {{"error", "platform"}, {"code", platform.code}, {"message", platform.message}};
}

json snapshotDocument(const WiFiRadio::Snapshot& snapshot)
{
    return {{"device", snapshot.device},
            {"scanned", snapshot.scanned},
            {"personal", snapshot.personal},
            {"current", snapshot.current ? json(*snapshot.current) : json(nullptr)}};
}

QCoro::Task<int> run(std::vector<std::string> words)
{
    const std::string command = words.empty() ? "" : words[0];
    // The words first: a wrong command line touches neither the radio nor the secret store.
    const bool known = ((command == "scan" || command == "power") && words.size() == 1) ||
                       (command == "current" && words.size() <= 2) ||
                       ((command == "join" || command == "remember" || command == "import") && words.size() == 2);
    if (!known) {
        std::cerr << "usage: tovrin-wifi scan | current [device] | join <ssid> | remember <ssid> | import <ssid> | power"
                  << std::endl;
        co_return 2;
    }
    auto log = std::make_shared<tovrin::Syslog>();
    const auto facilities = tovrin::makeWiFiRadioFacilities(log);
    auto keychain = std::make_shared<tovrin::LibsecretStore>();
    auto passwords = std::make_shared<tovrin::WiFiPasswordStore>(
        std::string(tovrin::WiFiPasswordStore::applicationService), keychain);
    WiFiRadio radio({facilities.radio, passwords, facilities.power});

    if (command == "scan" && words.size() == 1) {
        const auto snapshot = co_await radio.scan();
        co_return snapshot ? succeed(snapshotDocument(*snapshot)) : fail(scanError(snapshot.error()));
    }
    if (command == "power" && words.size() == 1) {
        const auto onAC = radio.onAC();
        co_return succeed({{"onAC", onAC ? json(*onAC) : json(nullptr)}});
    }
    if (command == "current" && words.size() <= 2) {
        std::string device = words.size() == 2 ? words[1] : "";
        if (device.empty()) {
            const auto snapshot = co_await radio.scan();
            if (!snapshot) {
                co_return fail(scanError(snapshot.error()));
            }
            device = snapshot->device;
        }
        const auto network = co_await radio.currentNetwork(device);
        if (!network) {
            co_return fail(scanError(tovrin::WiFiPlatformError{network.error().code, network.error().message}));
        }
        co_return succeed({{"device", device}, {"current", *network ? json(**network) : json(nullptr)}});
    }
    if (command == "join" && words.size() == 2) {
        const auto snapshot = co_await radio.scan();
        if (!snapshot) {
            co_return fail(scanError(snapshot.error()));
        }
        const auto joined = co_await radio.join(words[1], *snapshot, [] { return true; });
        if (joined) {
            co_return succeed({{"joined", words[1]}, {"device", snapshot->device}});
        }
        const auto failure = tovrin::asJoinFailure(joined.error());
        co_return fail({{"error", failure ? failure->message() : "cancelled"},
                        {"code", failure ? failure->code : 0}});
    }
    if (command == "remember" && words.size() == 2) {
        std::string password;
        std::getline(std::cin, password);
        const auto saved = passwords->save(password, words[1]);
        co_return saved ? succeed({{"remembered", words[1]}})
                        : fail({{"error", saved.error().description()}, {"code", saved.error().status}});
    }
    if (command == "import" && words.size() == 2) {
        const auto password = co_await radio.importSystemPassword(words[1]);
        co_return password ? succeed({{"ssid", words[1]}, {"password", *password}})
                           : fail({{"error", password.error().description()}, {"code", password.error().status}});
    }
    std::cerr << "usage: tovrin-wifi scan | current [device] | join <ssid> | remember <ssid> | import <ssid> | power"
              << std::endl;
    co_return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    orvane::support::take_inherited_signals({SIGTERM});
    orvane::support::hold_closed_standard_descriptors();
    orvane::support::environment::forget_unset_variables();
    QCoreApplication application(argc, argv);
    std::vector<std::string> words(argv + 1, argv + argc);
    const int status = QCoro::waitFor(run(std::move(words)));
    if (const auto lost = orvane::support::standard_output::finish()) {
        return fail({{"error", "output"}, {"message", *lost}});
    }
    return status;
}
