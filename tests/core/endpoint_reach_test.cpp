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
        // Loopback is only a loopback address, never a name that starts like one.
        {"http://127.attacker.example/v1", EndpointReach::publicInternet},
        {"http://127.0.0.1.nip.io/", EndpointReach::publicInternet},
        {"http://127.1:8080/", EndpointReach::loopback},
        {"http://[0:0:0:0:0:0:0:1]/", EndpointReach::loopback},
        {"http://2130706433/", EndpointReach::loopback},
        // A dotless integer is an address, not a machine name: 167772161 is 10.0.0.1, 134744072 is 8.8.8.8.
        {"http://167772161/", EndpointReach::publicInternet},
        {"http://134744072/", EndpointReach::publicInternet},
        // The resolver reads a leading zero as octal: 010.0.0.1 is 8.0.0.1.
        {"http://010.0.0.1/", EndpointReach::publicInternet},
        {"10.1.2", EndpointReach::publicInternet},
        {"10.1.2.3.4", EndpointReach::publicInternet},
        {"10.1.x.3", EndpointReach::publicInternet},
        {"192.169.0.1", EndpointReach::publicInternet},
        {"MyBox.LOCAL", EndpointReach::privateNetwork},
        {"llm.example.com:8080/v1", EndpointReach::publicInternet},
        {"http://[2001:db8::1]:80/", EndpointReach::publicInternet},
    };
    for (const auto& c : cases)
        EXPECT_EQ(name(classifyEndpointReach(QString::fromUtf8(c.address))), name(c.reach)) << c.address;
}

TEST(EndpointReach, PlainHttpOnlyToThisComputerAndTheLocalNetwork) {
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"http://api.example.com/v1", false},
        {"HTTP://API.EXAMPLE.COM/v1", false},
        {"http://127.attacker.example/v1", false},
        {"http://8.8.8.8:11434", false},
        {"https://api.example.com/v1", true},
        {"http://192.168.0.9:11434/v1", true},
        {"http://localhost:1234/v1", true},
        {"http://studio.local/v1", true},
        {"ftp://api.example.com/", true},
        {"", true},
    };
    for (const auto& c : cases) EXPECT_EQ(isTransportAllowed(QString::fromUtf8(c.url)), c.allowed) << c.url;
}

// Only a parsed loopback host counts: the names of loopback hosts elsewhere in the text must not
// let this computer's tools act on another machine.
TEST(EndpointReach, LoopbackMeansTheParsedHostIsThisComputer) {
    const struct {
        const char* url;
        bool loopback;
    } cases[] = {
        {"http://localhost:1234/v1", true},
        {"HTTP://LOCALHOST:1234/V1", true},
        {"  http://127.0.0.1:1234/v1/  ", true},
        {"http://127.8.9.10:1234", true},
        {"http://[::1]:1234/v1", true},
        {"localhost:1234", true},
        {"http://10.0.0.5/localhost", false},
        {"http://10.0.0.5:1234/v1?h=127.0.0.1", false},
        {"http://localhost.example.com:1234", false},
        {"http://my-localhost:1234", false},
        {"http://[fe80::1]:1234", false},
        {"fe80::1", false},
        {"http://[2001:db8::1]:1234", false},
        {"http://192.168.0.9:1234", false},
        {"http://user@127.0.0.1.example.com/", false},
        {"", false},
        {"http:///v1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isLoopbackEndpoint(QString::fromUtf8(c.url)), c.loopback) << c.url;
}

TEST(EndpointReach, UserInfoIsRemovedFromEveryUrlInAText) {
    EXPECT_EQ(withoutUserInfo(QStringLiteral("https://me:s3cret@llm.example.com/v1")),
              QStringLiteral("https://llm.example.com/v1"));
    EXPECT_EQ(withoutUserInfo(QStringLiteral("Error transferring http://u:p@10.0.0.2/x - http://token@h/y")),
              QStringLiteral("Error transferring http://10.0.0.2/x - http://h/y"));
    // An "@" after the host belongs to the path.
    EXPECT_EQ(withoutUserInfo(QStringLiteral("https://host/a@b")), QStringLiteral("https://host/a@b"));
}

}  // namespace
}  // namespace tarnwell
