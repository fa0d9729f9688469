/*
 * Bundles the services the AI edit dialogs need and gives the editor the callbacks that open them.
 * The callbacks outlive the installing call, so each holds the scope through a QPointer and does
 * nothing once the scope is gone. Services are gathered anew at each opening, and the node, map or
 * reflow arguments are moved into the dialog, which then works on its own values.
 */
#include "app/edits/open_ai_edit_dialogs.h"

#include "app/editor/ai_edit_entries.h"
#include "app/edits/extend_with_ai_dialog.h"
#include "app/edits/research_panel.h"
#include "app/settings/ai_settings_notifier.h"
#include "app/settings/ai_settings_provider.h"
#include "app/settings/screen/settings_screen.h"
#include "app/ui/dismissible_dialog.h"

#include <QPointer>

namespace tarnwell {

namespace {

// No caller keeps the pointer, so the dialog has to delete itself when it closes.
void openOver(QDialog* dialog) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    openDismissibleDialog(dialog);
}

}  // namespace

AiEditScreenServices aiEditScreenServicesOf(ProviderScope& scope) {
    QPointer<ProviderScope> alive(&scope);
    AiEditScreenServices services;
    services.edits = aiEditServicesOf(scope);
    services.settingsChanges = scope.read(aiSettingsProvider);
    // The dialog may call this long after it opened, hence the check of the scope here as well.
    services.runDiagnostics = [alive](QWidget* from) {
        if (alive) openAiSettings(*alive, from);
    };
    return services;
}

void installAiEditEntries(ProviderScope& scope) {
    QPointer<ProviderScope> alive(&scope);
    const auto entries = scope.read(aiEditEntriesProvider);
    entries->openExtendNode = [alive](QWidget* from, MapNode node, QList<MapNode> sheetNodes, MapDocument map,
                                      QString sheetId) {
        if (!alive) return;
        openOver(new ExtendNodeWithAiDialog(aiEditScreenServicesOf(*alive), std::move(node), std::move(sheetNodes),
                                            std::move(map), std::move(sheetId), from));
    };
    entries->openExtendMap = [alive](QWidget* from, MapDocument map, QString sheetId) {
        if (!alive) return;
        openOver(new ExtendMapWithAiDialog(aiEditScreenServicesOf(*alive), std::move(map), std::move(sheetId), from));
    };
    entries->openResearch = [alive](QWidget* from, MapNode node, ReflowContext reflow) {
        if (!alive) return;
        openOver(new ResearchPanel(aiEditScreenServicesOf(*alive), std::move(node), std::move(reflow), from));
    };
}

}  // namespace tarnwell
