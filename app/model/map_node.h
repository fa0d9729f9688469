#pragma once
// One node of a map with its task and attribute records. Records are immutable values: code makes
// changed copies (copyWith) and never compares them by value.

#include "app/core/timestamp.h"
#include "app/model/model_enums.h"
#include "app/model/node_style.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnwell {

struct NodeTask {
    std::optional<qint64> priority{};
    std::optional<qint64> progress{};
    std::optional<QString> assignee{};
    std::optional<Timestamp> dueDate{};
};

// One entry of a node's attribute list; keys may repeat.
struct NodeAttribute {
    QString key{};
    QString value{};
};

struct MapNodeChanges;

struct MapNode {
    QString id{};
    QString mapId{};
    QString sheetId{};
    std::optional<QString> parentId{};
    // The node's title.
    QString text{};
    std::optional<QString> noteHtml{};
    std::optional<QString> detailHtml{};
    std::optional<QString> imageRef{};
    // A web address, or "node:" followed by the id of another node.
    std::optional<QString> link{};
    std::optional<double> positionX{};
    std::optional<double> positionY{};
    bool collapsed = false;
    PositionSide positionSide = PositionSide::bottomOrRight;
    // Set by hand; the automatic layout keeps it.
    bool positionManual = false;
    NodeType nodeType = NodeType::normal;
    Timestamp createdAt{};
    Timestamp modifiedAt{};
    NodeStyle style{};
    // None: the default line.
    std::optional<NodeEdgeStyle> edgeStyle{};
    // Names of the editor's icon set, in display order.
    QStringList icons{};
    QStringList tags{};
    QList<NodeAttribute> attributes{};
    std::optional<CloudStyle> cloud{};
    // Name of a named style of the map that the style is based on (kept from import).
    std::optional<QString> localisedStyleRef{};
    std::optional<NodeTask> task{};
    // For a summary node: the ids of the nodes it summarises.
    QStringList summaryOf{};

    // A copy with every given field replaced; a field left empty keeps its value, so a field can only
    // be emptied through the clearing flags. imageRef, createdAt, edgeStyle and cloud are always kept.
    MapNode copyWith(const MapNodeChanges& changes) const;

    // The node without the seven analysis marks; the node itself (sharing its lists) when it has none.
    MapNode withoutAnalysisMarks() const;
};

// The value of the first entry with the key (keys may repeat); none when no entry has it.
std::optional<QString> attributeValue(const MapNode& node, QStringView key);

struct MapNodeChanges {
    std::optional<QString> id{};
    std::optional<QString> mapId{};
    std::optional<QString> sheetId{};
    std::optional<QString> parentId{};
    std::optional<QString> text{};
    std::optional<QString> noteHtml{};
    std::optional<QString> detailHtml{};
    std::optional<QString> link{};
    std::optional<double> positionX{};
    std::optional<double> positionY{};
    std::optional<bool> collapsed{};
    std::optional<PositionSide> positionSide{};
    std::optional<bool> positionManual{};
    std::optional<NodeType> nodeType{};
    std::optional<Timestamp> modifiedAt{};
    std::optional<NodeStyle> style{};
    std::optional<QStringList> icons{};
    std::optional<QStringList> tags{};
    std::optional<QList<NodeAttribute>> attributes{};
    std::optional<QString> localisedStyleRef{};
    std::optional<NodeTask> task{};
    std::optional<QStringList> summaryOf{};
    bool clearNoteHtml = false;
    bool clearDetailHtml = false;
    bool clearLink = false;
    // Removes both coordinates and positionManual.
    bool clearPosition = false;
};

}  // namespace tarnwell
