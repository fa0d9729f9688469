#pragma once
// The sentence-embedding model run through the host's inference bridge: WordPiece ids, attention
// mask and token types in, the model's "sentence_embedding" output used unchanged.

#include "app/search/embedding_engine.h"
#include "app/search/embedding_model_file.h"
#include "app/search/inference_bridge.h"
#include "app/search/wordpiece_tokenizer.h"

#include <optional>

namespace tarnwell {

class OnnxEmbeddingEngine final : public EmbeddingEngine {
public:
    OnnxEmbeddingEngine(EmbeddingAssets assets, std::shared_ptr<InferenceBridge> bridge)
        : assets_(std::move(assets)), bridge_(std::move(bridge)) {}

    QCoro::Task<bool> load() override;
    QCoro::Task<EmbeddingVector> embed(QString text) override;
    QCoro::Task<> dispose() override;

    bool loaded() const { return loaded_; }
    const std::optional<QString>& loadError() const { return loadError_; }
    const std::optional<WordPieceTokenizer>& tokenizer() const { return tokenizer_; }

private:
    QCoro::Task<QString> openSession();

    EmbeddingAssets assets_;
    std::shared_ptr<InferenceBridge> bridge_;
    std::optional<QString> session_;
    std::optional<WordPieceTokenizer> tokenizer_;
    bool loaded_ = false;
    std::optional<QString> loadError_;
};

}  // namespace tarnwell
