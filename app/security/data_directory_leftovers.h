#pragma once
// What killed work leaves in the data directory, removed at start once an interrupted passphrase
// change was rolled back: the copies and journals of a passphrase change, rotation backups that
// no rollback needs any more, temporary key-header and settings files, the encrypted copy of a
// legacy database, and what an interrupted move of the directory left.

#include "app/storage/file_operations.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>

namespace tarnwell {

// `alone`: this process holds the program's lock, so no other copy of the program is writing in
// the directory. Without it only settings temporaries old enough to be stale go. Never removes
// what recoverInterruptedRekey reads while its marker (tarnwell.db.rot.bak) is there. Each removal
// is logged; a failure is logged and the rest goes on.
void removeLeftoversIn(const QString& directory, bool alone, std::chrono::system_clock::time_point now,
                       FileOperations& files = localFiles());
// The same in the data directory in force; never fails.
QCoro::Task<> removeLeftovers();

}  // namespace tarnwell
