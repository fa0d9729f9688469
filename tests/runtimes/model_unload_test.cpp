/*
 * Checks how a model is put out of memory, from a single HTTP request up to the search across
 * runtimes. The Ollama tests talk to a local server and compare the exact request; the search
 * tests use fakes that append to one shared call list, so the order between runtimes can be
 * compared as well. Time is manual there: a stalled fake waits on a timer that is not fired, and
 * the test itself lets the per-call limit run out. The last tests cover the activity shown during
 * an unload and the record of which local model was used.
 */
#include "app/runtimes/model_unload.h"
#include "app/runtimes/runtime_services.h"
#include "app/runtimes/runtime_state.h"
#include "tests/support/local_http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_timers.h"
#include "tests/support/run_task.h"

#include <QSet>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::runTask;

// A 200 alone is not enough: the reply must hold `done` as true. A null `warning` means that no
// "[ollama]" line may appear at all.
TEST(OllamaEviction, PostsAKeepAliveZeroRequestAndCountsOnlyADoneReplyAsEvicted) {
    const struct Case {
        const char* name;
        int status;
        std::string reply;
        bool evicted;
        const char* warning;
    } cases[] = {
        {"done", 200, R"({"model":"qwen2.5:7b","done":true,"done_reason":"unload"})", true, nullptr},
        {"no done", 200, R"({"model":"qwen2.5:7b"})", false,
         "[ollama] eviction was not acknowledged (reply did not report done)"},
        {"done false", 200, R"({"done":false})", false, "[ollama] eviction was not acknowledged (reply did not report done)"},
        {"server error", 500, R"({"error":"boom"})", false, "[ollama] eviction failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LocalHttpServer server;
        server.server().Post("/api/generate", [&c](const httplib::Request&, httplib::Response& response) {
            response.status = c.status;
            response.set_content(c.reply, "application/json");
        });
        server.start();
        LogCapture log;
        // The address ends in "/v1/", yet the request must arrive at "/api/generate", so the
        // suffix has to be taken off first. An empty prompt with `keep_alive` 0 makes Ollama drop
        // the model without generating, and `stream` false brings one JSON reply to read `done`
        // from.
        EXPECT_EQ(runTask(OllamaRuntimeClient().evictModel(server.baseUrl() + QStringLiteral("/v1/"),
                                                           QStringLiteral("qwen2.5:7b"))),
                  c.evicted);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, "/api/generate");
        EXPECT_EQ(requests[0].body, R"({"model":"qwen2.5:7b","prompt":"","keep_alive":0,"stream":false})");
        if (c.warning) {
            // Exactly one warning line, and it names the model, so that a failed eviction can be
            // traced from the log.
            ASSERT_EQ(log.linesWith(QString::fromUtf8(c.warning)).size(), 1);
            EXPECT_TRUE(log.linesWith(QString::fromUtf8(c.warning))[0].contains(QStringLiteral("model=qwen2.5:7b")));
        } else {
            EXPECT_TRUE(log.linesWith(QStringLiteral("[ollama]")).isEmpty());
        }
    }
}

TEST(OllamaEviction, ABlankModelSendsNothing) {
    // The server runs although nothing should reach it: a request sent for the two spaces would
    // show up in its list.
    test::LocalHttpServer server;
    server.start();
    EXPECT_FALSE(runTask(OllamaRuntimeClient().evictModel(server.baseUrl(), QStringLiteral("  "))));
    EXPECT_TRUE(server.requests().empty());
}

// A public address over plain HTTP is refused before any request is made (the address is never
// reached: the refusal comes first).
TEST(OllamaEviction, APublicCleartextAddressIsRefusedWithoutARequest) {
    const LogCapture log;
    // The host starts with "127." but is a domain name and no loopback address, so comparing the
    // beginning of the text would wrongly call it local.
    const QString publicAddress = QStringLiteral("http://127.attacker.example:11434");
    EXPECT_FALSE(runTask(OllamaRuntimeClient().evictModel(publicAddress, QStringLiteral("llama3"))));
    EXPECT_TRUE(runTask(OllamaRuntimeClient().loadedModels(publicAddress)).isEmpty());
    // Each of the two calls logs its own refusal. The "eviction failed" line belongs to a request
    // that was tried, so its absence shows that none was.
    EXPECT_EQ(log.linesWith(QStringLiteral("[ollama] refusing a cleartext unload")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("[ollama] refusing a cleartext /api/ps")).size(), 1);
    EXPECT_TRUE(log.linesWith(QStringLiteral("eviction failed")).isEmpty()) << "a request was attempted";
}

// Both a JSON object and a JSON string that itself contains an object are read. Only the boolean
// true counts: the text "true", an array around a good object, and a bare number are all refused.
TEST(OllamaEviction, ReplyReportsDoneReadsObjectsAndJsonTexts) {
    const struct Case {
        OrderedJson body;
        bool done;
    } cases[] = {
        {OrderedJson{{"done", true}}, true},
        {OrderedJson{{"done", false}}, false},
        {OrderedJson{{"done", "true"}}, false},
        {OrderedJson::object(), false},
        {OrderedJson(R"({"done":true})"), true},
        {OrderedJson("not json"), false},
        {OrderedJson::array({OrderedJson{{"done", true}}}), false},
        {OrderedJson(1), false},
    };
    for (const Case& c : cases) EXPECT_EQ(replyReportsDone(c.body), c.done) << c.body.dump();
    // Raw reply bytes are accepted as well, and a cut-off body gives false instead of an
    // exception.
    EXPECT_TRUE(replyReportsDone(QByteArray(R"({"done":true})")));
    EXPECT_FALSE(replyReportsDone(QByteArray("{")));
}

// A runtime that records what it was asked and answers from its tables; a stalled one never answers.
class FakeRuntime final : public RuntimeDownloadService {
public:
    // The call list and the timers are held by reference, so they must outlive the fake.
    FakeRuntime(QString id, QStringList& calls, test::ManualTimers& never) : id_(std::move(id)), calls_(calls), never_(never) {}

    // `evictModel` answers true for these names and false for others. It is read when the call is
    // made, so a test may change it between runs.
    QSet<QString> frees;
    QStringList resident;
    // This one stalls evictions and `listingStalls` stalls listings, so a test can let one step
    // hang while the other still answers.
    bool stalls = false;
    bool listingStalls = false;

    QCoro::Task<bool> isReachable(QString) override { co_return true; }
    QCoro::Task<ModelPresence> isInstalled(QString, QString) override { co_return ModelPresence::present; }
    QCoro::Task<QMap<QString, qint64>> installedNames(QString) override { co_return QMap<QString, qint64>(); }

    QCoro::Task<bool> evictModel(QString, QString model) override {
        // Recorded before the possible stall, so a call that is later abandoned still appears in
        // the list.
        calls_ << id_ + QStringLiteral(" evict ") + model;
        // No real time passes here: the wait ends only if `never_` is fired, and none of these
        // tests does that.
        if (stalls) co_await never_.timer()(24h);
        co_return frees.contains(model);
    }
    QCoro::Task<QStringList> loadedModels(QString) override {
        calls_ << id_ + QStringLiteral(" list");
        if (listingStalls) co_await never_.timer()(24h);
        co_return resident;
    }
    QCoro::Task<> download(QString, QString model, CancelToken, DownloadEventSink) override {
        calls_ << id_ + QStringLiteral(" download ") + model;
        co_return;
    }

private:
    QString id_;
    QStringList& calls_;
    test::ManualTimers& never_;
};

// Not a capturing lambda: its captures would be gone when the task resumes.
QCoro::Task<> keepResult(QCoro::Task<bool> task, std::optional<bool>* result) { *result = co_await std::move(task); }

class UnloadTest : public ::testing::Test {
protected:
    RuntimeContext context() {
        RuntimeContext result;
        // Any id other than "ollama" gets the LM Studio fake. The lambda refers to the fixture, so
        // the context must not outlive it.
        result.runtimeFor = [this](const QString& id) { return id == QLatin1String("ollama") ? ollama : lmstudio; };
        result.timer = timers.timer();
        return result;
    }

    // `calls` and the two timer sets are declared ahead of the fakes, which keep references to
    // them; members are destroyed in reverse order, so the fakes go first.
    QStringList calls;
    test::ManualTimers timers;
    // Kept apart from `timers`, so that firing the per-call limit cannot wake a stalled fake and
    // the count of pending limits stays exact.
    test::ManualTimers never;
    std::shared_ptr<FakeRuntime> ollama = std::make_shared<FakeRuntime>(QStringLiteral("ollama"), calls, never);
    std::shared_ptr<FakeRuntime> lmstudio = std::make_shared<FakeRuntime>(QStringLiteral("lmstudio"), calls, never);
    const QString url = QStringLiteral("http://127.0.0.1:11434/v1");
};

// Nothing is in `frees`, so the eviction is declined. With the chase off the search ends there,
// and LM Studio is not asked although it could be.
TEST_F(UnloadTest, WithoutChaseOnlyTheLabelledRuntimeIsAsked) {
    LogCapture log;
    EXPECT_FALSE(runTask(unloadLocalModel(context(), false, url, QStringLiteral("m"), QStringLiteral("ollama"))));
    EXPECT_EQ(calls, QStringList{"ollama evict m"});
    EXPECT_EQ(log.linesWith(QStringLiteral("[unload] declined")).size(), 1);
    ASSERT_EQ(log.linesWith(QStringLiteral("[unload] not freed, and not chasing further")).size(), 1);
    EXPECT_TRUE(log.linesWith(QStringLiteral("[unload] not freed"))[0].contains(QStringLiteral("by=ollama")));
}

TEST_F(UnloadTest, ChasingAsksTheLabelledRuntimeFirstThenTheOthers) {
    ollama->frees = {QStringLiteral("m")};
    LogCapture log;
    // The label sets who is asked first, but "by=" in the log names the runtime that freed the
    // model: LM Studio was asked first and Ollama did it.
    EXPECT_TRUE(runTask(unloadLocalModel(context(), true, url, QStringLiteral("m"), QStringLiteral("lmstudio"))));
    EXPECT_EQ(calls, (QStringList{"lmstudio evict m", "ollama evict m"}));
    ASSERT_EQ(log.linesWith(QStringLiteral("[unload] freed")).size(), 1);
    EXPECT_TRUE(log.linesWith(QStringLiteral("[unload] freed"))[0].contains(QStringLiteral("by=ollama")));
}

TEST_F(UnloadTest, WhenNobodyFreesItTheChaseSweepsEveryResidentModel) {
    ollama->resident = {QStringLiteral("a"), QStringLiteral("b")};
    ollama->frees = {QStringLiteral("b")};
    LogCapture log;
    EXPECT_TRUE(runTask(unloadLocalModel(context(), true, url, QStringLiteral("m"), QStringLiteral("ollama"))));
    // First both runtimes decline "m", then the sweep starts. Ollama lists a and b, declines a and
    // frees b; LM Studio is still listed afterwards, so one success does not end the sweep.
    EXPECT_EQ(calls, (QStringList{"ollama evict m", "lmstudio evict m", "ollama list", "ollama evict a", "ollama evict b",
                                  "lmstudio list"}));
    ASSERT_EQ(log.linesWith(QStringLiteral("[unload] freed a resident model")).size(), 1);
    EXPECT_TRUE(log.linesWith(QStringLiteral("[unload] freed a resident model"))[0].contains(QStringLiteral("model=b")));

    // The same models are still resident but nothing can be freed any more, so the search goes
    // through to its end and returns false.
    calls.clear();
    ollama->frees.clear();
    LogCapture nothing;
    EXPECT_FALSE(runTask(unloadLocalModel(context(), true, url, QStringLiteral("m"), QStringLiteral("ollama"))));
    EXPECT_EQ(nothing.linesWith(QStringLiteral("[unload] nothing freed")).size(), 1);
}

TEST_F(UnloadTest, ARuntimeThatNeverAnswersIsAbandonedAfterItsSixSeconds) {
    ollama->stalls = true;
    lmstudio->frees = {QStringLiteral("m")};
    LogCapture log;
    // Stays empty until the unload is completely over, which lets the test tell "still waiting"
    // from "finished with false".
    std::optional<bool> result;
    // `runTask` cannot be used here, because the test has to act while the unload is still
    // waiting.
    auto run = keepResult(unloadLocalModel(context(), true, url, QStringLiteral("m"), QStringLiteral("ollama")), &result);
    QCoreApplication::processEvents();
    EXPECT_FALSE(result.has_value()) << "still waiting for the runtime";
    // One pending limit means that only the first runtime has been asked so far; asking both at
    // once would leave two.
    EXPECT_EQ(timers.pending(RuntimeContext::kPerCallLimit), 1);
    EXPECT_EQ(timers.fire(RuntimeContext::kPerCallLimit), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 2000));
    // LM Studio frees the model after Ollama was given up, so the timeout of one runtime does not
    // fail the whole search.
    EXPECT_TRUE(*result);
    EXPECT_EQ(calls, (QStringList{"ollama evict m", "lmstudio evict m"}));
    ASSERT_EQ(log.linesWith(QStringLiteral("[unload] failed")).size(), 1);
    EXPECT_TRUE(log.linesWith(QStringLiteral("[unload] failed"))[0].contains(QStringLiteral("by=ollama")));
}

// A silent runtime costs the sweep its 6 s; the next runtime is still swept.
TEST_F(UnloadTest, ASweepPassesOverARuntimeThatDoesNotListWithinSixSeconds) {
    // Only listing hangs, so both evictions of "m" are answered at once and declined, and the
    // limit that runs out is that of the sweep's first listing.
    ollama->listingStalls = true;
    lmstudio->resident = {QStringLiteral("r")};
    lmstudio->frees = {QStringLiteral("r")};
    LogCapture log;
    std::optional<bool> result;
    auto run = keepResult(unloadLocalModel(context(), true, url, QStringLiteral("m"), QStringLiteral("ollama")), &result);
    QCoreApplication::processEvents();
    EXPECT_FALSE(result.has_value()) << "still waiting for the listing";
    // Firing one limit also shows that the limits of the two answered evictions are no longer
    // pending.
    EXPECT_EQ(timers.fire(RuntimeContext::kPerCallLimit), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 2000));
    EXPECT_TRUE(*result);
    EXPECT_EQ(calls, (QStringList{"ollama evict m", "lmstudio evict m", "ollama list", "lmstudio list", "lmstudio evict r"}));
    ASSERT_EQ(log.linesWith(QStringLiteral("[unload] sweep failed")).size(), 1);
    EXPECT_TRUE(log.linesWith(QStringLiteral("[unload] sweep failed"))[0].contains(QStringLiteral("by=ollama")));
}

TEST_F(UnloadTest, FreeingModelMemoryShowsAnUnloadingActivityWhileItRuns) {
    ollama->frees = {QStringLiteral("m")};
    // The other tests leave `activities` unset; here it is supplied so that the activity can be
    // watched.
    RuntimeContext tracked = context();
    tracked.activities = std::make_shared<ModelMemoryActivities>();
    std::optional<ModelActivityKind> seen;
    QString label;
    // The activity is gone again by the time `runTask` returns, so it can only be caught from the
    // signal while the unload runs.
    QObject::connect(tracked.activities.get(), &NotifierBase::changed, [&] {
        // The signal is also sent when the activity is cleared. Skipping the empty state keeps the
        // last kind and label that were seen.
        if (!tracked.activities->state()) return;
        seen = tracked.activities->state()->kind;
        label = tracked.activities->state()->modelLabel;
    });
    EXPECT_TRUE(runTask(freeModelMemory(tracked, url, QStringLiteral("m"), QStringLiteral("ollama"))));
    EXPECT_EQ(seen, ModelActivityKind::unloading);
    EXPECT_EQ(label, QStringLiteral("m"));
    EXPECT_FALSE(tracked.activities->state().has_value());
}

// Spaces around the model and address are cut off before recording. A blank model, an empty
// address and a provider that is not a local runtime each leave no record.
TEST(LoadedModel, ARequestToALocalRuntimeIsRecordedAndAnyOtherClearsTheRecord) {
    const struct Case {
        const char* provider;
        const char* model;
        const char* baseUrl;
        std::optional<LocalModelRef> recorded;
    } cases[] = {
        {"ollama", " qwen2.5:7b ", " http://127.0.0.1:11434/v1 ",
         LocalModelRef{"ollama", "http://127.0.0.1:11434/v1", "qwen2.5:7b"}},
        {"lmstudio", "qwen3", "http://127.0.0.1:1234/v1", LocalModelRef{"lmstudio", "http://127.0.0.1:1234/v1", "qwen3"}},
        {"ollama", "  ", "http://127.0.0.1:11434/v1", std::nullopt},
        {"lmstudio", "qwen3", "", std::nullopt},
        {"anthropic", "claude", "https://api.anthropic.com/v1", std::nullopt},
    };
    for (const Case& c : cases) {
        LoadedModelNotifier notifier;
        // Each case starts with an older record, so an empty result proves that it was cleared and
        // not merely never set.
        notifier.set(LocalModelRef{"ollama", "http://127.0.0.1:11434/v1", "earlier"});
        AiSettings settings = AiSettings::defaults();
        settings.providerId = QString::fromUtf8(c.provider);
        settings.model = QString::fromUtf8(c.model);
        settings.baseUrl = QString::fromUtf8(c.baseUrl);
        notifier.recordRequest(settings);
        EXPECT_EQ(notifier.state(), c.recorded) << c.provider << " '" << c.model << "' '" << c.baseUrl << "'";
    }
}

}  // namespace
}  // namespace tarnwell
