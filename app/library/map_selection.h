#pragma once
// The library's selection mode as pure functions over the listed ids (in display order).

#include <QSet>
#include <QString>
#include <QStringList>

#include <Qt>

#include <optional>

namespace tarnwell {

struct MapSelection {
    // None: not in selection mode. An empty set: selection mode with nothing selected.
    std::optional<QSet<QString>> selected;
    // The fixed end of a range: the map last toggled, added or range-clicked.
    std::optional<QString> anchor;

    bool active() const { return selected.has_value(); }
    bool contains(const QString& id) const { return selected && selected->contains(id); }
};

MapSelection toggleMapSelection(const MapSelection& selection, const QString& id);
MapSelection enterMapSelection(const MapSelection& selection, const std::optional<QString>& id);
MapSelection selectMapRange(const QStringList& listed, const MapSelection& selection, const QString& id);
MapSelection selectAllMaps(const QStringList& listed, const MapSelection& selection);
MapSelection deselectAllMaps(const MapSelection& selection);
MapSelection clearMapSelection(const MapSelection& selection);

// True when the list is not empty and every listed map is selected ("Deselect all").
bool allMapsSelected(const QStringList& listed, const MapSelection& selection);

enum class TileTapAction { open, toggle, enterSelection, selectRange };

// What a tap on a tile does. Modifier clicks exist only on the desktop; Shift wins over Control and
// Meta.
TileTapAction tileTapAction(bool desktop, bool selecting, Qt::KeyboardModifiers modifiers);

}  // namespace tarnwell
