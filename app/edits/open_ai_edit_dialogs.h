#pragma once
// Gives the editor of a scope its entries to the Extend with AI dialogs and the research panel,
// each opened over the editor's window as a dialog that a click beside it closes.

namespace tarnwell {

class ProviderScope;
struct AiEditScreenServices;

AiEditScreenServices aiEditScreenServicesOf(ProviderScope& scope);
void installAiEditEntries(ProviderScope& scope);

}  // namespace tarnwell
