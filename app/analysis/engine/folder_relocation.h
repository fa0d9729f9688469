#pragma once
// Pointing every run of a map at the project folder's new location after it was moved or renamed,
// and filling the per-map record of the project folder from the map's runs.

#include "app/analysis/project/project_folder_of_map.h"
#include "app/core/providers.h"

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

class AnalysisRunStore;
class MapDatabase;
class ProjectFileSystem;

// The refusals of resuming and of analysing again when the project folder moved; recognised by
// exact equality.
inline const QString kFolderMovedCannotCarryOn = QStringLiteral(
    "The project folder is not where it was, so the analysis cannot be carried on. The map stays as it is.");
inline const QString kFolderMovedCannotAnalyseAgain = QStringLiteral(
    "The project folder is not where it was, so it cannot be analysed again. The map stays as it is.");
bool isMovedFolderText(const QString& text);

// Every run of the map, whatever its state, gets the path in one statement; watchers of the run
// table are told. Answers the number of runs changed.
QCoro::Task<int> updateRootPathOfMap(std::shared_ptr<MapDatabase> database, QString newPath, QString mapId);
QCoro::Task<std::optional<QString>> rootPathOfLatestRun(AnalysisRunStore store, QString mapId);

struct RelocationServices {
    std::shared_ptr<MapDatabase> database;
    std::shared_ptr<ProjectFileSystem> fileSystem;
    // Gone when the application's scope ended meanwhile; then nothing is recorded.
    QPointer<ProviderScope> scope;
};

// None when the runs now point at the folder; otherwise the refusal to show.
QCoro::Task<std::optional<QString>> repointRuns(RelocationServices services, QString mapId, QString newPath);

// The folder dialog's choice: none when the runs were pointed at it, "" when no folder was chosen,
// else the refusal to show.
QCoro::Task<std::optional<QString>> repointProjectFolder(
    RelocationServices services, std::function<QCoro::Task<std::optional<QString>>()> pickFolder, QString mapId);

// Fills the map's project folder from its latest run while it is unknown; a failure is logged and
// changes nothing.
QCoro::Task<> lookUpProjectFolder(RelocationServices services, QString mapId);

}  // namespace tarnwell
