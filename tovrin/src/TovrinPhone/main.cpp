// tovrin_phone: a phone on the command line, for tests and for trying the
// phone link without a phone. It pairs from a pairing code (typed or read
// from a picture of the QR code), keeps its record in the user's secret
// store, and reads or sets the computer's state through the relay.
//
// Exit status: 0 done, 1 refused by the computer, 2 time-out, link failure
// or an answer that could not be written (the reason on standard error),
// 64 usage. A reader that closed the pipe ends it by SIGPIPE.

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <fcntl.h>
#include <unistd.h>

#include "TovrinLink/PairCodeImage.hpp"
#include "TovrinLink/PhoneRemote.hpp"
#include "TovrinPlatform/ClamshellFacilities.hpp"
#include "TovrinPlatform/LibsecretStore.hpp"
#include "TovrinPlatform/OffMainThread.hpp"
#include "support/environment.hpp"
#include "support/inherited_signals.hpp"
#include "support/standard_output.hpp"

namespace tovrin {
namespace {

constexpr int exitDone = 0;
constexpr int exitRefused = 1;
constexpr int exitFailed = 2;
constexpr int exitUsage = 64;
// How long pairing may take until the computer's first reply confirms it.
constexpr double pairSeconds = 30;
// How long a connection may take until the first status arrives.
constexpr double connectSeconds = 15;

constexpr const char* usageText =
    "usage: tovrin_phone [--account NAME] [--ca FILE] [--name NAME] COMMAND\n"
    "  pair - | pair --image PNG      pair with the computer showing the code, read\n"
    "                                 from standard input or from a picture of it\n"
    "  pair CODE                      the same; the code is then visible to other\n"
    "                                 users of this computer until the program has\n"
    "                                 started, and stays in the shell's history\n"
    "  status [--watch]               print the computer's status as JSON\n"
    "  send read|wake|duration|wifi|ruleSet|tailscale [PAYLOAD]\n"
    "  forget                         delete this phone's pairing\n"
    "  shell                          one connection; commands on standard input\n";

// The whole of a file the user named (a pipe such as /dev/stdin too); on a
// failure, why: the system's own text.
std::optional<QByteArray> readNamedFile(const std::string& path, std::string& why)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            why = std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        bytes.append(buffer, got);
    }
    ::close(fd);
    return bytes;
}

// Overwrites a secret's plain text once it has been used.
void wipe(std::string& secret)
{
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

void wipe(char* secret)
{
    if (secret != nullptr) OPENSSL_cleanse(secret, std::strlen(secret));
}

// The first line of standard input, without its line end.
std::string readCodeLine()
{
    std::string line;
    std::getline(std::cin, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    return line;
}

// One line of JSON; after a line that could not be written nothing more is
// written, and the program stops where it would print again.
void printJson(const linkjson::Json& json)
{
    orvane::support::standard_output::write(linkjson::dump(json) + "\n");
}

bool outputLost()
{
    return orvane::support::standard_output::failure().has_value();
}

void printError(std::string_view text)
{
    linkjson::Json json = linkjson::Json::object();
    json["error"] = std::string(text);
    printJson(json);
}

void printStatus(const PhoneRemote& phone)
{
    linkjson::Json json = linkjson::Json::object();
    if (phone.status()) json["status"] = toJson(*phone.status());
    if (phone.error()) json["error"] = *phone.error();
    printJson(json);
}

// "wake always" and the like; none when the words make no command.
std::optional<RemoteCommand> commandOf(const std::vector<std::string>& words)
{
    if (words.empty()) return std::nullopt;
    const std::string& kind = words[0];
    const std::string payload = words.size() > 1 ? words[1] : std::string();
    if (words.size() > 2) return std::nullopt;
    if (kind == "read" && words.size() == 1) return RemoteCommand::read();
    if (words.size() != 2) return std::nullopt;
    if (kind == "wake") return RemoteCommand::wake(payload);
    if (kind == "duration") return RemoteCommand::duration(payload);
    if (kind == "wifi") return RemoteCommand::wifi(payload);
    if (kind == "tailscale") return RemoteCommand::tailscale(payload);
    if (kind == "ruleSet") {
        const auto id = Uuid::parse(payload);
        if (!id) return std::nullopt;
        return RemoteCommand::ruleSet(*id);
    }
    return std::nullopt;
}

// Runs the event loop until `done` holds (true) or `seconds` pass (false).
bool waitUntil(const std::function<bool()>& done, double seconds)
{
    if (done()) return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    poll.start(10);
    bool timedOut = false;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    loop.exec();
    return !timedOut || done();
}

// Sends one command on a running connection and waits for its end.
int runCommand(PhoneRemote& phone, const RemoteCommand& command)
{
    if (!waitUntil([&] { return phone.online(); }, connectSeconds)) {
        printError(phone.error().value_or("no answer from the computer"));
        return exitFailed;
    }
    if (command.kind() == RemoteCommand::Kind::read) {
        printStatus(phone);
        return exitDone;
    }
    phone.submit(command);
    if (!phone.working()) {
        printError("the command could not be sent");
        return exitFailed;
    }
    waitUntil([&] { return !phone.working(); }, PhoneRemote::timeoutSeconds + 2 * PhoneRemote::pollSeconds);
    printStatus(phone);
    if (!phone.error()) return exitDone;
    if (*phone.error() == PhoneRemote::commandTimeoutError || *phone.error() == PhoneRemote::linkLostError) {
        return exitFailed;
    }
    return exitRefused;
}

std::vector<std::string> wordsOf(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// shell: one command a line; the connection stays between them. Standard
// input is read as it comes, so the link keeps polling while the next line
// is awaited and a command typed after a long pause finds it alive.
int runShell(PhoneRemote& phone)
{
    int last = exitDone;
    std::string pending;
    QEventLoop loop;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    // False once the shell should end.
    const auto handle = [&](const std::string& line) {
        const auto words = wordsOf(line);
        if (words.empty()) return true;
        if (words[0] == "quit" || words[0] == "exit") return false;
        std::optional<RemoteCommand> next;
        if (words[0] == "status" && words.size() == 1) next = RemoteCommand::read();
        if (words[0] == "send") next = commandOf(std::vector<std::string>(words.begin() + 1, words.end()));
        if (next) {
            last = runCommand(phone, *next);
        } else {
            printError("unknown command");
            last = exitUsage;
        }
        return !outputLost();
    };
    QObject::connect(&input, &QSocketNotifier::activated, &loop, [&] {
        // No new input while a command waits for its answer inside.
        input.setEnabled(false);
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            input.setEnabled(true);
            return;
        }
        if (got <= 0) {
            if (!pending.empty()) handle(std::exchange(pending, {}));
            loop.quit();
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!handle(line)) {
                loop.quit();
                return;
            }
        }
        input.setEnabled(true);
    });
    loop.exec();
    return last;
}

// `pair CODE`: the code, taken out of the command line, which every user of
// the computer can read. Called first thing, before the application or
// anything else is set up; the program's only copy from then on. None for
// any other command line. Reads the options as run() does.
std::optional<std::string> takeCodeArgument(int argc, char** argv)
{
    int i = 1;
    while (i < argc && std::string_view(argv[i]).starts_with("--")) {
        if (i + 1 >= argc) return std::nullopt;
        i += 2;
    }
    if (i + 2 != argc || std::string_view(argv[i]) != "pair" || std::string_view(argv[i + 1]) == "-") {
        return std::nullopt;
    }
    std::string code = argv[i + 1];
    wipe(argv[i + 1]);
    return code;
}

// `takenCode`: what takeCodeArgument() took, if anything.
int run(int argc, char** argv, std::optional<std::string>& takenCode)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string account = "phone-simulator";
    std::string phoneName = "tovrin_phone";
    std::optional<std::string> caFile;
    std::size_t i = 0;
    for (; i < args.size() && args[i].starts_with("--"); ++i) {
        const std::string& option = args[i];
        if (i + 1 >= args.size()) {
            std::cerr << usageText;
            return exitUsage;
        }
        if (option == "--account") {
            account = args[++i];
        } else if (option == "--ca") {
            caFile = args[++i];
        } else if (option == "--name") {
            phoneName = args[++i];
        } else {
            std::cerr << usageText;
            return exitUsage;
        }
    }
    if (account == "paired-phone" || account.empty()) {
        std::cerr << "tovrin_phone: the account \"" << account << "\" is the computer's own\n";
        return exitUsage;
    }
    if (i >= args.size()) {
        std::cerr << usageText;
        return exitUsage;
    }
    const std::string verb = args[i++];
    std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

    // The whole command line is checked before anything is read or opened.
    const bool pairFromImage = verb == "pair" && rest.size() == 2 && rest[0] == "--image";
    const bool pairFromInput = verb == "pair" && rest.size() == 1 && rest[0] == "-";
    const bool pairFromWord = verb == "pair" && rest.size() == 1 && takenCode;
    const bool watch = verb == "status" && rest.size() == 1 && rest[0] == "--watch";
    std::optional<RemoteCommand> command;
    if (verb == "pair") {
        if (!pairFromImage && !pairFromInput && !pairFromWord) {
            std::cerr << usageText;
            return exitUsage;
        }
    } else if (verb == "status" && (rest.empty() || watch)) {
        command = RemoteCommand::read();
    } else if (verb == "send") {
        command = commandOf(rest);
        if (!command) {
            std::cerr << usageText;
            return exitUsage;
        }
    } else if ((verb != "shell" && verb != "forget") || !rest.empty()) {
        std::cerr << usageText;
        return exitUsage;
    }

    const char* platform = std::getenv("TOVRIN_PLATFORM");
    const bool simulated = platform != nullptr && std::string_view(platform) == "sim";
    RelayTrust trust = RelayTrust::forApplication(simulated ? QString::fromStdString(simulatedWorldFolder()) : QString());
    if (caFile) {
        std::string why;
        const auto pem = readNamedFile(*caFile, why);
        if (!pem) {
            std::cerr << "tovrin_phone: cannot read " << *caFile << ": " << why << "\n";
            return exitUsage;
        }
        trust.extraAuthorities += QSslCertificate::fromData(*pem, QSsl::Pem);
    }
    PhoneRemote phone(std::make_shared<LibsecretStore>(), account, std::make_shared<BootClock>(), trust);

    if (verb == "pair") {
        std::string code;
        if (pairFromImage) {
            std::string why;
            const auto picture = readNamedFile(rest[1], why);
            if (!picture) {
                std::cerr << "tovrin_phone: cannot read " << rest[1] << ": " << why << "\n";
                return exitUsage;
            }
            auto read = PairCodeImage::read(*picture);
            if (!read) {
                printError(errorDescription(read.error()));
                return exitFailed;
            }
            code = std::exchange(*read, {});
        } else if (pairFromInput) {
            code = readCodeLine();
        } else {
            code = *takenCode;
            wipe(*takenCode);
        }
        auto paired = phone.pair(code, phoneName);
        wipe(code);
        if (!paired) {
            printError(paired.error().message);
            return exitFailed;
        }
        if (!waitUntil([&] { return !phone.confirming(); }, pairSeconds)) {
            printError(phone.error().value_or("the computer did not confirm the pairing"));
            return exitFailed;
        }
        printStatus(phone);
        return exitDone;
    }
    if (verb == "forget") {
        phone.forget();
        if (phone.error()) {
            printError(*phone.error());
            return exitFailed;
        }
        return exitDone;
    }

    phone.resume();
    if (!phone.device()) {
        printError(phone.error().value_or("this phone is not paired"));
        return exitFailed;
    }
    if (command) {
        const int status = runCommand(phone, *command);
        if (!watch || status != exitDone) return status;
        // Every new status, until the link fails for good or the program is ended.
        std::optional<double> shown = ReferenceClock::seconds(phone.status()->sampled);
        if (outputLost()) return exitFailed;
        QObject::connect(&phone, &PhoneRemote::changed, [&] {
            if (phone.status() && ReferenceClock::seconds(phone.status()->sampled) != shown) {
                shown = ReferenceClock::seconds(phone.status()->sampled);
                printStatus(phone);
                // Statuses nobody can read: the watch ends.
                if (outputLost()) QCoreApplication::exit(exitFailed);
            }
        });
        return QCoreApplication::exec();
    }

    return runShell(phone);
}
}  // namespace
}  // namespace tovrin

int main(int argc, char** argv)
{
    // Before anything else: the code is readable in the process list until then.
    auto code = tovrin::takeCodeArgument(argc, argv);
    orvane::support::take_inherited_signals({SIGTERM});
    orvane::support::hold_closed_standard_descriptors();
    orvane::support::environment::forget_unset_variables();
    // A GUI application only for reading pictures; nothing is shown.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    const int status = tovrin::run(argc, argv, code);
    // A store call still under way (a keyring that does not answer) lands nowhere.
    tovrin::endOffMainThreadCalls();
    if (code) tovrin::wipe(*code);
    // An answer that did not reach its file is no answer.
    if (const auto lost = orvane::support::standard_output::finish()) {
        std::cerr << "tovrin_phone: cannot write to standard output: " << *lost << "\n";
        return tovrin::exitFailed;
    }
    return status;
}
