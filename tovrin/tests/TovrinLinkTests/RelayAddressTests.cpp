// The relay address check.
#include <gtest/gtest.h>

#include "TovrinLink/RelayAddress.hpp"

namespace tovrin {
namespace {

TEST(RelayAddress, AcceptsHttpsOriginsOnly)
{
    const std::pair<const char*, const char*> accepted[] = {
        {"https://relay.example.com", "https://relay.example.com"},
        {"  https://relay.example.com/ \n", "https://relay.example.com"},
        {"\thttps://relay.example.com:8443\r\n", "https://relay.example.com:8443"},
        {"HTTPS://Relay.Example.com/", "https://relay.example.com"},
        {"https://[2001:db8::1]:443/", "https://[2001:db8::1]:443"},
        {"https://127.0.0.1:9000", "https://127.0.0.1:9000"},
    };
    for (const auto& [text, origin] : accepted) {
        const auto url = RelayAddress::validate(text);
        ASSERT_TRUE(url) << text;
        EXPECT_EQ(url->toString().toStdString(), origin) << text;
    }

    const char* refused[] = {
        "",
        "   ",
        "https://relay.example.com/v1",
        "https://relay.example.com//",
        "https://relay.example.com/ x",
        "http://relay.example.com",
        "wss://relay.example.com",
        "https://user@relay.example.com",
        "https://user:secret@relay.example.com",
        "https://:secret@relay.example.com",
        "https://@relay.example.com",
        "https://relay.example.com?",
        "https://relay.example.com#",
        "https://relay.example.com/?a=1",
        "https://relay.example.com#top",
        "relay.example.com",
        "//relay.example.com",
        "https://",
        "https:///",
        "https://:443",
        "https://relay.example.com:99999",
        "https://rel ay.example.com",
    };
    for (const char* text : refused) {
        const auto url = RelayAddress::validate(text);
        EXPECT_FALSE(url) << text << " gave " << (url ? url->toString().toStdString() : "");
        if (!url) {
            EXPECT_EQ(url.error(), LinkError::address) << text;
        }
    }
}

}  // namespace
}  // namespace tovrin
