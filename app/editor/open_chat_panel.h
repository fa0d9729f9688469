#pragma once
// How the editor opens the chat page: the conversation of the map or node from the application's
// scope, and the Settings page behind its settings buttons.

#include "app/chat/chat_panel.h"

namespace tarnwell {

class ProviderScope;

ChatPanelServices chatPanelServicesOf(ProviderScope& scope, const ChatPanelInputs& inputs);
// Pushes the page on the stack that holds `from`.
void openChatPanel(ProviderScope& scope, QWidget* from, ChatPanelInputs inputs);

}  // namespace tarnwell
