#pragma once
// How the screens reach the standing of a map's runs, its analysis overview, its stale marks and
// its project folder. Each value is computed afresh after an invalidation: the run summary of a map
// whenever the live session changes (or an action changed a run), the per-sheet summaries and the
// overview with it.

#include "app/analysis/engine/run_standing.h"
#include "app/analysis/engine/run_store.h"
#include "app/core/providers.h"
#include "app/core/shared_task.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

// The value of a provider that is read from the database once per creation.
template <class T>
class ProvidedFuture {
public:
    explicit ProvidedFuture(QCoro::Task<T> work) : task_(std::move(work)) {}
    // The value, or the error of the work.
    QCoro::Task<T> value() const { return task_.wait(); }
    bool settled() const { return task_.settled(); }

private:
    SharedTask<T> task_;
};

using RunSummaryFuture = ProvidedFuture<std::optional<AnalysisRunSummary>>;
using MapOverviewFuture = ProvidedFuture<std::optional<AnalysisMapOverview>>;

struct RunSheetKey {
    QString mapId;
    // None: the map's newest run.
    std::optional<QString> sheetId;
};
QString keyText(const RunSheetKey& key);

// The newest run of the map; invalidating it recomputes the sheet summaries and the overview too.
extern const ProviderFamily<RunSummaryFuture, QString> mapRunSummaryProvider;
// The map's summary when its run lies on the sheet, else the newest run of that sheet.
extern const ProviderFamily<RunSummaryFuture, RunSheetKey> sheetRunSummaryProvider;
extern const ProviderFamily<MapOverviewFuture, QString> mapOverviewProvider;

using UnexploredFoldersFuture = ProvidedFuture<QList<UnexploredFolder>>;
// By run id: the folders of the run's latest unexplored event; read again whenever a session starts
// or ends, since a resumed run writes a newer one under the same id.
extern const ProviderFamily<UnexploredFoldersFuture, QString> unexploredFoldersProvider;

struct StaleMarksLoader {
    std::function<QCoro::Task<QHash<QString, QSet<QString>>>(QString mapId)> load;
};
extern const Provider<StaleMarksLoader> staleMarksLoader;

// Fills the map's project folder from its runs while it is unknown.
struct ProjectFolderLoader {
    std::function<QCoro::Task<>(QString mapId)> load;
};
extern const Provider<ProjectFolderLoader> projectFolderLoader;

// The panel host's hooks for the map it shows.
QCoro::Task<> loadAnalysisForMap(ProviderScope& scope, QString mapId);
// Starts loading the map's stale marks into each of its sheets without waiting.
void refreshStaleMarks(ProviderScope& scope, const QString& mapId);
QCoro::Task<> reloadAnalysisOfMap(ProviderScope& scope, QString mapId);
// Replaces the stale-marked nodes of every sheet of the map; a failure is logged.
QCoro::Task<> loadStaleMarks(QPointer<ProviderScope> scope, QString mapId);

// Calls `reload` while `context` lives, once each invalidation has finished, whenever the live
// session (started, ended or dismissed) or the map's overview is to be read afresh.
void onMapAnalysisChanged(ProviderScope& scope, QObject* context, const QString& mapId, std::function<void()> reload);

}  // namespace tarnwell
