/*
 * Turns text into vectors without a model. The text is reduced to plain words, each word is
 * stemmed, and the stem and its trigrams add signed weights to hashed slots before the whole
 * vector is scaled to length 1. ASCII text is scanned by hand and other text is split by a regular
 * expression, but both ways end in addWord. The engine copies its vectorizer into each job, so the
 * worker shares no data with the engine object.
 */
#include "app/search/hashed_embedding.h"

#include "app/core/worker.h"
#include "app/search/embedding_text.h"

#include <QRegularExpression>
#include <QVarLengthArray>

#include <chrono>
#include <cmath>

namespace tarnwell {

namespace {

constexpr double kWordWeight = 1.0;
constexpr double kTrigramWeight = 0.35;
// A run of texts handed to the worker stops after this much work, so the caller still commits and
// shows progress at its own pace however long the texts are.
constexpr std::chrono::milliseconds kWorkPerHop{20};

// Each test sees what the one before it left, so endings can fall in turn: "speeding" becomes
// "speed", then "spe", while "buildings" loses just its "s" because the "ing" test has already
// passed. The size limits leave at least three characters after a cut. The result is a view into
// the caller's text.
QStringView stemOf(QStringView word) {
    QStringView stem = word;
    if (stem.size() >= 6 && stem.endsWith(QLatin1String("ing"))) stem.chop(3);
    if (stem.size() >= 5 && stem.endsWith(QLatin1String("ed"))) stem.chop(2);
    if (stem.size() >= 5 && stem.endsWith(QLatin1String("es"))) stem.chop(2);
    if (stem.size() >= 4 && stem.endsWith(QLatin1Char('s'))) stem.chop(1);
    return stem;
}

// The remainder picks the slot and bit 1 of the hash the sign: with 384 slots, hash 386 subtracts
// the weight from slot 2. The vector must not be empty, or the remainder divides by zero.
void addToSlot(EmbeddingVector& vector, quint32 hash, double weight) {
    float& slot = vector[hash % vector.size()];
    const double sign = (hash & 2u) != 0 ? -1.0 : 1.0;
    slot = float(double(slot) + sign * weight);
}

void addWord(EmbeddingVector& vector, QStringView word) {
    const QStringView stem = stemOf(word);
    addToSlot(vector, fnv1a31(stem), kWordWeight);
    // A stem under three characters has no trigram. One of exactly three is its own trigram, so
    // "map" puts 1.0 and 0.35 into the same slot.
    for (qsizetype p = 0; p + 3 <= stem.size(); ++p) addToSlot(vector, fnv1a31(stem.sliced(p, 3)), kTrigramWeight);
}

bool isAscii(QStringView text) {
    for (const QChar unit : text)
        if (unit.unicode() >= 0x80) return false;
    return true;
}

// In ASCII only letters and digits are in \p{L} or \p{N}, and lowering changes only A to Z: the
// words are found and lowered in one pass, without the regular expression and the copies.
void addAsciiWords(EmbeddingVector& vector, QStringView text) {
    QVarLengthArray<char16_t, 64> word;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        // The blank read one past the end closes a word that runs up to the last character.
        const char16_t unit = i < text.size() ? text[i].unicode() : u' ';
        if ((unit >= u'a' && unit <= u'z') || (unit >= u'0' && unit <= u'9')) {
            word.append(unit);
        } else if (unit >= u'A' && unit <= u'Z') {
            word.append(char16_t(unit - u'A' + u'a'));
        } else if (!word.isEmpty()) {
            addWord(vector, QStringView(word.constData(), word.size()));
            word.clear();
        }
    }
}

}  // namespace

QString stemSuffix(const QString& word) { return stemOf(word).toString(); }

quint32 fnv1a31(QStringView text) {
    quint32 hash = 2166136261u;
    for (const QChar unit : text) {
        hash ^= unit.unicode();
        hash *= 16777619u;
    }
    return hash & 2147483647u;
}

EmbeddingVector HashedTextVectorizer::embed(const QString& text) const {
    EmbeddingVector vector(size_t(dimension_), 0.0f);
    const QString plain = embeddingPlainText(text);
    if (plain.isEmpty()) return vector;
    if (isAscii(plain)) {
        addAsciiWords(vector, plain);
    } else {
        static const QRegularExpression separators(QStringLiteral("[^\\p{L}\\p{N}]+"),
                                                   QRegularExpression::UseUnicodePropertiesOption);
        for (const QString& word : plain.toLower().split(separators, Qt::SkipEmptyParts)) addWord(vector, word);
    }
    double sum = 0;
    for (const float value : vector) sum += double(value) * double(value);
    // Text without a letter or digit leaves all slots at zero and is returned so, as there is no
    // length to divide by.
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

QCoro::Task<std::vector<EmbeddingVector>> HashedEmbeddingEngine::embedLeading(QStringList texts) {
    auto work = [vectorizer = vectorizer_, texts = std::move(texts)] {
        std::vector<EmbeddingVector> vectors;
        vectors.reserve(size_t(texts.size()));
        const auto started = std::chrono::steady_clock::now();
        for (const QString& text : texts) {
            vectors.push_back(vectorizer.embed(text));
            // The clock is read after the push, so a list that isn't empty yields at least one
            // vector. The result may be shorter than the list; vector i belongs to text i, and the
            // caller has to send the rest again.
            if (std::chrono::steady_clock::now() - started >= kWorkPerHop) break;
        }
        return vectors;
    };
    co_return co_await runOnWorker(std::move(work));
}

QCoro::Task<> HashedEmbeddingEngine::dispose() { co_return; }

}  // namespace tarnwell
