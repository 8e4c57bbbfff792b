/*
 * Checks how location access for Wi-Fi is reduced to one state and which action that state offers.
 * The first test builds the state from three inputs: whether location services are on, the
 * authorization status and whether a request was made. The second starts from each state directly
 * and checks its action.
 */
#include <gtest/gtest.h>

#include "TovrinModel/WiFiLocationAccess.hpp"

namespace tovrin {
namespace {

using Access = LocationAuthorizationStatus;
using A = WiFiLocationAccess::Action;

TEST(WiFiLocationAccess, StateFromServicesStatusAndRequest) {
    // Services being off outranks each status tried with it. The request flag only separates
    // `notRequested` from `waiting` while the status is `notDetermined`. `authorizedWhenInUse` is
    // not enough to count as allowed, and the numbers cast from 7 and -1 end in `restricted` too,
    // so an unexpected status never grants access.
    const struct {
        bool services;
        Access status;
        bool requested;
        WiFiLocationAccess::Value expected;
    } cases[] = {
        {false, Access::authorizedAlways, false, WiFiLocationAccess::servicesOff},
        {false, Access::notDetermined, true, WiFiLocationAccess::servicesOff},
        {false, Access::denied, false, WiFiLocationAccess::servicesOff},
        {true, Access::notDetermined, false, WiFiLocationAccess::notRequested},
        {true, Access::notDetermined, true, WiFiLocationAccess::waiting},
        {true, Access::denied, false, WiFiLocationAccess::denied},
        {true, Access::denied, true, WiFiLocationAccess::denied},
        {true, Access::authorizedAlways, true, WiFiLocationAccess::allowed},
        {true, Access::authorizedAlways, false, WiFiLocationAccess::allowed},
        {true, Access::authorizedWhenInUse, false, WiFiLocationAccess::restricted},
        {true, Access::restricted, true, WiFiLocationAccess::restricted},
        {true, static_cast<Access>(7), false, WiFiLocationAccess::restricted},
        {true, static_cast<Access>(-1), false, WiFiLocationAccess::restricted},
    };
    for (const auto& c : cases) {
        // The rows have no name, so the three inputs are printed to identify a failing one.
        SCOPED_TRACE(::testing::Message() << c.services << " " << static_cast<int>(c.status) << " " << c.requested);
        EXPECT_EQ(WiFiLocationAccess(c.services, c.status, c.requested), c.expected);
    }
}

TEST(WiFiLocationAccess, ActionOfEveryState) {
    const struct {
        WiFiLocationAccess::Value state;
        std::optional<A> action;
    } cases[] = {
        {WiFiLocationAccess::checking, std::nullopt},  {WiFiLocationAccess::notRequested, A::request},
        {WiFiLocationAccess::waiting, A::settings},    {WiFiLocationAccess::allowed, std::nullopt},
        {WiFiLocationAccess::denied, A::settings},     {WiFiLocationAccess::restricted, A::settings},
        {WiFiLocationAccess::servicesOff, A::settings},
    };
    // Forces a new state to get a row here, so its action has to be chosen deliberately.
    ASSERT_EQ(std::size(cases), allWiFiLocationAccessStates.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        EXPECT_EQ(WiFiLocationAccess(c.state).action(), c.action);
    }
}

}  // namespace
}  // namespace tovrin
