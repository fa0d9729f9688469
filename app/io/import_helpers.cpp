#include "app/io/import_helpers.h"

#include "app/core/errors.h"
#include "app/io/freeplane_format.h"

namespace tarnwell {

QList<MapNode> balanceRootSides(const QList<MapNode>& nodes, const QString& rootId) {
    QList<qsizetype> firstLevel;
    bool anyLeft = false;
    bool anyRight = false;
    for (qsizetype i = 0; i < nodes.size(); ++i) {
        const MapNode& node = nodes[i];
        if (node.parentId != rootId || node.nodeType == NodeType::floating) continue;
        firstLevel.append(i);
        (node.positionSide == PositionSide::topOrLeft ? anyLeft : anyRight) = true;
    }
    if (firstLevel.size() < 2 || (anyLeft && anyRight)) return nodes;
    QList<MapNode> balanced = nodes;
    const qsizetype rightCount = (firstLevel.size() + 1) / 2;
    for (qsizetype k = 0; k < firstLevel.size(); ++k) {
        const PositionSide side = k < rightCount ? PositionSide::bottomOrRight : PositionSide::topOrLeft;
        MapNode& node = balanced[firstLevel[k]];
        if (node.positionSide != side) node.positionSide = side;
    }
    return balanced;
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
