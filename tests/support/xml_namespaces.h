#pragma once
// What a strict, namespace-aware XML reader makes of a written document.

#include <QString>
#include <QXmlStreamReader>

namespace tarnwell::test {

// The first error a namespace-aware reader finds (an undeclared prefix, a name no XML name may
// be, a broken tag), with its line; empty when it reads the whole text.
inline QString namespaceWellFormednessError(const QString& xml) {
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) reader.readNext();
    if (!reader.hasError()) return {};
    return QStringLiteral("%1 (line %2)").arg(reader.errorString()).arg(reader.lineNumber());
}

}  // namespace tarnwell::test
