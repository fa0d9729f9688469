/*
 * Picks the embedding engine by model id and bundles what the program's own engines are built
 * from.
 */
#include "app/search/embedding_engine_factory.h"

#include "app/search/embedding_text.h"
#include "app/search/hashed_embedding.h"
#include "app/search/onnx_embedding_engine.h"

namespace tarnwell {

EmbeddingEngineServices programEmbeddingEngineServices() {
    return EmbeddingEngineServices{programEmbeddingAssets(), channelInferenceBridge};
}

std::shared_ptr<EmbeddingEngine> createEmbeddingEngine(const QString& modelId,
                                                       const EmbeddingEngineServices& services) {
    // The match is exact, case included; the bridge function is called only on this branch, so the
    // hashed engine needs no bridge.
    if (modelId == QLatin1String(kOnnxEmbeddingModelId))
        return std::make_shared<OnnxEmbeddingEngine>(services.assets, services.bridge());
    return std::make_shared<HashedEmbeddingEngine>();
}

}  // namespace tarnwell
