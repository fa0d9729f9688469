#include "app/llm/connection_test.h"

#include "app/llm/learned_limits.h"
#include "tests/support/local_http_server.h"
#include "tests/support/qt_printers.h"
#include "tests/support/run_task.h"

#include <QTest>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::LocalHttpServer;

AiSettings settingsFor(const QString& providerId, const QString& baseUrl, const QString& model) {
    AiSettings settings = AiSettings::defaults();
    settings.providerId = providerId;
    settings.baseUrl = baseUrl;
    settings.model = model;
    settings.apiKey = QStringLiteral("sk-test");
    settings.cloudConsent = {providerId};
    settings.loaded = true;
    return settings;
}

QStringList statuses(const ConnectionTestState& state) {
    QStringList out;
    for (const auto& stage : state.stages) out << name(stage.status);
    return out;
}

std::shared_ptr<OutputLimitsNotifier> memoryLimits(std::shared_ptr<SettingsMap> stored) {
    SettingsAccess access;
    access.read = [stored]() -> QCoro::Task<SettingsMap> { co_return SettingsMap(*stored); };
    access.update = [stored](std::function<void(SettingsMap&)> change) -> QCoro::Task<SettingsMap> {
        change(*stored);
        co_return SettingsMap(*stored);
    };
    return std::make_shared<OutputLimitsNotifier>(access);
}

TEST(ConnectionTestTest, AllFourStagesPassAndTheCloudCeilingIsRecorded) {
    LocalHttpServer http;
    http.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"data":[{"id":"gpt-a"},{"id":"gpt-b"}]})", "application/json");
    });
    http.server().Post("/v1/chat/completions", [](const httplib::Request& request, httplib::Response& response) {
        if (request.body.find("100000000") != std::string::npos) {
            response.status = 400;
            response.set_content(
                R"({"error":{"message":"max_completion_tokens is too large: 100000000. This model supports at most 16384 completion tokens"}})",
                "application/json");
            return;
        }
        response.set_content(R"({"choices":[{"message":{"content":"p"}}]})", "application/json");
    });
    http.start();
    auto stored = std::make_shared<SettingsMap>(SettingsMap::object());
    auto limits = memoryLimits(stored);
    ConnectionTestNotifier notifier(limits);
    const AiSettings settings = settingsFor(QStringLiteral("openai"), http.baseUrl() + QStringLiteral("/v1"),
                                            QStringLiteral("gpt-b"));
    test::runTask(notifier.run(settings));

    const ConnectionTestState& state = notifier.state();
    EXPECT_EQ(state.phase, LlmDiagnosticPhase::passed);
    EXPECT_EQ(statuses(state), (QStringList{"passed", "passed", "passed", "passed"}));
    EXPECT_EQ(state.sampleReply, QStringLiteral("p"));
    const auto requests = http.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find(R"("max_completion_tokens":1)"), std::string::npos) << requests[1].body;

    const QString report = formatConnectionTestReport(state);
    const QStringList lines = report.split(QLatin1Char('\n'));
    EXPECT_EQ(lines[0], QStringLiteral("LLM connection test"));
    EXPECT_EQ(lines[1], QStringLiteral("Base URL: ") + settings.baseUrl);
    EXPECT_EQ(lines[2], QStringLiteral("Model: gpt-b"));
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("Result: passed ("))) << lines[3].toStdString();
    EXPECT_EQ(lines[5], QStringLiteral("- Authentication accepted: passed \u2014 API key accepted"));
    EXPECT_EQ(lines[6], QStringLiteral("- Model available: passed \u2014 gpt-b"));
    EXPECT_TRUE(lines[7].startsWith(QStringLiteral("- Test reply received: passed \u2014 "))) << lines[7].toStdString();
    EXPECT_FALSE(report.contains(QStringLiteral("Error: ")));

    const QString key = modelLimitKey(settings.providerId, settings.baseUrl, settings.model);
    ASSERT_TRUE(QTest::qWaitFor([&] { return limits->state().contains(key); }));
    EXPECT_EQ(limits->state().value(key), 16384);
    EXPECT_TRUE(QTest::qWaitFor([&] { return stored->contains(kOutputLimitsKey); })) << "the table is saved: " << compactJson(*stored);
}

TEST(ConnectionTestTest, RejectedKeyFailsAuthAndChecksNothingElse) {
    LocalHttpServer http;
    http.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& response) {
        response.status = 401;
        response.set_content(R"({"error":{"message":"Incorrect API key provided"}})", "application/json");
    });
    http.start();
    ConnectionTestNotifier notifier;
    test::runTask(notifier.run(settingsFor(QStringLiteral("openai"), http.baseUrl() + QStringLiteral("/v1"),
                                           QStringLiteral("gpt-b"))));
    const ConnectionTestState& state = notifier.state();
    EXPECT_EQ(state.phase, LlmDiagnosticPhase::failed);
    EXPECT_EQ(state.failedStage, LlmDiagnosticStage::auth);
    EXPECT_EQ(statuses(state), (QStringList{"passed", "failed", "notChecked", "notChecked"}));
    EXPECT_TRUE(state.errorMessage && !state.errorMessage->isEmpty());
    const QString report = formatConnectionTestReport(state);
    EXPECT_TRUE(report.contains(QStringLiteral("- Model available: notChecked\n"))) << report.toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("\nError: "))) << report.toStdString();
    EXPECT_EQ(http.requests().size(), 1u) << "no test reply is asked for";
}

TEST(ConnectionTestTest, UnreachableEndpointAndUnlistedModelFailTheirStages) {
    // A port nobody listens on: the server is started and stopped again.
    LocalHttpServer gone;
    gone.start();
    const QString goneUrl = gone.baseUrl() + QStringLiteral("/v1");
    gone.stop();
    ConnectionTestNotifier notifier;
    test::runTask(notifier.run(settingsFor(QStringLiteral("ollama"), goneUrl, QStringLiteral("m"))));
    EXPECT_EQ(notifier.state().failedStage, LlmDiagnosticStage::endpoint);
    EXPECT_EQ(statuses(notifier.state()), (QStringList{"failed", "notChecked", "notChecked", "notChecked"}));
    ASSERT_TRUE(notifier.state().stages[0].detail.has_value()) << "the failed stage keeps its time";

    LocalHttpServer http;
    http.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"data":[{"id":"llama"},{"id":"qwen"}]})", "application/json");
    });
    http.start();
    test::runTask(notifier.run(settingsFor(QStringLiteral("ollama"), http.baseUrl() + QStringLiteral("/v1"),
                                           QStringLiteral("mistral"))));
    EXPECT_EQ(notifier.state().failedStage, LlmDiagnosticStage::model);
    EXPECT_EQ(statuses(notifier.state()), (QStringList{"passed", "passed", "failed", "notChecked"}));
    EXPECT_TRUE(notifier.state().rawDetails.value_or(QString()).contains(QStringLiteral("Server lists: llama, qwen")) ||
                notifier.state().errorMessage.value_or(QString()).contains(QStringLiteral("Server lists: llama, qwen")));
}

TEST(ConnectionTestTest, ResetAndCancelDropTheRunningRun) {
    LocalHttpServer http;
    http.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"data":[{"id":"m"}]})", "application/json");
    });
    http.start();
    ConnectionTestNotifier notifier;
    const AiSettings settings = settingsFor(QStringLiteral("ollama"), http.baseUrl() + QStringLiteral("/v1"), QStringLiteral("m"));
    auto running = notifier.run(settings);
    EXPECT_EQ(notifier.state().phase, LlmDiagnosticPhase::running);
    notifier.cancel();
    EXPECT_EQ(notifier.state().phase, LlmDiagnosticPhase::canceled);
    EXPECT_EQ(statuses(notifier.state()), (QStringList{"notChecked", "notChecked", "notChecked", "notChecked"}));
    test::runTask(std::move(running));
    EXPECT_EQ(notifier.state().phase, LlmDiagnosticPhase::canceled) << "the cancelled run publishes nothing more";

    notifier.reset();
    EXPECT_EQ(notifier.state().phase, LlmDiagnosticPhase::idle);
    EXPECT_TRUE(notifier.state().stages.isEmpty());
    EXPECT_TRUE(notifier.state().baseUrl.isEmpty());
}

TEST(ConnectionTestTest, ElapsedTimesAreFormattedByMagnitude) {
    EXPECT_EQ(formatElapsed(std::chrono::milliseconds(999)), QStringLiteral("999 ms"));
    EXPECT_EQ(formatElapsed(std::chrono::milliseconds(1000)), QStringLiteral("1.0 s"));
    EXPECT_EQ(formatElapsed(std::chrono::milliseconds(12345)), QStringLiteral("12.3 s"));
}

}  // namespace
}  // namespace tarnwell
