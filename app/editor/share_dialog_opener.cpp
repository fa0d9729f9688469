/*
 * Registers the opener provider, whose builder makes an opener with its callback still unset.
 */
#include "app/editor/share_dialog_opener.h"

#include "app/core/providers.h"

namespace tarnwell {

const Provider<ShareDialogOpener> shareDialogOpenerProvider(
    QStringLiteral("shareDialogOpenerProvider"), [](ProviderRef&) { return std::make_shared<ShareDialogOpener>(); });

}  // namespace tarnwell
