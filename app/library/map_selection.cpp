/*
 * Each function takes the selection by const reference and returns a changed copy, so a new state
 * takes hold once the caller stores the result. enterMapSelection starts the mode and
 * clearMapSelection ends it, while toggling and range selection leave an inactive selection as it
 * is. tileTapAction touches no selection and just names what a tap means.
 */
#include "app/library/map_selection.h"

namespace tarnwell {

MapSelection toggleMapSelection(const MapSelection& selection, const QString& id) {
    if (!selection.active()) return selection;
    MapSelection next = selection;
    if (!next.selected->remove(id)) next.selected->insert(id);
    next.anchor = id;
    return next;
}

MapSelection enterMapSelection(const MapSelection&, const std::optional<QString>& id) {
    MapSelection next;
    next.selected = QSet<QString>{};
    if (id) next.selected->insert(*id);
    next.anchor = id;
    return next;
}

MapSelection selectMapRange(const QStringList& listed, const MapSelection& selection, const QString& id) {
    const qsizetype anchorAt = selection.anchor ? listed.indexOf(*selection.anchor) : -1;
    const qsizetype clickedAt = listed.indexOf(id);
    // Without an anchor, or with one that has left the list, there is no range to span, so the
    // click counts as a plain toggle.
    if (!selection.active() || anchorAt < 0 || clickedAt < 0) return toggleMapSelection(selection, id);
    MapSelection next = selection;
    // Adds to the ids already selected, in either direction. With a, b, c, d listed and the anchor
    // at b, a click on d adds b, c and d, and d becomes the next anchor.
    for (qsizetype i = std::min(anchorAt, clickedAt); i <= std::max(anchorAt, clickedAt); ++i)
        next.selected->insert(listed.at(i));
    next.anchor = id;
    return next;
}

MapSelection selectAllMaps(const QStringList& listed, const MapSelection& selection) {
    MapSelection next = selection;
    // Replaces the set, so ids that are no longer listed drop out; it also turns the mode on if it
    // was off.
    next.selected = QSet<QString>(listed.begin(), listed.end());
    return next;
}

MapSelection deselectAllMaps(const MapSelection& selection) {
    MapSelection next = selection;
    next.selected = QSet<QString>{};
    return next;
}

MapSelection clearMapSelection(const MapSelection& selection) {
    MapSelection next = selection;
    next.selected.reset();
    return next;
}

bool allMapsSelected(const QStringList& listed, const MapSelection& selection) {
    if (listed.isEmpty() || !selection.active()) return false;
    for (const QString& id : listed)
        if (!selection.selected->contains(id)) return false;
    return true;
}

TileTapAction tileTapAction(bool desktop, bool selecting, Qt::KeyboardModifiers modifiers) {
    const bool shift = modifiers.testFlag(Qt::ShiftModifier);
    const bool toggleKey = modifiers.testFlag(Qt::ControlModifier) || modifiers.testFlag(Qt::MetaModifier);
    if (!desktop || (!shift && !toggleKey)) return selecting ? TileTapAction::toggle : TileTapAction::open;
    if (!selecting) return TileTapAction::enterSelection;
    return shift ? TileTapAction::selectRange : TileTapAction::toggle;
}

}  // namespace tarnwell
