#include <gtest/gtest.h>

#include "TovrinModel/WiFiLocationAccess.hpp"

namespace tovrin {
namespace {

using S = LocationAuthorizationStatus;
using A = WiFiLocationAccess::Action;

TEST(WiFiLocationAccess, StateFromServicesStatusAndRequest) {
    const struct {
        bool services;
        S status;
        bool requested;
        WiFiLocationAccess::Value expected;
    } cases[] = {
        {false, S::authorizedAlways, false, WiFiLocationAccess::servicesOff},
        {false, S::notDetermined, true, WiFiLocationAccess::servicesOff},
        {false, S::denied, false, WiFiLocationAccess::servicesOff},
        {true, S::notDetermined, false, WiFiLocationAccess::notRequested},
        {true, S::notDetermined, true, WiFiLocationAccess::waiting},
        {true, S::denied, false, WiFiLocationAccess::denied},
        {true, S::denied, true, WiFiLocationAccess::denied},
        {true, S::authorizedAlways, true, WiFiLocationAccess::allowed},
        {true, S::authorizedAlways, false, WiFiLocationAccess::allowed},
        {true, S::authorizedWhenInUse, false, WiFiLocationAccess::restricted},
        {true, S::restricted, true, WiFiLocationAccess::restricted},
        {true, static_cast<S>(7), false, WiFiLocationAccess::restricted},
        {true, static_cast<S>(-1), false, WiFiLocationAccess::restricted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.services << " " << static_cast<int>(c.status) << " " << c.requested);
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
    ASSERT_EQ(std::size(cases), allWiFiLocationAccessStates.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        EXPECT_EQ(WiFiLocationAccess(c.state).action(), c.action);
    }
}

}  // namespace
}  // namespace tovrin
