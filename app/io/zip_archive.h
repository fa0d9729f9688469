#pragma once
// Reading named entries out of a ZIP archive held in memory. Archives come from outside, so sizes
// are bounded by what is really read, never by what the archive claims.

#include "app/io/xml_document.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

namespace tarnwell {

// The uncompressed bytes of the file entries at the archive root whose names are exactly one of
// `names`; a name without such an entry is not in the result. Throws FormatException for bytes that
// are not a readable archive, an archive or an entry's inflated bytes over kMaxMindMapInputBytes, or a wanted name held twice.
QHash<QString, QByteArray> readZipRootEntries(const QByteArray& archive, const QStringList& names);

}  // namespace tarnwell
