#pragma once
// The code-analysis pieces the library shows, which live above it (the analysis engine needs the
// library); the application fills them in, and until then the library shows none of them.

#include "app/core/providers.h"

#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

class QWidget;

namespace tarnwell {

struct LibraryAnalysisPlaces {
    // Opens the analysis set-up over the library; completes when it has closed. openMap opens the
    // map a started analysis builds.
    std::function<QCoro::Task<>(QPointer<QWidget> library, std::function<void(QString mapId, QString title)> openMap)>
        openSetup;
    // The analysis chips under a map's tile, or nullptr for none.
    std::function<QWidget*(const QString& mapId)> chipRow;
};

extern const Provider<LibraryAnalysisPlaces> libraryAnalysisPlacesProvider;

}  // namespace tarnwell
