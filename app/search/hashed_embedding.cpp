#include "app/search/hashed_embedding.h"

#include "app/core/worker.h"
#include "app/search/embedding_text.h"

#include <QRegularExpression>

#include <cmath>

namespace tarnwell {

namespace {

constexpr double kWordWeight = 1.0;
constexpr double kTrigramWeight = 0.35;

void addToSlot(EmbeddingVector& vector, quint32 hash, double weight) {
    float& slot = vector[hash % vector.size()];
    const double sign = (hash & 2u) != 0 ? -1.0 : 1.0;
    slot = float(double(slot) + sign * weight);
}

}  // namespace

QString stemSuffix(const QString& word) {
    QString stem = word;
    if (stem.size() >= 6 && stem.endsWith(QLatin1String("ing"))) stem.chop(3);
    if (stem.size() >= 5 && stem.endsWith(QLatin1String("ed"))) stem.chop(2);
    if (stem.size() >= 5 && stem.endsWith(QLatin1String("es"))) stem.chop(2);
    if (stem.size() >= 4 && stem.endsWith(QLatin1Char('s'))) stem.chop(1);
    return stem;
}

quint32 fnv1a31(const QString& text) {
    quint32 hash = 2166136261u;
    for (const QChar unit : text) {
        hash ^= unit.unicode();
        hash *= 16777619u;
    }
    return hash & 2147483647u;
}

EmbeddingVector HashedTextVectorizer::embed(const QString& text) const {
    EmbeddingVector vector(size_t(dimension_), 0.0f);
    const QString plain = embeddingPlainText(text).toLower();
    if (plain.isEmpty()) return vector;
    static const QRegularExpression separators(QStringLiteral("[^\\p{L}\\p{N}]+"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    for (const QString& word : plain.split(separators, Qt::SkipEmptyParts)) {
        const QString stem = stemSuffix(word);
        addToSlot(vector, fnv1a31(stem), kWordWeight);
        for (qsizetype p = 0; p + 3 <= stem.size(); ++p) addToSlot(vector, fnv1a31(stem.mid(p, 3)), kTrigramWeight);
    }
    double sum = 0;
    for (const float value : vector) sum += double(value) * double(value);
    if (sum > 0) {
        const double scale = 1.0 / std::sqrt(sum);
        for (float& value : vector) value = float(double(value) * scale);
    }
    return vector;
}

QCoro::Task<bool> HashedEmbeddingEngine::load() { co_return true; }

QCoro::Task<EmbeddingVector> HashedEmbeddingEngine::embed(QString text) {
    auto work = [vectorizer = vectorizer_, text = std::move(text)] { return vectorizer.embed(text); };
    co_return co_await runOnWorker(std::move(work));
}

QCoro::Task<> HashedEmbeddingEngine::dispose() { co_return; }

}  // namespace tarnwell
