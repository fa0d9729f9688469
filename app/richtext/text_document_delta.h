#pragma once
// Between the rich-text editor's document (QTextDocument, char formats) and the delta model, by our
// own code: Qt's HTML import and export are never used for notes.

#include "app/richtext/delta.h"

#include <QTextCharFormat>

#include <optional>

class QTextCursor;
class QTextDocument;

namespace tarnwell {

// The char format of a delta attribute map; attributes without a format are left out.
QTextCharFormat charFormatOfAttributes(const QJsonObject& attributes);
// The delta attributes a char format carries.
QJsonObject attributesOfCharFormat(const QTextCharFormat& format);

// Whether every character of the selection (the char format at a caret) carries the attribute.
bool selectionHasAttribute(const QTextCursor& selection, const QString& key);
// Sets the attribute on every character of the selection, or removes it when the value is absent.
void applyAttribute(QTextCursor& selection, const QString& key, const std::optional<QJsonValue>& value);

// Replaces the document's content. The delta's final newline is the document's last block.
void setDocumentDelta(QTextDocument& document, const Delta& delta);
// Every block's runs followed by a newline; images become {"image": name} embeds.
Delta documentDelta(const QTextDocument& document);

}  // namespace tarnwell
