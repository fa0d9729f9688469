/*
 * Pins the warning texts for an endpoint, which depend on how far its address reaches and on
 * whether the provider is a cloud one. Single calls to endpointReachTexts stand for the cases, and
 * an ASSERT on the returned optional stops the test before an empty one is read.
 */
#include "app/llm/endpoint_reach_notice.h"

#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST(EndpointReachNoticeTest, TextsFollowReachAndCloud) {
    EXPECT_FALSE(endpointReachTexts(EndpointReach::loopback, QStringLiteral("OpenAI"), true).has_value())
        << "a loopback endpoint shows nothing, whatever the rest";

    // The data phrase goes in lower case: the summary opens with it capitalised, while the main
    // text sets it mid-sentence unchanged.
    const auto cloud = endpointReachTexts(EndpointReach::publicInternet, QStringLiteral("OpenAI"), true,
                                          QStringLiteral("the source code in this folder"));
    ASSERT_TRUE(cloud);
    EXPECT_EQ(cloud->summary, QStringLiteral("The source code in this folder is sent to OpenAI's servers."));
    EXPECT_TRUE(cloud->main.startsWith(QStringLiteral("Everything the AI sees \u2014 the source code in this folder \u2014")));
    EXPECT_TRUE(cloud->errorColours);

    const auto lan = endpointReachTexts(EndpointReach::privateNetwork, QStringLiteral("Ollama"), false);
    ASSERT_TRUE(lan);
    EXPECT_EQ(lan->summary, QStringLiteral("This Ollama server is on your local network."));
    EXPECT_TRUE(lan->main.endsWith(QStringLiteral("anyone who can reach it can read the prompts you send.")));
    EXPECT_FALSE(lan->errorColours);

    const auto open = endpointReachTexts(EndpointReach::publicInternet, QStringLiteral("Ollama"), false);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->hint, QStringLiteral("Plain http:// to a public host is blocked \u2014 use an https:// address."));
}

}  // namespace
}  // namespace tarnwell
