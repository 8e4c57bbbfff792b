#pragma once
// What a test does when something it needs is not there; every test of both halves asks
// here, so the choice is made in one place.
//
// What `scripts/setup --tests` installs (Xvfb, trayer, xdotool, python3-dbusmock, the
// keyring's Secret Service, node, zbar-tools, qemu-user…) or starts (a private X server, a
// private bus): on a developer's machine without it the test skips and says what to
// install; under CI (CI=true, and scripts/test is what CI runs) it fails, since a run that
// skipped it would pass without having tested it.
// What the machine itself refuses (root, a user or network namespace, a file system or a
// /proc that cannot show the case) skips everywhere, and says that the machine refuses it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace tovrin::testing {

// Whether this run is CI's: CI sets CI=true.
inline bool underCi()
{
    const char* ci = std::getenv("CI");
    if (ci == nullptr) {
        return false;
    }
    const std::string_view value(ci);
    return !value.empty() && value != "false" && value != "0";
}

// What is missing for a test that writes to the Secret Service: the private one that
// scripts/with-secret-service starts (the user's own keyring is never used); empty when
// this run has it.
inline std::string missingPrivateSecretService()
{
    const char* marker = std::getenv("TOVRIN_PRIVATE_SECRET_SERVICE");
    if (marker != nullptr && std::string_view(marker) == "1" && std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) {
        return {};
    }
    return "a private Secret Service: run under scripts/with-secret-service (these tests never use the user's own "
           "keyring)";
}

}  // namespace tovrin::testing

// Where `missing` (what is missing and why, as a string; empty when nothing is) is not
// empty: skips the test, or fails it under CI. For what setting up the tests provides.
#define TOVRIN_NEED(missing)                                                                        \
    do {                                                                                            \
        const std::string tovrin_missing_ = (missing);                                              \
        if (!tovrin_missing_.empty()) {                                                             \
            if (::tovrin::testing::underCi()) {                                                     \
                GTEST_FAIL() << "needs " << tovrin_missing_                                         \
                             << " (under CI what scripts/setup --tests provides must be there)";    \
            }                                                                                       \
            GTEST_SKIP() << "needs " << tovrin_missing_;                                            \
        }                                                                                           \
    } while (false)

// Skips the test, or fails it under CI, where this run has no private Secret Service.
#define TOVRIN_NEED_PRIVATE_SECRET_SERVICE() TOVRIN_NEED(::tovrin::testing::missingPrivateSecretService())

// Skips the test, under CI too, where the machine refuses what it needs: `refused` (a
// string, empty when the machine allows it) says what it refuses.
#define TOVRIN_NEED_MACHINE(refused)                                                                \
    do {                                                                                            \
        const std::string tovrin_refused_ = (refused);                                              \
        if (!tovrin_refused_.empty()) {                                                             \
            GTEST_SKIP() << "the machine refuses it: " << tovrin_refused_;                          \
        }                                                                                           \
    } while (false)
