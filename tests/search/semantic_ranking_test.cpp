/*
 * Checks the path from stored vectors to search hits: the byte format of an embedding, the id that
 * ties an index to its model, the cosine score between two vectors, and the selection that turns
 * scores into a ranked list. Selection depends on the model, whose name picks the floor and ratio
 * behind the cutoff.
 */
#include "app/search/semantic_ranking.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST(StoredVectors, BlobsAreLittleEndianFloat32WithoutHeader) {
    const QByteArray blob = encodeEmbedding({1.0f, -2.5f});
    // 1.0 is 0x3f800000 and -2.5 is 0xc0200000; with the lowest byte first they become 0000803f
    // and 000020c0.
    EXPECT_EQ(blob, QByteArray::fromHex("0000803f000020c0"));
    EXPECT_EQ(decodeEmbedding(blob), (EmbeddingVector{1.0f, -2.5f}));
    // 384 values of 4 bytes each make 1536, which leaves no room for a header.
    EXPECT_EQ(encodeEmbedding(EmbeddingVector(384, 0.5f)).size(), 1536);

    // A blob decodes only if it is present, not empty and a whole number of 4-byte floats; 6 and 3
    // bytes both leave a partial value.
    const std::pair<const char*, std::optional<QByteArray>> undecodable[] = {
        {"absent", std::nullopt}, {"empty", QByteArray()}, {"6 bytes", QByteArray(6, '\1')}, {"3 bytes", QByteArray(3, '\1')}};
    for (const auto& [name, bytes] : undecodable) EXPECT_FALSE(decodeEmbedding(bytes)) << name;
}

TEST(StoredVectors, IndexIdNamesTheModelAndItsVersion) {
    EXPECT_EQ(embeddingIndexId(QStringLiteral("all-minilm-l6-v2")), QStringLiteral("all-minilm-l6-v2:2"));
    EXPECT_EQ(embeddingIndexId(QStringLiteral("local-hash-384")), QStringLiteral("local-hash-384:1"));
    // A model name without a special version gets version 1.
    EXPECT_EQ(embeddingIndexId(QStringLiteral("other")), QStringLiteral("other:1"));
}

// Length does not count, so {1, 2, 3} and its double score 1. Vectors of different sizes, empty
// ones and zero vectors have no usable angle and score 0 instead of failing or giving NaN.
TEST(Cosine, ComparesDirectionAndScoresMismatchesZero) {
    struct Case {
        const char* name;
        EmbeddingVector a;
        EmbeddingVector b;
        double expected;
    };
    const Case cases[] = {
        {"same direction", {1, 2, 3}, {2, 4, 6}, 1.0},
        {"opposite", {1, 0}, {-3, 0}, -1.0},
        {"orthogonal", {1, 0}, {0, 5}, 0.0},
        {"45 degrees", {1, 0}, {1, 1}, 1.0 / std::sqrt(2.0)},
        {"other dimension", {1, 0, 0}, {1, 0}, 0.0},
        {"empty", {}, {}, 0.0},
        {"zero vector", {0, 0}, {1, 1}, 0.0},
    };
    for (const Case& c : cases) EXPECT_NEAR(cosineSimilarity(c.a, c.b), c.expected, 1e-12) << c.name;
}

// Ids follow the position in the list, so n2 in an expected result is the third score given.
std::vector<ScoredNode> scores(std::initializer_list<double> values) {
    std::vector<ScoredNode> scored;
    int i = 0;
    for (const double value : values) scored.push_back({QStringLiteral("n") + QString::number(i++), value});
    return scored;
}

// The cutoff is the larger of the floor and the best score times the ratio. Hits come out best
// first, and a score equal to the cutoff is kept.
TEST(Selection, FloorAndRatioPerEngine) {
    struct Case {
        const char* name;
        const char* model;
        std::vector<ScoredNode> scored;
        QStringList hits;
        double cutoff;
    };
    // The MiniLM cases use floor 0.21 and ratio 0.6: a best of 0.5 cuts at 0.3, while 0.3 would
    // give 0.18 and the floor takes over. The hashed cases use 0.3 and 0.5, so 0.8 cuts at 0.4.
    // With nothing scored, the cutoff is the floor.
    const Case cases[] = {
        {"onnx best below the floor", "all-minilm-l6-v2", scores({0.20, 0.1}), {}, 0.21},
        {"onnx best 0.5 cuts at 0.3", "all-minilm-l6-v2", scores({0.29, 0.5, 0.3, 0.31}),
         {QStringLiteral("n1"), QStringLiteral("n3"), QStringLiteral("n2")}, 0.3},
        {"onnx floor wins over a low ratio", "all-minilm-l6-v2", scores({0.3, 0.22, 0.2}),
         {QStringLiteral("n0"), QStringLiteral("n1")}, 0.21},
        {"hashed best 0.8 cuts at 0.4", "local-hash-384", scores({0.4, 0.8, 0.39, 0.5}),
         {QStringLiteral("n1"), QStringLiteral("n3"), QStringLiteral("n0")}, 0.4},
        {"hashed best 0.5 cuts at the floor", "local-hash-384", scores({0.5, 0.3, 0.29}),
         {QStringLiteral("n0"), QStringLiteral("n1")}, 0.3},
        {"hashed best 0.29 gives nothing", "local-hash-384", scores({0.29}), {}, 0.3},
        {"nothing scored", "local-hash-384", {}, {}, 0.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SemanticThresholds thresholds = semanticThresholds(QString::fromLatin1(c.model));
        const SemanticSelection selection = selectSemanticMatches(c.scored, thresholds.floor, thresholds.ratio);
        EXPECT_EQ(selection.hits, c.hits);
        EXPECT_NEAR(selection.cutoff, c.cutoff, 1e-12);
    }
}

TEST(Selection, KeepsFiftyAndDropsRepeatedIds) {
    std::vector<ScoredNode> many;
    // The scores run from 0.9 down to 0.781, all above the cutoff of 0.45, so only the size limit
    // can shorten the list.
    for (int i = 0; i < 120; ++i) many.push_back({QStringLiteral("n") + QString::number(i), 0.9 - i * 0.001});
    EXPECT_EQ(selectSemanticMatches(many, 0.3, 0.5).hits.size(), 50);

    const SemanticSelection repeated =
        selectSemanticMatches({{QStringLiteral("a"), 0.9}, {QStringLiteral("a"), 0.8}, {QStringLiteral("b"), 0.7}}, 0.3, 0.5);
    // The cutoff is again 0.45, so the second "a" is dropped as a repeat and not for its score.
    EXPECT_EQ(repeated.hits, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_DOUBLE_EQ(repeated.best, 0.9);
    // The last score belongs to the lowest hit kept, here "b".
    EXPECT_DOUBLE_EQ(*repeated.last, 0.7);
}

}  // namespace
}  // namespace tarnwell
