#pragma once
// Reading named entries out of a ZIP archive held in memory. Archives come from outside, so sizes
// are bounded by what is really read, never by what the archive claims.

#include "app/io/xml_document.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

namespace tarnwell {

class CancelToken;

// The uncompressed bytes of the file entries at the archive root whose names are exactly one of
// `names`; a name without such an entry is not in the result. Throws FormatException for bytes that
// are not a readable archive, an archive or the size an entry states over kMaxMindMapInputBytes, an
// entry that inflates past the size it states, or a wanted name held twice; Canceled once `cancel`
// is set while inflating. Nothing read is kept past a failure.
QHash<QString, QByteArray> readZipRootEntries(const QByteArray& archive, const QStringList& names,
                                              const CancelToken* cancel = nullptr);

}  // namespace tarnwell
