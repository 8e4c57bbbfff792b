/*
 * Simulates scanning, joining and password lookup from the "wifi" object of the world file. Every
 * operation starts by parsing the file into a Radio through readRadio, so no network state is held
 * between calls and an edit shows at the next one. One wrongly typed member that the parser checks
 * refuses the whole radio rather than being skipped. scanFor hands out handles that associate
 * resolves against a fresh read. A successful associate writes the joined name back, where current
 * and scan then find it.
 */
#include "TovrinPlatform/SimulatedWiFiRadio.hpp"

#include "TovrinModel/SecretStore.hpp"
#include "TovrinModel/SystemLog.hpp"

#include <QCoroTimer>

#include <array>
#include <chrono>
#include <string_view>
#include <utility>

namespace tovrin {

namespace {

using nlohmann::json;

// `personal` decides whether associate checks a password. `password` is what the network accepts;
// without one, a personal network rejects every join.
struct Network {
    std::string ssid;
    bool personal = false;
    int strength = 0;
    std::optional<std::string> password;
};

struct SavedProfile {
    std::string ssid;
    std::string password;
    SavedPasswordDomain domain = SavedPasswordDomain::system;
};

// Left at its defaults, this is a world without Wi-Fi: power is on but there is no device, so
// usable refuses it.
struct Radio {
    std::optional<std::string> device;
    bool power = true;
    std::vector<Network> networks;
    std::optional<std::string> current;
    std::vector<SavedProfile> saved;
    double joinDelay = 0;
};

// A kind has to stand in one of these two tables to be accepted at all, and the table it stands in
// sets Network::personal. A new kind added to neither makes the whole radio unreadable.
constexpr std::array<std::string_view, 6> personalKinds = {"wep", "wpa", "wpa2", "wpa-wpa2", "wpa3", "wpa3-transition"};
constexpr std::array<std::string_view, 5> otherKinds = {"open", "wpa-enterprise", "wpa2-enterprise", "wpa3-enterprise",
                                                        "owe"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& kinds, const std::string& kind)
{
    for (auto known : kinds) {
        if (kind == known) {
            return true;
        }
    }
    return false;
}

// Three outcomes: an absent or null member is a success holding no text, a string is a success
// holding it, and anything else is an error. Callers therefore test the outer result first and the
// inner optional after.
tl::expected<std::optional<std::string>, std::string> optionalText(const json& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        return tl::make_unexpected(std::string("\"") + key + "\" is not a text");
    }
    return found->get<std::string>();
}

tl::expected<Network, std::string> network(const json& entry)
{
    if (!entry.is_object()) {
        return tl::make_unexpected("a network is not an object");
    }
    Network parsed;
    auto ssid = optionalText(entry, "ssid");
    if (!ssid) {
        return tl::make_unexpected(ssid.error());
    }
    // A missing name reads as the empty text and is not an error.
    parsed.ssid = ssid->value_or("");
    auto security = optionalText(entry, "security");
    if (!security) {
        return tl::make_unexpected(security.error());
    }
    // An entry that names no security is an open network, whereas an unknown name is an error, so
    // a misspelt "wpa2" does not quietly become open.
    const std::string kind = security->value_or("open");
    if (!among(personalKinds, kind) && !among(otherKinds, kind)) {
        return tl::make_unexpected("unknown security \"" + kind + "\"");
    }
    parsed.personal = among(personalKinds, kind);
    if (auto strength = entry.find("strength"); strength != entry.end()) {
        if (!strength->is_number()) {
            return tl::make_unexpected("\"strength\" is not a number");
        }
        // A fraction is cut towards zero: -50.7 becomes -50.
        parsed.strength = strength->get<int>();
    }
    auto password = optionalText(entry, "password");
    if (!password) {
        return tl::make_unexpected(password.error());
    }
    parsed.password = *password;
    return parsed;
}

tl::expected<SavedProfile, std::string> savedProfile(const json& entry)
{
    if (!entry.is_object()) {
        return tl::make_unexpected("a saved profile is not an object");
    }
    auto ssid = optionalText(entry, "ssid");
    auto password = optionalText(entry, "password");
    auto domain = optionalText(entry, "domain");
    if (!ssid || !password || !domain) {
        return tl::make_unexpected(!ssid ? ssid.error() : !password ? password.error() : domain.error());
    }
    SavedProfile parsed{ssid->value_or(""), password->value_or(""), SavedPasswordDomain::system};
    // A missing domain keeps the system default set above. The has_value test below is needed
    // because an empty optional also compares unequal to "system" and would otherwise be
    // dereferenced for the message.
    if (*domain == "user") {
        parsed.domain = SavedPasswordDomain::user;
    } else if (domain->has_value() && *domain != "system") {
        return tl::make_unexpected("unknown domain \"" + **domain + "\"");
    }
    return parsed;
}

// An absent or null list is empty. The first entry that fails to parse ends the whole list with
// its error, and the entries before it are dropped.
template <class T, class Parse>
tl::expected<std::vector<T>, std::string> list(const json& object, const char* key, Parse parse)
{
    std::vector<T> items;
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return items;
    }
    if (!found->is_array()) {
        return tl::make_unexpected(std::string("\"") + key + "\" is not a list");
    }
    for (const auto& entry : *found) {
        auto item = parse(entry);
        if (!item) {
            return tl::make_unexpected(item.error());
        }
        items.push_back(std::move(*item));
    }
    return items;
}

// Builds the radio member by member and stops at the first error, so callers get either a complete
// Radio or a description, never a partly filled one.
tl::expected<Radio, std::string> radioIn(const json& world)
{
    Radio radio;
    auto found = world.find("wifi");
    if (found == world.end() || found->is_null()) {
        return radio;  // a world without Wi-Fi: no interface
    }
    const json& wifi = *found;
    if (!wifi.is_object()) {
        return tl::make_unexpected("\"wifi\" is not an object");
    }
    auto device = optionalText(wifi, "device");
    auto current = optionalText(wifi, "current");
    if (!device || !current) {
        return tl::make_unexpected(!device ? device.error() : current.error());
    }
    radio.device = *device;
    radio.current = *current;
    if (auto power = wifi.find("power"); power != wifi.end()) {
        if (!power->is_boolean()) {
            return tl::make_unexpected("\"power\" is not true or false");
        }
        radio.power = power->get<bool>();
    }
    if (auto delay = wifi.find("joinDelay"); delay != wifi.end()) {
        // Both ends are allowed: 0 and 60 pass, -1 and 60.5 are errors. The bound limits how long
        // associate can sleep.
        if (!delay->is_number() || delay->get<double>() < 0 || delay->get<double>() > 60) {
            return tl::make_unexpected("\"joinDelay\" is not a number of seconds up to 60");
        }
        radio.joinDelay = delay->get<double>();
    }
    auto networks = list<Network>(wifi, "networks", network);
    if (!networks) {
        return tl::make_unexpected(networks.error());
    }
    radio.networks = std::move(*networks);
    auto saved = list<SavedProfile>(wifi, "saved", savedProfile);
    if (!saved) {
        return tl::make_unexpected(saved.error());
    }
    radio.saved = std::move(*saved);
    return radio;
}

// The caller's device name must equal the world's. An empty device in the file counts as none, so
// an empty name never matches.
bool usable(const Radio& radio, const std::string& device)
{
    return radio.device && !radio.device->empty() && *radio.device == device && radio.power;
}

// Also the answer when there is no interface or when another device was asked for, not just when
// the power is off.
WiFiRadioRefusal poweredOff() { return {WiFiRadioRefusal::Kind::poweredOff, 0, "no Wi-Fi interface is on"}; }

}  // namespace

SimulatedWiFiRadio::SimulatedWiFiRadio(std::string worldFolder, std::shared_ptr<SystemLog> log)
    : world_(std::move(worldFolder))
    , log_(std::move(log))
{
}

namespace {

// The radio of the world, or the refusal a damaged file gives (logged once per read).
tl::expected<Radio, WiFiRadioRefusal> readRadio(const SimulatedWorldFile& world, SystemLog* log)
{
    // radioIn runs only if the file was read, so the error is either the file's or the parser's. A
    // null log keeps the refusal but writes no line.
    auto parsed = world.read().and_then(radioIn);
    if (!parsed) {
        const std::string line = "Simulated Wi-Fi: cannot use " + world.path() + ": " + parsed.error();
        if (log != nullptr) {
            log->write(line);
        }
        return tl::unexpected(WiFiRadioRefusal{WiFiRadioRefusal::Kind::failed, 0, line});
    }
    return std::move(*parsed);
}

}  // namespace

QCoro::Task<WiFiRadioResult<WiFiRadioReading>> SimulatedWiFiRadio::scan()
{
    auto radio = readRadio(world_, log_.get());
    if (!radio) {
        co_return tl::unexpected(radio.error());
    }
    // The test of usable without a name to compare, because here the caller learns the device from
    // the reading.
    if (!radio->device || radio->device->empty() || !radio->power) {
        co_return tl::unexpected(poweredOff());
    }
    WiFiRadioReading reading;
    reading.device = *radio->device;
    for (const auto& network : radio->networks) {
        reading.accessPoints.push_back({network.ssid, network.personal, network.strength, {}});
    }
    reading.current = radio->current;
    co_return reading;
}

QCoro::Task<WiFiRadioResult<std::vector<WiFiAccessPoint>>> SimulatedWiFiRadio::scanFor(std::string device,
                                                                                        std::string ssid)
{
    auto radio = readRadio(world_, log_.get());
    if (!radio) {
        co_return tl::unexpected(radio.error());
    }
    if (!usable(*radio, device)) {
        co_return tl::unexpected(poweredOff());
    }
    std::vector<WiFiAccessPoint> heard;
    for (std::size_t index = 0; index < radio->networks.size(); ++index) {
        const auto& network = radio->networks[index];
        if (network.ssid == ssid) {
            // The handle is the entry's position in the whole "networks" list, not among the
            // matches. With Home, Cafe, Home, a scan for Home yields handles "0" and "2", which
            // lets associate tell two networks of one name apart.
            heard.push_back({network.ssid, network.personal, network.strength, std::to_string(index)});
        }
    }
    co_return heard;
}

QCoro::Task<std::optional<std::string>> SimulatedWiFiRadio::current(std::string device)
{
    // Passes no log, so asking for the current network of a damaged world gives none without
    // adding a log line.
    auto radio = readRadio(world_, nullptr);
    // An empty name stands for the world's own interface; it still has to pass usable, so a radio
    // that is off gives none.
    if (radio && device.empty() && radio->device) {
        device = *radio->device;
    }
    if (!radio || !usable(*radio, device)) {
        co_return std::nullopt;
    }
    co_return radio->current;
}

QCoro::Task<WiFiRadioResult<void>> SimulatedWiFiRadio::associate(std::string device, WiFiAccessPoint accessPoint,
                                                                std::optional<std::string> password)
{
    auto radio = readRadio(world_, log_.get());
    if (!radio) {
        co_return tl::unexpected(radio.error());
    }
    if (!usable(*radio, device)) {
        co_return tl::unexpected(poweredOff());
    }
    // The strongest network of that name, or the one the targeted scan chose.
    const Network* target = nullptr;
    // The name must match even when a handle is given, so a handle whose position now holds
    // another name finds nothing. Without a handle, Home at -70 and Home at -50 give the second;
    // on equal strength the earlier entry stays. With a handle that matches no position, strength
    // is not consulted and the join is rejected.
    for (std::size_t index = 0; index < radio->networks.size(); ++index) {
        const auto& network = radio->networks[index];
        if (network.ssid != accessPoint.ssid) {
            continue;
        }
        if (accessPoint.handle == std::to_string(index)) {
            target = &network;
            break;
        }
        if (accessPoint.handle.empty() && (target == nullptr || network.strength > target->strength)) {
            target = &network;
        }
    }
    if (target == nullptr) {
        co_return tl::unexpected(WiFiRadioRefusal{WiFiRadioRefusal::Kind::rejected, 0, "no such network around"});
    }
    const Network chosen = *target;
    // Other kinds skip this test, so a password given for an open network is ignored. Both sides
    // are optionals: a personal network with no password in the world differs from any given one.
    if (chosen.personal && (!password || password != chosen.password)) {
        // A wrong password takes as long as a successful join; the refusals above return at once.
        co_await QCoro::sleepFor(std::chrono::duration<double>(radio->joinDelay));
        co_return tl::unexpected(WiFiRadioRefusal{WiFiRadioRefusal::Kind::rejected, noSecrets, "wrong password"});
    }
    co_await QCoro::sleepFor(std::chrono::duration<double>(radio->joinDelay));
    // The file may have been edited during the sleep. Reading it again keeps those edits to
    // "wifi", which would be lost if the object written below came from before the wait.
    auto now = world_.read();
    if (!now) {
        co_return tl::unexpected(WiFiRadioRefusal{WiFiRadioRefusal::Kind::failed, 0, now.error()});
    }
    json wifi = now->value("wifi", json::object());
    wifi["current"] = chosen.ssid;
    auto written = world_.replace("wifi", wifi);
    if (!written) {
        co_return tl::unexpected(WiFiRadioRefusal{WiFiRadioRefusal::Kind::failed, 0, written.error()});
    }
    co_return WiFiRadioResult<void>();
}

QCoro::Task<std::pair<int, std::optional<std::string>>> SimulatedWiFiRadio::savedPassword(SavedPasswordDomain domain,
                                                                                          std::string ssid)
{
    using Answer = std::pair<int, std::optional<std::string>>;
    // A damaged world answers notAvailable, which keeps it apart from a readable one that has no
    // such profile.
    auto radio = readRadio(world_, log_.get());
    if (!radio) {
        co_return Answer{SecretStoreStatus::notAvailable, std::nullopt};
    }
    // Name and domain must both match, and the first match wins. A profile saved without a
    // password gives success with an empty text, not itemNotFound.
    for (const auto& profile : radio->saved) {
        if (profile.ssid == ssid && profile.domain == domain) {
            co_return Answer{SecretStoreStatus::success, profile.password};
        }
    }
    co_return Answer{SecretStoreStatus::itemNotFound, std::nullopt};
}

}  // namespace tovrin
