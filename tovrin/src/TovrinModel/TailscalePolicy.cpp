/*
 * Reads the client's JSON status into a TailscaleState and picks the corrective step for a mode in
 * that state. decodeTailscaleState checks the shape before it looks at the meaning: malformed
 * input gives none, while a well-formed status with an unlisted backend name gives unavailable.
 * action then maps mode and state to at most one step. Nothing is kept between calls.
 */
#include "TovrinModel/TailscalePolicy.hpp"

#include <simdjson.h>

#include "TovrinModel/JsonMember.hpp"

namespace tovrin {

std::string_view rawValue(TailscaleMode mode)
{
    switch (mode) {
    case TailscaleMode::monitor:
        return "monitor";
    case TailscaleMode::keepOn:
        return "keepOn";
    case TailscaleMode::keepOff:
        return "keepOff";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "monitor";
}

std::optional<TailscaleMode> tailscaleModeFromRawValue(std::string_view text)
{
    // Searches through rawValue, so both directions share one spelling; a mode left out of
    // allTailscaleModes could be written but not read back.
    for (TailscaleMode mode : allTailscaleModes) {
        if (rawValue(mode) == text) {
            return mode;
        }
    }
    return std::nullopt;
}

std::string_view caseName(TailscaleState state)
{
    switch (state) {
    case TailscaleState::checking:
        return "checking";
    case TailscaleState::connected:
        return "connected";
    case TailscaleState::disconnected:
        return "disconnected";
    case TailscaleState::connecting:
        return "connecting";
    case TailscaleState::offline:
        return "offline";
    case TailscaleState::needsLogin:
        return "needsLogin";
    case TailscaleState::needsApproval:
        return "needsApproval";
    case TailscaleState::clientClosed:
        return "clientClosed";
    case TailscaleState::unavailable:
        return "unavailable";
    case TailscaleState::notInstalled:
        return "notInstalled";
    }
    return "unavailable";
}

std::optional<TailscaleState> decodeTailscaleState(std::string_view data)
{
    // The elements and the string view in backend point into the parser's storage, so the parser
    // must live until the last comparison below.
    simdjson::dom::parser parser;
    // Copies the input, because simdjson may read some bytes past the end of the text.
    const simdjson::padded_string padded(data);
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    simdjson::dom::object status;
    if (root.get_object().get(status) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    const auto backendValue = lastMember(status, "BackendState");
    std::string_view backend;
    if (!backendValue || backendValue->get_string().get(backend) != simdjson::SUCCESS) {
        return std::nullopt;
    }

    // Has three values: a missing or null Self or Online leaves it empty, while one of the wrong
    // type ends the decoding.
    std::optional<bool> online;
    if (const auto self = lastMember(status, "Self"); self && !self->is_null()) {
        simdjson::dom::object node;
        if (self->get_object().get(node) != simdjson::SUCCESS) {
            return std::nullopt;
        }
        if (const auto onlineValue = lastMember(node, "Online"); onlineValue && !onlineValue->is_null()) {
            bool flag = false;
            if (onlineValue->get_bool().get(flag) != simdjson::SUCCESS) {
                return std::nullopt;
            }
            online = flag;
        }
    }

    if (backend == "Running") {
        // Only an explicit false means offline; an empty online with Running counts as connected.
        return online == false ? TailscaleState::offline : TailscaleState::connected;
    }
    if (backend == "Stopped") {
        return TailscaleState::disconnected;
    }
    if (backend == "Starting") {
        return TailscaleState::connecting;
    }
    if (backend == "NeedsLogin") {
        return TailscaleState::needsLogin;
    }
    if (backend == "NeedsMachineAuth") {
        return TailscaleState::needsApproval;
    }
    return TailscaleState::unavailable;
}

std::optional<TailscaleAction> action(TailscaleMode mode, TailscaleState state)
{
    switch (mode) {
    case TailscaleMode::monitor:
        return std::nullopt;
    case TailscaleMode::keepOn:
        // connecting is left to finish, and needsLogin or needsApproval ask for no step here.
        if (state == TailscaleState::disconnected) {
            return TailscaleAction::connect;
        }
        if (state == TailscaleState::clientClosed) {
            return TailscaleAction::launch;
        }
        return std::nullopt;
    case TailscaleMode::keepOff:
        // offline belongs here because it is decoded from a Running backend.
        if (state == TailscaleState::connected || state == TailscaleState::connecting ||
            state == TailscaleState::offline) {
            return TailscaleAction::disconnect;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace tovrin
