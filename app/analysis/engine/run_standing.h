#pragma once
// How the newest run of a map (or of one sheet) stands for the user, which lenses a map has been
// analysed under, and which analysis nodes carry a stale mark. Nothing is kept: every answer is read
// afresh from the run tables and the map.

#include "app/analysis/engine/run_records.h"
#include "app/analysis/project/analysis_lens.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tarnwell {

class MapDatabase;

enum class AnalysisRunStanding { going, finished, stoppedByUser, stoppedAtLimit, interrupted, failed, reverted };

// What standing needs to know of the run controller's live session.
struct LiveSessionState {
    QString runId;
    bool started = false;
    // Closed: its run is no longer being written.
    bool ended = false;
};
// Reads the controller's live session at the moment it is asked; none when it holds none.
using LiveSessionReader = std::function<std::optional<LiveSessionState>()>;

// True while the session has started, has not ended and runs that run.
bool isRunLive(const std::optional<LiveSessionState>& session, const QString& runId);
// The run's standing; a running run is going only while the live session writes it.
AnalysisRunStanding runStanding(const AnalysisRun& run, const LiveSessionReader& liveSession);

struct AnalysisRunSummary {
    StoredRun run;
    AnalysisRunStanding standing = AnalysisRunStanding::finished;
    int nodeCount = 0;
    // Pending or failed nodes above the run's deepest level: the work a resume would still do.
    int openCount = 0;
    // Of the events bannerDismissed and resumed, the newest is bannerDismissed.
    bool bannerDismissed = false;
};

struct AnalysisMapOverview {
    QString mapId;
    // Of any sheet and any state.
    AnalysisRun newestRun;
    // In the sheets' display order: every sheet with a run that is not reverted, with the lens of
    // its newest run.
    QList<std::pair<QString, AnalysisLens>> lensBySheet;
    // Lenses of sheets whose runs are all reverted and that no sheet of lensBySheet has, in the
    // order first met.
    QList<AnalysisLens> revertedLenses;
    int staleCount = 0;
};

// The newest run of the sheet (of the map when the sheet has none), or none.
QCoro::Task<std::optional<AnalysisRunSummary>> computeRunSummary(std::shared_ptr<MapDatabase> database,
                                                                 LiveSessionReader liveSession, QString mapId,
                                                                 std::optional<QString> sheetId);
// None for a map without runs.
QCoro::Task<std::optional<AnalysisMapOverview>> loadMapAnalysisOverview(std::shared_ptr<MapDatabase> database,
                                                                        QString mapId);
// A map made from a project folder, for the set-up page.
struct AnalysedMap {
    QString title;
    AnalysisMapOverview overview;
};
// The maps with a run from the folder or its real path (compared lexically normalised), each once
// at the place of its newest such run, newest first.
QCoro::Task<QList<AnalysedMap>> findMapsAnalysedFromFolder(std::shared_ptr<MapDatabase> database, QString folder,
                                                           std::optional<QString> realPath);
// Sheet id → ids of the keyed nodes that carry twl.analysisStale. A node whose attributes cannot be
// read is skipped; the others still count.
QCoro::Task<QHash<QString, QSet<QString>>> staleMarksOfMap(std::shared_ptr<MapDatabase> database, QString mapId);

}  // namespace tarnwell
