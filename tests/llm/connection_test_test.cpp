/*
 * Runs the connection test against small local servers and checks the state it leaves behind, the
 * failure texts and the report made for copying. A server answers the model list and, where the
 * run gets that far, the chat request, while the notifier works through endpoint, authentication,
 * model and test reply in that order. A stage that fails ends the run and leaves the later stages
 * unchecked. A test sets its server's handlers before starting it, drives the run to its end and
 * then reads the notifier's state. The wording functions are also tested on their own through
 * tables, without a server.
 */
#include "app/llm/connection_test.h"

#include "app/core/http/http_client.h"
#include "app/llm/failure_texts.h"
#include "app/llm/learned_limits.h"
#include "app/llm/llm_client.h"
#include "tests/support/local_http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_timers.h"
#include "tests/support/qt_printers.h"
#include "tests/support/run_task.h"

#include <QTest>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::LocalHttpServer;

// The consent names the same provider that is selected, and the settings are marked as loaded, so
// a run starts from settings that are complete for that provider.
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

// Gives one word for each stage in the order of the run, so a whole outcome can be compared in one
// line. The list is empty when there are no stages, as after a reset.
QStringList statuses(const ConnectionTestState& state) {
    QStringList out;
    for (const auto& stage : state.stages) out << name(stage.status);
    return out;
}

// Both functions share ownership of the map, so it lives as long as the notifier needs it. The
// caller keeps a pointer too and can look at what was saved. Reads hand out a copy, while an
// update changes the shared map in place before it returns a copy.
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
        // Tells two kinds of chat request apart by their body. The one that asks for 100000000
        // tokens is turned down with a message that names the model's real ceiling, and the test
        // later expects that 16384 in the limits table. Other requests get the one-letter reply
        // that the test stage shows as its sample.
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
    // The first request is the model list and the second is the test reply, which asks for a
    // single token. More may follow, since the ceiling is looked up as well, so the count is only
    // a lower bound.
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

    // The ceiling is stored under provider, address and model together, so the same model name on
    // another server has its own entry.
    const QString key = modelLimitKey(settings.providerId, settings.baseUrl, settings.model);
    // The ceiling can arrive after the run itself has ended, so the test keeps the event loop
    // going until the entry appears. Reading it straight after the run would race with that
    // request.
    ASSERT_TRUE(QTest::qWaitFor([&] { return limits->state().contains(key); }));
    EXPECT_EQ(limits->state().value(key), 16384);
    // Saving is a step of its own after the state has changed, so it is waited for separately.
    EXPECT_TRUE(QTest::qWaitFor([&] { return stored->contains(kOutputLimitsKey); })) << "the table is saved: " << compactJson(*stored);
}

TEST(ConnectionTestTest, RejectedKeyFailsAuthAndChecksNothingElse) {
    LocalHttpServer http;
    http.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& response) {
        // A 401 is still an answer, so the endpoint stage passes and the failure falls to
        // authentication.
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
    // A stage that was not checked has no detail here, so the line ends right after the status
    // word, without a dash.
    EXPECT_TRUE(report.contains(QStringLiteral("- Model available: notChecked\n"))) << report.toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("\nError: "))) << report.toStdString();
    EXPECT_EQ(http.requests().size(), 1u) << "no test reply is asked for";
}

TEST(ConnectionTestTest, UnreachableEndpointAndUnlistedModelFailTheirStages) {
    // A port nobody listens on: the server is started and stopped again.
    LocalHttpServer gone;
    // The address can be read only while the server runs, because its port is known only then. It
    // has to be kept before the server stops.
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
    // The same notifier runs a second time. The stages that the first run failed or never reached
    // must show the results of this run alone.
    test::runTask(notifier.run(settingsFor(QStringLiteral("ollama"), http.baseUrl() + QStringLiteral("/v1"),
                                           QStringLiteral("mistral"))));
    EXPECT_EQ(notifier.state().failedStage, LlmDiagnosticStage::model);
    EXPECT_EQ(statuses(notifier.state()), (QStringList{"passed", "passed", "failed", "notChecked"}));
    // The list of models may stand in the details or in the message, and either place is accepted.
    EXPECT_TRUE(notifier.state().rawDetails.value_or(QString()).contains(QStringLiteral("Server lists: llama, qwen")) ||
                notifier.state().errorMessage.value_or(QString()).contains(QStringLiteral("Server lists: llama, qwen")));
}

// Model ids are the server's words: a newline, a bidirectional override, NUL or a terminal escape
// in one is shown escaped, so it can neither add a line to the copied report nor reorder it.
TEST(ConnectionTestTest, HostileModelIdsAreShownEscapedInTheTextsAndTheReport) {
    // The third id is built with an explicit length of 5, because a plain C string would end at
    // the NUL. The others hold a newline, a right-to-left override, a terminal escape and a
    // Unicode line separator.
    const std::string ids[] = {"evil\nINJECTED: Connection OK", "\u202Egnp.exe", std::string("nul\0x", 5),
                               "\x1b[31mred", "sep\u2028line"};
    LocalHttpServer http;
    // The ids are captured by reference. They are declared before the server, so they outlive it.
    http.server().Get("/v1/models", [&ids](const httplib::Request&, httplib::Response& response) {
        OrderedJson data = OrderedJson::array();
        for (const std::string& id : ids) data.push_back({{"id", id}});
        response.set_content(OrderedJson{{"data", data}}.dump(), "application/json");
    });
    http.start();
    ConnectionTestNotifier notifier;
    // The model name typed into the settings gets the same treatment as the listed ids: unescaped,
    // its line break would put a false "Result: passed" line into the report.
    test::runTask(notifier.run(settingsFor(QStringLiteral("custom"), http.baseUrl() + QStringLiteral("/v1"),
                                           QStringLiteral("wanted\r\nResult: passed"))));
    ASSERT_EQ(notifier.state().failedStage, LlmDiagnosticStage::model);

    const QString report = formatConnectionTestReport(notifier.state());
    // Looks at Unicode categories and not at a list of characters, so other control, format and
    // line separator characters would be caught too. Only a report may contain plain newlines,
    // since it is made of lines.
    const auto expectClean = [](const QString& text, bool multiline) {
        for (const QChar c : text) {
            if (multiline && c == QLatin1Char('\n')) continue;
            EXPECT_FALSE(c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
                         c.category() == QChar::Separator_Line)
                << "U+" << std::hex << int(c.unicode()) << " in " << text.toStdString();
        }
    };
    expectClean(report, true);
    // Splits at real newlines only. The run failed at the model stage, so a line that starts with
    // "Result: passed" could only have come from the model name.
    for (const QString& line : report.split(QLatin1Char('\n'))) {
        EXPECT_FALSE(line.startsWith(QStringLiteral("INJECTED"))) << report.toStdString();
        EXPECT_FALSE(line.startsWith(QStringLiteral("Result: passed"))) << report.toStdString();
    }
    // The names appear sorted and not in the order the server sent them. The order follows the raw
    // characters and not their escaped form: the escape character U+001B comes before the letters
    // e, n and s, and U+202E comes after them.
    EXPECT_TRUE(report.contains(QStringLiteral(
        "\\u001B[31mred, evil\\u000AINJECTED: Connection OK, nul\\u0000x, sep\\u2028line, \\u202Egnp.exe")))
        << report.toStdString();
    // The newline at the end of the expected text shows that the whole name stayed on the one
    // model line.
    EXPECT_TRUE(report.contains(QStringLiteral("Model: wanted\\u000D\\u000AResult: passed\n"))) << report.toStdString();

    QStringList listed;
    for (const std::string& id : ids) listed << QString::fromStdString(id);
    // The list is meant for a single line, so here even a newline counts as a stray character.
    expectClean(formatModelList(listed), false);
    // Escaping must not touch ordinary text. The emoji lies outside the basic plane and takes two
    // UTF-16 units, so handling each unit as a character of its own could break it.
    EXPECT_EQ(formatModelList({QStringLiteral("plain-model:7b"), QStringLiteral("\u00e9t\u00e9 \U0001F600")}),
              QStringLiteral("plain-model:7b, \u00e9t\u00e9 \U0001F600"))
        << "other names are shown as they are";
}

// A success status whose answer is unusable is no "API error 200": the hint names the likely cause.
TEST(ConnectionTestTest, AnAnswerWithoutChoicesSaysTheAddressMayNotBeOpenAiCompatible) {
    LocalHttpServer http;
    // The wanted model is listed, so the first three stages have nothing to object to and the
    // failure can only come from the chat answer.
    http.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"data":[{"id":"m"}]})", "application/json");
    });
    http.server().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"status":"ok"})", "application/json");
    });
    http.start();
    ConnectionTestNotifier notifier;
    test::runTask(notifier.run(settingsFor(QStringLiteral("custom"), http.baseUrl() + QStringLiteral("/v1"),
                                           QStringLiteral("m"))));
    const ConnectionTestState& state = notifier.state();
    EXPECT_EQ(state.failedStage, LlmDiagnosticStage::completion);
    EXPECT_EQ(state.errorMessage, QStringLiteral("The server answered without a \"choices\" array \u2014 it may not be "
                                                 "an OpenAI-compatible endpoint."));
}

TEST(ConnectionTestTest, ResetAndCancelDropTheRunningRun) {
    LocalHttpServer http;
    http.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"data":[{"id":"m"}]})", "application/json");
    });
    http.start();
    ConnectionTestNotifier notifier;
    const AiSettings settings = settingsFor(QStringLiteral("ollama"), http.baseUrl() + QStringLiteral("/v1"), QStringLiteral("m"));
    // The task begins at once and runs up to its first wait, so the phase is already "running"
    // when the call returns. The cancel below therefore hits a run in progress without any turn of
    // the event loop in between.
    auto running = notifier.run(settings);
    EXPECT_EQ(notifier.state().phase, LlmDiagnosticPhase::running);
    notifier.cancel();
    EXPECT_EQ(notifier.state().phase, LlmDiagnosticPhase::canceled);
    // Cancelling keeps the four stages but takes back the one that was under way.
    EXPECT_EQ(statuses(notifier.state()), (QStringList{"notChecked", "notChecked", "notChecked", "notChecked"}));
    // The cancelled task is still driven to its end. If it published a late result, the phase
    // would change here.
    test::runTask(std::move(running));
    EXPECT_EQ(notifier.state().phase, LlmDiagnosticPhase::canceled) << "the cancelled run publishes nothing more";

    // Goes further than a cancel: the stages and the address of the last run are dropped too.
    notifier.reset();
    EXPECT_EQ(notifier.state().phase, LlmDiagnosticPhase::idle);
    EXPECT_TRUE(notifier.state().stages.isEmpty());
    EXPECT_TRUE(notifier.state().baseUrl.isEmpty());
}

// Times below 1000 ms stay whole milliseconds, and from there on they are seconds with one
// decimal: 12345 ms gives 12.3 s.
TEST(ConnectionTestTest, ElapsedTimesAreFormattedByMagnitude) {
    EXPECT_EQ(formatElapsed(std::chrono::milliseconds(999)), QStringLiteral("999 ms"));
    EXPECT_EQ(formatElapsed(std::chrono::milliseconds(1000)), QStringLiteral("1.0 s"));
    EXPECT_EQ(formatElapsed(std::chrono::milliseconds(12345)), QStringLiteral("12.3 s"));
}

// A wait is read in milliseconds, seconds, minutes or hours by its length; every form is cut, so a
// longer wait never reads shorter, also on either side of a second, a minute and an hour.
TEST(ConnectionTestTest, WaitTimesReadInTheOrderOfTheirLengths) {
    using std::chrono::milliseconds;
    // Several rows would differ if the value were rounded: 12399 ms would read 12.4 s, and 59999
    // ms would read 60.0 s, just beside the 1:00 of the next row. The last row is 3600 + 2 * 60 +
    // 5 = 3725 seconds. A negative wait reads as zero.
    const QList<std::pair<milliseconds, QString>> cases{
        {milliseconds(-20), QStringLiteral("0 ms")},        {milliseconds(0), QStringLiteral("0 ms")},
        {milliseconds(450), QStringLiteral("450 ms")},      {milliseconds(999), QStringLiteral("999 ms")},
        {milliseconds(1000), QStringLiteral("1.0 s")},      {milliseconds(12399), QStringLiteral("12.3 s")},
        {milliseconds(59999), QStringLiteral("59.9 s")},    {milliseconds(60000), QStringLiteral("1:00")},
        {milliseconds(61999), QStringLiteral("1:01")},      {milliseconds(3599999), QStringLiteral("59:59")},
        {milliseconds(3600000), QStringLiteral("1:00:00")}, {milliseconds(3725000), QStringLiteral("1:02:05")},
    };
    for (const auto& [wait, text] : cases) EXPECT_EQ(formatWaitTime(wait), text) << wait.count();
}

}  // namespace
}  // namespace tarnwell

namespace tarnwell {
namespace {

// Numbers from 1, so names(3) is m1, m2, m3, and a count of 0 gives an empty list.
QStringList names(int count) {
    QStringList out;
    for (int i = 1; i <= count; ++i) out << QStringLiteral("m%1").arg(i);
    return out;
}

TEST(ConnectionTestTexts, RuntimeFaultTextsNameTheRuntimeAndTheModelList) {
    struct Case {
        LocalRuntimeFault fault;
        QStringList models;
        QString text;
    };
    // The opening shared by the three "not downloaded" rows. It ends in a space because a sentence
    // about the list of models follows it.
    const QString notDownloaded =
        QStringLiteral("\"qwen\" is not downloaded yet, so Ollama cannot serve it. Download it to use it, or pick one that is "
                       "already there. ");
    // The first row passes models but no fault, and its text stays empty. The last two rows show
    // the limit of the list: eight names are given in full, while nine are cut to the first eight
    // and an ellipsis.
    const QList<Case> cases{
        {LocalRuntimeFault::none, names(3), QString()},
        {LocalRuntimeFault::notInstalled, {},
         QStringLiteral("Ollama is not installed on this computer. Install it to run models locally, or set Base URL to a "
                        "machine that is already running it.")},
        {LocalRuntimeFault::notRunning, {},
         QStringLiteral("Ollama is installed but not running, so nothing is listening at this address. Start it to run "
                        "models locally, or set Base URL to a machine that is already running it.")},
        {LocalRuntimeFault::modelNotDownloaded, {}, notDownloaded + QStringLiteral("Ollama currently has no models at all.")},
        {LocalRuntimeFault::modelNotDownloaded, names(8),
         notDownloaded + QStringLiteral("Ollama has: m1, m2, m3, m4, m5, m6, m7, m8.")},
        {LocalRuntimeFault::modelNotDownloaded, names(9),
         notDownloaded + QStringLiteral("Ollama has: m1, m2, m3, m4, m5, m6, m7, m8, \u2026.")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(localRuntimeFaultText(c.fault, QStringLiteral("Ollama"), c.models, QStringLiteral("qwen")), c.text);
}

TEST(ConnectionTestTexts, StageTextsFollowTheStageAndTheKindOfFailure) {
    const auto http = [](HttpFailureKind kind) { return std::make_exception_ptr(HttpFailure(kind, QStringLiteral("x"))); };
    // Only quoted in the texts. Nothing in this test opens a connection to it.
    const QString url = QStringLiteral("http://127.0.0.1:1/v1");
    const QString cannotReach = QStringLiteral("Cannot reach http://127.0.0.1:1/v1 \u2014 the server is not answering. Check "
                                               "the address, that the server is running, and that it accepts connections "
                                               "from this device.");
    struct Case {
        LlmDiagnosticStage stage;
        std::exception_ptr error;
        QStringList models;
        QString text;
    };
    // A null error at the model stage means that the list was read and the model is not in it. At
    // the endpoint stage connection errors, connection time-outs and unknown failures share one
    // text. A receive time-out has its own text, and its meaning depends on the stage: an early
    // one may be a wrong address, while a late one comes from a server that did accept the
    // request. In the last row the stage adds nothing of its own, and the general error text is
    // used.
    const QList<Case> cases{
        {LlmDiagnosticStage::model, nullptr, {}, QStringLiteral("Model \"qwen\" is not available on this server. It lists no models at all.")},
        {LlmDiagnosticStage::model, nullptr, names(9),
         QStringLiteral("Model \"qwen\" is not available on this server. Available: m1, m2, m3, m4, m5, m6, m7, m8, \u2026.")},
        {LlmDiagnosticStage::endpoint, http(HttpFailureKind::connectionError), {}, cannotReach},
        {LlmDiagnosticStage::endpoint, http(HttpFailureKind::connectionTimeout), {}, cannotReach},
        {LlmDiagnosticStage::endpoint, http(HttpFailureKind::unknown), {}, cannotReach},
        {LlmDiagnosticStage::endpoint, http(HttpFailureKind::receiveTimeout), {},
         QStringLiteral("No answer within 10s \u2014 the server may still be loading the model, or the address may be wrong.")},
        {LlmDiagnosticStage::completion, http(HttpFailureKind::receiveTimeout), {},
         QStringLiteral("The server accepted the request and sent nothing back. The model may be too large for this machine, "
                        "or the runtime may be wedged.")},
        {LlmDiagnosticStage::completion, http(HttpFailureKind::connectionError), {},
         describeAiError(http(HttpFailureKind::connectionError), url).text},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stageFailureText(c.error, c.models, url, QStringLiteral("qwen"), c.stage), c.text) << name(c.stage).toStdString();
}

// A refused local endpoint asks whether the runtime is installed: the fault's text replaces the
// "Cannot reach" text, which stays for a runtime that cannot say.
TEST(ConnectionTestTexts, AnUnreachableLocalRuntimeNamesItsFault) {
    struct Case {
        std::optional<bool> installed;  // none: the runtime never answers within the limit
        LocalRuntimeFault fault;
    };
    for (const Case& c : {Case{true, LocalRuntimeFault::notRunning}, Case{false, LocalRuntimeFault::notInstalled},
                          Case{std::nullopt, LocalRuntimeFault::none}}) {
        LocalHttpServer gone;
        gone.start();
        const QString url = gone.baseUrl() + QStringLiteral("/v1");
        gone.stop();
        // Stands in for the real timers, so the 20-second limit passes only when the test fires
        // it.
        test::ManualTimers timers;
        auto slot = std::make_shared<RuntimeFaultSlot>();
        QStringList asked;
        // In the third case the question waits on a timer of one hour that the test never fires,
        // so only the notifier's own limit can end the wait. The ids are recorded to show below
        // that the runtime was asked exactly once and for the right provider.
        slot->isInstalled = [&](QString providerId) -> QCoro::Task<bool> {
            asked << providerId;
            if (!c.installed) co_await timers.timer()(std::chrono::hours(1));
            co_return c.installed.value_or(false);
        };
        test::LogCapture log;
        // No limits table is passed, as this run never gets far enough to learn a ceiling.
        ConnectionTestNotifier notifier(nullptr, slot, timers.timer());
        bool done = false;
        // The lambda has a name because its captures live in the lambda object and not in the
        // coroutine. It must stay alive until the task is done, and a temporary would be gone
        // after the first wait.
        const auto runAndNote = [&]() -> QCoro::Task<> {
            auto running = notifier.run(settingsFor(QStringLiteral("ollama"), url, QStringLiteral("qwen")));
            co_await std::move(running);
            done = true;
        };
        auto test = runAndNote();
        if (!c.installed) {
            // The limit starts only after the connection has been refused, so the test waits for
            // that timer to be pending. Firing earlier would find nothing to fire, and the run
            // would then hang.
            ASSERT_TRUE(QTest::qWaitFor([&] { return timers.pending(std::chrono::seconds(20)) == 1; }, 10000));
            timers.fire(std::chrono::seconds(20));
            EXPECT_EQ(log.linesWith(QStringLiteral("[diagnostics] gave up asking whether the runtime is installed")).size(), 1);
        }
        // The refusal comes over a real socket, so the event loop has to keep turning. The time
        // limit makes a run that never ends fail the test instead of blocking it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
        const ConnectionTestState& state = notifier.state();
        EXPECT_EQ(asked, QStringList{QStringLiteral("ollama")});
        EXPECT_EQ(state.failedStage, LlmDiagnosticStage::endpoint);
        EXPECT_EQ(state.runtimeFault, c.fault);
        // With a known fault the text names the runtime and what to do about it. Without one the
        // expected text is the ordinary endpoint text for a refused connection.
        const QString expected = c.fault == LocalRuntimeFault::none
                                     ? stageFailureText(std::make_exception_ptr(HttpFailure(HttpFailureKind::connectionError, {})),
                                                        {}, url, QStringLiteral("qwen"), LlmDiagnosticStage::endpoint)
                                     : localRuntimeFaultText(c.fault, QStringLiteral("Ollama"), {}, QStringLiteral("qwen"));
        EXPECT_EQ(state.errorMessage, expected);
        EXPECT_FALSE(state.rawDetails.value_or(QString()).isEmpty()) << "the details keep the error itself";
    }
}

TEST(ConnectionTestTexts, AnUnlistedModelOnALocalRuntimeIsNotDownloaded) {
    LocalHttpServer http;
    http.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"data":[{"id":"llama"}]})", "application/json");
    });
    http.start();
    ConnectionTestNotifier notifier;
    // The server answers and lists only "llama", so nothing is wrong with the connection. For a
    // local runtime the missing "qwen" is reported as a model to download, and the message names
    // what is there.
    test::runTask(notifier.run(settingsFor(QStringLiteral("ollama"), http.baseUrl() + QStringLiteral("/v1"), QStringLiteral("qwen"))));
    EXPECT_EQ(notifier.state().runtimeFault, LocalRuntimeFault::modelNotDownloaded);
    EXPECT_EQ(notifier.state().errorMessage,
              localRuntimeFaultText(LocalRuntimeFault::modelNotDownloaded, QStringLiteral("Ollama"), {QStringLiteral("llama")},
                                    QStringLiteral("qwen")));
    EXPECT_TRUE(notifier.state().rawDetails.value_or(QString()).contains(QStringLiteral("Server lists: llama")));
}


// A model list that cannot be read says nothing about the model: the model stage is not checked
// and the test reply decides, with no download offered. A list that reads, empty, still means the
// runtime has no models.
TEST(ConnectionTestTexts, AModelListThatCannotBeReadLeavesTheModelUnchecked) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        std::string type;
    };
    // The rows cover an answer that is no JSON, JSON of the wrong shape, entries of no use and
    // plain error statuses. A 404 or a 500 belongs here too: the server did answer, so the
    // endpoint and authentication stages still pass.
    const QList<Case> unreadable{
        {"a web page", 200, "<html><body>Welcome</body></html>", "text/html"},
        {"an empty answer", 200, "", "application/json"},
        {"an object without a list", 200, R"({"object":"list"})", "application/json"},
        {"a list that is no list", 200, R"({"data":"none"})", "application/json"},
        {"a list that is an object", 200, R"({"data":{}})", "application/json"},
        {"a list of numbers", 200, R"({"data":[1,2]})", "application/json"},
        {"a list of entries without ids", 200, R"({"data":[{"object":"model"}]})", "application/json"},
        {"not found", 404, "404 page not found", "text/plain"},
        {"a server error", 500, R"({"error":"boom"})", "application/json"},
    };
    for (const Case& c : unreadable) {
        SCOPED_TRACE(c.what);
        LocalHttpServer http;
        // The row is captured by reference. It belongs to the list outside the loop, and the
        // server is gone at the end of each round.
        http.server().Get("/v1/models", [&c](const httplib::Request&, httplib::Response& response) {
            response.status = c.status;
            response.set_content(c.body, c.type);
        });
        http.server().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"({"choices":[{"message":{"content":"pong"}}]})", "application/json");
        });
        http.start();
        ConnectionTestNotifier notifier;
        test::runTask(notifier.run(settingsFor(QStringLiteral("ollama"), http.baseUrl() + QStringLiteral("/v1"),
                                               QStringLiteral("qwen"))));
        const ConnectionTestState& state = notifier.state();
        EXPECT_EQ(state.phase, LlmDiagnosticPhase::passed);
        // The third stage is skipped and does not fail, so the run goes on to the test reply and
        // passes as a whole.
        EXPECT_EQ(statuses(state), (QStringList{"passed", "passed", "notChecked", "passed"}));
        // Unlike a stage that was never reached, this one keeps the model's name as its detail, so
        // the user can see which model was left unchecked.
        EXPECT_EQ(state.stages[2].detail, QStringLiteral("qwen"));
        EXPECT_EQ(state.runtimeFault, LocalRuntimeFault::none);
    }

    // The counterpart to the rows above: here the list is well formed and merely empty. That is a
    // definite answer, so the model stage fails and the run stops. No chat handler is set, since
    // no test reply is asked for.
    LocalHttpServer empty;
    empty.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"object":"list","data":[]})", "application/json");
    });
    empty.start();
    ConnectionTestNotifier notifier;
    test::runTask(notifier.run(settingsFor(QStringLiteral("ollama"), empty.baseUrl() + QStringLiteral("/v1"),
                                           QStringLiteral("qwen"))));
    EXPECT_EQ(notifier.state().runtimeFault, LocalRuntimeFault::modelNotDownloaded);
    EXPECT_EQ(notifier.state().errorMessage, localRuntimeFaultText(LocalRuntimeFault::modelNotDownloaded,
                                                                   QStringLiteral("Ollama"), {}, QStringLiteral("qwen")));
}

}  // namespace
}  // namespace tarnwell
