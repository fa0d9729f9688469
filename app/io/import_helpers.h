#pragma once
// Small pieces every mind-map reader shares.

#include "app/model/map_node.h"

#include <QList>
#include <QSet>
#include <QString>

#include <string_view>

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

// Texts of many nodes laid side by side in shared blocks: an allocation for each text of a large
// map costs more than making the text. A text holds its block as a copy of a shared text would:
// changing it copies it out first, and the block goes with its last text.
class SharedTextBlocks {
public:
    SharedTextBlocks() = default;
    // Two copies would write into the same room.
    SharedTextBlocks(const SharedTextBlocks&) = delete;
    SharedTextBlocks& operator=(const SharedTextBlocks&) = delete;
    SharedTextBlocks(SharedTextBlocks&&) noexcept = default;
    SharedTextBlocks& operator=(SharedTextBlocks&&) noexcept = default;

    // Room for `size` units, to be written before take().
    char16_t* room(qsizetype size);
    // The first `size` units (at most the room's) written at the last room(), as a text.
    QString take(qsizetype size);
    // The UTF-8 text; in a block when it is all ASCII, any other is converted by Qt on its own.
    QString text(std::string_view utf8);

private:
    QString block_;
    qsizetype used_ = 0;
};

// Throws FormatException for a node (or topic) deeper than any editor nests one; the root is
// depth 0 and depth 512 is still read.
void checkNestingDepth(int depth);

// The name before its first dot ("plan.final.mm" gives "plan"); a name without a dot unchanged.
QString titleFromFileName(const QString& fileName);

}  // namespace tarnwell
