/*
 * Checks how a context window is chosen for a prompt and what is learned from loads that work,
 * fail or spill out of graphics memory. Scripted runtime clients answer the fitters, a fixture
 * holds the learned limits, and each test compares the chosen window, the calls made and the
 * limits afterwards. Windows move in steps of 4096 tokens. The order within a test matters,
 * because limits and the one permitted probe carry over from one fit to the next. The last test
 * sends a request through the model client to a local HTTP server.
 */
#include "app/runtimes/context_fitting.h"
#include "app/runtimes/llm_client_provider.h"
#include "tests/runtimes/fake_lmstudio.h"
#include "tests/support/local_http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_settings.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::LogCapture;
using test::runTask;

// The scripted clients ignore the address, so nothing needs to listen there. It still matters as
// part of the key under which limits are stored.
const QString kUrl = QStringLiteral("http://127.0.0.1:1234/v1");
const QString kModel = QStringLiteral("qwen/qwen3.8-27b");

// LM Studio's answers chosen by the test; every eviction and load is recorded.
class ScriptedLmStudio final : public LmStudioServices {
public:
    // The window loaded now, then the model's maximum. It stays as scripted, even after an
    // eviction or a load.
    LmStudioWindow window;
    // When false, the model refuses to be unloaded.
    bool evicts = true;
    QList<int> loadableUpTo;  // a load succeeds when its window is at most the first entry
    QStringList calls;

    QCoro::Task<LmStudioWindow> windowInfo(QString, QString) override { co_return window; }
    QCoro::Task<bool> evictModel(QString, QString model) override {
        calls << QStringLiteral("evict ") + model;
        co_return evicts;
    }
    QCoro::Task<bool> loadModel(QString, QString, int contextLength) override {
        // Noted before the result is known, so failed loads appear in the list as well.
        calls << QStringLiteral("load %1").arg(contextLength);
        // An empty list makes every load fail; the check also has to come before first(), which
        // needs an entry.
        co_return !loadableUpTo.isEmpty() && contextLength <= loadableUpTo.first();
    }
};

class ScriptedOllama final : public OllamaRuntimeClient {
public:
    // Empty when the runtime reports no loaded model.
    std::optional<OllamaPsEntry> ps;
    // The memory cost of one token of context, or empty when it is unknown.
    std::optional<qint64> perToken;

    QCoro::Task<std::optional<OllamaPsEntry>> psEntry(QString, QString) override { co_return ps; }
    QCoro::Task<std::optional<qint64>> kvBytesPerToken(QString, QString) override { co_return perToken; }
};

// Lets the tables write 0 for a limit that is not known, so a real limit of zero cannot be
// expressed.
std::optional<int> value(int v) { return v == 0 ? std::nullopt : std::optional<int>(v); }
ContextLimit limitOf(int proven, int ceiling, int affordable) { return {value(proven), value(ceiling), value(affordable)}; }

// Holds one of three results: a window, a refusal with its two numbers, or neither, which leaves
// the load to the runtime. The defaults let a case give only the window.
struct Outcome {
    std::optional<int> window;
    bool spills = false;
    std::optional<std::pair<qint64, qint64>> tooLong = std::nullopt;  // (needed, available)
};

// Runs the coroutine to its end and turns the refusal exception into a value, so that refusals can
// stand in the same tables as windows. Other exceptions pass through and fail the test.
template <class Fitter>
Outcome fit(Fitter& fitter, qint64 needed) {
    try {
        const ContextFit result = runTask(fitter.fitContext(needed, ContextRequest{kUrl, kModel}));
        return {result.window, result.spills, std::nullopt};
    } catch (const PromptTooLong& error) {
        return {std::nullopt, false, std::pair{error.needed(), error.available()}};
    }
}

// The settings come before the notifier because its initialiser uses them. GoogleTest builds a new
// fixture for each test, but the table tests below also replace the notifier for each case.
class FittingTest : public ::testing::Test {
protected:
    test::MemorySettings settings;
    std::shared_ptr<ContextLimitsNotifier> limits = std::make_shared<ContextLimitsNotifier>(settings.access());
    QString lmKey = modelLimitKey(QStringLiteral("lmstudio"), kUrl, kModel);
    QString ollamaKey = modelLimitKey(QStringLiteral("ollama"), kUrl, kModel);

    // replaceAll swaps the whole map, so the current entries are copied first to keep the limits
    // of other keys.
    void learn(const QString& key, ContextLimit limit) {
        ContextLimitMap map = limits->store().limits();
        map.insert(key, limit);
        limits->store().replaceAll(map);
    }
    std::optional<ContextLimit> learned(const QString& key) const { return limits->store().lookup(key); }
};

TEST(WindowArithmetic, RoundsUpToWholeStepsAndClampsToWhatTheLimitAllows) {
    const struct {
        qint64 needed;
        // Rounds up to a multiple of 4096 with one step as the minimum: 0 gives 4096, an exact
        // 4096 stays, and 4097 gives 8192.
        qint64 rounded;
    } rounding[] = {{0, 4096}, {1, 4096}, {4096, 4096}, {4097, 8192}, {5000, 8192}, {8192, 8192}, {9000, 12288}};
    for (const auto& r : rounding) EXPECT_EQ(roundedWindow(r.needed), r.rounded) << r.needed;

    const struct {
        std::optional<qint64> limit;
        qint64 needed;
        // The rounded need, cut down to the limit while that still holds the need. A need of 9000
        // rounds to 12288; a limit of 10000 gives 10000, which is no whole step, and a limit of
        // 8192 gives no window.
        std::optional<qint64> window;
    } clamps[] = {
        {std::nullopt, 9000, 12288}, {32768, 9000, 12288}, {10000, 9000, 10000}, {8192, 9000, std::nullopt},
        {1000, 3000, 4096},  // a limit below one step still allows one step
        {1000, 5000, std::nullopt},
    };
    for (const auto& c : clamps) EXPECT_EQ(clampedWindow(c.limit, c.needed), c.window) << c.needed;
}

TEST_F(FittingTest, LmStudioReusesLoadsOrRefusesAsItsStateAndLimitsAllow) {
    // With 8192 loaded and a need of 9000, the model is evicted and 12288 is tried. If that load
    // fails, the ceiling becomes 12288 - 4096 = 8192, which no longer holds the need, so the
    // prompt is refused with 8192 as the available size. If the model cannot be evicted, no load
    // is tried and nothing is learned.
    const struct Case {
        const char* name;
        LmStudioWindow window;
        // What is known before the fit. A loaded window above the ceiling is not reused even if it
        // would hold the need: 16384 is given up for 8192.
        ContextLimit limit;
        QList<int> loadableUpTo;
        bool evicts;
        qint64 needed;
        Outcome expected;
        QStringList calls;
        // What is known afterwards. A window that loaded is stored as proven, a failed one lowers
        // the ceiling, and reusing the loaded window stores nothing.
        ContextLimit after;
    } cases[] = {
        {"nothing known: one load of the rounded need", {}, {}, {1 << 20}, true, 5000, {8192}, {"load 8192"},
         limitOf(8192, 0, 0)},
        {"an exact step needs no extra step", {}, {}, {1 << 20}, true, 8192, {8192}, {"load 8192"}, limitOf(8192, 0, 0)},
        {"the loaded window holds the need", {8192, 32768}, {}, {}, true, 6000, {8192}, {}, {}},
        {"the loaded window is above a learned ceiling", {16384, 32768}, limitOf(0, 8192, 0), {1 << 20}, true, 6000,
         {8192}, {"evict qwen/qwen3.8-27b", "load 8192"}, limitOf(8192, 8192, 0)},
        {"growing past the loaded window", {8192, 32768}, {}, {1 << 20}, true, 9000, {12288},
         {"evict qwen/qwen3.8-27b", "load 12288"}, limitOf(12288, 0, 0)},
        {"every load fails after unloading", {8192, 32768}, {}, {}, true, 9000, {std::nullopt, false, std::pair{9000, 8192}},
         {"evict qwen/qwen3.8-27b", "load 12288"}, limitOf(0, 8192, 0)},
        {"the loaded model will not leave", {8192, 32768}, {}, {1 << 20}, false, 9000,
         {std::nullopt, false, std::pair{9000, 8192}}, {"evict qwen/qwen3.8-27b"}, {}},
        {"a learned ceiling between the need and its rounding", {std::nullopt, 65536}, limitOf(0, 10000, 0), {1 << 20},
         true, 9000, {10000}, {"load 10000"}, limitOf(10000, 10000, 0)},
        {"nothing loaded and the one load fails", {std::nullopt, 65536}, {}, {}, true, 4000, {std::nullopt},
         {"load 4096"}, limitOf(0, 4096, 0)},
        {"the model's maximum bounds the window", {std::nullopt, 8192}, {}, {1 << 20}, true, 6000, {8192},
         {"load 8192"}, limitOf(8192, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case without the limits of the one before. The case that reuses a loaded
        // window expects none at all, although the case before it has just stored one.
        limits = std::make_shared<ContextLimitsNotifier>(settings.access());
        if (c.limit != ContextLimit()) learn(lmKey, c.limit);
        auto studio = std::make_shared<ScriptedLmStudio>();
        studio->window = c.window;
        studio->evicts = c.evicts;
        studio->loadableUpTo = c.loadableUpTo;
        // The missing second argument means that no unload or load is announced as an activity.
        LmStudioContextFitter fitter(studio, nullptr, limits);
        const Outcome outcome = fit(fitter, c.needed);
        EXPECT_EQ(outcome.window, c.expected.window);
        EXPECT_EQ(outcome.tooLong, c.expected.tooLong);
        EXPECT_FALSE(outcome.spills);
        EXPECT_EQ(studio->calls, c.calls);
        // A key without an entry counts as an empty limit, so cases that learn nothing can be
        // compared the same way.
        EXPECT_EQ(learned(lmKey).value_or(ContextLimit()), c.after) << learned(lmKey).value_or(ContextLimit()).toString().toStdString();
    }
}

// A failed load lowers the ceiling one step below it; the next, smaller window is tried only while
// it still holds the need, so a later fit starts below the failed size.
TEST_F(FittingTest, LmStudioStopsSteppingDownBelowTheNeed) {
    auto studio = std::make_shared<ScriptedLmStudio>();
    studio->window = {std::nullopt, 131072};
    LmStudioContextFitter fitter(studio, nullptr, limits);
    // 20000 rounds to 20480. The load fails and the ceiling drops to 16384, below the need, so no
    // second load is tried.
    const Outcome outcome = fit(fitter, 20000);
    EXPECT_FALSE(outcome.window.has_value());
    EXPECT_FALSE(outcome.tooLong.has_value()) << "with nothing loaded the runtime loads its own way";
    EXPECT_EQ(studio->calls, (QStringList{"load 20480"}));
    EXPECT_EQ(learned(lmKey)->ceiling, 16384);

    studio->calls.clear();
    // Loads work from here on, so only the lowered ceiling could hold the next window down; 12000
    // rounds to 12288 and stays under 16384.
    studio->loadableUpTo = {1 << 20};
    EXPECT_EQ(fit(fitter, 12000).window, 12288) << "a smaller need fits below the lowered ceiling";
    EXPECT_EQ(studio->calls, (QStringList{"load 12288"}));
}

// The learned ceiling may be probed above once per run; the second fit in the run may not.
TEST_F(FittingTest, LmStudioReprobesALearnedCeilingOncePerRun) {
    // The need of 9000 lies above this ceiling, so without a probe the fit would be refused at
    // once.
    learn(lmKey, limitOf(0, 8192, 0));
    auto studio = std::make_shared<ScriptedLmStudio>();
    studio->window = {std::nullopt, 32768};
    LmStudioContextFitter fitter(studio, nullptr, limits);
    // Has to exist before the fit in order to catch its lines.
    LogCapture log;
    const Outcome first = fit(fitter, 9000);
    EXPECT_FALSE(first.window.has_value());
    EXPECT_FALSE(first.tooLong.has_value());
    EXPECT_EQ(studio->calls, QStringList{"load 12288"});
    // The probe at 12288 fails and lowers the ceiling by one step, which lands on the value
    // learned before.
    EXPECT_EQ(learned(lmKey)->ceiling, 8192) << "the failed probe sets the ceiling back";
    EXPECT_EQ(log.linesWith(QStringLiteral("[fit] re-probing above the learned ceiling")).size(), 1);

    // The same fitter and limits are used again, so the probe is already spent: the refusal comes
    // before any load and the list of calls stays as it was.
    const Outcome second = fit(fitter, 9000);
    EXPECT_EQ(second.tooLong, (std::pair<qint64, qint64>{9000, 8192}));
    EXPECT_EQ(studio->calls, QStringList{"load 12288"}) << "a second probe in the same run";
}

TEST_F(FittingTest, LmStudioUnloadsAndLoadsAsModelActivities) {
    auto activities = std::make_shared<ModelMemoryActivities>();
    QList<ModelActivityKind> seen;
    // The notifier also signals when an activity ends. The state is empty then, so only the starts
    // are collected.
    QObject::connect(activities.get(), &NotifierBase::changed, [&] {
        if (activities->state()) seen << activities->state()->kind;
    });
    auto studio = std::make_shared<ScriptedLmStudio>();
    studio->window = {8192, 32768};
    studio->loadableUpTo = {1 << 20};
    LmStudioContextFitter fitter(studio, activities, limits);
    EXPECT_EQ(fit(fitter, 9000).window, 12288);
    // The loaded 8192 is too small for 9000, so the model has to be unloaded before the larger
    // window is loaded, and the two activities appear in that order.
    EXPECT_EQ(seen, (QList<ModelActivityKind>{ModelActivityKind::unloading, ModelActivityKind::loading}));
    EXPECT_FALSE(activities->state().has_value()) << "an activity outlived its action";
}

TEST_F(FittingTest, OllamaChoosesNumCtxFromItsLimitsAndAcceptsASpillOnlyUpToTheCeiling) {
    const struct Case {
        const char* name;
        // Context length, total size and the part in graphics memory. With 200 against 100 half of
        // the model has spilled; equal sizes mean that it sits there completely.
        std::optional<OllamaPsEntry> ps;
        ContextLimit limit;
        qint64 needed;
        // The affordable limit bounds the window only while it holds the need. For 12000 with 8192
        // affordable and a ceiling of 16384, the window becomes 12288 and is marked as spilling. A
        // probe above the ceiling with no affordable limit known is not marked.
        Outcome expected;
    } cases[] = {
        {"nothing known", std::nullopt, {}, 5000, {8192}},
        {"the loaded window holds the need", OllamaPsEntry{16384, std::nullopt, std::nullopt}, {}, 6000, {16384}},
        // The spill of the loaded window lowers nothing below the learned 8192, which bounds the window.
        {"an affordable limit below the loaded window", OllamaPsEntry{16384, 200, 100}, limitOf(0, 0, 8192), 6000, {8192}},
        // A window that sat wholly in graphics memory raises the affordable limit to itself.
        {"the loaded window proved itself", OllamaPsEntry{16384, 100, 100}, limitOf(0, 0, 8192), 6000, {16384}},
        {"grown past the affordable window up to the ceiling", std::nullopt, limitOf(0, 16384, 8192), 12000,
         {12288, true}},
        {"above the ceiling: one re-probe", std::nullopt, limitOf(0, 8192, 0), 9000, {12288}},
        {"only affordable known, need above it", std::nullopt, limitOf(0, 0, 8192), 9000, {12288, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        limits = std::make_shared<ContextLimitsNotifier>(settings.access());
        if (c.limit != ContextLimit()) learn(ollamaKey, c.limit);
        auto ollama = std::make_shared<ScriptedOllama>();
        ollama->ps = c.ps;
        OllamaContextFitter fitter(ollama, QStringLiteral("ollama"), limits);
        const Outcome outcome = fit(fitter, c.needed);
        EXPECT_EQ(outcome.window, c.expected.window);
        EXPECT_EQ(outcome.spills, c.expected.spills);
        EXPECT_FALSE(outcome.tooLong.has_value());
    }
}

TEST_F(FittingTest, OllamaRefusesWhenTheCeilingWasAlreadyReprobedThisRun) {
    learn(ollamaKey, limitOf(0, 8192, 0));
    auto ollama = std::make_shared<ScriptedOllama>();
    OllamaContextFitter fitter(ollama, QStringLiteral("ollama"), limits);
    // Spends the one probe above the ceiling: 9000 does not fit into 8192, so 12288 is chosen.
    EXPECT_EQ(fit(fitter, 9000).window, 12288);
    // Puts the ceiling back to 8192, whatever the first fit left there, so that only the spent
    // probe can decide the second result.
    learn(ollamaKey, limitOf(0, 8192, 0));
    EXPECT_EQ(fit(fitter, 9000).tooLong, (std::pair<qint64, qint64>{9000, 8192}));
}

// What the loaded model shows about graphics memory: the spill arithmetic.
TEST_F(FittingTest, OllamaLearnsFromWhereTheLoadedModelSits) {
    // The cast comes first so that multiples such as 10 GiB are computed in 64 bits; they would
    // overflow an int.
    constexpr qint64 GiB = qint64(1) << 30;
    // The spill is the total size minus the part in graphics memory, here 1 GiB. At 65536 bytes
    // per token that is 16384 tokens, so a window of 32768 shrinks to 16384, while one of 16384
    // would shrink to nothing and is left unchanged. Without the cost per token the window goes
    // down one step, to 28672.
    const struct Case {
        const char* name;
        OllamaPsEntry ps;
        std::optional<qint64> perToken;
        ContextLimit before;
        ContextLimit after;
        // A null pointer skips the log check; it does not assert that nothing was logged.
        const char* log;
    } cases[] = {
        {"all in graphics memory", {16384, 10 * GiB, 10 * GiB}, 65536, {}, limitOf(16384, 0, 0), "[fit] window proven"},
        {"sizes unknown", {16384, std::nullopt, std::nullopt}, 65536, {}, limitOf(16384, 0, 0), "[fit] window proven"},
        {"shedding the spill leaves nothing", {16384, 10 * GiB, 9 * GiB}, 65536, {}, {},
         "[fit] the weights do not fit this card, so the window is left alone"},
        {"shedding the spill leaves 16384", {32768, 10 * GiB, 9 * GiB}, 65536, {}, limitOf(0, 0, 16384),
         "[fit] spilled off the GPU"},
        {"cost per token unknown: one step down", {32768, 10 * GiB, 9 * GiB}, std::nullopt, {}, limitOf(0, 0, 28672),
         "[fit] spilled off the GPU"},
        {"a lower affordable window stays", {32768, 10 * GiB, 9 * GiB}, 65536, limitOf(0, 0, 8192), limitOf(0, 0, 8192),
         "[fit] spilled off the GPU"},
        {"no context length", {std::nullopt, 10 * GiB, 9 * GiB}, 65536, {}, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        limits = std::make_shared<ContextLimitsNotifier>(settings.access());
        if (c.before != ContextLimit()) learn(ollamaKey, c.before);
        auto ollama = std::make_shared<ScriptedOllama>();
        ollama->perToken = c.perToken;
        OllamaContextFitter fitter(ollama, QStringLiteral("ollama"), limits);
        LogCapture log;
        // Hands the entry over directly, so only the learning step runs and no window is chosen.
        runTask(fitter.observeSpill(ollamaKey, ContextRequest{kUrl, kModel}, c.ps));
        EXPECT_EQ(learned(ollamaKey).value_or(ContextLimit()), c.after) << learned(ollamaKey).value_or(ContextLimit()).toString().toStdString();
        if (c.log) {
            EXPECT_EQ(log.linesWith(QString::fromUtf8(c.log)).size(), 1);
        }
    }
}

TEST_F(FittingTest, StoreUpdatesSaveOnlyWhenTheyChangeSomething) {
    int saves = 0;
    // The callback stands for saving and is only counted, which makes needless saves visible.
    ContextLimitStore store([&](const ContextLimitMap&) { ++saves; });
    const QString key = QStringLiteral("k");
    store.recordProvenWindow(key, 8192);
    EXPECT_EQ(store.lookup(key), limitOf(8192, 0, 0));
    store.recordProvenWindow(key, 4096);
    EXPECT_EQ(saves, 1) << "a smaller proven window changes nothing";
    // The argument is the window that failed, so the stored ceiling is one step lower: 12288 gives
    // 8192.
    store.lowerCeiling(key, 12288);
    EXPECT_EQ(store.lookup(key), limitOf(8192, 8192, 0));
    // Would give 12288, above the stored 8192, so nothing changes and nothing is saved.
    store.lowerCeiling(key, 16384);
    store.lowerCeiling(key, 4096);  // one step is the floor: 4096 - 4096 gives 4096
    EXPECT_EQ(store.lookup(key)->ceiling, 4096);
    store.lowerCeiling(key, 4096);
    EXPECT_EQ(saves, 3);
    // Without an estimate the limit goes one step below the window that spilled: 16384 gives
    // 12288.
    store.lowerAffordable(key, 16384, std::nullopt);
    EXPECT_EQ(store.lookup(key)->affordable, 12288);
    // With an estimate that value is taken instead of a single step down from 32768.
    store.lowerAffordable(key, 32768, 8192);
    EXPECT_EQ(store.lookup(key)->affordable, 8192);
    // The estimate lies above the stored 8192, so it changes nothing; affordable limits only go
    // down here.
    store.lowerAffordable(key, 32768, 16384);
    // An estimate below one step is raised to 4096, which is still lower than 8192 and so makes
    // the sixth save.
    store.lowerAffordable(key, 32768, 1024);
    EXPECT_EQ(store.lookup(key)->affordable, 4096);
    EXPECT_EQ(saves, 6);
    store.recordProvenWindow(key, 16384);
    EXPECT_EQ(store.lookup(key), limitOf(16384, 16384, 16384)) << "a proven window raises the limits below it";
}

// The model client asks the fitter of its runtime and sends Ollama the chosen window as num_ctx.
TEST(FittingInTheClient, AnOllamaRequestCarriesTheFittedNumCtx) {
    test::LocalHttpServer server;
    // No model is loaded, so the window has to follow from the prompt and the stored limit alone.
    server.server().Get("/api/ps", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"models":[]})", "application/json");
    });
    server.server().Post("/api/chat", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"message":{"role":"assistant","content":"ok"},"done":true})", "application/json");
    });
    server.start();
    test::MemorySettings settings;
    auto limits = std::make_shared<ContextLimitsNotifier>(settings.access());
    // The key is built from the same provider, address and model as the settings below; with any
    // other key the fitter would not find the limit.
    const QString key = modelLimitKey(QStringLiteral("ollama"), server.baseUrl(), QStringLiteral("qwen2.5:7b"));
    limits->store().replaceAll({{key, limitOf(0, 0, 40960)}});

    AiSettings ai;
    ai.providerId = QStringLiteral("ollama");
    ai.baseUrl = server.baseUrl();
    ai.model = QStringLiteral("qwen2.5:7b");
    auto client = std::make_shared<LlmClient>();
    attachContextFitter(*client, ai, nullptr, limits);
    ASSERT_TRUE(client->contextFitter);
    // The length is chosen so that the prompt needs several steps but still fits under the limit
    // of 40960.
    WireMessages messages{std::make_shared<ChatMessage>(ChatMessage::user(QString(60000, QLatin1Char('x'))))};
    EXPECT_EQ(runTask(client->complete(messages, ai)), QStringLiteral("ok"));
    std::string chat;
    // The client may ask other paths as well, so only the body of the chat request is kept, the
    // last one if there are several.
    for (const auto& request : server.requests())
        if (request.path == "/api/chat") chat = request.body;
    const OrderedJson body = parseJson(chat);
    // The token count of the prompt is an estimate, so the test checks a range and the step size
    // instead of one exact window.
    const int numCtx = body["options"]["num_ctx"].get<int>();
    EXPECT_EQ(numCtx % 4096, 0);
    EXPECT_LE(numCtx, 40960) << "the affordable limit was ignored";
    EXPECT_GE(numCtx, 16384) << "the window does not hold the prompt";

    // Only the provider differs from the settings above, so the missing fitter can have no other
    // cause.
    AiSettings cloud = ai;
    cloud.providerId = QStringLiteral("anthropic");
    LlmClient other;
    attachContextFitter(other, cloud, nullptr, limits);
    EXPECT_FALSE(other.contextFitter) << "a cloud provider has no fitter";
}

}  // namespace
}  // namespace tarnwell
