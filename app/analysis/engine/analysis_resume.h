#pragma once
// Carrying on a run that stopped short: the stored run is reconciled with the map as it is now
// (nodes the user deleted become leaves, nodes written but never recorded leave the map) before a
// session continues it under its own id.

#include "app/analysis/engine/analysis_session.h"
#include "app/db/deleted_subtree_snapshot.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace tarnwell {

class MapDatabase;
struct MapDocument;

// None when the run is gone.
QCoro::Task<std::optional<ResumeBasis>> loadResumeBasis(std::shared_ptr<MapDatabase> database, QString runId);
// Analysis key → node id over the sheet in document order; of two nodes with one key the one
// stamped with the run wins over the first.
QHash<QString, QString> keyToNodeIdOfSheet(const MapDocument& document, const QString& sheetId, const QString& runId);
// Deletes the top-most unrecorded nodes with their branches, each in one transaction; answers the
// snapshots that hold something.
QCoro::Task<QList<DeletedSubtreeSnapshot>> removeUnrecordedNodes(std::shared_ptr<MapDatabase> database,
                                                                  QSet<QString> unrecorded);
// Up to five stored runs of the sheet with their nodes, newest first, reverted ones left out.
QCoro::Task<QList<StoredRun>> earlierRunsOfSheet(std::shared_ptr<MapDatabase> database, QString mapId,
                                                 QString sheetId, std::optional<QString> leaveOut);
// Why a run made with another model cannot be carried on with the runtime chosen now.
QString modelMismatchText(const QString& storedModel);

}  // namespace tarnwell
