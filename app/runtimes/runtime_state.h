#pragma once
// What the app remembers about the local runtimes across requests: the model it loaded last, and
// whether the program is closing.

#include "app/core/providers.h"
#include "app/settings/ai_settings.h"

#include <optional>

namespace tarnwell {

// The local model that the app used last, so that it can be let go later; none when nothing is
// recorded. Outlives the model clients.
class LoadedModelNotifier : public Notifier<std::optional<LocalModelRef>> {
    Q_OBJECT
public:
    // Before every request: a local provider with a model and an address is recorded, any other
    // request clears the record.
    void recordRequest(const AiSettings& settings);
    void set(std::optional<LocalModelRef> model) { setState(std::move(model)); }
};

class ClosingFlagNotifier : public Notifier<bool> {
    Q_OBJECT
public:
    ClosingFlagNotifier() : Notifier(false) {}
    void set(bool closing) {
        if (closing != state()) setState(closing);
    }
};

extern const Provider<LoadedModelNotifier> loadedModelProvider;
// True once the exit sequence has begun; the closing card shows while it is.
extern const Provider<ClosingFlagNotifier> runtimeClosingFlag;

}  // namespace tarnwell
