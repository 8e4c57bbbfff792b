// The strict Base64 every byte string of the link uses.
#include <gtest/gtest.h>

#include "TovrinLink/Base64.hpp"
#include "LinkTestSupport.hpp"

namespace tovrin {
namespace {

TEST(Base64, RfcVectorsBothWays)
{
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(linktest::bytesOf(plain)), encoded);
        EXPECT_EQ(base64Decode(encoded), linktest::bytesOf(plain)) << encoded;
    }
    const Bytes all = [] {
        Bytes b;
        for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
        return b;
    }();
    EXPECT_EQ(base64Decode(base64Encode(all)), all);
    EXPECT_EQ(base64Encode(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(Base64, RefusesAnythingButTheStandardForm)
{
    const char* refused[] = {
        "Zg",          // length not a multiple of 4
        "Zg=",         // idem
        "Zm9v\n",      // line break
        "Zm9v Zm9v",   // blank
        " Zm9v",       //
        "Zm9v\r\n",    //
        "Zg==Zg==",    // fill in the middle
        "Z===",        // three fill characters
        "====",        //
        "=Zm9",        // fill first
        "Zm-_",        // URL-safe alphabet
        "Zm9*",        // not in any alphabet
        "Zh==",        // leftover bits not zero ("Zg==" is the form)
        "Zm9=",        // idem ("Zm8=")
        "Zm\0v",       // a NUL byte (length 4 with the terminator cut)
    };
    for (const char* text : refused) {
        EXPECT_FALSE(base64Decode(text)) << text;
    }
    EXPECT_FALSE(base64Decode(std::string_view("Zm\0v", 4)));
}

}  // namespace
}  // namespace tovrin
