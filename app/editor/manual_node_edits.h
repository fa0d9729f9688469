#pragma once
// The text forms in which a node's tags and attributes are edited by hand, and their way back into
// lists. Going back is matched against the old values, so that a tag holding a comma or an
// attribute value spanning lines survives a dialog the user did not touch there.

#include "app/model/map_node.h"

#include <QList>
#include <QStringList>

#include <optional>

namespace tarnwell {

// The tags joined by ", ".
QString tagsToText(const QStringList& tags);
// Pieces between commas and line breaks, trimmed, blanks and repeats dropped, in the text's order; an
// old tag whose own separators still stand unchanged in the text comes back whole.
QStringList parseTagsText(const QString& text, const QStringList& oldTags);

// One line per attribute: "key: value", or the key alone when the value is blank.
QString attributesToText(const QList<NodeAttribute>& attributes);
// Lines that still show an old attribute exactly (all of its lines) give it back unchanged; other
// lines are read one by one with parseAttributeLine.
QList<NodeAttribute> parseAttributesText(const QString& text, const QList<NodeAttribute>& oldAttributes);
// "key: value" split at the first colon, both trimmed; a line without a colon is a key with an
// empty value; a blank line or an empty key gives none.
std::optional<NodeAttribute> parseAttributeLine(const QString& line);

}  // namespace tarnwell
