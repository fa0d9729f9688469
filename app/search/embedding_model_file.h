#pragma once
// Where the sentence-embedding model and its vocabulary come from, and the private copy of the
// model that the inference bridge opens.

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace tarnwell {

inline constexpr char kEmbeddingModelAsset[] = "assets/models/embedding_model.onnx";
inline constexpr char kEmbeddingVocabularyAsset[] = "assets/models/bert_vocab.txt";

struct EmbeddingAssets {
    // The bytes of an asset path such as kEmbeddingVocabularyAsset; none when it is missing.
    std::function<std::optional<QByteArray>(const QString& asset)> read;
    // A folder only this user may enter, for the model copy; made when missing.
    std::function<QCoro::Task<QString>()> cacheDirectory;
};

// The vocabulary built into the program; other assets from the program's folder (where a user
// places the model). The cache is "cache" under the application-support folder.
EmbeddingAssets programEmbeddingAssets();

// Makes the folder (mode 0700) or narrows an existing one of this user to 0700; refuses a link or a
// folder of another user.
void ensurePrivateDirectory(const QString& directory);

// The model copy in the folder: kept when its SHA-256 equals the asset's, else written anew through a
// staging file made by exclusive create and renamed over it. True when it was written now.
bool stageModelFile(const QString& modelFile, const QByteArray& assetBytes);
// Writes the asset over the model file through a fresh staging file.
void copyModelAsset(const QString& modelFile, const QByteArray& assetBytes);

}  // namespace tarnwell
