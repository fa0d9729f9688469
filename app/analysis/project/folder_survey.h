#pragma once
// The preparation of a project for an analysis and the folder survey of the set-up screen, both
// built on one counting walk.

#include "app/analysis/project/project_sandbox.h"
#include "app/analysis/project/project_summary.h"
#include "app/analysis/project/workspace_detection.h"
#include "app/llm/agent/agent_tools.h"

#include <memory>
#include <optional>
#include <variant>

namespace tarnwell {

class Clock;

// The project fields an analysis configuration reads and sets while it prepares.
struct ProjectPreparationState {
    QString rootPath;
    std::shared_ptr<ProjectFileSystem> fileSystem;
    bool folderReadable = true;
    // The read allowance of the analysis.
    qint64 readBytes = 0;
    std::shared_ptr<ProjectSandbox> sandbox;
    std::optional<ProjectSummary> summary;
    std::shared_ptr<const Clock> clock;
};

// Ready, or refused with "cancelled", "folder", "window" or "empty".
QCoro::Task<ToolSetPreparation> prepareProject(std::shared_ptr<ProjectPreparationState> state, CancelToken cancel);

struct FolderSurvey {
    ProjectSummary summary;
    SandboxPolicy policy;
    QStringList deniedExamples;
    QStringList secretExamples;
    QList<WorkspaceProject> projects;
};

struct FolderScanned {
    FolderSurvey survey;
};
struct FolderScanFailed {
    // "folder" or "empty".
    QString reason;
};
struct FolderScanCancelled {};
using FolderScanOutcome = std::variant<FolderScanned, FolderScanFailed, FolderScanCancelled>;

QCoro::Task<FolderScanOutcome> surveyProjectFolder(QString folder, CancelToken cancel,
                                                   std::shared_ptr<ProjectFileSystem> fileSystem,
                                                   std::shared_ptr<const Clock> clock);

// Lexical: repeated separators collapse, "." goes, ".." removes the segment before it where there
// is one, a trailing separator goes. The file system is not asked.
QString normalizeFolderPath(const QString& path);

}  // namespace tarnwell
