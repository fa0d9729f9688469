#pragma once
// Between the rich-text editor's document (QTextDocument, char formats) and the delta model, by our
// own code: Qt's HTML import and export are never used for notes.

#include "app/richtext/delta.h"

#include <QTextCharFormat>

class QTextDocument;

namespace tarnwell {

// The char format of a delta attribute map; attributes without a format are left out.
QTextCharFormat charFormatOfAttributes(const QJsonObject& attributes);
// The delta attributes a char format carries.
QJsonObject attributesOfCharFormat(const QTextCharFormat& format);

// Replaces the document's content. The delta's final newline is the document's last block.
void setDocumentDelta(QTextDocument& document, const Delta& delta);
// Every block's runs followed by a newline; images become {"image": name} embeds.
Delta documentDelta(const QTextDocument& document);

}  // namespace tarnwell
