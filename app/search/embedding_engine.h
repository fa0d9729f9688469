#pragma once
// Turns a text into a vector of 32-bit floats for cosine comparison. An engine is owned by the one
// object that made it; the owner awaits load before it embeds.

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <vector>

namespace tarnwell {

using EmbeddingVector = std::vector<float>;

class EmbeddingEngine {
public:
    virtual ~EmbeddingEngine() = default;
    // True when the engine is ready.
    virtual QCoro::Task<bool> load() = 0;
    virtual QCoro::Task<EmbeddingVector> embed(QString text) = 0;
    // The vectors of the texts from the front on, in order: of the first one (texts is never empty),
    // and of more when the engine embeds several for little more than one costs.
    virtual QCoro::Task<std::vector<EmbeddingVector>> embedLeading(QStringList texts) {
        std::vector<EmbeddingVector> vectors;
        vectors.push_back(co_await embed(texts.front()));
        co_return vectors;
    }
    // Releases what load acquired.
    virtual QCoro::Task<> dispose() = 0;
};

}  // namespace tarnwell
