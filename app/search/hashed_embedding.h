#pragma once
// The model-free engine: stemmed words and their character trigrams hashed into 384 signed slots,
// then L2-normalised.

#include "app/search/embedding_engine.h"

namespace tarnwell {

// Drops "ing", "ed", "es" and "s" endings of long enough words, in that order.
QString stemSuffix(const QString& word);
// FNV-1a (32-bit) over the UTF-16 code units, low 31 bits.
quint32 fnv1a31(QStringView text);

class HashedTextVectorizer {
public:
    static constexpr int kDimension = 384;
    explicit HashedTextVectorizer(int dimension = kDimension) : dimension_(dimension) {}
    int dimension() const { return dimension_; }
    EmbeddingVector embed(const QString& text) const;

private:
    int dimension_;
};

class HashedEmbeddingEngine final : public EmbeddingEngine {
public:
    QCoro::Task<bool> load() override;
    // Computed on a worker thread, so long texts never hold up the event loop.
    QCoro::Task<EmbeddingVector> embed(QString text) override;
    // As many as about 20 ms of work allows, in one trip to the worker thread: for short texts the
    // trip costs more than the embedding.
    QCoro::Task<std::vector<EmbeddingVector>> embedLeading(QStringList texts) override;
    QCoro::Task<> dispose() override;
    const HashedTextVectorizer& vectorizer() const { return vectorizer_; }

private:
    HashedTextVectorizer vectorizer_;
};

}  // namespace tarnwell
