#pragma once
// Stored vectors, the index id they belong to, and the ranking of a sheet's nodes against a query.

#include "app/search/embedding_engine.h"

#include <QByteArray>
#include <QStringList>

#include <optional>
#include <span>

namespace tarnwell {

// Little-endian IEEE-754 float32 values, no header.
QByteArray encodeEmbedding(const EmbeddingVector& vector);
// None for an absent or empty blob or one whose length is no multiple of 4.
std::optional<EmbeddingVector> decodeEmbedding(const std::optional<QByteArray>& blob);

// The model id, ":" and its index version (2 for the ONNX model, 1 otherwise).
QString embeddingIndexId(const QString& modelId);

struct SemanticThresholds {
    double floor = 0;
    double ratio = 0;
};
SemanticThresholds semanticThresholds(const QString& modelId);

// The sum of a[i] × b[i] over n values, in double precision.
double dotProduct(const float* a, const float* b, size_t n);
// 0 for vectors of different or no length, or a zero norm; summed in double precision.
double cosineSimilarity(const EmbeddingVector& a, const EmbeddingVector& b);
// The sum of squares as cosineSimilarity adds it, so a vector scored often is summed once.
double squaredNorm(const EmbeddingVector& vector);
// cosineSimilarity given both squared norms; the same result.
double cosineSimilarity(std::span<const float> a, double squaredNormA, std::span<const float> b, double squaredNormB);

struct ScoredNode {
    QString nodeId;
    double score = 0;
};
inline constexpr int kMaxSemanticHits = 50;
struct SemanticSelection {
    QStringList hits;
    double best = 0;
    double cutoff = 0;
    std::optional<double> last;
};
// Best first; nothing unless the best reaches the floor; then every id at or above the larger of
// floor and best × ratio, repeats dropped, at most kMaxSemanticHits.
SemanticSelection selectSemanticMatches(std::vector<ScoredNode> scored, double floor, double ratio);

}  // namespace tarnwell
