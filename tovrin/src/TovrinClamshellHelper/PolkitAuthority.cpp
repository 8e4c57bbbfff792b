/*
 * Makes one blocking CheckAuthorization call over the system bus and reduces the reply to yes or
 * no. The owners from SdBus.hpp release the connection and the reply on every return, and each
 * step that fails ends in a refusal, so the caller is not told why.
 */
#include "TovrinClamshellHelper/PolkitAuthority.hpp"

#include "TovrinClamshellHelper/SdBus.hpp"

#include <utility>

namespace tovrin {

namespace {

// No flags: in particular not AllowUserInteraction, so polkit never starts
// a password dialogue on the helper's behalf.
constexpr std::uint32_t noInteraction = 0;

}  // namespace

PolkitAuthority::PolkitAuthority(std::string actionId, std::chrono::milliseconds timeout)
    : actionId_(std::move(actionId)), timeout_(timeout)
{
}

bool PolkitAuthority::authorizes(const ProcessSubject& subject) const
{
    sd_bus* opened = nullptr;
    if (sd_bus_open_system(&opened) < 0) {
        return false;
    }
    sdbus::Bus bus(opened);
    // sd-bus counts in microseconds: 1500 ms is passed as 1500000.
    const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(timeout_).count();
    if (sd_bus_set_method_call_timeout(bus.get(), static_cast<std::uint64_t>(timeout)) < 0) {
        return false;
    }

    sd_bus_message* answered = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The variadic arguments must match the signature in type and width, hence the casts; 3 and 0
    // are the entry counts of the subject's and the details' dictionaries.
    int result = sd_bus_call_method(bus.get(), "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                    "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization", &error, &answered,
                                    "(sa{sv})sa{ss}us", "unix-process", 3, "pid", "u",
                                    static_cast<std::uint32_t>(subject.pid), "start-time", "t", subject.startTime,
                                    "uid", "i", static_cast<std::int32_t>(subject.uid), actionId_.c_str(), 0,
                                    noInteraction, "");
    sd_bus_error_free(&error);
    if (result < 0) {
        return false;
    }
    sdbus::Message reply(answered);
    // sd-bus writes a D-Bus boolean as an int, so a bool here would be overrun.
    int authorized = 0;
    int challenge = 0;
    if (sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_STRUCT, "bba{ss}") < 0 ||
        sd_bus_message_read(reply.get(), "bb", &authorized, &challenge) < 0) {
        return false;
    }
    return authorized != 0 && challenge == 0;
}

}  // namespace tovrin
