/*
 * Reads the chat page's services out of the provider scope, then hands them with the inputs to a
 * new page on the caller's stack.
 */
#include "app/editor/open_chat_panel.h"

#include "app/settings/ai_settings_provider.h"
#include "app/settings/screen/settings_screen.h"
#include "app/ui/page_stack.h"

#include <QPointer>

namespace tarnwell {

ChatPanelServices chatPanelServicesOf(ProviderScope& scope, const ChatPanelInputs& inputs) {
    // The callbacks below can run after the scope is destroyed; the guarded pointer is null by
    // then, so they do nothing.
    QPointer<ProviderScope> alive(&scope);
    ChatPanelServices services;
    services.notifier = scope.read(
        chatNotifierFamily(chatFamilyKey(inputs.mapId, inputs.node ? std::optional(inputs.node->id) : std::nullopt)));
    services.settings = scope.read(aiSettingsProvider);
    services.registry = scope.read(modelActivityRegistryProvider);
    services.openSettings = [alive](QWidget* from) {
        if (alive) openSettingsPage(*alive, from, SettingsLaunch{SettingsTab::ai, false});
    };
    services.runDiagnostics = [alive](QWidget* from) {
        if (alive) openAiSettings(*alive, from);
    };
    return services;
}

void openChatPanel(ProviderScope& scope, QWidget* from, ChatPanelInputs inputs) {
    PageStack* stack = PageStack::of(from);
    if (!stack) return;
    // Built before the push, because the conversation key reads the map and node ids from inputs,
    // which the next line moves away.
    ChatPanelServices services = chatPanelServicesOf(scope, inputs);
    stack->push(new ChatPanel(std::move(inputs), std::move(services)));
}

}  // namespace tarnwell
