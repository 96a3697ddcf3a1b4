/*
 * Fixes how a listen address becomes the health URL: an empty or wildcard host turns into
 * localhost, a specific one is kept, and IPv6 brackets survive.
 */
#include <gtest/gtest.h>

#include "app/check.hpp"

TEST(HealthzURL, AsksLocalhostUnlessTheAddressNamesAHost) {
    using tamsel::app::healthzURL;
    EXPECT_EQ(healthzURL(":8080"), "http://localhost:8080/healthz");
    EXPECT_EQ(healthzURL(":9090"), "http://localhost:9090/healthz");
    EXPECT_EQ(healthzURL("0.0.0.0:9090"), "http://localhost:9090/healthz");
    EXPECT_EQ(healthzURL("[::]:9090"), "http://localhost:9090/healthz");
    EXPECT_EQ(healthzURL("127.0.0.1:9090"), "http://127.0.0.1:9090/healthz");
    EXPECT_EQ(healthzURL("[::1]:9090"), "http://[::1]:9090/healthz");
}
