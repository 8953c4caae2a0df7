// URL and body encoding of the request core.
#include <gtest/gtest.h>

#include "caldrix_sdk/http_client.h"

namespace caldrix::http {
namespace {

// The joining character depends on how the URL ends: "?" when there is no query, "&" after a
// query, and none after a closing "?" or "&". Pairs keep the order given, so b stays before a, and
// they go in front of a fragment, as in "?t=1#frag".
TEST(AppendQuery, AddsPairsAfterAnExistingQueryInOrder) {
    struct Case {
        const char* url;
        Pairs params;
        const char* expected;
    };
    const Case cases[] = {
        {"https://api.x/v1/a", {}, "https://api.x/v1/a"},
        {"https://api.x/v1/a", {{"token", "t"}, {"user", "u"}}, "https://api.x/v1/a?token=t&user=u"},
        {"https://api.x/v1/a?bomtype=bom", {{"token", "t"}}, "https://api.x/v1/a?bomtype=bom&token=t"},
        // A path that ends in "?" is followed directly by the pairs.
        {"https://api.x/v1/KiCad?",
         {{"sourceId", "s"}, {"token", "t"}},
         "https://api.x/v1/KiCad?sourceId=s&token=t"},
        {"https://api.x/v1/a?x=1&", {{"b", "2"}, {"a", "1"}}, "https://api.x/v1/a?x=1&b=2&a=1"},
        {"https://api.x/v1/a#frag", {{"t", "1"}}, "https://api.x/v1/a?t=1#frag"},
        // Values are form-encoded: reserved characters escaped, blank as "+".
        {"https://api.x/p",
         {{"partNumber", "R 10k/1%&x=y"}},
         "https://api.x/p?partNumber=R+10k%2F1%25%26x%3Dy"},
        {"https://api.x/p", {{"name", "Widerstand \xc3\xa4"}}, "https://api.x/p?name=Widerstand+%C3%A4"},
    };
    for (const auto& c : cases) EXPECT_EQ(append_query(c.url, c.params), c.expected) << c.url;
}

// The two encodings differ in the blank: %20 in a path segment, "+" in a form body. Letters,
// digits and "-_.~" pass unchanged.
TEST(Encoding, PathSegmentsAndFormBodies) {
    EXPECT_EQ(percent_encode("R&D / Lab X"), "R%26D%20%2F%20Lab%20X");
    EXPECT_EQ(percent_encode("a-b_c.d~e09AZ"), "a-b_c.d~e09AZ");
    // The slash is escaped too, so a value with "../" stays one segment and cannot climb to
    // another path.
    EXPECT_EQ(percent_encode("../x?y#z"), "..%2Fx%3Fy%23z");
    EXPECT_EQ(form_encode({{"grant_type", "password"}, {"username", "a@b.c"}, {"password", "p w&d="}}),
              "grant_type=password&username=a%40b.c&password=p+w%26d%3D");
}

// User name, password, path and query are dropped, while a port that is given stays.
TEST(HostOf, NamesHostAndPortOnly) {
    EXPECT_EQ(host_of("https://api.localhost:4433/v1/x?token=secret"), "api.localhost:4433");
    EXPECT_EQ(host_of("https://user:pw@api.caldrix.io/"), "api.caldrix.io");
    EXPECT_EQ(host_of("https://api.caldrix.io"), "api.caldrix.io");
}

}  // namespace
}  // namespace caldrix::http
