#pragma once
// The engine for an embedding model id: the ONNX sentence encoder for "all-minilm-l6-v2", the hashed
// engine for every other id.

#include "app/search/embedding_engine.h"
#include "app/search/embedding_model_file.h"
#include "app/search/inference_bridge.h"

#include <functional>

namespace tarnwell {

struct EmbeddingEngineServices {
    EmbeddingAssets assets;
    std::function<std::shared_ptr<InferenceBridge>()> bridge;
};
EmbeddingEngineServices programEmbeddingEngineServices();

// A new engine; the ONNX one is not loaded yet.
std::shared_ptr<EmbeddingEngine> createEmbeddingEngine(const QString& modelId,
                                                       const EmbeddingEngineServices& services);

}  // namespace tarnwell
