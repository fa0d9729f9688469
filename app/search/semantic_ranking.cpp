#include "app/search/semantic_ranking.h"

#include "app/search/embedding_text.h"

#include <QSet>
#include <QtEndian>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace tarnwell {

QByteArray encodeEmbedding(const EmbeddingVector& vector) {
    QByteArray blob(qsizetype(vector.size() * 4), Qt::Uninitialized);
    // The stored order is the processor's own on little-endian machines.
    if constexpr (std::endian::native == std::endian::little) {
        if (!vector.empty()) std::memcpy(blob.data(), vector.data(), vector.size() * 4);
        return blob;
    }
    for (size_t i = 0; i < vector.size(); ++i) {
        quint32 bits = 0;
        std::memcpy(&bits, &vector[i], 4);
        qToLittleEndian(bits, blob.data() + i * 4);
    }
    return blob;
}

std::optional<EmbeddingVector> decodeEmbedding(const std::optional<QByteArray>& blob) {
    if (!blob || blob->isEmpty() || blob->size() % 4 != 0) return std::nullopt;
    EmbeddingVector vector(size_t(blob->size() / 4));
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(vector.data(), blob->constData(), vector.size() * 4);
        return vector;
    }
    for (size_t i = 0; i < vector.size(); ++i) {
        const quint32 bits = qFromLittleEndian<quint32>(blob->constData() + i * 4);
        std::memcpy(&vector[i], &bits, 4);
    }
    return vector;
}

QString embeddingIndexId(const QString& modelId) {
    return modelId + (modelId == QLatin1String(kOnnxEmbeddingModelId) ? QStringLiteral(":2") : QStringLiteral(":1"));
}

SemanticThresholds semanticThresholds(const QString& modelId) {
    if (modelId == QLatin1String(kOnnxEmbeddingModelId)) return {0.21, 0.6};
    return {0.3, 0.5};
}

// Built twice, and the wider vector instructions are taken where the processor has them; each lane
// adds in the same order in both, so the sums are the same.
__attribute__((target_clones("avx2", "default"))) double dotProduct(const float* a, const float* b, size_t n) {
    // Independent partial sums: one running sum is a chain of dependent additions that can neither
    // overlap nor be packed into vector instructions. A product of two floats is exact in double.
    constexpr size_t kLanes = 8;
    double lanes[kLanes] = {};
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (size_t k = 0; k < kLanes; ++k) lanes[k] += double(a[i + k]) * double(b[i + k]);
    double sum = 0;
    for (; i < n; ++i) sum += double(a[i]) * double(b[i]);
    for (const double lane : lanes) sum += lane;
    return sum;
}

double squaredNorm(const EmbeddingVector& vector) { return dotProduct(vector.data(), vector.data(), vector.size()); }

double cosineSimilarity(std::span<const float> a, double squaredNormA, std::span<const float> b, double squaredNormB) {
    if (a.size() != b.size() || a.empty() || squaredNormA <= 0 || squaredNormB <= 0) return 0;
    return dotProduct(a.data(), b.data(), a.size()) / (std::sqrt(squaredNormA) * std::sqrt(squaredNormB));
}

double cosineSimilarity(const EmbeddingVector& a, const EmbeddingVector& b) {
    return cosineSimilarity(a, squaredNorm(a), b, squaredNorm(b));
}

SemanticSelection selectSemanticMatches(std::vector<ScoredNode> scored, double floor, double ratio) {
    SemanticSelection selection;
    selection.cutoff = floor;
    if (scored.empty()) return selection;
    std::sort(scored.begin(), scored.end(), [](const ScoredNode& a, const ScoredNode& b) { return a.score > b.score; });
    selection.best = scored.front().score;
    if (selection.best < floor) return selection;
    selection.cutoff = std::max(floor, selection.best * ratio);
    QSet<QString> seen;
    for (const ScoredNode& node : scored) {
        if (node.score < selection.cutoff || selection.hits.size() >= kMaxSemanticHits) break;
        if (seen.contains(node.nodeId)) continue;
        seen.insert(node.nodeId);
        selection.hits.append(node.nodeId);
        selection.last = node.score;
    }
    return selection;
}

}  // namespace tarnwell
