#pragma once
// The marks a code analysis leaves on the nodes it wrote (no longer found, gave up, left children
// out), with the texts that explain them to the user.

#include "app/model/map_node.h"

#include <QList>
#include <QString>

#include <optional>

namespace tarnwell {

enum class AnalysisMarkKind { stale, incomplete, truncated };
// The marks panel's answer.
enum class AnalysisMarkAction { clear, deleteNode, extendFromCode };

// "AnalysisMarkKind.stale", "AnalysisMarkAction.delete", ...
QString name(AnalysisMarkKind kind);
QString name(AnalysisMarkAction action);

struct AnalysisMarkInfo {
    AnalysisMarkKind kind = AnalysisMarkKind::stale;
    QString attributeKey;
    QString title;
    QString explanation;
    friend bool operator==(const AnalysisMarkInfo&, const AnalysisMarkInfo&) = default;
};

// In the order stale, incomplete, truncated; none for a node without an analysis key. The stale mark
// shows only when `staleShown` (the node is in its sheet's set of stale nodes).
QList<AnalysisMarkInfo> analysisMarksOf(const MapNode& node, bool staleShown);
// The kind of the first of those marks, without their texts: what the canvas draws.
std::optional<AnalysisMarkKind> firstAnalysisMarkKind(const MapNode& node, bool staleShown);

QString incompleteReasonText(const QString& code);
QString incompleteMarkText(const QString& code);
QString truncatedMarkText(const QString& countText);

// The node's attributes without the marks' entries; every other entry keeps its place.
QList<NodeAttribute> attributesWithoutMarks(const MapNode& node, const QList<AnalysisMarkInfo>& marks);

}  // namespace tarnwell
