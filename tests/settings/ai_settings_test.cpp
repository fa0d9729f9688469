/*
 * Tests how AI settings are read, migrated, saved and compared, from raw stored maps up to the
 * notifier that holds the state. The fixture answers the directory and preferences channels from a
 * temporary folder and a map, and sets a session master key, so loads and saves go through the
 * encrypted settings file while credentials and model runtimes are in-memory fakes. A typical test
 * stores a settings map, builds a notifier that loads it, saves a changed copy, then checks the
 * notifier's state, the file read back and the credential rows. Building a second notifier over
 * the same fixture plays the part of a restart. The tests without the fixture call the reading and
 * comparing functions directly.
 */
#include "app/settings/ai_settings_notifier.h"

#include "app/logging/logger.h"
#include "app/storage/master_key.h"
#include "app/settings/provider_presets.h"
#include "bridge/channel_names.h"
#include "tests/support/fake_channels.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <limits>

namespace tarnwell {
namespace {

using bridge::MethodResult;

const QString kOllamaUrl = QStringLiteral("http://localhost:11434/v1");
const QString kLmStudioUrl = QStringLiteral("http://localhost:1234/v1");

// Keeps credentials in a map instead of the database. The coroutines finish without waiting on
// anything, so a change is visible to the test as soon as the save has run.
class MemoryCredentialStore : public CredentialStore {
public:
    QCoro::Task<QMap<QString, QString>> selectProviderCredentialRows(QString providerId) override {
        // value() yields an empty map for a provider without rows and, unlike operator[], does not
        // insert one.
        co_return rows.value(providerId);
    }
    QCoro::Task<> write(QString providerId, QString key, QString value) override {
        rows[providerId].insert(key, value);
        co_return;
    }
    QCoro::Task<> remove(QString providerId, QString key) override {
        rows[providerId].remove(key);
        co_return;
    }
    // Provider id, then credential key, then value. It is public so that tests can plant rows and
    // inspect them without going through the notifier.
    QMap<QString, QMap<QString, QString>> rows;
};

// Unloads nothing; it writes down which hook was called with which models. Both hooks append to
// the same list, so the order between them can be checked too.
class RecordingRuntime : public LocalRuntimeHooks {
public:
    QString localModelFor(const AiSettings& settings, const QString& runtimeId) override {
        // The model remembered for that runtime wins; the fixed text marks the case where none is
        // remembered.
        return settings.modelsByProvider.value(runtimeId, QStringLiteral("catalogue-first"));
    }
    QCoro::Task<> unloadStaleModel(AiSettingsNotifier&, AiSettings previous, AiSettings next) override {
        calls << QStringLiteral("stale ") + previous.model + QStringLiteral(" -> ") + next.model;
        co_return;
    }
    QCoro::Task<> unloadLastLoadedModel(AiSettingsNotifier&, AiSettings next) override {
        calls << QStringLiteral("last ") + next.model;
        co_return;
    }
    QStringList calls;
};

// GoogleTest builds a new fixture object for each test, so folder, preferences, credentials and
// counters start empty.
class AiSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        channels.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kDirectories),
                                             [this](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                                 // The reply is the same folder whatever directory is
                                                 // asked for, which is what puts settings.enc inside
                                                 // the temporary folder.
                                                 reply(MethodResult::success(dir.path()));
                                             });
        channels.registry().setMethodHandler(
            QString::fromLatin1(bridge::channels::kPreferences),
            [this](const QString& method, const QVariant& args, bridge::ResultCallback reply) {
                // A key missing from the map is answered with success and an invalid QVariant, not
                // with an error.
                if (method == QLatin1String("get"))
                    return reply(MethodResult::success(preferences.value(args.toString())));
                // Any method other than "get" and "remove" is answered with success and changes
                // nothing.
                if (method == QLatin1String("remove")) preferences.remove(args.toString());
                reply(MethodResult::success());
            });
        // The settings file is written and read under this key. A save after it has been cleared
        // throws SettingsLockedException, which the locked test relies on.
        setSessionMasterKey(std::make_shared<MasterKey>(QByteArray(32, 'k')));
    }
    // The key belongs to the session and not to the fixture, so it would outlive this test and
    // leak into the next one.
    void TearDown() override { clearSessionMasterKey(); }

    // Returns a notifier that has not loaded yet; a test that wants the stored state must run
    // load() or use loaded().
    std::shared_ptr<AiSettingsNotifier> makeNotifier() {
        AiSettingsServices services;
        // The lambda looks at the member when it is called. A test can therefore reset credentials
        // after building the notifier and so take the store away from it.
        services.credentialStore = [this] { return credentials; };
        services.clearAllNodeEmbeddings = [this]() -> QCoro::Task<> {
            ++embeddingClears;
            co_return;
        };
        services.runtime = runtime;
        return std::make_shared<AiSettingsNotifier>(services);
    }
    // Builds a new notifier on each call, so calling it again rereads the storage instead of
    // returning the earlier state.
    std::shared_ptr<AiSettingsNotifier> loaded() {
        auto notifier = makeNotifier();
        test::runTask(notifier->load());
        return notifier;
    }
    // Writes the file without a notifier, so a test can plant wrong types, missing ids and legacy
    // entries.
    void storeSettings(const SettingsMap& map) { test::runTask(writeSettings(map)); }
    SettingsMap storedSettings() { return test::runTask(readSettingsFile()); }
    bool settingsFileExists() const { return QFile::exists(QDir(dir.path()).filePath(QStringLiteral("settings.enc"))); }

    QTemporaryDir dir;
    test::ScopedChannels channels;
    QVariantMap preferences;
    std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<RecordingRuntime> runtime = std::make_shared<RecordingRuntime>();
    int embeddingClears = 0;
};

// With no file and no preferences, loading must give usable defaults and leave the disk untouched.
TEST_F(AiSettingsTest, EmptyStorageLoadsDefaultsAndWritesNothing) {
    auto notifier = makeNotifier();
    EXPECT_FALSE(notifier->state().loaded);
    test::runTask(notifier->load());
    AiSettings expected = AiSettings::defaults();
    expected.loaded = true;
    // After the load the two per-provider maps hold exactly one entry, for the provider in force.
    expected.baseUrlsByProvider = {{QStringLiteral("ollama"), kOllamaUrl}};
    expected.modelsByProvider = {{QStringLiteral("ollama"), QStringLiteral("qwen2.5:7b")}};
    EXPECT_EQ(notifier->state(), expected);
    EXPECT_FALSE(settingsFileExists());
}

// A stored provider that is no longer offered is replaced by ollama, the change is written to the
// file, and the old id is reported once so that a caller can tell the user.
TEST_F(AiSettingsTest, ProvidersOutsideTheOfferedFourAreResetToOllamaOnce) {
    struct Case {
        const char* name;
        SettingsMap map;
        QString oldId;
    };
    // Three ways to end up outside the offered providers: the id "custom", an id that is not
    // known, and no id at all with an address that matches no preset. The last one counts as
    // "custom".
    const Case cases[] = {
        {"custom", {{"ai_provider_id", "custom"}, {"ai_base_url", "http://gpu.lan:8000/v1"}}, QStringLiteral("custom")},
        {"unknown id",
         {{"ai_provider_id", "mistral"}, {"ai_base_url", "https://x.example/v1"}},
         QStringLiteral("mistral")},
        {"url matches no preset",
         {{"ai_base_url", "http://gpu.lan:8000/v1"}, {"ai_embedding_model", "e5"}},
         QStringLiteral("custom")},
    };
    for (const Case& c : cases) {
        SettingsMap map = c.map;
        // The model remembered for ollama becomes the active one after the switch, in place of the
        // default qwen2.5:7b.
        map["ai_models_by_provider"] = {{"ollama", "llama3:8b"}};
        storeSettings(map);
        // The key sits under the old provider's id. It must not follow the switch, which is why
        // the state's key is expected to be empty below.
        credentials->rows[c.oldId].insert(QStringLiteral("apiKey"), QStringLiteral("sk-old"));
        auto notifier = loaded();
        const AiSettings& state = notifier->state();
        EXPECT_EQ(state.providerId, QStringLiteral("ollama")) << c.name;
        EXPECT_EQ(state.baseUrl, kOllamaUrl) << c.name;
        EXPECT_EQ(state.apiKey, QString()) << c.name;
        EXPECT_EQ(state.model, QStringLiteral("llama3:8b")) << c.name;
        EXPECT_FALSE(state.customRequiresKey) << c.name;
        // Taking the id also clears it: the first call returns the old id, the second returns
        // nothing.
        EXPECT_EQ(notifier->takeMigratedProviderId(), c.oldId) << c.name;
        EXPECT_EQ(notifier->takeMigratedProviderId(), std::nullopt) << c.name;
        const SettingsMap stored = storedSettings();
        EXPECT_EQ(stored["ai_provider_id"], "ollama") << c.name;
        EXPECT_EQ(stored["ai_base_url"], toUtf8(kOllamaUrl)) << c.name;
        // The switch leaves the embedding model alone: the third case keeps its "e5", while the
        // first two, which stored none, get local-hash-384 written.
        EXPECT_EQ(stored["ai_embedding_model"], map.value("ai_embedding_model", "local-hash-384")) << c.name;
    }
}

// LM Studio is recognised by its address when no id is stored, and gets its preset address when
// the id is stored with a blank one.
TEST_F(AiSettingsTest, LocalProvidersFromUrlOrWithBlankUrl) {
    storeSettings({{"ai_base_url", toUtf8(kLmStudioUrl)}});
    EXPECT_EQ(loaded()->state().providerId, QStringLiteral("lmstudio"));

    // Here the id is known and only the address is blank, so the address is filled in from the
    // preset, in the state alone.
    storeSettings({{"ai_provider_id", "lmstudio"}, {"ai_base_url", ""}});
    QFile file(QDir(dir.path()).filePath(QStringLiteral("settings.enc")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The raw bytes are kept for comparison. Had the load written the filled-in address back, the
    // file's content would differ.
    const QByteArray before = file.readAll();
    file.close();
    EXPECT_EQ(loaded()->state().baseUrl, kLmStudioUrl);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before) << "nothing written";
}

// Follows one key through its life: read from the legacy file entry, moved to a credential row by
// a save, replaced, then removed by a blank text.
TEST_F(AiSettingsTest, ApiKeysLiveInCredentialRowsOnly) {
    storeSettings(
        {{"ai_provider_id", "openai"}, {"ai_base_url", "https://api.openai.com/v1"}, {"ai_api_key", "sk-legacy-123"}});
    auto notifier = loaded();
    // No credential row exists yet, so the key comes from the file's old ai_api_key entry.
    EXPECT_EQ(notifier->state().apiKey, QStringLiteral("sk-legacy-123"));

    AiSettings next = notifier->state();
    // Saving without any edit is enough to move the legacy key: the row receives it and the file
    // entry is emptied.
    test::runTask(notifier->save(next));
    EXPECT_EQ(credentials->rows[QStringLiteral("openai")].value(QStringLiteral("apiKey")),
              QStringLiteral("sk-legacy-123"));
    EXPECT_EQ(storedSettings()["ai_api_key"], "");

    // The padding is deliberate. The row gets the trimmed key while the live state keeps the
    // spaces, so the two differ until the next load, which reads "sk-new-456" from the row.
    next.apiKey = QStringLiteral("  sk-new-456  ");
    next.workspaceId = QStringLiteral("ws-1");
    test::runTask(notifier->save(next));
    EXPECT_EQ(notifier->state().apiKey, QStringLiteral("  sk-new-456  ")) << "the state keeps the text as given";
    EXPECT_EQ(credentials->rows[QStringLiteral("openai")].value(QStringLiteral("apiKey")),
              QStringLiteral("sk-new-456"));
    EXPECT_EQ(credentials->rows[QStringLiteral("openai")].value(QStringLiteral("workspaceId")), QStringLiteral("ws-1"));
    // Searching the whole decrypted file for the prefix catches a key left in any field, not just
    // in ai_api_key.
    const QByteArray decrypted = QByteArray::fromStdString(compactJson(storedSettings()));
    EXPECT_FALSE(decrypted.contains("sk-")) << decrypted.toStdString();
    EXPECT_EQ(loaded()->state().apiKey, QStringLiteral("sk-new-456"));

    // Spaces alone trim to nothing, and that removes the row instead of storing an empty key.
    next.apiKey = QStringLiteral("   ");
    test::runTask(notifier->save(next));
    EXPECT_FALSE(credentials->rows[QStringLiteral("openai")].contains(QStringLiteral("apiKey")));
}

// Without a credential store the save still succeeds and the key lives in the state alone; it must
// not fall back to the settings file.
TEST_F(AiSettingsTest, WithoutAStoreTheKeyStaysInMemoryAndOutOfTheFile) {
    storeSettings({{"ai_provider_id", "openai"}, {"ai_base_url", "https://api.openai.com/v1"}});
    auto notifier = loaded();
    credentials.reset();  // no open database
    AiSettings next = notifier->state();
    next.apiKey = QStringLiteral("sk-memory-only");
    test::runTask(notifier->save(next));
    EXPECT_EQ(notifier->state().apiKey, QStringLiteral("sk-memory-only"));
    EXPECT_FALSE(QByteArray::fromStdString(compactJson(storedSettings())).contains("sk-memory-only"));
}

// Switching from ollama to lmstudio must not lose what was remembered for ollama, even if the
// saved record has dropped it.
TEST_F(AiSettingsTest, SaveRemembersAddressesAndModelsPerProvider) {
    auto notifier = loaded();
    AiSettings next = notifier->state();
    next.providerId = QStringLiteral("lmstudio");
    next.baseUrl = QString();
    next.model = QStringLiteral("qwen/qwen3-8b");
    // With the map emptied in the new record, the ollama address expected below can only come from
    // what the notifier held before the save.
    next.baseUrlsByProvider.clear();
    test::runTask(notifier->save(next));
    EXPECT_EQ(notifier->state().baseUrlsByProvider.value(QStringLiteral("ollama")), kOllamaUrl);
    // A blank address is not remembered, so no empty entry appears for lmstudio; its model is
    // remembered all the same.
    EXPECT_FALSE(notifier->state().baseUrlsByProvider.contains(QStringLiteral("lmstudio")));
    EXPECT_EQ(notifier->state().modelsByProvider.value(QStringLiteral("lmstudio")), QStringLiteral("qwen/qwen3-8b"));
    EXPECT_EQ(storedSettings()["ai_models_by_provider"]["lmstudio"], "qwen/qwen3-8b");
}

// Wrongly typed entries cost their own value and nothing else: the rest of the record still loads.
TEST_F(AiSettingsTest, LenientReadingOfListsMapsAndWrongTypes) {
    storeSettings({{"ai_provider_id", "anthropic"},
                   {"ai_base_url", "https://api.anthropic.com/v1"},
                   {"ai_cloud_consent", {"anthropic", "", 7}},
                   {"ai_base_urls", {{"ollama", 5}, {"lmstudio", "http://box:1234/v1"}}},
                   {"ai_models_by_provider", "not an object"},
                   {"ai_cloud_prompt_limit", 65536.0},
                   {"ai_use_map_context", "yes"},
                   {"ai_model", 12}});
    // Counts matching log lines. The test compares the count before and after, since earlier tests
    // may have logged the same message.
    const auto logged = [] { return recentLogLines().filter(QStringLiteral("wrongly typed AI setting")).size(); };
    const auto before = logged();
    const AiSettings state = loaded()->state();
    EXPECT_EQ(state.cloudConsent, QStringList{QStringLiteral("anthropic")});
    // The number stored for ollama is dropped, the lmstudio text is kept, and the address in force
    // is added under anthropic.
    const QMap<QString, QString> urls{{QStringLiteral("lmstudio"), QStringLiteral("http://box:1234/v1")},
                                      {QStringLiteral("anthropic"), QStringLiteral("https://api.anthropic.com/v1")}};
    EXPECT_EQ(state.baseUrlsByProvider, urls);
    // Text in place of an object reads as an empty map. The one entry is the active provider with
    // the default model, because the stored model 12 is not a text either.
    EXPECT_EQ(state.modelsByProvider,
              (QMap<QString, QString>{{QStringLiteral("anthropic"), QStringLiteral("qwen2.5:7b")}}));
    // A whole number written as a float is accepted: 65536.0 gives 65536 and not the default.
    EXPECT_EQ(state.cloudPromptLimit, 65536);
    EXPECT_TRUE(state.useMapContext);
    EXPECT_EQ(state.model, QStringLiteral("qwen2.5:7b"));
    EXPECT_TRUE(state.loaded);
    // Five values above have a wrong type but two lines are logged, so some are passed over
    // silently. Logging more of them breaks this count.
    EXPECT_EQ(logged(), before + 2);
}

// A number outside the 64-bit range once became INT64_MIN, which reads as "no limit".
TEST(AiSettingsRecordTest, PromptLimitsOutsideTheIntegerRangeReadAsTheDefault) {
    // The borders are those of a signed 64-bit number. 9223372036854775807 is kept, while
    // 9223372036854775808.0 is one past it and gives the default 32768 with a log line. The lowest
    // value, -9223372036854775808, is kept as well. A fraction is cut, 1500.7 to 1500, zero is
    // taken as given, and digits in quotes are not converted.
    const struct {
        const char* json;
        qint64 limit;
        // Whether reading the value must add one line to the log.
        bool reported;
    } cases[] = {
        {R"({"ai_cloud_prompt_limit": 1e19})", 32768, true},
        {R"({"ai_cloud_prompt_limit": -1e19})", 32768, true},
        {R"({"ai_cloud_prompt_limit": 10000000000000000000})", 32768, true},
        {R"({"ai_cloud_prompt_limit": 9223372036854775808.0})", 32768, true},
        {R"({"ai_cloud_prompt_limit": 9223372036854775807})", 9223372036854775807LL, false},
        {R"({"ai_cloud_prompt_limit": -9223372036854775808})", std::numeric_limits<qint64>::min(), false},
        {R"({"ai_cloud_prompt_limit": 1500.7})", 1500, false},
        {R"({"ai_cloud_prompt_limit": 0})", 0, false},
        {R"({"ai_cloud_prompt_limit": "4096"})", 32768, true},
    };
    const auto logged = [] { return recentLogLines().filter(QStringLiteral("wrongly typed AI setting")).size(); };
    for (const auto& c : cases) {
        // Taken anew for each case, so that a line logged by one case is not counted for the next.
        const auto before = logged();
        EXPECT_EQ(aiSettingsFromMap(SettingsMap::parse(c.json)).cloudPromptLimit, c.limit) << c.json;
        EXPECT_EQ(logged(), before + (c.reported ? 1 : 0)) << c.json;
    }
}

// Stored embeddings are cleared when the embedding model changes and not on other saves. Each save
// also gives the runtime hooks a chance to evict models.
TEST_F(AiSettingsTest, EmbeddingChangeClearsStoredEmbeddingsAndSaveEvictsModels) {
    auto notifier = loaded();
    AiSettings next = notifier->state();
    // Saving the unchanged record first shows that a save alone does not trigger the clearing.
    test::runTask(notifier->save(next));
    EXPECT_EQ(embeddingClears, 0);
    next.embeddingModel = QStringLiteral("minilm-l6");
    next.model = QStringLiteral("llama3:8b");
    test::runTask(notifier->save(next));
    EXPECT_EQ(embeddingClears, 1);
    // Looks at the last two calls, so whatever the first save recorded does not matter. The stale
    // hook comes first and sees the model from before the save, qwen2.5:7b, beside the new one.
    EXPECT_EQ(runtime->calls.last(2),
              (QStringList{QStringLiteral("stale qwen2.5:7b -> llama3:8b"), QStringLiteral("last llama3:8b")}));
}

TEST_F(AiSettingsTest, RememberedModelIsClearedWhenUsedAgain) {
    auto notifier = loaded();
    notifier->setRememberedLocalModel(
        LocalModelRef{QStringLiteral("ollama"), kOllamaUrl, QStringLiteral("qwen2.5:7b")});
    // The same server is recognised despite upper case and a missing /v1 path; the model name must
    // match as well.
    EXPECT_TRUE(notifier->matchesRememberedModel(
        {QStringLiteral("ollama"), QStringLiteral("HTTP://LOCALHOST:11434/"), QStringLiteral("qwen2.5:7b")}));
    EXPECT_FALSE(notifier->matchesRememberedModel({QStringLiteral("ollama"), kOllamaUrl, QStringLiteral("other")}));
    // The saved state uses ollama with qwen2.5:7b, the very model that was remembered, so the save
    // forgets it.
    test::runTask(notifier->save(notifier->state()));
    EXPECT_EQ(notifier->rememberedLocalModel(), std::nullopt);
}

// Settings once kept in the preferences move into the file and the credential rows on the first
// load, and are then removed from the preferences.
TEST_F(AiSettingsTest, PreferencesFromOlderVersionsMoveOnce) {
    // An entry that has nothing to do with AI is planted in the file to show that the move merges
    // into it and does not overwrite it.
    storeSettings({{"theme_mode", "dark"}});
    // There is no provider id here, so lmstudio must be derived from the address. data_dir is not
    // an AI setting and has to stay behind.
    preferences = {{QStringLiteral("ai_base_url"), kLmStudioUrl},
                   {QStringLiteral("ai_api_key"), QStringLiteral("sk-prefs")},
                   {QStringLiteral("ai_model"), QStringLiteral("phi4")},
                   {QStringLiteral("ai_use_map_context"), false},
                   {QStringLiteral("data_dir"), QString()}};
    const AiSettings state = loaded()->state();
    EXPECT_EQ(state.providerId, QStringLiteral("lmstudio"));
    EXPECT_EQ(state.model, QStringLiteral("phi4"));
    EXPECT_FALSE(state.useMapContext);
    EXPECT_EQ(state.apiKey, QStringLiteral("sk-prefs"));
    const SettingsMap stored = storedSettings();
    EXPECT_EQ(stored["theme_mode"], "dark");
    EXPECT_EQ(stored["ai_base_url"], toUtf8(kLmStudioUrl));
    EXPECT_EQ(stored["ai_model"], "phi4");
    EXPECT_EQ(stored["ai_use_map_context"], false);
    // The key goes straight to its credential row and never gets an entry in the file.
    EXPECT_FALSE(stored.contains("ai_api_key"));
    EXPECT_EQ(credentials->rows[QStringLiteral("lmstudio")].value(QStringLiteral("apiKey")),
              QStringLiteral("sk-prefs"));
    EXPECT_EQ(preferences.keys(), QStringList{QStringLiteral("data_dir")});

    // A second load finds nothing left to move, so both the state and the file must come out the
    // same.
    const SettingsMap afterFirst = storedSettings();
    EXPECT_EQ(loaded()->state(), state);
    EXPECT_EQ(storedSettings(), afterFirst);
}

// When the session locks between load and save, the caller gets an exception but the typed text is
// not lost.
TEST_F(AiSettingsTest, LockedSaveKeepsTheNewStateAndTouchesNoStorage) {
    storeSettings({{"ai_provider_id", "openai"}, {"ai_base_url", "https://api.openai.com/v1"}});
    auto notifier = loaded();
    clearSessionMasterKey();
    AiSettings next = notifier->state();
    next.apiKey = QStringLiteral("sk-locked");
    EXPECT_THROW(test::runTask(notifier->save(next)), SettingsLockedException);
    // The state already holds the new key although the save threw, so a caller must not take the
    // new state as proof that anything was stored.
    EXPECT_EQ(notifier->state().apiKey, QStringLiteral("sk-locked"));
    EXPECT_TRUE(credentials->rows.value(QStringLiteral("openai")).isEmpty());
}

// staleLocalModelRef compares two records; lastLoadedModelIfChanged compares the model last loaded
// with the new record. Each returns the model to unload, or nothing.
TEST(AiSettingsRecordTest, EvictionComparisons) {
    AiSettings previous = AiSettings::defaults();
    previous.loaded = true;
    AiSettings next = previous;
    EXPECT_EQ(staleLocalModelRef(previous, next), std::nullopt);
    // Addresses are compared by server, so a different path on localhost:11434 does not count as a
    // change.
    next.baseUrl = QStringLiteral("http://localhost:11434/");
    EXPECT_EQ(staleLocalModelRef(previous, next), std::nullopt) << "same server";
    next.model = QStringLiteral("llama3:8b");
    // The result names the old model at the old record's address, since that is where it has to be
    // unloaded.
    EXPECT_EQ(staleLocalModelRef(previous, next),
              (LocalModelRef{QStringLiteral("ollama"), previous.baseUrl, QStringLiteral("qwen2.5:7b")}));
    // A record that was never loaded does not say what was in use, so nothing is named as stale
    // although the models differ.
    previous.loaded = false;
    EXPECT_EQ(staleLocalModelRef(previous, next), std::nullopt) << "not loaded";

    const LocalModelRef last{QStringLiteral("ollama"), QStringLiteral("http://localhost:11434"),
                             QStringLiteral("llama3:8b")};
    EXPECT_EQ(lastLoadedModelIfChanged(std::nullopt, next), std::nullopt);
    EXPECT_EQ(lastLoadedModelIfChanged(last, next), std::nullopt) << "same model on the same server";
    // Only the provider id changes here; that is enough for the old model to be returned, even
    // with the address still the same.
    next.providerId = QStringLiteral("lmstudio");
    EXPECT_EQ(lastLoadedModelIfChanged(last, next), last) << "another runtime";
    EXPECT_EQ(next.effectiveBaseUrl(), next.baseUrl);
    // An address of spaces counts as blank and gives way to the provider's preset, here LM
    // Studio's.
    next.baseUrl = QStringLiteral("  ");
    EXPECT_EQ(next.effectiveBaseUrl(), kLmStudioUrl);
}

}  // namespace
}  // namespace tarnwell

namespace tarnwell {
namespace {

// Walks one record through the conditions for use, changing one or two fields at a time, so each
// step builds on the values left by the one before.
TEST(AiSettingsRules, UsableNeedsAddressKeyWhereRequiredModelAndCloudConsent) {
    AiSettings settings = AiSettings::defaults();
    settings.providerId = QString::fromLatin1(kAnthropicProviderId);
    settings.apiKey = QStringLiteral("k");
    settings.model = QStringLiteral("m");
    // The address is still the local default, so it is the provider id that demands consent here.
    EXPECT_FALSE(settings.isUsable());
    settings.cloudConsent = {QString::fromLatin1(kAnthropicProviderId)};
    EXPECT_TRUE(settings.isUsable());

    settings.providerId = QString::fromLatin1(kCustomProviderId);
    // A key of spaces counts as no key: fine for a custom server until customRequiresKey is set.
    settings.apiKey = QStringLiteral("  ");
    EXPECT_TRUE(settings.isUsable());
    settings.customRequiresKey = true;
    EXPECT_FALSE(settings.isUsable());

    // A custom server on the public internet needs the same consent as a cloud provider.
    settings.customRequiresKey = false;
    settings.baseUrl = QStringLiteral("https://llm.example.com/v1");
    EXPECT_FALSE(settings.isUsable());
    settings.cloudConsent << QString::fromLatin1(kCustomProviderId);
    EXPECT_TRUE(settings.isUsable());
    settings.cloudConsent.clear();
    // An address in the private range 192.168.x.x needs no consent, although the list has just
    // been emptied.
    settings.baseUrl = QStringLiteral("http://192.168.1.20:8080/v1");
    EXPECT_TRUE(settings.isUsable());
}

TEST(AiSettingsRules, StoredListsAndMapsKeepOnlyTexts) {
    // Empty texts, numbers and repeats drop out and the order of first appearance stays, so five
    // entries become two.
    EXPECT_EQ(coerceStringSet(OrderedJson::parse(R"(["openai","",3,"anthropic","openai"])")),
              (QStringList{QStringLiteral("openai"), QStringLiteral("anthropic")}));
    // An object where a list is expected gives an empty list, not its values.
    EXPECT_TRUE(coerceStringSet(OrderedJson::parse(R"({"a":"b"})")).isEmpty());
    EXPECT_EQ(coerceStringMap(OrderedJson::parse(R"({"a":"x","b":3})")),
              (QMap<QString, QString>{{QStringLiteral("a"), QStringLiteral("x")}}));
}

// The runtime given comes first and the other local one follows, so both are asked whichever is
// chosen.
TEST(ProviderPresetsRules, LocalRuntimesAreAskedGivenOneFirst) {
    EXPECT_EQ(localRuntimesToAsk(QStringLiteral("lmstudio")),
              (QStringList{QStringLiteral("lmstudio"), QStringLiteral("ollama")}));
    EXPECT_EQ(localRuntimesToAsk(QStringLiteral("ollama")),
              (QStringList{QStringLiteral("ollama"), QStringLiteral("lmstudio")}));
    EXPECT_EQ(providerPresetForUrl(QStringLiteral(" HTTP://LOCALHOST:11434/V1 ")).id, QStringLiteral("ollama"));
    // Matching an address to a preset trims and ignores case, but a trailing slash already makes
    // it "custom". This is stricter than the comparison of servers used for eviction.
    EXPECT_EQ(providerPresetForUrl(QStringLiteral("http://localhost:11434/v1/")).id, QStringLiteral("custom"));
    EXPECT_FALSE(providerPresetById(QStringLiteral("anthropic")).pricingUrl.isEmpty());
}

// For LM Studio the address must point to this machine, in any letter case; for Ollama a host on
// the local network is accepted too.
TEST(ProviderPresetsRules, LmStudioDownloadsOnlyOnTheLoopback) {
    EXPECT_TRUE(canDownloadOnRuntimeHost("lmstudio", "http://LOCALHOST:1234/v1"));
    EXPECT_FALSE(canDownloadOnRuntimeHost("lmstudio", "http://192.168.1.9:1234/v1"));
    EXPECT_TRUE(canDownloadOnRuntimeHost("ollama", "http://192.168.1.9:11434"));
}

}  // namespace
}  // namespace tarnwell
