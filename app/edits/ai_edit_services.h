#pragma once
// What the extend runs and the research notes call in the rest of the application.

#include "app/core/clock.h"
#include "app/core/providers.h"
#include "app/editor/node_size_measurer.h"
#include "app/llm/llm_client.h"
#include "app/llm/model_activity.h"
#include "app/papers/paper_services.h"
#include "app/settings/ai_settings.h"

#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class QWidget;

namespace tarnwell {

// Where an extend run or a research note finds the rest of the application.
struct AiEditServices {
    std::function<AiSettings()> settings;
    std::function<std::shared_ptr<LlmClient>()> client;
    std::shared_ptr<ModelActivityRegistry> registry;
    std::function<QCoro::Task<std::pair<std::exception_ptr, QStringList>>(AiSettings)> listModels = listProviderModels;
    PaperServices papers;
    std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    // The database, the map's history and its review state; writes reload the map through it.
    QPointer<ProviderScope> scope;
    // None measures with the layout's default.
    std::shared_ptr<NodeSizeMeasurer> measurer;
    // A floating notice over the window.
    std::function<void(const QString&)> showNotice = [](const QString&) {};
};
AiEditServices aiEditServicesOf(ProviderScope& scope);

// What the extend dialogs and the research panel watch and offer besides their state.
struct AiEditScreenServices {
    AiEditServices edits;
    // Changes whenever the AI settings do; none when they never change.
    std::shared_ptr<NotifierBase> settingsChanges;
    // The Settings screen on its AI tab with the connection diagnostics.
    std::function<void(QWidget* from)> runDiagnostics = [](QWidget*) {};
};

}  // namespace tarnwell
