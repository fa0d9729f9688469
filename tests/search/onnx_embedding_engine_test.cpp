/*
 * Exercises the embedding engine from asset to vector, through two kinds of bridge. The fixture
 * tests go through the inference plugin registered in-process, so a real model turns ids into
 * numbers and real files land in a temporary folder. The other tests hand the engine a scripted
 * bridge that logs its calls and can fail on demand, which makes retries and release order
 * visible. Both draw on the same asset holder, which supplies model and vocabulary bytes and the
 * cache path. An engine has to load before it can embed, and after a dispose it has to load again.
 */
#include "app/core/errors.h"
#include "app/search/embedding_model_file.h"
#include "app/search/onnx_embedding_engine.h"
#include "host/plugin_registry.h"
#include "host/plugins/inference_plugin.h"
#include "tests/support/fake_channels.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tarnwell {
namespace {

using test::runTask;

// The folder is taken by value, so it lives in the coroutine frame and the task does not depend on
// the closure that started it.
QCoro::Task<QString> folderNow(QString folder) { co_return folder; }

// A file that cannot be opened reads as empty bytes, the same result as an empty file.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A vocabulary small enough to read ids off by eye.
const QString kVocabulary = QStringLiteral("[PAD]\n[UNK]\n[CLS]\n[SEP]\nhello\nworld\n##s");

// Stands in for the application's assets and cache folder. Resetting an optional makes that asset
// absent, which the reader reports as nullopt. The reader points back at this object, so it must
// outlive each engine built from it.
struct AssetFiles {
    QTemporaryDir cache;
    std::optional<QByteArray> model = readFile(QStringLiteral(TW_TINY_SENTENCE_MODEL));
    std::optional<QByteArray> vocabulary = kVocabulary.toUtf8();
    // Counts each request for the model asset, including one answered with nullopt.
    int modelReads = 0;

    // This names a subfolder that the temporary directory does not create, so the first load
    // starts without a cache folder.
    QString cacheFolder() const { return cache.filePath(QStringLiteral("cache")); }
    QString modelFile() const { return cacheFolder() + QStringLiteral("/embedding_model.onnx"); }
    EmbeddingAssets assets() {
        EmbeddingAssets result;
        // Model and vocabulary are looked up when the engine asks, not when this is built, so a
        // change made in between is seen.
        result.read = [this](const QString& asset) -> std::optional<QByteArray> {
            if (asset == QLatin1String(kEmbeddingModelAsset)) {
                ++modelReads;
                return model;
            }
            if (asset == QLatin1String(kEmbeddingVocabularyAsset)) return vocabulary;
            return std::nullopt;
        };
        // Unlike the reader, this closure owns a copy of the path and holds no pointer to the
        // object.
        result.cacheDirectory = [folder = cacheFolder()] { return folderNow(folder); };
        return result;
    }
};

// The real inference bridge over ONNX Runtime, registered in-process.
class OnnxEngineTest : public ::testing::Test {
protected:
    // The channels member is already constructed when this body runs, so the plugin registers on a
    // live registry. The engines are locals of the test bodies and go away before the channels do.
    OnnxEngineTest() {
        host::PluginRegistrar registrar(channels_.registry(), nullptr);
        host::InferencePlugin::registerWith(registrar);
    }

    test::ScopedChannels channels_;
    AssetFiles files_;
};

// Token ids are the zero-based line positions in the vocabulary: [CLS] is 2, [SEP] is 3, hello is
// 4, world is 5 and ##s is 6. "Hello worlds" is lowercased and split into hello, world, ##s,
// giving 2 4 5 6 3.
TEST_F(OnnxEngineTest, SendsIdsMaskAndTypesAndUsesTheOutputUnchanged) {
    OnnxEmbeddingEngine engine(files_.assets(), channelInferenceBridge());
    ASSERT_TRUE(runTask(engine.load()));

    // The tiny model answers the ids, the mask and the types side by side.
    const EmbeddingVector vector = runTask(engine.embed(QStringLiteral("Hello worlds")));
    // Three inputs of 128 positions each make 384 values: ids at 0 to 127, mask at 128 to 255,
    // types at 256 to 383. The types stay zero for a single text.
    ASSERT_EQ(vector.size(), 384u);
    EmbeddingVector expected(384, 0.0f);
    const float ids[] = {2, 4, 5, 6, 3};
    for (int i = 0; i < 5; ++i) {
        expected[size_t(i)] = ids[i];
        expected[size_t(128 + i)] = 1;
    }
    // Values as large as 6 would not survive scaling to unit length, so equality also shows that
    // the engine does not normalise the output.
    EXPECT_EQ(vector, expected);

    // An empty text: [CLS], [SEP] and 126 [PAD] (id 0), mask 1, 1 and zeros.
    const EmbeddingVector empty = runTask(engine.embed(QString()));
    EmbeddingVector expectedEmpty(384, 0.0f);
    expectedEmpty[0] = 2;
    expectedEmpty[1] = 3;
    expectedEmpty[128] = 1;
    expectedEmpty[129] = 1;
    EXPECT_EQ(empty, expectedEmpty);
}

// Runs three loads over one cache folder: the first creates the copy, the second finds it intact,
// the third finds it altered.
TEST_F(OnnxEngineTest, TheModelCopyLivesInAPrivateFolderAndIsReusedOnlyWhileItMatches) {
    {
        OnnxEmbeddingEngine engine(files_.assets(), channelInferenceBridge());
        ASSERT_TRUE(runTask(engine.load()));
        runTask(engine.dispose());
    }
    struct stat folder {};
    ASSERT_EQ(::stat(QFile::encodeName(files_.cacheFolder()).constData(), &folder), 0);
    // The mask keeps the permission bits and drops the file type bits that stat reports in the
    // same field.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    struct stat first {};
    ASSERT_EQ(::stat(QFile::encodeName(files_.modelFile()).constData(), &first), 0);
    EXPECT_EQ(first.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(files_.modelFile()), files_.model);

    // A matching copy is opened as it is.
    {
        OnnxEmbeddingEngine engine(files_.assets(), channelInferenceBridge());
        ASSERT_TRUE(runTask(engine.load()));
        runTask(engine.dispose());
    }
    struct stat reused {};
    ASSERT_EQ(::stat(QFile::encodeName(files_.modelFile()).constData(), &reused), 0);
    // Equal content could not tell a kept file from a new one with the same bytes. The inode
    // number shows that the file was not swapped for another.
    EXPECT_EQ(reused.st_ino, first.st_ino);

    // A copy someone changed is never opened: it is replaced by the asset.
    {
        // The inner block closes the file, so the five extra bytes are written out before the next
        // engine compares the copy.
        QFile tampered(files_.modelFile());
        ASSERT_TRUE(tampered.open(QIODevice::Append));
        tampered.write("extra");
    }
    OnnxEmbeddingEngine engine(files_.assets(), channelInferenceBridge());
    ASSERT_TRUE(runTask(engine.load()));
    EXPECT_EQ(readFile(files_.modelFile()), files_.model);
    // No staging file is left behind.
    EXPECT_EQ(QDir(files_.cacheFolder()).entryList(QDir::Files), QStringList{QStringLiteral("embedding_model.onnx")});
}

TEST_F(OnnxEngineTest, AFolderOpenToOthersIsNarrowedAndALinkIsRefused) {
    ASSERT_TRUE(QDir().mkpath(files_.cacheFolder()));
    // The mode given at creation is subject to the umask, while chmod sets exactly 0777, so the
    // folder surely starts out too open.
    ASSERT_EQ(::chmod(QFile::encodeName(files_.cacheFolder()).constData(), 0777), 0);
    ensurePrivateDirectory(files_.cacheFolder());
    struct stat folder {};
    ASSERT_EQ(::stat(QFile::encodeName(files_.cacheFolder()).constData(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    // The link's target is by now a folder with mode 0700 that was accepted above, so the refusal
    // can only come from the path being a link.
    const QString link = files_.cache.filePath(QStringLiteral("linked"));
    ASSERT_TRUE(QFile::link(files_.cacheFolder(), link));
    EXPECT_THROW(ensurePrivateDirectory(link), FileSystemException);
}

// A failed load returns false instead of throwing and keeps its text. A later embed throws a
// StateError with that same text, so the cause is still known at the point of use.
TEST_F(OnnxEngineTest, MissingAssetsFailTheLoadWithTheRetainedText) {
    struct Case {
        const char* name;
        bool dropVocabulary;
        bool dropModel;
    };
    for (const Case& c : {Case{"no vocabulary", true, false}, Case{"no model", false, true}}) {
        SCOPED_TRACE(c.name);
        // Each case gets its own files and cache folder, so no copy from another case can hide the
        // missing asset.
        AssetFiles files;
        if (c.dropVocabulary) files.vocabulary.reset();
        if (c.dropModel) files.model.reset();
        test::LogCapture log;
        OnnxEmbeddingEngine engine(files.assets(), channelInferenceBridge());
        EXPECT_FALSE(runTask(engine.load()));
        EXPECT_FALSE(engine.loaded());
        ASSERT_TRUE(engine.loadError());
        // Only the shared beginning is compared, because the two cases fail on different assets.
        EXPECT_TRUE(engine.loadError()->startsWith(QStringLiteral("Embedding model failed to load: The asset ")));
        EXPECT_EQ(log.linesWith(QStringLiteral("[embed] model failed to load")).size(), 1);
        try {
            runTask(engine.embed(QStringLiteral("x")));
            // Reached only if embed returns normally; without it a missing exception would pass
            // unnoticed.
            ADD_FAILURE() << "embed without a load must fail";
        } catch (const StateError& error) {
            EXPECT_EQ(error.message(), *engine.loadError());
        }
    }
    // With no load attempted there is no retained text, so embed falls back to a fixed message.
    OnnxEmbeddingEngine never(files_.assets(), channelInferenceBridge());
    EXPECT_THROW(
        {
            try {
                runTask(never.embed(QStringLiteral("x")));
            } catch (const StateError& error) {
                EXPECT_EQ(error.message(), QStringLiteral("OnnxEmbeddingEngine not initialised"));
                // Thrown on so that the surrounding check still sees the exception after its
                // message has been compared.
                throw;
            }
        },
        StateError);
}

// A bridge that records calls and fails the ones a test names.
class ScriptedBridge final : public InferenceBridge {
public:
    // Entries are added before a scripted failure is thrown, so failed calls appear here too.
    QStringList calls;
    QList<QString> sessionFailures;  // codes of the next createSession failures, in order
    bool failRun = false;
    bool dropOutput = false;
    // Keeps counting when the call log is cleared. The first embed on a new bridge therefore gets
    // t1, t2 and t3.
    int tensors = 0;

    QCoro::Task<QString> createSession(QString modelPath) override {
        calls.append(QStringLiteral("createSession"));
        lastModel = readFile(modelPath);
        // Each failure is used up as it is thrown, so a list with one code fails the first attempt
        // and lets a second succeed.
        if (!sessionFailures.isEmpty()) throw PlatformException(sessionFailures.takeFirst(), QStringLiteral("refused"));
        co_return QStringLiteral("s1");
    }
    QCoro::Task<QString> createTensorInt64(std::vector<qint64>, std::vector<qint64>) override {
        calls.append(QStringLiteral("tensor"));
        co_return QStringLiteral("t") + QString::number(++tensors);
    }
    QCoro::Task<QMap<QString, QString>> run(QString, QMap<QString, QString>) override {
        calls.append(QStringLiteral("run"));
        if (failRun) throw PlatformException(QStringLiteral("ort_error"), QStringLiteral("run failed"));
        // The map iterates in key order, and "other" sorts before "sentence_embedding", which is
        // why o2 comes ahead of o1 in the expected releases.
        QMap<QString, QString> outputs{{QStringLiteral("other"), QStringLiteral("o2")}};
        if (!dropOutput) outputs.insert(QStringLiteral("sentence_embedding"), QStringLiteral("o1"));
        co_return outputs;
    }
    QCoro::Task<std::vector<double>> readValue(QString value) override {
        calls.append(QStringLiteral("read ") + value);
        // Both numbers are exact in binary, so narrowing them to float loses nothing and the test
        // can compare for equality.
        co_return std::vector<double>{0.5, -1.25};
    }
    QCoro::Task<> releaseValue(QString value) override {
        calls.append(QStringLiteral("release ") + value);
        co_return;
    }
    QCoro::Task<> closeSession(QString) override {
        calls.append(QStringLiteral("close"));
        co_return;
    }
    QByteArray lastModel;
};

// The first engine leaves a good copy in the cache, so the second one starts from a reused file.
// For ort_error the file may be at fault and is copied again; the other four codes end the load at
// the first refusal.
TEST(OnnxEngineBridge, AReusedCopyThatFailsToOpenIsCopiedAgainUnlessTheCodeRulesThatOut) {
    struct Case {
        const char* code;
        bool retried;
    };
    for (const Case& c : {Case{"ort_error", true}, Case{"SESSION_OPTIONS_ERROR", false}, Case{"INVALID_PROVIDER", false},
                          Case{"PROVIDER_ERROR", false}, Case{"ENV_NOT_INITIALIZED", false}}) {
        SCOPED_TRACE(c.code);
        AssetFiles files;
        auto bridge = std::make_shared<ScriptedBridge>();
        {
            OnnxEmbeddingEngine first(files.assets(), bridge);
            ASSERT_TRUE(runTask(first.load()));
        }
        bridge->calls.clear();
        bridge->sessionFailures = {QString::fromLatin1(c.code)};
        const int readsBefore = files.modelReads;
        OnnxEmbeddingEngine engine(files.assets(), bridge);
        EXPECT_EQ(runTask(engine.load()), c.retried);
        EXPECT_EQ(bridge->calls.count(QStringLiteral("createSession")), c.retried ? 2 : 1);
        // One read happens even when the copy is reused. The retry reads the asset a second time,
        // so ort_error gives 2 and the other codes give 1.
        EXPECT_EQ(files.modelReads - readsBefore, c.retried ? 2 : 1);
        if (!c.retried) {
            EXPECT_EQ(*engine.loadError(), QStringLiteral("Embedding model failed to load: refused"));
        }
    }
}

// The cache folder starts empty, so this load wrote the copy itself, and one refusal is final even
// with the code that triggers a retry for a reused copy.
TEST(OnnxEngineBridge, AFreshCopyThatFailsToOpenIsNotRetried) {
    AssetFiles files;
    auto bridge = std::make_shared<ScriptedBridge>();
    bridge->sessionFailures = {QStringLiteral("ort_error")};
    OnnxEmbeddingEngine engine(files.assets(), bridge);
    EXPECT_FALSE(runTask(engine.load()));
    EXPECT_EQ(bridge->calls, QStringList{QStringLiteral("createSession")});
}

TEST(OnnxEngineBridge, InputsAreReleasedWhateverTheRunDid) {
    struct Case {
        const char* name;
        bool failRun;
        bool dropOutput;
        QStringList tail;
    };
    // A failed run has no outputs to release, only the three inputs. When the wanted output is
    // missing, nothing is read, yet the unrelated o2 is still released before the inputs.
    const Case cases[] = {
        {"success", false, false,
         {QStringLiteral("run"), QStringLiteral("read o1"), QStringLiteral("release o2"), QStringLiteral("release o1"),
          QStringLiteral("release t1"), QStringLiteral("release t2"), QStringLiteral("release t3")}},
        {"failed run", true, false,
         {QStringLiteral("run"), QStringLiteral("release t1"), QStringLiteral("release t2"), QStringLiteral("release t3")}},
        {"no sentence_embedding", false, true,
         {QStringLiteral("run"), QStringLiteral("release o2"), QStringLiteral("release t1"), QStringLiteral("release t2"),
          QStringLiteral("release t3")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AssetFiles files;
        auto bridge = std::make_shared<ScriptedBridge>();
        OnnxEmbeddingEngine engine(files.assets(), bridge);
        ASSERT_TRUE(runTask(engine.load()));
        // Drops the createSession entry from the load, so the log of the embed starts at index 0.
        bridge->calls.clear();
        bridge->failRun = c.failRun;
        bridge->dropOutput = c.dropOutput;
        if (c.failRun || c.dropOutput) {
            EXPECT_ANY_THROW(runTask(engine.embed(QStringLiteral("hello"))));
        } else {
            EXPECT_EQ(runTask(engine.embed(QStringLiteral("hello"))), (EmbeddingVector{0.5f, -1.25f}));
        }
        // The first three entries are the input tensors being created, so the tail starts at the
        // run.
        EXPECT_EQ(bridge->calls.mid(3), c.tail);
    }
}

TEST(OnnxEngineBridge, DisposeClosesTheSessionAndALaterLoadOpensAgain) {
    AssetFiles files;
    auto bridge = std::make_shared<ScriptedBridge>();
    OnnxEmbeddingEngine engine(files.assets(), bridge);
    ASSERT_TRUE(runTask(engine.load()));
    runTask(engine.dispose());
    EXPECT_FALSE(engine.loaded());
    EXPECT_TRUE(bridge->calls.contains(QStringLiteral("close")));
    // Dispose puts the engine back into the unloaded state, so embed refuses instead of using the
    // closed session.
    EXPECT_THROW(runTask(engine.embed(QStringLiteral("x"))), StateError);
    ASSERT_TRUE(runTask(engine.load()));
    // The log was not cleared, so the two entries are the load before the dispose and the one
    // after it.
    EXPECT_EQ(bridge->calls.count(QStringLiteral("createSession")), 2);
}

}  // namespace
}  // namespace tarnwell
