/*
 * Installs two callbacks on the editor's shared places object: one computes a node's entry state
 * on demand, the other tells a caller when to compute it again. Nothing is cached, so each answer
 * reflects the providers at the moment of the call. Both callbacks hold the scope weakly and, once
 * it is gone, return a default state or connect nothing.
 */
#include "app/analysis/ui/extend_from_code_offers.h"

#include "app/analysis/engine/manual_expansion.h"
#include "app/analysis/project/project_folder_of_map.h"
#include "app/editor/editor_analysis_places.h"
#include "app/llm/model_activity.h"

#include <QPointer>

namespace tarnwell {

void installExtendFromCodeOffers(ProviderScope& scope) {
    const QPointer<ProviderScope> shown(&scope);
    const std::shared_ptr<EditorAnalysisPlaces> places = scope.read(editorAnalysisPlacesProvider);
    // The project folder is loaded by the analysis host of each canvas the editor shows.
    places->extendFromCodeOffer = [shown](const QString& mapId, const MapNode& node) -> ExtendFromCodeEntryState {
        if (!shown) return {};
        // Read now: the opener may be registered after the offer.
        const bool openerRegistered = bool(shown->read(editorAnalysisPlacesProvider)->extendFromCodeOpener);
        return extendFromCodeOffer(openerRegistered, node, shown->read(projectFolderOfMap(mapId))->state(),
                                   shown->read(modelActivityRegistryProvider)->current());
    };
    places->watchExtendFromCodeOffers = [shown](QObject* context, const QString& mapId, std::function<void()> changed) {
        if (!shown) return;
        // Copied here and moved into the second connection, so this order matters. Both
        // connections end when `context` is destroyed.
        QObject::connect(shown->read(modelActivityRegistryProvider).get(), &NotifierBase::changed, context, changed);
        QObject::connect(shown->read(projectFolderOfMap(mapId)).get(), &NotifierBase::changed, context,
                         std::move(changed));
    };
}

}  // namespace tarnwell
