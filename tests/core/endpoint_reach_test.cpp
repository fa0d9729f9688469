#include "app/core/endpoint_reach.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST(EndpointReach, ClassifiesHostsAndUrls) {
    const struct {
        const char* address;
        EndpointReach reach;
    } cases[] = {
        {"", EndpointReach::loopback},
        {"http://localhost:11434/v1", EndpointReach::loopback},
        {"127.0.0.1:1234", EndpointReach::loopback},
        {"http://[::1]:8080", EndpointReach::loopback},
        {"HTTP://LOCALHOST", EndpointReach::loopback},
        {"http://user:secret@10.1.2.3:8080/x", EndpointReach::privateNetwork},
        {"172.16.0.1", EndpointReach::privateNetwork},
        {"172.31.255.255", EndpointReach::privateNetwork},
        {"172.32.0.1", EndpointReach::publicInternet},
        {"192.168.1.5", EndpointReach::privateNetwork},
        {"169.254.10.1", EndpointReach::privateNetwork},
        {"http://studio.local:1234", EndpointReach::privateNetwork},
        {"nas", EndpointReach::privateNetwork},
        {"http://[fd12:3456::1]:11434", EndpointReach::privateNetwork},
        {"fe80::1", EndpointReach::privateNetwork},
        {"2001:db8::1", EndpointReach::publicInternet},
        {"8.8.8.8", EndpointReach::publicInternet},
        {"https://api.example.com/v1", EndpointReach::publicInternet},
        {"10.0.0.1.example.com", EndpointReach::publicInternet},
    };
    for (const auto& c : cases)
        EXPECT_EQ(name(classifyEndpointReach(QString::fromUtf8(c.address))), name(c.reach)) << c.address;
}

}  // namespace
}  // namespace tarnwell
