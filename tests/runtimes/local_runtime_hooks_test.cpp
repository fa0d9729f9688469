/*
 * Checks when a local model is asked to leave memory as the AI settings change, with a recording
 * function in place of a real runtime. The hooks share the record of the loaded model with the
 * fixture: a test sets that record, runs the stale step, the last-loaded step or both, then
 * compares the requests made with what is still recorded. A request that succeeds clears or
 * remembers state, while a failed one has to leave the model due for another try. The final test
 * covers which model is chosen for a runtime.
 */
#include "app/runtimes/local_runtime_hooks.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::LogCapture;
using test::runTask;

const QString kOllamaUrl = QStringLiteral("http://127.0.0.1:11434/v1");
const QString kStudioUrl = QStringLiteral("http://127.0.0.1:1234/v1");

AiSettings settingsFor(const char* provider, const char* model, const QString& baseUrl) {
    AiSettings settings = AiSettings::defaults();
    settings.providerId = QString::fromUtf8(provider);
    settings.model = QString::fromUtf8(model);
    settings.baseUrl = baseUrl;
    settings.loaded = true;
    return settings;
}

class HooksTest : public ::testing::Test {
protected:
    std::shared_ptr<RuntimeUnloadHooks> hooks() {
        // The function captures the fixture, so the hooks must not outlive the test. The record is
        // shared rather than copied, which lets a test see what the hooks cleared.
        return std::make_shared<RuntimeUnloadHooks>(loaded, [this](QString baseUrl, QString model, QString runtime) {
            return record(baseUrl, model, runtime);
        });
    }
    QCoro::Task<bool> record(QString baseUrl, QString model, QString runtime) {
        freed << runtime + QLatin1Char(' ') + model + QLatin1Char(' ') + baseUrl;
        // Read when a request is made, so a test may change the answer after it has built the
        // hooks.
        co_return frees;
    }

    std::shared_ptr<LoadedModelNotifier> loaded = std::make_shared<LoadedModelNotifier>();
    AiSettingsNotifier notifier{AiSettingsServices{}};
    QStringList freed;
    bool frees = true;
};

// A freed stale model is not asked for a second time in a row; one the runtime kept is asked again.
TEST_F(HooksTest, SwitchingRuntimesFreesThePreviousModelOnceItLeft) {
    for (const bool leaves : {true, false}) {
        SCOPED_TRACE(leaves ? "freed" : "kept");
        // The remembered model lives in the notifier. One notifier for both rounds would carry the
        // model freed in the first round into the second and hide the request expected there.
        AiSettingsNotifier fresh{AiSettingsServices{}};
        freed.clear();
        frees = leaves;
        const auto unload = hooks();
        const AiSettings before = settingsFor("ollama", "qwen2.5:7b", kOllamaUrl);
        const AiSettings after = settingsFor("lmstudio", "qwen/qwen3.8-27b", kStudioUrl);
        runTask(unload->unloadStaleModel(fresh, before, after));
        // The request is built from the settings before the change: the old runtime, its model and
        // its address, not those being switched to.
        EXPECT_EQ(freed, QStringList{"ollama qwen2.5:7b " + kOllamaUrl});
        // Only a model that really left is remembered. This is what keeps the second call below
        // from asking again.
        EXPECT_EQ(fresh.rememberedLocalModel().has_value(), leaves);
        runTask(unload->unloadStaleModel(fresh, before, after));
        // The list is not cleared between the two calls. A freed model gives 1 + 0 requests, a
        // kept one 1 + 1.
        EXPECT_EQ(freed.size(), leaves ? 1 : 2);
    }
}

TEST_F(HooksTest, SavingWithoutAChangeFreesNothingAndSaysSo) {
    const auto unload = hooks();
    const AiSettings same = settingsFor("ollama", "qwen2.5:7b", kOllamaUrl);
    // The address is written with an upper-case scheme and without /v1, yet has to count as the
    // same server as in the settings. Otherwise the model in use would be taken for an old one and
    // freed.
    loaded->set(LocalModelRef{QStringLiteral("ollama"), QStringLiteral("HTTP://127.0.0.1:11434/"), QStringLiteral("qwen2.5:7b")});
    LogCapture log;
    runTask(unload->unloadStaleModel(notifier, same, same));
    runTask(unload->unloadLastLoadedModel(notifier, same));
    EXPECT_TRUE(freed.isEmpty());
    EXPECT_EQ(log.linesWith(QStringLiteral("[unload] nothing stale")).size(), 1);
    ASSERT_EQ(log.linesWith(QStringLiteral("[unload] last loaded")).size(), 1);
    EXPECT_TRUE(log.linesWith(QStringLiteral("[unload] last loaded"))[0].contains(QStringLiteral("model=qwen2.5:7b")));
    EXPECT_TRUE(loaded->state().has_value()) << "the model in use stays recorded";

    loaded->set(std::nullopt);
    // A capture of its own, so that the first matching line belongs to the call below and not to
    // the earlier one.
    LogCapture empty;
    runTask(unload->unloadLastLoadedModel(notifier, same));
    // The step logs its line even when no model is recorded, so the log tells an empty record from
    // a step that never ran.
    EXPECT_TRUE(empty.linesWith(QStringLiteral("[unload] last loaded"))[0].contains(QStringLiteral("recorded=false")));
}

TEST_F(HooksTest, TheLastLoadedModelIsFreedAndForgottenOnlyWhenItLeft) {
    const struct {
        const char* name;
        bool frees;
        bool stillRecorded;
    } cases[] = {{"freed", true, false}, {"not freed: the next save tries again", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AiSettingsNotifier fresh{AiSettingsServices{}};
        freed.clear();
        frees = c.frees;
        // The recorded model belongs to another runtime than the settings being saved. The request
        // therefore has to take runtime and address from the record, as the expected text shows.
        const LocalModelRef earlier{QStringLiteral("lmstudio"), kStudioUrl, QStringLiteral("google/gemma-4-e4b")};
        loaded->set(earlier);
        runTask(hooks()->unloadLastLoadedModel(fresh, settingsFor("ollama", "qwen2.5:7b", kOllamaUrl)));
        EXPECT_EQ(freed, QStringList{"lmstudio google/gemma-4-e4b " + kStudioUrl});
        // A model that stayed in memory must remain recorded, because the record is what the next
        // save goes by.
        EXPECT_EQ(loaded->state().has_value(), c.stillRecorded);
    }
}

// The save path asks for the stale model first. When that freed it, the same model recorded as
// loaded is only forgotten; when the runtime kept it, it stays recorded and is asked for again.
TEST_F(HooksTest, AModelFreedByTheStaleStepIsForgottenWithoutAskingAgain) {
    const struct {
        const char* name;
        bool frees;
        int asked;
        bool stillRecorded;
    } cases[] = {{"freed", true, 1, false}, {"kept in memory", false, 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AiSettingsNotifier fresh{AiSettingsServices{}};
        freed.clear();
        frees = c.frees;
        const auto unload = hooks();
        const AiSettings before = settingsFor("ollama", "qwen2.5:7b", kOllamaUrl);
        const AiSettings after = settingsFor("ollama", "mistral:7b", kOllamaUrl);
        // Recorded without the /v1 that the settings carry. The two addresses have to be
        // recognised as one server, or the model freed by the first step would be asked for again.
        loaded->set(LocalModelRef{QStringLiteral("ollama"), QStringLiteral("http://127.0.0.1:11434"), QStringLiteral("qwen2.5:7b")});
        // The order matters, and both steps need the same notifier: the first leaves the freed
        // model remembered there and the second looks for it. If freed, the count is 1 + 0 and the
        // record is cleared; if kept, it is 1 + 1 and the record stays.
        runTask(unload->unloadStaleModel(fresh, before, after));
        runTask(unload->unloadLastLoadedModel(fresh, after));
        EXPECT_EQ(freed.size(), c.asked);
        EXPECT_EQ(loaded->state().has_value(), c.stillRecorded);
    }
}

TEST_F(HooksTest, ADisposedNotifierUnloadsNothing) {
    // The model change and the record below would each lead to a request, as the tests above show,
    // so an empty list is due to the disposed notifier alone.
    notifier.markDisposed();
    loaded->set(LocalModelRef{QStringLiteral("ollama"), kOllamaUrl, QStringLiteral("qwen2.5:7b")});
    runTask(hooks()->unloadStaleModel(notifier, settingsFor("ollama", "qwen2.5:7b", kOllamaUrl),
                                      settingsFor("ollama", "mistral:7b", kOllamaUrl)));
    runTask(hooks()->unloadLastLoadedModel(notifier, settingsFor("ollama", "mistral:7b", kOllamaUrl)));
    EXPECT_TRUE(freed.isEmpty());
}

TEST_F(HooksTest, TheSettingsAskTheInstalledHooksWhenModelsAreReplaced) {
    AiSettingsServices services;
    services.runtime = hooks();
    AiSettingsNotifier withHooks(services);
    loaded->set(LocalModelRef{QStringLiteral("lmstudio"), kStudioUrl, QStringLiteral("qwen/qwen2.5-7b")});
    // Goes through the notifier instead of calling the hooks directly, which shows that the
    // settings reach the hooks they were given. The one request names the recorded LM Studio model
    // that the Ollama one replaces.
    runTask(withHooks.unloadModelsReplacedBy(settingsFor("ollama", "qwen2.5:7b", kOllamaUrl)));
    EXPECT_EQ(freed, QStringList{"lmstudio qwen/qwen2.5-7b " + kStudioUrl});
}

TEST(LocalModelFor, KeepsACataloguedRememberedModelElseTheRuntimesFirst) {
    RuntimeUnloadHooks hooks(std::make_shared<LoadedModelNotifier>(), RuntimeContext());
    // What counts as a known model depends on the runtime. "mistral:7b" is kept for ollama, but
    // under lmstudio it gives way to that runtime's first model, qwen/qwen2.5-7b. "my-own:latest"
    // is not in the catalogue and falls back to qwen2.5:7b, the same result as with nothing
    // remembered.
    const struct {
        const char* runtime;
        const char* remembered;  // nullptr: nothing remembered
        const char* model;
    } cases[] = {
        {"ollama", "mistral:7b", "mistral:7b"},
        {"ollama", "my-own:latest", "qwen2.5:7b"},
        {"ollama", nullptr, "qwen2.5:7b"},
        {"lmstudio", "qwen/qwen3.8-27b", "qwen/qwen3.8-27b"},
        {"lmstudio", "mistral:7b", "qwen/qwen2.5-7b"},
    };
    for (const auto& c : cases) {
        AiSettings settings = AiSettings::defaults();
        if (c.remembered) settings.modelsByProvider.insert(QString::fromUtf8(c.runtime), QString::fromUtf8(c.remembered));
        EXPECT_EQ(hooks.localModelFor(settings, QString::fromUtf8(c.runtime)), QString::fromUtf8(c.model)) << c.runtime;
    }
}

}  // namespace
}  // namespace tarnwell
