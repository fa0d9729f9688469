/*
 * Makes changed copies of a node and reads its attribute list. The removal of analysis marks goes
 * through the general copy step, so it touches the attributes and nothing else. None of these
 * methods alters the node it is called on.
 */
#include "app/model/map_node.h"

#include "app/model/copy_with.h"
#include "app/model/reserved_attributes.h"

#include <algorithm>

namespace tarnwell {

using detail::replaceIfGiven;

MapNode MapNode::copyWith(const MapNodeChanges& changes) const {
    MapNode copy = *this;
    // The helper has one overload for plain fields and one for optional fields; in both, a missing
    // change leaves the field alone, which is why emptying needs the flags below.
    replaceIfGiven(copy.id, changes.id);
    replaceIfGiven(copy.mapId, changes.mapId);
    replaceIfGiven(copy.sheetId, changes.sheetId);
    replaceIfGiven(copy.parentId, changes.parentId);
    replaceIfGiven(copy.text, changes.text);
    replaceIfGiven(copy.noteHtml, changes.noteHtml);
    replaceIfGiven(copy.detailHtml, changes.detailHtml);
    replaceIfGiven(copy.link, changes.link);
    replaceIfGiven(copy.positionX, changes.positionX);
    replaceIfGiven(copy.positionY, changes.positionY);
    replaceIfGiven(copy.collapsed, changes.collapsed);
    replaceIfGiven(copy.positionSide, changes.positionSide);
    replaceIfGiven(copy.positionManual, changes.positionManual);
    replaceIfGiven(copy.nodeType, changes.nodeType);
    replaceIfGiven(copy.modifiedAt, changes.modifiedAt);
    replaceIfGiven(copy.style, changes.style);
    replaceIfGiven(copy.icons, changes.icons);
    replaceIfGiven(copy.tags, changes.tags);
    replaceIfGiven(copy.attributes, changes.attributes);
    replaceIfGiven(copy.localisedStyleRef, changes.localisedStyleRef);
    replaceIfGiven(copy.task, changes.task);
    replaceIfGiven(copy.summaryOf, changes.summaryOf);
    // The clearing flags run after the replacements, so they win when both are set: a new link
    // together with clearLink leaves no link.
    if (changes.clearNoteHtml) copy.noteHtml.reset();
    if (changes.clearDetailHtml) copy.detailHtml.reset();
    if (changes.clearLink) copy.link.reset();
    if (changes.clearPosition) {
        copy.positionX.reset();
        copy.positionY.reset();
        // This also overrides a positionManual of true given in the same changes, so a node
        // without coordinates is not left marked as placed by hand.
        copy.positionManual = false;
    }
    return copy;
}

MapNode MapNode::withoutAnalysisMarks() const {
    const auto isMark = [](const NodeAttribute& entry) { return isAnalysisMarkKey(entry.key); };
    if (std::none_of(attributes.begin(), attributes.end(), isMark)) return *this;
    QList<NodeAttribute> kept;
    for (const NodeAttribute& entry : attributes)
        if (!isMark(entry)) kept.append(entry);
    // When every attribute was a mark, kept is empty but still counts as given, so the list is
    // really emptied.
    return copyWith({.attributes = kept});
}

std::optional<QString> attributeValue(const MapNode& node, QStringView key) {
    for (const NodeAttribute& attribute : node.attributes)
        if (attribute.key == key) return attribute.value;
    return std::nullopt;
}

}  // namespace tarnwell
