#pragma once
// Turns a text into a vector of 32-bit floats for cosine comparison. An engine is owned by the one
// object that made it; the owner awaits load before it embeds.

#include <QString>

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
    // Releases what load acquired.
    virtual QCoro::Task<> dispose() = 0;
};

}  // namespace tarnwell
