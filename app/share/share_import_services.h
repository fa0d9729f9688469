#pragma once
// Gives the import command of a scope its share-file import: the real password prompt and merge
// review over the screen that started the import, the scope's database, undo histories, map list
// and open documents.

#include "app/io/import_services.h"
#include "app/share/share_import_flow.h"

namespace tarnwell {

class ProviderScope;

// The report the import command shows; its Undo goes through the import's own command.
ShareImportReport shareImportReport(const ShareImportOutcome& outcome);

// Sets the scope's ImportServices::applyShareFile.
void installShareImport(ProviderScope& scope);

}  // namespace tarnwell
