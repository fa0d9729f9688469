#pragma once
// Small pieces every mind-map reader shares.

#include "app/model/map_document.h"
#include "app/model/map_node.h"

#include <QList>
#include <QSet>
#include <QString>

namespace tarnwell {

// Spreads the first-level children of each root over both sides of it when the file put them all
// on one side (other editors do not place them): the first half, rounded up, goes right, the rest
// left. Floating children are neither counted nor moved; mixed sides are kept. In place, so that
// a large map is not copied.
void balanceRootSides(QList<MapNode>& nodes, const QSet<QString>& rootIds);

// Room for `count` more records, made in place afterwards. A list of a large map is memory of its
// own on every read, which the system hands over a page at a time, and that costs more than
// filling it: where the system has huge pages, it is asked to back the list with them.
void reserveNodeRecords(QList<MapNode>& nodes, qsizetype count);

// Throws FormatException for a node (or topic) deeper than any editor nests one; the root is
// depth 0 and depth 512 is still read.
void checkNestingDepth(int depth);

// A note written as plain text (or Markdown, which the notes keep as its text) as note HTML: a
// paragraph for each line, the text escaped.
QString plainNoteHtml(const QString& text);

// Leaves out the relations between nodes of two sheets, which no sheet shows and which sheets
// read as maps of their own cannot hold; gives how many.
qsizetype leaveOutRelationsBetweenSheets(MapDocument& document);

// The name before its first dot ("plan.final.mm" gives "plan"); a name without a dot unchanged.
QString titleFromFileName(const QString& fileName);

}  // namespace tarnwell
