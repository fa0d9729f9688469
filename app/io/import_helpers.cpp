#include "app/io/import_helpers.h"

#include "app/core/errors.h"
#include "app/io/freeplane_format.h"

#include <QHash>

#include <utility>

namespace tarnwell {

void balanceRootSides(QList<MapNode>& nodes, const QSet<QString>& rootIds) {
    struct FirstLevel {
        QList<qsizetype> positions;
        bool anyLeft = false;
        bool anyRight = false;
    };
    // One pass for every root: scanning the whole list once per sheet grows with sheets times nodes.
    QHash<QString, FirstLevel> byRoot;
    for (qsizetype i = 0; i < nodes.size(); ++i) {
        const MapNode& node = std::as_const(nodes)[i];
        if (!node.parentId || node.nodeType == NodeType::floating || !rootIds.contains(*node.parentId)) continue;
        FirstLevel& level = byRoot[*node.parentId];
        level.positions.append(i);
        (node.positionSide == PositionSide::topOrLeft ? level.anyLeft : level.anyRight) = true;
    }
    for (const FirstLevel& level : std::as_const(byRoot)) {
        if (level.positions.size() < 2 || (level.anyLeft && level.anyRight)) continue;
        const qsizetype rightCount = (level.positions.size() + 1) / 2;
        for (qsizetype k = 0; k < level.positions.size(); ++k)
            nodes[level.positions[k]].positionSide = k < rightCount ? PositionSide::bottomOrRight : PositionSide::topOrLeft;
    }
}

QString titleFromFileName(const QString& fileName) {
    const qsizetype dot = fileName.indexOf(QLatin1Char('.'));
    return dot < 0 ? fileName : fileName.left(dot);
}

void checkNestingDepth(int depth) {
    if (depth > kMaxFreeplaneNodeDepth)
        throw FormatException(QStringLiteral(
            "This mind map nests more than 512 levels deep, which no editor produces — the file is damaged or not a "
            "mind map."));
}

}  // namespace tarnwell
