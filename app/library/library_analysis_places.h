#pragma once
// The code-analysis pieces the library shows, which live above it (the analysis engine needs the
// library); the application fills them in, and until then the library shows none of them.

#include "app/core/providers.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class QWidget;

namespace tarnwell {

// One chip under a map's tile: a mark (an icon name), a label of at most two lines, and the
// element key that names it.
struct MapTileChip {
    QString key;
    QString icon;
    QString text;

    bool operator==(const MapTileChip&) const = default;
};

// The chips of the maps the library shows. Asked only for the tiles in view, so that a library of
// thousands of maps reads the analyses of a screenful.
class MapChipSource : public QObject {
    Q_OBJECT
public:
    // The chips known now; a map not read yet starts its read and gives none until chipsChanged.
    virtual QList<MapTileChip> chipsOf(const QString& mapId) = 0;

Q_SIGNALS:
    void chipsChanged(const QString& mapId);
    // Every map's chips are to be asked again.
    void everyChipChanged();
};

struct LibraryAnalysisPlaces {
    // Opens the analysis set-up over the library; completes when it has closed. openMap opens the
    // map a started analysis builds.
    std::function<QCoro::Task<>(QPointer<QWidget> library, std::function<void(QString mapId, QString title)> openMap)>
        openSetup;
    // The analysis chips under the map tiles, or none.
    std::shared_ptr<MapChipSource> chips;
};

extern const Provider<LibraryAnalysisPlaces> libraryAnalysisPlacesProvider;

}  // namespace tarnwell
