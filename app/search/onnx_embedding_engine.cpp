/*
 * Runs the sentence-embedding model through the bridge. load reads the vocabulary, puts the model
 * file in the cache directory and opens a session; embed needs that session and throws without it.
 * Each embed turns the text into three input tensors, runs the model, copies one output and
 * releases every handle it was given. C++ forbids co_await inside a catch block, so failures are
 * stored as exception pointers and dealt with after it.
 */
#include "app/search/onnx_embedding_engine.h"

#include "app/core/errors.h"
#include "app/core/worker.h"
#include "app/logging/error_kinds.h"
#include "app/logging/logger.h"

#include <QDir>
#include <QFileInfo>

#include <array>

namespace tarnwell {

namespace {

// A new copy of the model file cannot cure these.
bool isEnvironmentFailure(std::exception_ptr error) {
    // Rethrowing is the way to find the type behind an exception pointer, which must not be null
    // here. Errors other than the listed codes count as a possibly bad file.
    try {
        std::rethrow_exception(error);
    } catch (const PlatformException& platform) {
        static const QStringList codes{QStringLiteral("SESSION_OPTIONS_ERROR"), QStringLiteral("INVALID_PROVIDER"),
                                       QStringLiteral("PROVIDER_ERROR"), QStringLiteral("ENV_NOT_INITIALIZED")};
        return codes.contains(platform.code());
    } catch (...) {
        return false;
    }
}

QByteArray requiredAsset(const EmbeddingAssets& assets, const QString& asset) {
    std::optional<QByteArray> bytes = assets.read(asset);
    if (!bytes) throw FileSystemException(QStringLiteral("The asset ") + asset + QStringLiteral(" is missing"), asset);
    return *std::move(bytes);
}

}  // namespace

QCoro::Task<QString> OnnxEmbeddingEngine::openSession() {
    const QString directory = co_await assets_.cacheDirectory();
    const QString modelFile = QDir(directory).filePath(QFileInfo(QString::fromLatin1(kEmbeddingModelAsset)).fileName());
    // The worker jobs hold their own copy of the assets and paths, so they don't reach into the
    // engine from another thread.
    const EmbeddingAssets assets = assets_;
    auto stage = [assets, directory, modelFile] {
        ensurePrivateDirectory(directory);
        return stageModelFile(modelFile, requiredAsset(assets, QString::fromLatin1(kEmbeddingModelAsset)));
    };
    const bool copiedNow = co_await runOnWorker(std::move(stage));
    std::optional<QString> session;
    std::exception_ptr failure;
    try {
        session = co_await bridge_->createSession(modelFile);
    } catch (...) {
        failure = std::current_exception();
    }
    if (session) co_return *session;
    // A second copy is worth trying only when the file was already there from before and may be
    // damaged. One copied just now would be replaced by the same bytes.
    if (copiedNow || isEnvironmentFailure(failure)) std::rethrow_exception(failure);
    auto copyAgain = [assets, modelFile] {
        copyModelAsset(modelFile, requiredAsset(assets, QString::fromLatin1(kEmbeddingModelAsset)));
    };
    co_await runOnWorker(std::move(copyAgain));
    // A failure this time is not caught here and reaches load, which records it.
    co_return co_await bridge_->createSession(modelFile);
}

QCoro::Task<bool> OnnxEmbeddingEngine::load() {
    if (loaded_) co_return true;
    std::exception_ptr failure;
    try {
        const QByteArray vocabulary = requiredAsset(assets_, QString::fromLatin1(kEmbeddingVocabularyAsset));
        tokenizer_ = WordPieceTokenizer::fromVocabularyText(QString::fromUtf8(vocabulary));
        session_ = co_await openSession();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        loaded_ = true;
        logDebug(QStringLiteral("[embed] model ready"));
        co_return true;
    }
    logError(QStringLiteral("[embed] model failed to load"), failure);
    // Kept so that a later embed can throw the real cause instead of the general message.
    loadError_ = QStringLiteral("Embedding model failed to load: ") + errorText(failure);
    co_return false;
}

QCoro::Task<EmbeddingVector> OnnxEmbeddingEngine::embed(QString text) {
    if (!loaded_ || !session_ || !tokenizer_)
        throw StateError(loadError_.value_or(QStringLiteral("OnnxEmbeddingEngine not initialised")));
    // From the first await on, embed uses only locals, so a dispose that empties session_
    // meanwhile doesn't change the handle this run works with.
    const std::shared_ptr<InferenceBridge> bridge = bridge_;
    const QString session = *session_;
    const std::vector<qint64> ids = tokenizer_->encode(text);
    std::vector<qint64> mask(ids.size());
    // Id 0 is masked out: ids 5, 9, 0 give the mask 1, 1, 0. The shape is then 1 by 3, a batch of
    // one text.
    for (size_t i = 0; i < ids.size(); ++i) mask[i] = ids[i] != 0 ? 1 : 0;
    const std::vector<qint64> types(ids.size(), 0);
    const std::vector<qint64> shape{1, qint64(ids.size())};

    std::vector<QString> inputs;
    EmbeddingVector vector;
    std::exception_ptr failure;
    try {
        const std::array<const std::vector<qint64>*, 3> data{&ids, &mask, &types};
        // Each handle is stored as soon as it exists, so if the second tensor fails the first is
        // still released below. The order of the array must match the input names given next.
        for (const std::vector<qint64>* values : data) inputs.push_back(co_await bridge->createTensorInt64(*values, shape));
        QMap<QString, QString> named;
        named.insert(QStringLiteral("input_ids"), inputs[0]);
        named.insert(QStringLiteral("attention_mask"), inputs[1]);
        named.insert(QStringLiteral("token_type_ids"), inputs[2]);
        const QMap<QString, QString> outputs = co_await bridge->run(session, named);
        const auto embedding = outputs.constFind(QStringLiteral("sentence_embedding"));
        // A failed read or a missing output is held back until the outputs have been released.
        std::exception_ptr readFailure;
        try {
            if (embedding == outputs.constEnd())
                throw StateError(QStringLiteral("The model has no output named sentence_embedding"));
            for (const double value : co_await bridge->readValue(embedding.value())) vector.push_back(float(value));
        } catch (...) {
            readFailure = std::current_exception();
        }
        for (const QString& output : outputs) co_await bridge->releaseValue(output);
        if (readFailure) std::rethrow_exception(readFailure);
    } catch (...) {
        failure = std::current_exception();
    }
    // Each release has its own try, so one failure doesn't leave the other inputs unreleased. The
    // earliest failure is the one reported; a failed release alone also makes embed throw.
    for (const QString& input : inputs) {
        try {
            co_await bridge->releaseValue(input);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    co_return vector;
}

QCoro::Task<> OnnxEmbeddingEngine::dispose() {
    // The handle is taken out before the await, so a second dispose, even one made while the first
    // is waiting, finds nothing to close.
    const std::optional<QString> session = std::exchange(session_, std::nullopt);
    loaded_ = false;
    if (session) co_await bridge_->closeSession(*session);
}

}  // namespace tarnwell
