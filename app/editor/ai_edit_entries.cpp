/*
 * Defines the provider of the editor's AI hooks, whose std::function members start out empty.
 */
#include "app/editor/ai_edit_entries.h"

namespace tarnwell {

const Provider<AiEditEntries> aiEditEntriesProvider(QStringLiteral("aiEditEntriesProvider"),
                                                    [](ProviderRef&) { return std::make_shared<AiEditEntries>(); });

}  // namespace tarnwell
